/*
 * Checks each branch of report_ready: a named socket receives READY=1 with nothing printed; no
 * socket gives the standard-output line; a socket path nobody listens on gives false and a message
 * on standard error.
 */
#include "zn/krt/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "test_support/capture.h"
#include "test_support/notify_socket.h"
#include "test_support/temp_dir.h"

namespace {

TEST(ReportReady, NotifiesTheServiceManagerNamedByNotifySocket) {
    test_support::TempDir dir("startup");
    test_support::NotifySocket manager(dir.File("notify"));
    setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
    test_support::StreamCapture output(std::cout);
    EXPECT_TRUE(zn::krt::startup::report_ready());
    // The variable is cleared right after the call so later tests start without it.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.Receive(std::chrono::seconds(1)), "READY=1");
    EXPECT_EQ(output.Text(), "");
}

TEST(ReportReady, WritesALineWithoutAServiceManager) {
    unsetenv("NOTIFY_SOCKET");
    test_support::StreamCapture output(std::cout);
    EXPECT_TRUE(zn::krt::startup::report_ready());
    EXPECT_EQ(output.Text(), std::string(program_invocation_short_name) + ": ready\n");
}

TEST(ReportReady, SaysSoWhenTheServiceManagerCannotBeReached) {
    test_support::TempDir dir("startup");
    // The path lies in a fresh directory and no NotifySocket is bound there, so the send fails.
    setenv("NOTIFY_SOCKET", dir.File("nobody").c_str(), 1);
    test_support::StreamCapture errors(std::cerr);
    EXPECT_FALSE(zn::krt::startup::report_ready());
    unsetenv("NOTIFY_SOCKET");
    EXPECT_NE(errors.Text().find("could not report readiness to the service manager"), std::string::npos)
        << errors.Text();
}

}  // namespace
