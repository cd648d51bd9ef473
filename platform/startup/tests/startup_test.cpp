#include "zn/krt/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "test_support/notify_socket.h"
#include "test_support/temp_dir.h"

namespace {

class Captured {
public:
    explicit Captured(std::ostream& stream) : m_stream(stream), m_saved(stream.rdbuf(m_text.rdbuf())) {}
    ~Captured() { m_stream.rdbuf(m_saved); }
    std::string text() const { return m_text.str(); }

private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_saved;
};

TEST(ReportReady, NotifiesTheServiceManagerNamedByNotifySocket) {
    test_support::TempDir dir("startup");
    test_support::NotifySocket manager(dir.file("notify"));
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    Captured output(std::cout);
    EXPECT_TRUE(zn::krt::startup::report_ready());
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.Receive(std::chrono::seconds(1)), "READY=1");
    EXPECT_EQ(output.text(), "");
}

TEST(ReportReady, WritesALineWithoutAServiceManager) {
    unsetenv("NOTIFY_SOCKET");
    Captured output(std::cout);
    EXPECT_TRUE(zn::krt::startup::report_ready());
    EXPECT_EQ(output.text(), std::string(program_invocation_short_name) + ": ready\n");
}

TEST(ReportReady, SaysSoWhenTheServiceManagerCannotBeReached) {
    test_support::TempDir dir("startup");
    setenv("NOTIFY_SOCKET", dir.file("nobody").c_str(), 1);
    Captured errors(std::cerr);
    EXPECT_FALSE(zn::krt::startup::report_ready());
    unsetenv("NOTIFY_SOCKET");
    EXPECT_NE(errors.text().find("could not report readiness to the service manager"), std::string::npos)
        << errors.text();
}

}  // namespace
