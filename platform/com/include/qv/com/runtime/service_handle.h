// Instance identifiers and the handles of found service instances.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv {
namespace com {
namespace runtime {

// Names one instance of a service interface.  "*" stands for any instance in
// a search.
class Instance_id {
public:
    Instance_id(std::string id) : m_id(std::move(id)) {}
    Instance_id(const char* id) : m_id(id) {}

    const std::string& to_string() const noexcept { return m_id; }
    bool is_any() const noexcept { return m_id == "*"; }

    friend bool operator==(const Instance_id& a, const Instance_id& b) { return a.m_id == b.m_id; }
    friend bool operator!=(const Instance_id& a, const Instance_id& b) { return a.m_id != b.m_id; }
    friend bool operator<(const Instance_id& a, const Instance_id& b) { return a.m_id < b.m_id; }

private:
    std::string m_id;
};

// One offered service instance as a search reports it: the interface, the
// instance and the process that offers it.  Proxies are built from handles.
class Service_handle {
public:
    Service_handle() = default;
    Service_handle(std::string service_id, Instance_id instance_id, std::uint64_t provider)
        : m_service_id(std::move(service_id)), m_instance_id(std::move(instance_id)), m_provider(provider) {}

    const std::string& get_service_id() const noexcept { return m_service_id; }
    const Instance_id& get_instance_id() const noexcept { return m_instance_id; }
    // The offering process, as the communication layer knows it.
    std::uint64_t get_provider() const noexcept { return m_provider; }
    bool is_valid() const noexcept { return m_provider != 0 && !m_service_id.empty(); }

    friend bool operator==(const Service_handle& a, const Service_handle& b) {
        return a.m_provider == b.m_provider && a.m_service_id == b.m_service_id && a.m_instance_id == b.m_instance_id;
    }
    friend bool operator!=(const Service_handle& a, const Service_handle& b) { return !(a == b); }

private:
    std::string m_service_id;
    Instance_id m_instance_id{""};
    std::uint64_t m_provider = 0;
};

}  // namespace runtime
}  // namespace com
}  // namespace qv
