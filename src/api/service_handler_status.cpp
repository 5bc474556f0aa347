// ServiceHandler's operations on the running services: status, queue, sessions, unit
// control and journals, mail statistics and the server's addresses. Bodies are bound and
// every value that reaches a tool is checked before the service call (ops/service_control.h).
#include "api/service_handler.h"
#include "api/unit_endpoints.h"
#include "http/json_body.h"
#include "ops/mail_stats.h"
#include "ops/server_ips.h"

namespace twql::api {

namespace {

using ops::UnitAction;

// Binds one required string member; answers 400 and returns nothing on failure.
std::optional<std::string> bindRequired(http::Context& c, std::string_view key) {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) {
        c.res.error(400, body.error().message);
        return std::nullopt;
    }
    std::string value;
    body->string(key, value, http::Need::Required);
    if (!body->ok()) {
        c.res.error(400, body->error());
        return std::nullopt;
    }
    return value;
}

// A refused argument is the client's fault (400); a failed run is ours (500).
void answerRunError(http::Context& c, const Error& e) {
    c.res.error(e.code == ops::kBadArgument ? 400 : 500, e.message);
}

template <class Item>
OrderedJson listOf(const std::vector<Item>& items) {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : items) list.push_back(ops::toJson(item));
    return list;
}

}  // namespace

void ServiceHandler::PostfixStatus(http::Context& c) const { c.res.json(200, ops::toJson(ops::getPostfixStatus())); }

void ServiceHandler::PostfixListQueue(http::Context& c) const {
    OrderedJson out;
    out["messages"] = listOf(ops::ListQueue());
    c.res.json(200, out);
}

void ServiceHandler::PostfixFlush(http::Context& c) const {
    if (auto done = ops::FlushQueue(); !done) return c.res.error(500, done.error().message);
    c.res.message(200, "queue flushed");
}

void ServiceHandler::PostfixDeleteQueue(http::Context& c) const {
    auto id = bindRequired(c, "message_id");
    if (!id) return;
    if (auto checked = ops::checkQueueId(*id); !checked) return c.res.error(400, checked.error().message);
    if (auto done = ops::DeleteQueueMessage(*id); !done) return answerRunError(c, done.error());
    c.res.message(200, "message deleted");
}

void ServiceHandler::PostfixStart(http::Context& c) const { serviceControl(c, UnitAction::Start, ops::kUnitPostfix); }
void ServiceHandler::PostfixStop(http::Context& c) const { serviceControl(c, UnitAction::Stop, ops::kUnitPostfix); }
void ServiceHandler::PostfixRestart(http::Context& c) const {
    serviceControl(c, UnitAction::Restart, ops::kUnitPostfix);
}
void ServiceHandler::PostfixLogs(http::Context& c) const { serviceLogs(c, ops::kUnitPostfix); }

void ServiceHandler::DovecotStatus(http::Context& c) const { c.res.json(200, ops::toJson(ops::getDovecotStatus())); }

void ServiceHandler::DovecotSessions(http::Context& c) const {
    auto sessions = ops::GetActiveSessions();
    if (!sessions) return c.res.error(500, sessions.error().message);
    OrderedJson out;
    out["sessions"] = listOf(*sessions);
    c.res.json(200, out);
}

void ServiceHandler::DovecotKick(http::Context& c) const {
    auto user = bindRequired(c, "username");
    if (!user) return;
    if (auto checked = ops::checkKickUsername(*user); !checked) return c.res.error(400, checked.error().message);
    if (auto done = ops::KickUser(*user); !done) return answerRunError(c, done.error());
    c.res.message(200, "user kicked");
}

void ServiceHandler::DovecotStart(http::Context& c) const { serviceControl(c, UnitAction::Start, ops::kUnitDovecot); }
void ServiceHandler::DovecotStop(http::Context& c) const { serviceControl(c, UnitAction::Stop, ops::kUnitDovecot); }
void ServiceHandler::DovecotRestart(http::Context& c) const {
    serviceControl(c, UnitAction::Restart, ops::kUnitDovecot);
}
void ServiceHandler::DovecotLogs(http::Context& c) const { serviceLogs(c, ops::kUnitDovecot); }

void ServiceHandler::MailStats(http::Context& c) const {
    c.res.json(200, ops::toJson(ops::getMailStats(std::chrono::system_clock::now())));
}

void ServiceHandler::GetSystemIPs(http::Context& c) const {
    Json out;
    out["ips"] = ops::GetServerIPs();
    c.res.json(200, out);
}

}  // namespace twql::api
