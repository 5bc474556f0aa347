/*
 * Handles the webmail service's endpoints. Status reads the unit's state. Config is read and
 * written through webmail_file, and any error becomes a 400, 404 or 500 answer. Start, stop,
 * restart and journal go through the shared unit endpoints.
 */
#include "api/webmail_handler.h"

#include "api/unit_endpoints.h"
#include "webmail/webmail_file.h"

namespace twql::api {

using ops::UnitAction;

void WebmailHandler::WebmailStatus(http::Context& c) const {
    auto status = webmail::getWebmailStatus();
    Json out;
    out["installed"] = status.Installed;
    out["state"] = status.State;
    out["running"] = status.Running;
    c.res.json(200, out);
}

void WebmailHandler::GetWebmailConfig(http::Context& c) const {
    auto text = webmail::readConfigText();
    // An unreadable or absent file answers 404 before anything is parsed.
    if (!text) return c.res.error(404, "config file not found");
    auto cfg = webmail::parseWebmailConfig(*text);
    // The parsed copy's secret is emptied before it is turned into JSON, so the answer never
    // carries it.
    cfg.Server.SessionSecret.clear();
    c.res.json(200, webmail::toJson(cfg));
}

void WebmailHandler::UpdateWebmailConfig(http::Context& c) const {
    auto body = webmail::bindWebmailConfig(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    if (auto saved = webmail::saveWebmailConfig(std::move(*body)); !saved)
        return c.res.error(500, saved.error().message);
    // The file is only written; the running service keeps its old settings until its unit
    // restarts.
    c.res.message(200, "config saved \u2014 restart WebMail to apply");
}

void WebmailHandler::RegenSessionKey(http::Context& c) const {
    auto done = webmail::regenerateSessionSecret();
    // Only the no-config-file error is the client's 404; any other failure answers 500.
    if (!done) return c.res.error(done.error().code == webmail::kNoConfigFile ? 404 : 500, done.error().message);
    Json out;
    // An empty value stands in the answer; the new secret is only written to the file.
    out["session_secret"] = "";
    c.res.json(200, out);
}

void WebmailHandler::WebmailStart(http::Context& c) const { serviceControl(c, UnitAction::Start, ops::kUnitWebmail); }
void WebmailHandler::WebmailStop(http::Context& c) const { serviceControl(c, UnitAction::Stop, ops::kUnitWebmail); }
void WebmailHandler::WebmailRestart(http::Context& c) const {
    serviceControl(c, UnitAction::Restart, ops::kUnitWebmail);
}
void WebmailHandler::WebmailLogs(http::Context& c) const { serviceLogs(c, ops::kUnitWebmail); }

}  // namespace twql::api
