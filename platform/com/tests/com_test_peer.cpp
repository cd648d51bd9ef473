// A process for the tests: reads commands from the FIFO named by its first
// argument, answers on standard output.
//   offer <instance> | stop <instance> | send <instance> <value>
//   crowd <count> <length>       offers <count> instances with ids of <length> bytes, prints "crowded <count>"
//   mark <instance>              sends an empty marker sample
//   flood <instance>             sends samples until one fails (at most 100000), prints "flooded <n sent>"
//   find <instance>              async search, prints "found <n>" per call
//   first <instance>             sync find, prints "first pid <pid of the first handle's provider>"
//   subscribe <instance>         subscribes the first handle's value event, prints "received <v>"
//   quit
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "ara/log/logging.h"
#include "calc_interface.h"
#include "zn/com/runtime.h"

namespace {
// One mutex serializes every answer line. Lines come from the command loop and from search
// callbacks and receive handlers, which may run on other threads, so two answers never mix within
// one line.
std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    // std::endl flushes each answer, so the test reading this process's standard output sees a
    // line as soon as it is said, not when the buffer fills.
    std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: com_test_peer <command fifo>" << std::endl;
        return 2;
    }
    // Commands come from the FIFO named by the first argument, not from standard input. Opening a
    // FIFO for reading blocks until some writer opens it, so nothing below runs before the test is
    // connected.
    std::ifstream commands(argv[1]);
    zn::com::runtime::Component_singleton runtime(false, "");
    ara::log::InitLogging("PEER", "test peer", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");
    std::map<std::string, std::unique_ptr<test_support::CalcSkeleton>> skeletons;
    std::map<std::string, std::unique_ptr<test_support::CalcProxy>> proxies;
    std::vector<zn::com::Find_service_handle> searches;
    // The first answer carries this process's pid. A test can compare it with the pid printed by
    // the first command to tell which peer provides a service.
    say("ready " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(commands, line)) {
        std::istringstream in(line);
        // The second word is usually an instance id. For crowd it is the count, and for quit it is
        // empty.
        std::string command, instance;
        in >> command >> instance;
        try {
            if (command == "offer") {
                // operator[] inserts an empty pointer the first time an instance is named. A
                // repeated offer of the same instance reuses the existing skeleton and only offers
                // it again.
                auto& skeleton = skeletons[instance];
                if (!skeleton) {
                    skeleton = std::make_unique<test_support::CalcSkeleton>(instance);
                    // State is set only when the skeleton is created, before its first
                    // OfferService.
                    skeleton->State.Update(test_support::Calc::State::running);
                }
                skeleton->OfferService();
                say("offered " + instance);
            } else if (command == "crowd") {
                // std::stoul throws on a count that is not a number. The catch at the end of the
                // loop turns that into an "exception ..." answer instead of "crowded".
                const std::size_t count = std::stoul(instance);
                std::size_t length = 0;
                in >> length;
                for (std::size_t i = 0; i < count; ++i) {
                    std::string id = "crowd" + std::to_string(i);
                    // Pads the id with 'x' up to length bytes and never shortens it. For example,
                    // length 3 leaves "crowd0" unchanged, while length 8 gives "crowd0xx".
                    id.resize(std::max(length, id.size()), 'x');
                    auto& skeleton = skeletons[id];
                    // Unlike offer, crowd replaces any skeleton already stored under the same id
                    // and sets no State before offering.
                    skeleton = std::make_unique<test_support::CalcSkeleton>(id);
                    skeleton->OfferService();
                }
                say("crowded " + std::to_string(count));
            } else if (command == "stop") {
                // at() throws std::out_of_range for an instance never offered. The answer is then
                // an exception line instead of "stopped".
                skeletons.at(instance)->StopOfferService();
                say("stopped " + instance);
            } else if (command == "send") {
                std::uint32_t value = 0;
                in >> value;
                skeletons.at(instance)->value.Send(value);
                say("sent " + std::to_string(value));
            } else if (command == "flood") {
                std::uint32_t sent = 0;
                try {
                    // sent counts the sends that returned. When a send throws Transport_exception,
                    // the loop stops with sent equal to the number before the failure: failing on
                    // the 301st send prints "flooded 300". Any other exception skips the flooded
                    // line and reaches the outer catch.
                    for (; sent < 100000; ++sent) {
                        skeletons.at(instance)->value.Send(sent);
                    }
                } catch (const zn::com::Transport_exception&) {
                }
                say("flooded " + std::to_string(sent));
            } else if (command == "mark") {
                // {} sends a value-initialized marker sample.
                skeletons.at(instance)->marker.Send({});
                say("marked");
            } else if (command == "find") {
                // Each search handle is kept in searches until quit, so the search outlives this
                // command. Its callback prints a "found <n>" line on every call, possibly after
                // "searching".
                searches.push_back(zn::com::runtime::start_find_service(
                    test_support::Calc::service_id, instance, [](const zn::com::Service_handle_container& handles) {
                        say("found " + std::to_string(handles.size()));
                    }));
                say("searching");
            } else if (command == "first") {
                auto handles = zn::com::runtime::find_service(test_support::Calc::service_id, instance);
                if (handles.empty()) {
                    say("first none");
                } else {
                    // This proxy lives only for this branch. Only the first handle of the result
                    // is asked for its provider's pid.
                    test_support::CalcProxy proxy(handles.front());
                    say("first pid " + std::to_string(proxy.Pid().get()));
                }
            } else if (command == "subscribe") {
                auto handles = zn::com::runtime::find_service(test_support::Calc::service_id, instance);
                if (handles.empty()) {
                    say("subscribe none");
                    // continue skips the "subscribed" answer and goes on to the next command line.
                    continue;
                }
                auto proxy = std::make_unique<test_support::CalcProxy>(handles.front());
                // The handler captures a raw pointer into the proxy. The proxy is moved into
                // proxies below, so that pointer stays valid until proxies is cleared at the end.
                auto* event = &proxy->value;
                event->SetReceiveHandler([event] {
                    event->GetNewSamples([](const ara::com::SamplePtr<std::uint32_t>& sample) {
                        say("received " + std::to_string(*sample));
                    });
                });
                event->Subscribe(1);
                // A second subscribe of the same instance replaces and destroys the earlier proxy,
                // together with its handler.
                proxies[instance] = std::move(proxy);
                say("subscribed");
            } else if (command == "quit") {
                break;
            } else {
                say("unknown command");
            }
        } catch (const std::exception& e) {
            say(std::string("exception ") + e.what());
        }
    }
    // Teardown runs in a fixed order: searches, then proxies, then skeletons. "bye" is printed
    // only after all three are gone, so a test that sees it knows every service object of this
    // process has been destroyed.
    searches.clear();
    proxies.clear();
    skeletons.clear();
    say("bye");
    return 0;
}
