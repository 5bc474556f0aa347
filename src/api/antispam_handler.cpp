/*
 * Serves the anti-spam settings and the greylisting whitelist. GetConfig and UpdateConfig read and
 * rewrite five fields of the global config record, and the whitelist methods list, add and delete
 * entries. Each change is validated first and then written to its store. reconcile_ is started
 * with a reason string only after a successful write; a failed write answers 500 and starts no
 * reconcile.
 */
#include "api/antispam_handler.h"

#include "api/path_id.h"
#include "core/strings.h"
#include "http/json_body.h"
#include "mailconf/antispam_settings.h"

namespace twql::api {

namespace {

// Case-sensitive match on the type after it is trimmed: "IP" is refused, while " ip " passes once
// trimmed.
bool isKnownEntryType(std::string_view t) { return t == "ip" || t == "cidr" || t == "domain" || t == "email"; }

// Whitelist values become one line each of Postgrey's files: a line break or blank inside
// one would add lines of its own (a "/.*/" line whitelists every client).
bool isOneToken(std::string_view value) {
    for (unsigned char c : value)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

void AntiSpamHandler::GetConfig(http::Context& c) const {
    auto global = config_.GetGlobal(c.req.deadline);
    if (!global) return c.res.error(500, global.error().message);
    Json out;
    out["dnsbl_enabled"] = global->dnsbl_enabled;
    out["dnsbl_zones"] = global->dnsbl_zones;
    out["greylist_enabled"] = global->greylist_enabled;
    out["greylist_delay_seconds"] = global->greylist_delay_seconds;
    out["greylist_max_age_days"] = global->greylist_max_age_days;
    c.res.json(200, out);
}

void AntiSpamHandler::UpdateConfig(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    // None of the five keys is required. Whatever ends up in these locals, including these initial
    // values, replaces the stored fields below, so this update is a whole replacement of the five
    // fields, not a merge.
    bool dnsblEnabled = false, greylistEnabled = false;
    std::string zones;
    int64_t delay = 0, maxAge = 0;
    body->boolean("dnsbl_enabled", dnsblEnabled);
    body->string("dnsbl_zones", zones);
    body->boolean("greylist_enabled", greylistEnabled);
    body->int64("greylist_delay_seconds", delay);
    body->int64("greylist_max_age_days", maxAge);
    if (!body->ok()) return c.res.error(400, body->error());
    // Zero is accepted for both; only negative values are refused.
    if (delay < 0 || maxAge < 0) return c.res.error(400, "greylist delay and max-age must be non-negative");
    if (auto zonesOk = mailconf::checkDNSBLZones(zones); !zonesOk) return c.res.error(400, zonesOk.error().message);

    // The record is re-read so that its other fields, which this body does not set, keep their
    // stored values when UpdateGlobal writes it back.
    auto global = config_.GetGlobal(c.req.deadline);
    if (!global) return c.res.error(500, global.error().message);
    global->dnsbl_enabled = dnsblEnabled;
    // Zones are checked untrimmed but stored trimmed.
    global->dnsbl_zones = std::string(trimSpace(zones));
    global->greylist_enabled = greylistEnabled;
    global->greylist_delay_seconds = delay;
    global->greylist_max_age_days = maxAge;
    if (auto saved = config_.UpdateGlobal(c.req.deadline, *global); !saved)
        return c.res.error(500, saved.error().message);
    reconcile_("anti-spam config");
    c.res.message(200, "anti-spam config saved; reconciling\u2026");
}

void AntiSpamHandler::ListWhitelist(http::Context& c) const {
    auto entries = whitelist_.List(c.req.deadline);
    if (!entries) return c.res.error(500, entries.error().message);
    OrderedJson list = OrderedJson::array();
    for (const auto& e : *entries) list.push_back(store::toJson(e));
    OrderedJson out;
    out["entries"] = std::move(list);
    c.res.json(200, out);
}

void AntiSpamHandler::CreateWhitelistEntry(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    store::SpamWhitelistEntry entry;
    // id and created_at are bound only so that a wrong JSON type still fails the body. Their
    // values are then dropped, so the client cannot choose them.
    int64_t ignoredId = 0;
    std::string ignoredCreated;
    body->int64("id", ignoredId);
    body->string("entry_type", entry.EntryType);
    body->string("value", entry.Value);
    body->string("note", entry.Note);
    body->string("created_at", ignoredCreated);
    if (!body->ok()) return c.res.error(400, body->error());
    entry.EntryType = std::string(trimSpace(entry.EntryType));
    entry.Value = std::string(trimSpace(entry.Value));
    if (!isKnownEntryType(entry.EntryType))
        return c.res.error(400, "entry_type must be one of ip, cidr, domain, email");
    if (entry.Value.empty()) return c.res.error(400, "value is required");
    if (!isOneToken(entry.Value)) return c.res.error(400, "value must not contain white space or control characters");

    if (auto created = whitelist_.Create(c.req.deadline, entry); !created)
        return c.res.error(500, created.error().message);
    reconcile_("anti-spam whitelist add");
    c.res.json(200, store::toJson(entry));
}

void AntiSpamHandler::DeleteWhitelistEntry(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, "id must be an integer");
    if (auto deleted = whitelist_.Delete(c.req.deadline, *id); !deleted)
        return c.res.error(500, deleted.error().message);
    reconcile_("anti-spam whitelist delete");
    c.res.message(200, "whitelist entry deleted");
}

}  // namespace twql::api
