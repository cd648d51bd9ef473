// The soak test's log client: sends numbered records through vantreld at a
// steady rate until SIGTERM or SIGINT, then reports how many it sent.
//
//   soak_sender <records per second>
//
// Application "SOAK", context "SEQ"; record n carries the one text argument
// "seq <n> <steady clock in ms when it was sent>".  Standard output:
// "soak_sender: registered", then at the end "soak_sender: sent <count>"
// (status 0), or "soak_sender: send failed after <count>: <reason>" (status 1)
// when the relay refused a message.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vantrel/vantrel.h"

namespace {

std::atomic<bool> g_stop{false};

void request_stop(int) { g_stop.store(true); }

constexpr std::uint32_t kContext = 1;
constexpr std::uint8_t kInfo = 4;

std::uint32_t monotonic_tenths_of_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 10000 + now.tv_nsec / 100000);
}

long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int failed(long long sent, const char* step) {
    std::printf("soak_sender: send failed after %lld: %s: %s\n", sent, step, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const double rate = argc == 2 ? std::atof(argv[1]) : 0.0;
    if (rate <= 0.0) {
        std::fprintf(stderr, "usage: soak_sender <records per second>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    vantrel::Client client;
    if (!client.connect()) {
        return failed(0, "connect");
    }
    if (!client.register_app("SOAK", "soak test sender") ||
        !client.register_context_ll_ts(kContext, "SEQ", "numbered records", kInfo)) {
        return failed(0, "register");
    }
    std::printf("soak_sender: registered\n");

    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    long long sent = 0;
    while (!g_stop.load()) {
        const auto record = static_cast<std::uint32_t>(sent + 1);
        const std::string text = "seq " + std::to_string(sent) + " " + std::to_string(steady_ms());
        if (!client.log_write_start_tmsp(kContext, record, kInfo, monotonic_tenths_of_ms()) ||
            !client.log_write_utf8_string(record, text) || !client.log_write_finish(record)) {
            return failed(sent, "record");
        }
        ++sent;
        next += period;
        std::this_thread::sleep_until(next);
    }
    std::printf("soak_sender: sent %lld\n", sent);
    return 0;
}
