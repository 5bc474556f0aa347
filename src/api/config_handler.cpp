#include "api/config_handler.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "api/path_id.h"
#include "http/json_body.h"
#include "mailconf/antispam_settings.h"

namespace twql::api {

namespace {

// Binders for one member each. A key that is missing or null leaves the member as it was
// built: 0, false, empty, or NULL for optionals. A present key sets the member even to
// 0, false or "" — for overrides that is a real override, not "inherit".
void bindMember(http::JsonBody& b, std::string_view key, int64_t& out, std::string&) { b.int64(key, out); }
void bindMember(http::JsonBody& b, std::string_view key, bool& out, std::string&) { b.boolean(key, out); }
void bindMember(http::JsonBody& b, std::string_view key, std::string& out, std::string&) { b.string(key, out); }
void bindMember(http::JsonBody& b, std::string_view key, std::optional<int64_t>& out, std::string&) {
    b.int64(key, out);
}
void bindMember(http::JsonBody& b, std::string_view key, std::optional<bool>& out, std::string&) {
    b.boolean(key, out);
}
void bindMember(http::JsonBody& b, std::string_view key, std::optional<std::string>& out, std::string&) {
    b.string(key, out);
}

// Single-precision members: a number beyond the float range is refused like an integer
// beyond its range, rather than stored as infinity.
void bindMember(http::JsonBody& b, std::string_view key, std::optional<float>& out, std::string& error) {
    std::optional<double> wide;
    if (!b.number(key, wide)) return;
    out.reset();
    if (!wide) return;
    if (std::fabs(*wide) > std::numeric_limits<float>::max()) {
        error = fmt::format("field \"{}\" is out of range", key);
        return;
    }
    out = static_cast<float>(*wide);
}
void bindMember(http::JsonBody& b, std::string_view key, float& out, std::string& error) {
    std::optional<float> value;
    bindMember(b, key, value, error);
    if (value) out = *value;
}

// The database sets updated_at; a value in the body is only checked for its JSON type.
void bindMember(http::JsonBody& b, std::string_view key, store::DbTimestamp&, std::string&) {
    std::string ignored;
    b.string(key, ignored);
}

// The whole record from the body: the first failure (malformed body, wrong JSON type,
// number out of range) is the 400 message. Keys the record does not have are ignored.
template <class Record>
Result<Record> bindRecord(std::string_view text) {
    auto body = http::JsonBody::parse(text);
    if (!body) return std::unexpected(body.error());
    Record record;
    std::string error;
    store::forEachField<Record>([&](const auto& f) {
        if (!error.empty()) return;
        bindMember(*body, f.name, record.*f.member, error);
        if (error.empty() && !body->ok()) error = body->error();
    });
    if (!error.empty()) return fail(std::move(error));
    return record;
}

template <class Record>
void answerRecord(http::Context& c, const Result<Record>& record) {
    if (!record) return c.res.error(500, record.error().message);
    c.res.json(200, store::toJson(*record));
}

void answerUpdated(http::Context& c, const Result<void>& done) {
    if (!done) return c.res.error(500, done.error().message);
    c.res.message(200, "updated");
}

// The id is checked before the body is read.
std::optional<int64_t> idOrAnswer(http::Context& c) {
    auto id = parsePathId(c.req.param("id"));
    if (!id) c.res.error(400, kInvalidId);
    return id;
}

// Binds the body, answering 400 when it does not fit the record.
template <class Record>
std::optional<Record> recordOrAnswer(http::Context& c) {
    auto record = bindRecord<Record>(c.req.body);
    if (!record) {
        c.res.error(400, record.error().message);
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace

void ConfigHandler::GetGlobal(http::Context& c) const { answerRecord(c, store_.GetGlobal(c.req.deadline)); }

void ConfigHandler::UpdateGlobal(http::Context& c) const {
    auto record = recordOrAnswer<store::GlobalConfig>(c);
    if (!record) return;
    if (auto zonesOk = mailconf::checkDNSBLZones(record->dnsbl_zones); !zonesOk)
        return c.res.error(400, zonesOk.error().message);
    answerUpdated(c, store_.UpdateGlobal(c.req.deadline, *record));
}

void ConfigHandler::GetDomainDefaults(http::Context& c) const {
    answerRecord(c, store_.GetDomainDefaults(c.req.deadline));
}

void ConfigHandler::UpdateDomainDefaults(http::Context& c) const {
    auto record = recordOrAnswer<store::DomainDefaults>(c);
    if (!record) return;
    answerUpdated(c, store_.UpdateDomainDefaults(c.req.deadline, *record));
}

void ConfigHandler::GetMailboxDefaults(http::Context& c) const {
    answerRecord(c, store_.GetMailboxDefaults(c.req.deadline));
}

void ConfigHandler::UpdateMailboxDefaults(http::Context& c) const {
    auto record = recordOrAnswer<store::MailboxDefaults>(c);
    if (!record) return;
    answerUpdated(c, store_.UpdateMailboxDefaults(c.req.deadline, *record));
}

void ConfigHandler::GetDomainOverrides(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    answerRecord(c, store_.GetDomainOverrides(c.req.deadline, *id));
}

void ConfigHandler::UpdateDomainOverrides(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    auto record = recordOrAnswer<store::DomainOverrides>(c);
    if (!record) return;
    answerUpdated(c, store_.UpdateDomainOverrides(c.req.deadline, *id, *record));
}

void ConfigHandler::GetEffectiveDomain(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    answerRecord(c, store_.GetEffectiveDomain(c.req.deadline, *id));
}

void ConfigHandler::GetMailboxOverrides(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    answerRecord(c, store_.GetMailboxOverrides(c.req.deadline, *id));
}

void ConfigHandler::UpdateMailboxOverrides(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    auto record = recordOrAnswer<store::MailboxOverrides>(c);
    if (!record) return;
    answerUpdated(c, store_.UpdateMailboxOverrides(c.req.deadline, *id, *record));
}

void ConfigHandler::GetEffectiveMailbox(http::Context& c) const {
    auto id = idOrAnswer(c);
    if (!id) return;
    answerRecord(c, store_.GetEffectiveMailbox(c.req.deadline, *id));
}

}  // namespace twql::api
