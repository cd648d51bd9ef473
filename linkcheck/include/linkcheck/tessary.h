// The communication-path monitor as tessary instantiates it: the holders,
// the Client and the observable over the seven generated interfaces.
#pragma once

#include <memory>

#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "linkcheck/client.h"
#include "linkcheck/client_proxy.h"
#include "linkcheck/com_observable.h"
#include "linkcheck/server.h"
#include "linkcheck/service_interfaces.h"
#include "zn/com/runtime.h"

namespace linkcheck {

#define LINKCHECK_PROXIES                                                                                 \
    adaptive::proxy::AP_HK_serviceinterfaceProxy, housekeeping::proxy::HK_AP_serviceinterfaceProxy,       \
        java::proxy::JP_HK_serviceinterfaceProxy, housekeeping::proxy::HK_JP_serviceinterfaceProxy,       \
        housekeeping::proxy::HK_AP2_serviceinterfaceProxy, adaptive::proxy::AP_HK2_serviceinterfaceProxy, \
        selftest::proxy::selftest_serviceinterfaceProxy, zn::com::Find_service_handle, qv::com::runtime::Instance_id

using ComClientProxyInterface = Client_Proxy_Interface<LINKCHECK_PROXIES>;
using ComClientProxy = Client_Proxy<LINKCHECK_PROXIES>;
using ComClient = Client<LINKCHECK_PROXIES>;

#undef LINKCHECK_PROXIES

using ComServerSkeleton = Server_Skeleton<
    adaptive::skeleton::AP_HK_serviceinterfaceSkeleton, housekeeping::skeleton::HK_AP_serviceinterfaceSkeleton,
    java::skeleton::JP_HK_serviceinterfaceSkeleton, housekeeping::skeleton::HK_JP_serviceinterfaceSkeleton,
    housekeeping::skeleton::HK_AP2_serviceinterfaceSkeleton, adaptive::skeleton::AP_HK2_serviceinterfaceSkeleton,
    selftest::skeleton::selftest_serviceinterfaceSkeleton>;

using ComObservable = COMObservable<ComClient, Server, ComClientProxyInterface, Server_Skeleton_Interface>;

// The observable factory of tessary: the two holders, the host name from the
// gateway and the observable; nothing is started.
std::shared_ptr<framework::Observable> CreateCOMObservable(framework::ObservableListener& listener,
                                                           const framework::ConfigurationData& config,
                                                           const std::shared_ptr<framework::SystemCallAPI>& systemCall);

}  // namespace linkcheck
