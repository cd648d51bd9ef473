// The queue drain at a daemon child's start: what the child's own logging
// queued (played here by the test) is carried out through the same dispatch
// as the client's messages, before serving begins; against a private
// dlt-daemon, in a forked child.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vantrel/vantrel.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "logrelay/handlers.h"
#include "logrelay/vantrel_daemon.h"
#include "socket_pair.h"
#include "test_support/dlt_daemon.h"
#include "test_support/relay_messages.h"

namespace vantrel {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

Bytes text(std::uint32_t record, const std::string& value) {
    return Message(Message_type::log_write_utf8_string).U32(record).Field(value, value.size() + 1);
}

// What arrived: "<application id>/<context id>" of the record with the text.
std::string where(const std::vector<test_support::Record>& records, const std::string& value) {
    for (const auto& record : records) {
        if (record.FirstString() == value) {
            return record.app_id + "/" + record.context_id;
        }
    }
    return "";
}

// The stock libdlt holds one application per process: the child's own
// application "LOG" is the process's until the client registers its own,
// which then carries every context of the process, the child's included.
TEST(DrainRequestQueue, CarriesOutTheQueueInOrderBeforeTheClientsMessages) {
    test_support::DltDaemon daemon;
    const logrelay_test::Socket_pair sockets;
    ASSERT_TRUE(sockets.valid());
    const int client_end = sockets.client.get();
    const int daemon_end = sockets.daemon.get();
    constexpr std::uint32_t own_context = 1000;

    auto child = daemon.StartClient([daemon_end] {
        is_daemon_instance(true);
        Requests_buffer& queue = requests_buffer_instance();
        for (const Bytes& message :
             {RegisterApp("LOG", "Vantrel daemon"), RegisterContext(4, own_context, "DMN", "daemon"),
              Start(4, own_context, 1, 5), text(1, "daemon line"), Finish(1), Bytes{},
              Message(Message_type::enable_local_print).bytes}) {
            queue.push(message);
        }
        drain_request_queue(daemon_end);
        if (!queue.is_empty()) {
            return 2;
        }
        std::printf("probe");
        for (const Bytes& message : {RegisterApp("CLNT", "client"), RegisterContext(4, 1, "CCTX", "client"),
                                     Start(4, 1, 2, 6), text(2, "client line"), Finish(2), Start(4, own_context, 3, 7),
                                     text(3, "daemon line after the client's registration"), Finish(3)}) {
            dispatch_message(daemon_end, message, message.size());
        }
        return 0;
    });

    std::vector<test_support::Record> records;
    const bool all = daemon.WaitFor(
        [](const auto& now) { return !where(now, "daemon line after the client's registration").empty(); }, 10s,
        &records);
    EXPECT_EQ(child.Finish(), test_support::ExitedWith(0));
    ASSERT_TRUE(all) << daemon.DaemonOutput();
    EXPECT_EQ(where(records, "daemon line"), "LOG/DMN");
    EXPECT_EQ(where(records, "client line"), "CLNT/CCTX");
    EXPECT_EQ(where(records, "daemon line after the client's registration"), "CLNT/DMN");

    // After the queued enable_local_print, standard output is the client's
    // connection.
    std::string output;
    char buffer[2048];
    pollfd entry{client_end, POLLIN, 0};
    while (poll(&entry, 1, 0) > 0) {
        const ssize_t n = recv(client_end, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(output.find("probe"), std::string::npos) << output;
}

}  // namespace
}  // namespace vantrel
