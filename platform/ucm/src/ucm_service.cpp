// ucm_service: a stand-in of the update manager.  Offers
// ara::ucm::PackageManagement and answers GetVersions with its cluster list,
// steered through its command channel (see standin/service_control.h).
//
//   ucm_service [-c <command fifo>] [-i <instance id>] [<cluster>...]
//
// A cluster is written <name>:<version>[:<hex bytes>], e.g. "nav:1.2.0" or
// "nav:1.2.0:0a0b".  Besides the common commands:
//   clusters [<cluster>...]   the list that GetVersions answers from now on
//   fail [<text>]             answers with PackageManagement::UCMServiceFailed
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "ara/ucm/package_management_skeleton.h"
#include "standin/service_control.h"
#include "zn/com/runtime.h"

namespace {

using ara::ucm::ClusterEntry;
using ara::ucm::PackageManagement;

constexpr const char* kName = "ucm_service";
constexpr const char* kUsage =
    "usage: ucm_service [-c <command fifo>] [-i <instance id>] [<name>:<version>[:<hex bytes>]...]";

// Turns an even-length string of hex digits of either case into bytes, two digits per byte, e.g.
// "0A0b" gives {10, 11}. An odd length or a character outside the table gives nullopt, and an
// empty string gives no bytes. ORing 0x20 folds upper-case A-F onto lower case and leaves the
// digits unchanged.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            const auto digit = std::string("0123456789abcdef").find(static_cast<char>(c | 0x20));
            if (digit == std::string::npos) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Splits at the first colon into name and version, and a second colon starts the hex details. A
// missing colon or an empty name is refused, but the version may be empty. Any further colon ends
// up in the hex text and fails there: "nav:1:2:ab" gives hex "2:ab".
std::optional<ClusterEntry> parse_cluster(const std::string& text) {
    const auto first = text.find(':');
    if (first == std::string::npos || first == 0) {
        return std::nullopt;
    }
    const auto second = text.find(':', first + 1);
    ClusterEntry entry;
    entry.name = text.substr(0, first);
    // The version runs between the colons. For "nav:1.2.0:0a", first is 3 and second is 9, so the
    // length is 9 - 3 - 1 = 5, which gives "1.2.0".
    entry.version = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) {
        auto details = parse_hex(text.substr(second + 1));
        if (!details) {
            return std::nullopt;
        }
        entry.details = std::move(*details);
    }
    return entry;
}

// All or nothing: the first bad entry is reported and the whole list is refused. No operands give
// an empty list, which is accepted.
std::optional<std::vector<ClusterEntry>> parse_clusters(std::vector<std::string>::const_iterator begin,
                                                        std::vector<std::string>::const_iterator end) {
    std::vector<ClusterEntry> clusters;
    for (auto it = begin; it != end; ++it) {
        auto entry = parse_cluster(*it);
        if (!entry) {
            standin::say(std::string(kName) + ": invalid cluster '" + *it + "'");
            return std::nullopt;
        }
        clusters.push_back(std::move(*entry));
    }
    return clusters;
}

// Guards the list shared by the command handler, which replaces it, and the GetVersions handlers
// on platform threads. get returns a copy so that an answer is built outside the lock.
class Clusters {
public:
    void set(std::vector<ClusterEntry> clusters) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clusters = std::move(clusters);
    }
    std::vector<ClusterEntry> get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clusters;
    }

private:
    std::mutex m_mutex;
    std::vector<ClusterEntry> m_clusters;
};

}  // namespace

// Exit code 2 means bad options or clusters, and 1 means the skeleton could not be made.
int main(int argc, char** argv) {
    standin::block_stop_signals();
    const auto options = standin::parse_options(argc, argv, "ucm", kUsage);
    if (!options) {
        return 2;
    }
    Clusters clusters;
    if (auto initial = parse_clusters(options->operands.begin(), options->operands.end())) {
        clusters.set(std::move(*initial));
    } else {
        return 2;
    }

    zn::com::runtime::Component_singleton runtime(false, "");
    ara::log::InitLogging("UCMS", "update manager stand-in", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");
    standin::Answer_control answers(kName);
    const auto skeleton =
        standin::make_skeleton<ara::ucm::skeleton::PackageManagementSkeleton>(kName, options->instance);
    if (!skeleton) {
        return 1;
    }
    // Each call first takes a verdict from answers.await(). The list is read only after it, so a
    // clusters command taking effect before then is what that call returns.
    skeleton->GetVersions.set_handler([&]() -> PackageManagement::GetVersions::Output {
        const auto verdict = answers.await();
        if (verdict.fail) {
            // An empty error text keeps the exception's default message.
            throw verdict.error_text.empty() ? PackageManagement::UCMServiceFailed()
                                             : PackageManagement::UCMServiceFailed(verdict.error_text);
        }
        return {clusters.get()};
    });

    const standin::Service_definition service{
        kName, [&] { skeleton->OfferService(); }, [&] { skeleton->StopOfferService(); },
        [&](const std::vector<std::string>& words) {
            // Words other than clusters are left to the common commands by returning false.
            if (words[0] != "clusters") {
                return false;
            }
            // An invalid list leaves the current one in place, yet the command still counts as
            // handled.
            if (auto list = parse_clusters(words.begin() + 1, words.end())) {
                clusters.set(std::move(*list));
                standin::say(std::string(kName) + ": clusters " + std::to_string(clusters.get().size()));
            }
            return true;
        }};
    return standin::run(service, answers, options->command_path);
}
