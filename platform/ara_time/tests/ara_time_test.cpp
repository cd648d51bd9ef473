#include "ara/time/slave_time_base.h"

#include <gtest/gtest.h>

TEST(AraTimeInstance, KeepsItsName)
{
    EXPECT_EQ(ara::time::InstanceIdentifier("synchronized").ToString(), "synchronized");
}
