// ServiceHandler's DKIM endpoints. Both names pass the name checks here, before any path
// is built or opendkim-genkey runs; a new key signs mail from the next reconcile on.
#include "api/service_handler.h"
#include "core/name_checks.h"
#include "http/json_body.h"
#include "ops/dkim_keys.h"

namespace twql::api {

namespace {

constexpr std::string_view kDefaultSelector = "default";

// The first failing check's answer text, or nothing when both names pass.
std::optional<std::string> checkNames(std::string_view domain, std::string_view selector) {
    if (auto checked = validate::Hostname(domain); !checked) return "domain: " + checked.error().message;
    if (auto checked = validate::DKIMSelector(selector); !checked) return checked.error().message;
    return std::nullopt;
}

}  // namespace

void ServiceHandler::GenerateDKIM(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string domain, selector;
    body->string("domain", domain, http::Need::Required);
    body->string("selector", selector);
    if (!body->ok()) return c.res.error(400, body->error());
    if (selector.empty()) selector = kDefaultSelector;
    if (auto refused = checkNames(domain, selector)) return c.res.error(400, *refused);

    auto key = ops::GenerateKey(domain, selector);
    if (!key) return c.res.error(500, key.error().message);
    c.res.json(201, ops::toJson(*key));
}

void ServiceHandler::ListDKIM(http::Context& c) const {
    auto keys = ops::ListKeys();
    if (!keys) return c.res.error(500, keys.error().message);
    OrderedJson list = OrderedJson::array();
    for (const auto& key : *keys) list.push_back(ops::toJson(key));
    OrderedJson out;
    out["keys"] = std::move(list);
    c.res.json(200, out);
}

void ServiceHandler::GetDKIM(http::Context& c) const {
    std::string domain = c.req.queryValue("domain");
    std::string selector = c.req.queryValue("selector");
    if (selector.empty()) selector = kDefaultSelector;
    if (auto refused = checkNames(domain, selector)) return c.res.error(400, *refused);

    auto record = ops::GetPublicKey(domain, selector);
    if (!record) return c.res.error(404, record.error().message);
    OrderedJson out;
    out["domain"] = domain;
    out["selector"] = selector;
    out["public_key"] = *record;
    c.res.json(200, out);
}

}  // namespace twql::api
