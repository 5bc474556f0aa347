// The security endpoints under /api/v1/security: the administrator address allowlist,
// the port firewall (stored configuration, apply, status) and the administrator password
// change. Thin: each binds its input and calls one function of src/security.
#pragma once

#include "http/router.h"

namespace twql::api {

class SecurityHandler {
public:
    // GET /security/admin/ips, GET /security/admin/ips/status, PUT /security/admin/ips
    void GetAdminIPs(http::Context& c) const;
    void AdminIPStatus(http::Context& c) const;
    void SetAdminIPs(http::Context& c) const;

    // GET and PUT /security/firewall/config, POST /security/firewall/apply,
    // GET /security/firewall/status
    void GetFirewallConfig(http::Context& c) const;
    void SetFirewallConfig(http::Context& c) const;
    void ApplyFirewall(http::Context& c) const;
    void FirewallStatus(http::Context& c) const;

    // GET /security/client[?ips=a,b]: the address this request came from, and whether
    // the list given (comma-separated; absent: the saved allowlist) admits it. An empty
    // list admits every address. The pages ask before a save that would lock them out.
    void ClientAddress(http::Context& c) const;

    // POST /security/admin/password
    void ChangeAdminPassword(http::Context& c) const;
};

}  // namespace twql::api
