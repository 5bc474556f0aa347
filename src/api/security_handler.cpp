/*
 * Handles the security endpoints by binding the request's input and calling into src/security,
 * answering 400 for bad input and 500 when loading, saving or applying fails. The allowlist is
 * read and written as a list of strings, and ClientAddress checks the caller's address against
 * that list or against one given in the query. The firewall configuration is saved by one request
 * and applied from storage by another. The password change checks the current password before it
 * looks at the new one.
 */
#include "api/security_handler.h"

#include "auth/admin_login.h"
#include "core/settings.h"
#include "core/strings.h"
#include "http/json_body.h"
#include "security/admin_allowlist.h"
#include "security/admin_password.h"
#include "security/firewall_apply.h"
#include "security/firewall_config.h"

namespace twql::api {

namespace {

// Binds "key" as a list of strings: absent or null → empty, a null element → "".
Result<std::vector<std::string>> bindStringList(const Json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    // A missing or null "ips" yields an empty list, which SetAdminIPs saves and reports as
    // cleared. For example, a body of {} clears all restrictions.
    if (it == body.end() || it->is_null()) return out;
    if (!it->is_array()) return failf("field \"{}\" must be an array of strings", key);
    for (const Json& item : *it) {
        if (item.is_null())
            out.emplace_back();
        else if (item.is_string())
            out.push_back(item.get<std::string>());
        else
            return failf("field \"{}\" must be an array of strings", key);
    }
    return out;
}

}  // namespace

void SecurityHandler::GetAdminIPs(http::Context& c) const {
    auto entries = security::LoadAdminIPs();
    if (!entries) return c.res.error(500, entries.error().message);
    c.res.json(200, OrderedJson{{"ips", *entries}});
}

void SecurityHandler::AdminIPStatus(http::Context& c) const {
    c.res.json(200, security::toJson(security::AdminIPStatus()));
}

void SecurityHandler::SetAdminIPs(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    auto ips = bindStringList(body->raw(), "ips");
    if (!ips) return c.res.error(400, ips.error().message);
    if (auto saved = security::SaveAdminIPs(*ips); !saved) return c.res.error(500, saved.error().message);
    // Counted before blanks are dropped: a list of blanks reads as "saved".
    c.res.message(200, ips->empty() ? "IP restrictions cleared — all IPs are now allowed" : "IP restrictions saved");
}

void SecurityHandler::ClientAddress(http::Context& c) const {
    std::vector<std::string> entries;
    // When the query has an ips parameter, the list it gives is used instead of the saved list,
    // and nothing is saved.
    if (c.req.hasQuery("ips")) {
        entries = splitCommaList(c.req.queryValue("ips"));
    } else {
        auto saved = security::LoadAdminIPs();
        if (!saved) return c.res.error(500, saved.error().message);
        entries = std::move(*saved);
    }
    // The address checked is the request's remote address as the server sees it.
    const std::string& peer = c.req.remoteAddr;
    bool admitted = entries.empty() || security::allowlistAdmits(entries, peer);
    c.res.json(200, OrderedJson{{"address", peer}, {"admitted", admitted}});
}

void SecurityHandler::GetFirewallConfig(http::Context& c) const {
    auto config = security::LoadFirewallConfig();
    if (!config) return c.res.error(500, config.error().message);
    c.res.json(200, security::toJson(*config));
}

void SecurityHandler::SetFirewallConfig(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    // Bad field values from the parser answer 400 before anything is saved.
    auto config = security::firewallConfigFromJson(body->raw());
    if (!config) return c.res.error(400, config.error().message);
    if (auto saved = security::SaveFirewallConfig(*config); !saved) return c.res.error(500, saved.error().message);
    c.res.message(200, "firewall config saved");
}

void SecurityHandler::ApplyFirewall(http::Context& c) const {
    // Apply reads the stored configuration, not a request body, so changes take effect only after
    // a PUT to the config has saved them.
    auto config = security::LoadFirewallConfig();
    if (!config) return c.res.error(500, config.error().message);
    if (auto applied = security::ApplyFirewall(*config); !applied) return c.res.error(500, applied.error().message);
    c.res.message(200, "firewall rules applied");
}

void SecurityHandler::FirewallStatus(http::Context& c) const {
    c.res.json(200, Json{{"status", security::FirewallStatus()}});
}

void SecurityHandler::ChangeAdminPassword(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string current, next;
    // Both fields are required; the first one missing or of the wrong type ends the request with
    // the binder's error text.
    if (!body->string("current_password", current, http::Need::Required) ||
        !body->string("new_password", next, http::Need::Required))
        return c.res.error(400, body->error());
    // Only the password is really compared: the user name is the administrator's own.
    if (!auth::ValidateAdminLogin(settings::get("ADMIN_USER"), current))
        return c.res.error(401, "current password is incorrect");
    // The length check runs only after the current password has matched, so a wrong current
    // password answers 401 whatever the new one is.
    if (next.size() < security::kMinAdminPasswordBytes)
        return c.res.error(400, "new password must be at least 8 characters");
    if (auto changed = security::setAdminPassword(next); !changed) return c.res.error(500, changed.error().message);
    c.res.message(200, "admin password updated");
}

}  // namespace twql::api
