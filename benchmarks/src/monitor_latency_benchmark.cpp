// monitor_latency_benchmark: how long each monitor takes to detect a failed
// service, from the injection of the fault to the monitor's
// "Process <name>: exit." line, beside the bound of the evaluation rule.
//
//   monitor_latency_benchmark [--injections <n>] [--settings short|default|both]
//                             [--short <retry>/<interval ms>] [--monitors <name>,...]
//                             [--seed <n>] [--env NAME=VALUE]...
//
// Every monitor has a private platform of its own and the four run in
// parallel, each on a thread.  For each injection the monitor is started
// afresh with the setting (short: retry 2, 200 ms unless given; default:
// its own defaults), its service healthy; once it has reported alive twice
// it runs a random part of one interval more (so that faults fall at every
// phase of its timers), then the fault is injected and the time until its
// exit line arrives is taken; it must end with status 0.  Then the service
// is restored.  Faults, taking turns:
//   tessary  comrouterd killed (the three VMs at once, each in a UTS
//            namespace under its VM's host name: one row per VM);
//   brelvin  ucm_service "silent" (calls never answered), "fail" (error answer);
//   quorrel  dm_service "stop-offer", "silent";
//   halvane  the entry changed to another value, the storage removed
//            (with kvs-provision).
// Bound: with retry R and interval T the failure is reported between
// (R+0.5)·T and (R+2.5)·T after the fault, plus the check's own wait that
// can hold a last success back (tessary 1 s self-test wait, brelvin 2 s
// after a failed call, quorrel 1 s, halvane none).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/options.h"
#include "benchmarks/proc_stats.h"
#include "ecu/monitor.h"
#include "ecu/services.h"
#include "test_support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::Process;

struct Setting {
    std::string name;
    std::uint32_t retry;
    std::uint32_t interval;
    bool explicitArgs;  // false: the monitor is started without arguments
};

struct Options {
    int injections = 20;
    bool runShort = true;
    bool runDefault = true;
    std::uint32_t shortRetry = 2;
    std::uint32_t shortInterval = 200;
    std::vector<std::string> monitors{"tessary", "brelvin", "quorrel", "halvane"};
    unsigned seed = std::random_device{}();
    benchmarks::Settings env;
};

struct Fault {
    std::string name;
    std::function<void()> inject;
    std::function<void()> restore;
};

struct Instance {
    std::string role;
    std::string hostName;
};

// One monitor program with its platform, its defaults and its faults.
struct Target {
    std::string monitor;
    std::string program;
    std::string container;
    std::uint32_t defaultRetry;
    std::uint32_t defaultInterval;
    double ownWaitMs;
    std::vector<Instance> instances;
};

struct Row {
    std::string monitor;
    std::string role;
    Setting setting;
    double ownWaitMs = 0;
    std::vector<double> latencies;
    std::vector<std::string> problems;
    double lower() const { return (setting.retry + 0.5) * setting.interval; }
    double upper() const { return (setting.retry + 2.5) * setting.interval + ownWaitMs; }
};

std::mutex g_printMutex;

void Progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_printMutex);
    std::fprintf(stderr, "%s\n", text.c_str());
}

constexpr const char* kUsage =
    "usage: monitor_latency_benchmark [--injections <n>] [--settings short|default|both] "
    "[--short <retry>/<interval ms>] [--monitors <name>,...] [--seed <n>] [--env NAME=VALUE]...";

Options Parse(int argc, char** argv) {
    Options options;
    const benchmarks::OptionTable table{
        {{"--injections",
          [&](const std::string& value) {
              options.injections = std::stoi(value);
              return options.injections > 0;
          }},
         {"--settings",
          [&](const std::string& value) {
              options.runShort = value == "short" || value == "both";
              options.runDefault = value == "default" || value == "both";
              return options.runShort || options.runDefault;
          }},
         {"--short",
          [&](const std::string& value) {
              const auto slash = value.find('/');
              options.shortRetry = static_cast<std::uint32_t>(std::stoul(value.substr(0, slash)));
              options.shortInterval = static_cast<std::uint32_t>(std::stoul(value.substr(slash + 1)));
              return slash != std::string::npos && options.shortInterval > 0;
          }},
         {"--monitors",
          [&](const std::string& value) {
              options.monitors.clear();
              std::istringstream names(value);
              for (std::string name; std::getline(names, name, ',');) {
                  options.monitors.push_back(name);
              }
              return !options.monitors.empty();
          }},
         {"--seed",
          [&](const std::string& value) {
              options.seed = static_cast<unsigned>(std::stoul(value));
              return true;
          }},
         {"--env", benchmarks::SettingOption(options.env)}},
        {}};
    benchmarks::ParseOptionsOrExit(argc, argv, table, kUsage);
    return options;
}

std::string Format(double ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", ms / 1000.0);
    return text;
}

// Runs the injections of one setting for one target on its platform.
class Campaign {
public:
    Campaign(const Target& target, std::vector<Fault> faults, ecu::Services& platform, unsigned seed)
        : m_target(target), m_faults(std::move(faults)), m_platform(platform), m_random(seed) {}

    void Run(const Setting& setting, int injections, std::vector<Row>& rows) {
        const std::size_t first = rows.size();
        for (const auto& instance : m_target.instances) {
            Row row;
            row.monitor = m_target.monitor;
            row.role = instance.role;
            row.setting = setting;
            row.ownWaitMs = m_target.ownWaitMs;
            rows.push_back(row);
        }
        int done = 0;
        int attempts = 0;
        while (done < injections && attempts < 2 * injections) {
            ++attempts;
            const Fault& fault = m_faults[static_cast<std::size_t>(done) % m_faults.size()];
            if (Inject(setting, fault, rows, first)) {
                ++done;
            }
            fault.restore();
        }
    }

private:
    // One start, fault and detection; false when the monitor could not be
    // brought to a healthy state first (noted in the rows).
    bool Inject(const Setting& setting, const Fault& fault, std::vector<Row>& rows, std::size_t first) {
        const std::string exitLine = "Process " + m_target.container + ": exit.";
        std::vector<std::unique_ptr<Process>> processes;
        std::vector<std::string> args;
        if (setting.explicitArgs) {
            args = {std::to_string(setting.retry), std::to_string(setting.interval)};
        }
        for (const auto& instance : m_target.instances) {
            processes.push_back(m_platform.StartMonitor(m_target.program, instance.hostName, args));
        }
        const milliseconds aliveTimeout(10000 + 3 * setting.interval);
        for (std::size_t i = 0; i < processes.size(); ++i) {
            if (!ecu::WaitAlive(*processes[i], m_target.container, 2, aliveTimeout)) {
                const bool ended = processes[i]->FindLine(exitLine).has_value();
                rows[first + i].problems.push_back(ended ? "exit before the fault (false exit), run repeated"
                                                         : "not alive in time, run repeated");
                return false;
            }
        }
        std::uniform_int_distribution<std::uint32_t> phase(0, setting.interval - 1);
        std::this_thread::sleep_for(milliseconds(phase(m_random)));
        std::vector<std::size_t> from;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            if (!processes[i]->Running() || processes[i]->FindLine(exitLine)) {
                rows[first + i].problems.push_back("exit before the fault (false exit), run repeated");
                return false;
            }
            from.push_back(processes[i]->Lines().size());
        }
        const Row& model = rows[first];
        const milliseconds detectTimeout(static_cast<long>(model.upper()) + 15000);
        // One waiter per process, started before the fault, so that each
        // exit line is timed when it arrives.
        std::vector<std::future<std::optional<Clock::time_point>>> waiters;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            Process* process = processes[i].get();
            const std::size_t start = from[i];
            waiters.push_back(std::async(std::launch::async, [=]() -> std::optional<Clock::time_point> {
                if (!process->WaitForLine(exitLine, detectTimeout, start)) {
                    return std::nullopt;
                }
                return Clock::now();
            }));
        }
        const auto injected = Clock::now();
        fault.inject();
        for (std::size_t i = 0; i < processes.size(); ++i) {
            Row& row = rows[first + i];
            const auto detected = waiters[i].get();
            if (!detected) {
                row.problems.push_back(fault.name + ": not detected within " +
                                       Format(static_cast<double>(detectTimeout.count())) + " s");
                row.latencies.push_back(INFINITY);
                continue;
            }
            const double latency = std::chrono::duration<double, std::milli>(*detected - injected).count();
            row.latencies.push_back(latency);
            const auto status = processes[i]->WaitForExit(milliseconds(5000));
            if (!status || !status->exited || status->code != 0) {
                row.problems.push_back(fault.name + ": ended with " +
                                       (status ? test_support::Describe(*status) : std::string("no exit in 5 s")));
            }
            if (latency < row.lower() || latency > row.upper()) {
                row.problems.push_back(fault.name + ": " + Format(latency) + " s outside the bound");
            }
            Progress(m_target.monitor + " " + row.role + " " + row.setting.name + " " +
                     std::to_string(row.latencies.size()) + ": " + Format(latency) + " s (" + fault.name + ")");
        }
        return true;
    }

    const Target& m_target;
    std::vector<Fault> m_faults;
    ecu::Services& m_platform;
    std::mt19937 m_random;
};

std::vector<Fault> FaultsFor(const std::string& monitor, ecu::Services& platform) {
    auto fault = [&platform](ecu::Fault which) {
        auto act = [&platform, which](bool inject) {
            return [&platform, which, inject] {
                std::string error;
                if (!(inject ? platform.Inject(which, error) : platform.Clear(which, error))) {
                    throw std::runtime_error(error);
                }
            };
        };
        return Fault{ecu::FaultName(which), act(true), act(false)};
    };
    if (monitor == "tessary") {
        return {fault(ecu::Fault::router_kill)};
    }
    // The service runs before its monitor first starts.
    if (monitor == "brelvin") {
        platform.Ucm();
        return {fault(ecu::Fault::ucm_silent), fault(ecu::Fault::ucm_fail)};
    }
    if (monitor == "quorrel") {
        platform.Dm();
        return {fault(ecu::Fault::dm_stop_offer), fault(ecu::Fault::dm_silent)};
    }
    return {fault(ecu::Fault::storage_changed), fault(ecu::Fault::storage_removed)};
}

std::vector<Target> Targets() {
    auto target = [](const ecu::MonitorProgram& program, std::vector<Instance> instances) {
        return Target{program.name,
                      program.path,
                      program.container,
                      program.default_retry,
                      program.default_interval_ms,
                      static_cast<double>(program.wait_ms),
                      std::move(instances)};
    };
    std::vector<Instance> vms;
    for (const auto& host : ecu::VmHostNames()) {
        vms.push_back({host, host});
    }
    return {target(ecu::kTessary, vms), target(ecu::kBrelvin, {{"-", ""}}), target(ecu::kQuorrel, {{"-", ""}}),
            target(ecu::kHalvane, {{"-", ""}})};
}

struct Statistics {
    double min = 0;
    double median = 0;
    double p95 = 0;
    double max = 0;
};

Statistics Summarise(std::vector<double> values) {
    Statistics result;
    if (values.empty()) {
        return result;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    result.min = values.front();
    result.max = values.back();
    result.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank: the smallest value with at least 95 % of the values at or below it.
    result.p95 = values[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1];
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const std::string loadBefore = benchmarks::LoadAverage();
    const auto started = Clock::now();
    std::vector<Target> targets;
    for (const auto& target : Targets()) {
        if (std::find(options.monitors.begin(), options.monitors.end(), target.monitor) != options.monitors.end()) {
            targets.push_back(target);
        }
    }
    if (targets.empty()) {
        benchmarks::ExitWithUsage(kUsage);
    }
    std::vector<std::vector<Row>> results(targets.size());
    std::vector<std::string> failures(targets.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        threads.emplace_back([&, t] {
            // Every process of this target is started on this thread (they end with it).
            try {
                const Target& target = targets[t];
                ecu::Services platform(ecu::Services::Options{"", options.env, {}});
                if (target.monitor != "halvane") {
                    platform.StartRouter();
                } else {
                    platform.ProvisionStorage();
                }
                Campaign campaign(target, FaultsFor(target.monitor, platform), platform,
                                  options.seed + static_cast<unsigned>(t));
                if (options.runShort) {
                    campaign.Run({"short", options.shortRetry, options.shortInterval, true}, options.injections,
                                 results[t]);
                }
                if (options.runDefault) {
                    campaign.Run({"default", target.defaultRetry, target.defaultInterval, false}, options.injections,
                                 results[t]);
                }
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;

    std::printf(
        "Detection latency, fault to \"Process <name>: exit.\", in seconds (%d injections per setting, "
        "seed %u; %.1f min; load average before: %s, after: %s)\n\n",
        options.injections, options.seed, minutes, loadBefore.c_str(), benchmarks::LoadAverage().c_str());
    std::printf("%-8s %-6s %-8s %-11s %3s  %7s %7s %7s %7s  %-17s %s\n", "monitor", "role", "setting", "R / T", "n",
                "min", "median", "p95", "max", "bound", "within");
    bool allWithin = true;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        if (!failures[t].empty()) {
            std::printf("%-8s could not be measured: %s\n", targets[t].monitor.c_str(), failures[t].c_str());
            allWithin = false;
        }
        for (const auto& row : results[t]) {
            const Statistics s = Summarise(row.latencies);
            std::size_t within = 0;
            for (const double latency : row.latencies) {
                within += latency >= row.lower() && latency <= row.upper() ? 1 : 0;
            }
            allWithin = allWithin && within == row.latencies.size() && !row.latencies.empty();
            char setting[32];
            std::snprintf(setting, sizeof(setting), "%u / %u ms", row.setting.retry, row.setting.interval);
            const std::string bound = Format(row.lower()) + " .. " + Format(row.upper());
            std::printf("%-8s %-6s %-8s %-11s %3zu  %7s %7s %7s %7s  %-17s %zu/%zu\n", row.monitor.c_str(),
                        row.role.c_str(), row.setting.name.c_str(), setting, row.latencies.size(),
                        Format(s.min).c_str(), Format(s.median).c_str(), Format(s.p95).c_str(), Format(s.max).c_str(),
                        bound.c_str(), within, row.latencies.size());
        }
    }
    std::printf(
        "\nFaults: tessary comrouterd killed; brelvin ucm_service silent / fail; quorrel dm_service "
        "stop-offer / silent; halvane value changed / storage removed (taking turns).\n");
    std::printf(
        "Bound: (R+0.5)*T .. (R+2.5)*T + the check's own wait (tessary 1 s, brelvin 2 s, quorrel 1 s, "
        "halvane 0).\n");
    bool anyProblem = false;
    for (const auto& rows : results) {
        for (const auto& row : rows) {
            for (const auto& problem : row.problems) {
                if (!anyProblem) {
                    std::printf("\nNoted:\n");
                    anyProblem = true;
                }
                std::printf("  %s %s %s: %s\n", row.monitor.c_str(), row.role.c_str(), row.setting.name.c_str(),
                            problem.c_str());
            }
        }
    }
    std::printf("\n%s\n", allWithin ? "Every detection within its bound." : "Some detections outside their bound.");
    return 0;
}
