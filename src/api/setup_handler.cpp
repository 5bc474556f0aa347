#include "api/setup_handler.h"

#include <chrono>
#include <thread>

#include "api/auth_handler.h"
#include "auth/bcrypt.h"
#include "auth/token.h"
#include "core/config.h"
#include "core/name_checks.h"
#include "core/settings.h"
#include "core/strings.h"
#include "db/pool_ref.h"
#include "http/json_body.h"
#include "mail/maildir.h"

namespace twql::api {

namespace {

// A stream gives up when no run is in progress and no line has come for this long, so
// idle clients cannot hold the server's stream slots.
constexpr auto kIdleStreamLimit = std::chrono::seconds(60);
constexpr auto kStreamPass = std::chrono::milliseconds(500);
// A client that has gone is noticed only when something is written to it: a comment line
// (ignored by readers of server-sent events) this often frees its slot within seconds.
constexpr auto kKeepAlive = std::chrono::seconds(2);
constexpr std::string_view kSseComment = ":\n\n";

bool validSignIn(const http::Request& req) {
    std::string token = bearerToken(req.header("Authorization"));
    return !token.empty() && auth::ValidateToken(token).has_value();
}

bool adminExists() { return !settings::get("ADMIN_USER").empty(); }

}  // namespace

bool SetupHandler::setupCodeGiven(http::Context& c) const {
    if (refuseWhileThrottled(c, *throttle_)) return false;
    std::string given = c.req.header("X-Setup-Code");
    if (given.empty())
        if (auto body = http::JsonBody::parse(c.req.body)) body->string("setup_code", given);
    if (setupCode_ && setupCode_->matches(given)) return true;
    throttle_->failed(c.req.remoteAddr);
    c.res.error(401, "setup code required");
    return false;
}

void SetupHandler::Status(http::Context& c) const {
    auto s = setup::CheckStatus(deps_.pool->Get(), c.req.deadline);
    // Components already on the host look ready before a run has made the database and
    // its schema: the host is set up only once the run has ended.
    if (log_->running()) {
        s.isSetup = false;
        s.message = "Installer is running.";
    }
    OrderedJson out;
    out["is_setup"] = s.isSetup;
    out["admin_exists"] = adminExists();
    out["database_ready"] = s.databaseReady;
    out["postfix_ready"] = s.postfixReady;
    out["dovecot_ready"] = s.dovecotReady;
    out["filesystem_ready"] = s.filesystemReady;
    out["message"] = s.message;
    c.res.json(200, out);
}

void SetupHandler::Config(http::Context& c) const {
    c.res.json(200, Json{{"default_mail_base_dir", setup::kDefaultMailBaseDir}, {"mail_base_dir", mail::BaseDir()}});
}

void SetupHandler::RunInstaller(http::Context& c) {
    // Once an administrator exists, re-running a root installer and moving the mail
    // storage is theirs alone; before, only someone who can read the setup code may.
    if (adminExists()) {
        if (!validSignIn(c.req)) return c.res.error(401, "unauthorized");
    } else if (!setupCodeGiven(c)) {
        return;
    }

    std::string requested;
    if (auto body = http::JsonBody::parse(c.req.body)) body->string("mail_base_dir", requested);
    // The directory reaches Dovecot's SQL string literal and Postfix's settings unquoted:
    // a character of their syntax is refused, not cleaned away.
    if (std::string_view trimmed = trimSpace(requested); !trimmed.empty() && trimmed.front() == '/')
        if (auto plain = validate::plainAbsolutePath(trimmed); !plain)
            return c.res.error(400, "mail_base_dir: " + plain.error().message);
    std::string dir = setup::sanitizeMailBaseDir(requested);
    if (dir.empty()) dir = setup::kDefaultMailBaseDir;

    // The running check comes first: a refused request saves and applies nothing.
    if (!log_->tryStart()) return c.res.error(409, "Installer already running");
    if (auto saved = settings::persist({{"MAIL_BASE_DIR", dir}}); !saved) {
        log_->abandon();
        return c.res.error(500, "could not save mail base dir: " + saved.error().message);
    }
    mail::SetBaseDir(dir);

    std::thread([deps = deps_, dir, log = log_] { setup::backgroundRun(deps, dir, *log); }).detach();
    c.res.json(200, Json{{"message", "Installer started"}});
}

void SetupHandler::Logs(http::Context& c) const {
    // The log of a later run (paths, package output) is the administrator's alone.
    if (adminExists() && !validSignIn(c.req)) return c.res.error(401, "unauthorized");
    c.res.status = 200;
    c.res.setHeader("Content-Type", "text/event-stream");
    c.res.setHeader("Cache-Control", "no-cache");
    c.res.setHeader("Connection", "keep-alive");
    c.res.setHeader("X-Accel-Buffering", "no");
    c.res.written = true;
    c.res.stream = [log = log_](http::StreamSink& sink) {
        uint64_t generation = 0;
        size_t sent = 0;
        auto lastLine = std::chrono::steady_clock::now();
        auto lastWrite = lastLine;
        while (true) {
            // A reader of an earlier run is restarted at the first line of the current one.
            auto slice = log->read(generation, sent, kStreamPass);
            generation = slice.generation;
            sent = slice.sent;
            auto now = std::chrono::steady_clock::now();
            if (!slice.lines.empty()) {
                std::string chunk;
                for (const auto& line : slice.lines) chunk += setup::sseEvent(line);
                if (!sink.write(chunk)) return;
                lastLine = lastWrite = now;
            } else if (now - lastWrite >= kKeepAlive) {
                if (!sink.write(kSseComment)) return;
                lastWrite = now;
            }
            if (slice.running) continue;
            if (sent > 0) {
                sink.write(setup::kSseDone);
                return;
            }
            if (std::chrono::steady_clock::now() - lastLine >= kIdleStreamLimit) return;
        }
    };
}

void SetupHandler::APIKey(http::Context& c) const {
    if (!validSignIn(c.req)) return c.res.error(401, "unauthorized");
    if (!setup::CheckStatus(deps_.pool->Get(), c.req.deadline).isSetup) return c.res.error(403, "setup not complete");
    c.res.json(200, Json{{"api_key", apiKey_}});
}

void SetupHandler::CreateAdmin(http::Context& c) {
    if (!adminExists() && !setupCodeGiven(c)) return;
    if (!setup::CheckStatus(deps_.pool->Get(), c.req.deadline).isSetup)
        return c.res.error(403, "setup not complete. Please run installer first.");
    std::lock_guard lock(adminMu_);
    if (adminExists()) return c.res.error(403, "admin already exists; change the password from the dashboard");

    auto body = http::JsonBody::parse(c.req.body);
    std::string username, password;
    if (!body || !body->string("username", username, http::Need::Required) ||
        !body->string("password", password, http::Need::Required))
        return c.res.error(400, "invalid request");
    if (username.size() < 3 || password.size() < 6)
        return c.res.error(400, "username must be 3+ chars, password 6+ chars");
    auto hash = auth::hashPassword(password);
    if (!hash) return c.res.error(500, "could not hash password");
    // Both keys in one rewrite: a user without a hash would lock everyone out.
    if (!settings::persist({{"ADMIN_USER", username}, {"ADMIN_HASH", *hash}}))
        return c.res.error(500, "could not save admin user");
    // The setup window is shut: the code is of no further use.
    if (setupCode_)
        if (auto retired = setupCode_->retire(); !retired) stderrLine(retired.error().message);
    c.res.json(200, Json{{"message", "admin created"}});
}

}  // namespace twql::api
