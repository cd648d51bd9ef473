/*
 * Passes the server's lifecycle and its sends on to the skeleton interface, logging each step
 * first. Creating, offering and withdrawing the services all take the host name given at
 * construction, while the sends pass only the value.
 */
#include "linkcheck/server.h"

#include "framework/logging.h"

namespace linkcheck {

using framework::DebugLog;
using framework::InfoLog;

Server::Server(std::shared_ptr<Server_Skeleton_Interface> serverSkeleton, std::string hostName)
    : m_serverSkeleton(std::move(serverSkeleton)), m_hostName(std::move(hostName)) {}

void Server::init() {
    InfoLog() << "Init Server";
    m_serverSkeleton->create_skeletons(m_hostName);
}

void Server::start() {
    InfoLog() << "Starting Server";
    m_serverSkeleton->offer_services(m_hostName);
}

void Server::stop() {
    InfoLog() << "Stopping Server";
    m_serverSkeleton->stop_offer_services(m_hostName);
}

void Server::send_selftest(std::uint32_t value) {
    DebugLog() << "Send selftest with value: " << value;
    m_serverSkeleton->send_selftest(value);
}

// The HK to AP response goes out as event2, HK to JP as event4, and AP to HK as event6.
void Server::send_response_HK_to_AP(std::uint32_t value) {
    DebugLog() << "Send response from HK to AP with value: " << value;
    m_serverSkeleton->send_event2(value);
}

void Server::send_response_HK_to_JP(std::uint32_t value) {
    DebugLog() << "Send response from HK to JP with value: " << value;
    m_serverSkeleton->send_event4(value);
}

void Server::send_response_AP_to_HK(std::uint32_t value) {
    DebugLog() << "Send response from AP to HK with value: " << value;
    m_serverSkeleton->send_event6(value);
}

}  // namespace linkcheck
