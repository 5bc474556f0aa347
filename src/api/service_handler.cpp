/*
 * Serves the listen-address endpoints of Postfix and Dovecot. A GET reads the current list and
 * answers a placeholder when it is empty. A POST binds "ips", checks every entry, then hands the
 * list to the service's setter. The shared setListen keeps that order for both services, so
 * nothing is written before the input passes.
 */
#include "api/service_handler.h"

#include <string>
#include <vector>

#include "http/json_body.h"
#include "mailconf/listen_addresses.h"

namespace twql::api {

namespace {

// SetListenIPsReq: `ips`, a list of strings; absent or null counts as empty.
Result<std::vector<std::string>> bindListenIPs(const std::string& body) {
    auto parsed = http::JsonBody::parse(body);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<std::string> ips;
    auto it = parsed->raw().find("ips");
    // For example, a body of {} or {"ips":null} binds as an empty list and reaches the setter as
    // such.
    if (it == parsed->raw().end() || it->is_null()) return ips;
    if (!it->is_array()) return fail("field \"ips\" must be an array of strings");
    for (const Json& entry : *it) {
        // A single non-string entry, such as a number, refuses the whole list.
        if (!entry.is_string()) return fail("field \"ips\" must be an array of strings");
        ips.push_back(entry.get<std::string>());
    }
    return ips;
}

void answerList(http::Context& c, std::vector<std::string> ips, const char* whenEmpty) {
    // An empty list is answered as one placeholder entry: Postfix gives {"ips":["all"]} and
    // Dovecot gives {"ips":["*"]}.
    if (ips.empty()) ips.push_back(whenEmpty);
    Json out;
    out["ips"] = std::move(ips);
    c.res.json(200, out);
}

template <class Setter>
void setListen(http::Context& c, Setter set, std::string_view done) {
    auto ips = bindListenIPs(c.req.body);
    if (!ips) return c.res.error(400, ips.error().message);
    // Entries end up inside main.cf or a Dovecot configuration line.
    if (auto checked = mailconf::checkListenAddresses(*ips); !checked)
        return c.res.error(400, checked.error().message);
    // A failure after the checks passed answers 500, while bind and check failures answer 400.
    if (auto applied = set(*ips); !applied) return c.res.error(500, applied.error().message);
    c.res.message(200, done);
}

}  // namespace

std::shared_ptr<ServiceHandler> NewServiceHandler(std::shared_ptr<db::PoolRef> pool) {
    return std::make_shared<ServiceHandler>(std::move(pool));
}

void ServiceHandler::GetPostfixListen(http::Context& c) const {
    answerList(c, mailconf::postfix::GetListenIPs(), "all");
}

void ServiceHandler::SetPostfixListen(http::Context& c) const {
    setListen(c, mailconf::postfix::SetListenIPs, "postfix listen IPs updated and restarted");
}

void ServiceHandler::GetDovecotListen(http::Context& c) const {
    answerList(c, mailconf::dovecot::GetListenIPs(), "*");
}

void ServiceHandler::SetDovecotListen(http::Context& c) const {
    setListen(c, mailconf::dovecot::SetListenIPs, "dovecot listen IPs updated and restarted");
}

}  // namespace twql::api
