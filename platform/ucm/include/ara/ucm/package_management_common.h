// The update manager's service interface ara::ucm::PackageManagement as far
// as the monitors use it: the method GetVersions and its application error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zn/com/exceptions.h"
#include "zn/com/payload.h"

namespace ara {
namespace ucm {

// One software cluster as GetVersions lists it.
struct ClusterEntry {
    std::string name;
    std::string version;
    // Further data of the cluster, carried as it is.
    std::vector<std::uint8_t> details;

    friend bool operator==(const ClusterEntry& a, const ClusterEntry& b) {
        return a.name == b.name && a.version == b.version && a.details == b.details;
    }
};

struct PackageManagement {
    static constexpr const char* service_id = "ara::ucm::PackageManagement";

    struct GetVersions {
        static constexpr std::uint16_t method_id = 1;

        struct Output {
            std::vector<ClusterEntry> clusters;
        };
    };

    // The update manager could not carry out the request.  A skeleton's
    // handler throws it; the caller's future rethrows it with the service's
    // text.
    class UCMServiceFailed : public zn::com::Application_error {
    public:
        static constexpr std::uint32_t code = 1;
        explicit UCMServiceFailed(const std::string& what = "UCM service failed") : Application_error(code, what) {}
    };
};

}  // namespace ucm
}  // namespace ara

namespace zn {
namespace com {

template <>
struct Codec<ara::ucm::ClusterEntry> {
    static void write(Payload_writer& writer, const ara::ucm::ClusterEntry& entry) {
        writer.write(entry.name);
        writer.write(entry.version);
        writer.write(entry.details);
    }
    static ara::ucm::ClusterEntry read(Payload_reader& reader) {
        ara::ucm::ClusterEntry entry;
        entry.name = reader.read<std::string>();
        entry.version = reader.read<std::string>();
        entry.details = reader.read<std::vector<std::uint8_t>>();
        return entry;
    }
};

template <>
struct Codec<ara::ucm::PackageManagement::GetVersions::Output> {
    static void write(Payload_writer& writer, const ara::ucm::PackageManagement::GetVersions::Output& output) {
        writer.write(output.clusters);
    }
    static ara::ucm::PackageManagement::GetVersions::Output read(Payload_reader& reader) {
        return {reader.read<std::vector<ara::ucm::ClusterEntry>>()};
    }
};

}  // namespace com
}  // namespace zn
