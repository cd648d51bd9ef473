/*
 * Builds the provider policy from its JSON text, resolving each listed user name to a uid through
 * the system's user database, and decides for each offer whether its user may make it.
 */
#include "policy.h"

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zn {
namespace com {
namespace router {

namespace {

std::optional<uid_t> user_id(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed bound, and 16384 bytes are used then.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

}  // namespace

Provider_policy::Provider_policy(uid_t daemon_user) : m_daemon_user(daemon_user) {}

Provider_policy Provider_policy::parse(const std::string& text, uid_t daemon_user, std::vector<std::string>& notes) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    const char* form = "expected {\"offer\": {\"<service>\": [\"<user>\", ...], ...}}";
    // The top level must hold only the "offer" object; any other key, even one beside it, is
    // refused.
    if (!json.is_object() || json.size() != 1 || !json.contains("offer") || !json["offer"].is_object()) {
        throw std::runtime_error(form);
    }
    Provider_policy policy(daemon_user);
    for (const auto& service : json["offer"].items()) {
        if (!service.value().is_array()) {
            throw std::runtime_error(form);
        }
        // The service counts as named even when none of its users resolve: with {"offer": {"X":
        // []}} only root may offer X.
        auto& users = policy.m_granted[service.key()];
        for (const auto& name : service.value()) {
            if (!name.is_string()) {
                throw std::runtime_error(form);
            }
            if (const auto uid = user_id(name.get<std::string>())) {
                users.insert(*uid);
            } else {
                notes.push_back("unknown user " + name.get<std::string>() + " for " + service.key());
            }
        }
    }
    return policy;
}

bool Provider_policy::may_offer(uid_t user, const std::string& service) const {
    // Root passes before any lookup; otherwise a named service admits its listed users, and an
    // unnamed one admits only the daemon's user.
    if (user == 0) {
        return true;
    }
    const auto granted = m_granted.find(service);
    return granted == m_granted.end() ? user == m_daemon_user : granted->second.count(user) != 0;
}

}  // namespace router
}  // namespace com
}  // namespace zn
