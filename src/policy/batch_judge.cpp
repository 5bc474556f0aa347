#include "policy/batch_judge.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "db/error_codes.h"
#include "db/params.h"
#include "db/pool_options.h"
#include "db/pool_ref.h"
#include "store/record_fields.h"
#include "policy/policy_metrics.h"
#include "policy/rules.h"

namespace twql::policy {

namespace {

// Every sender of a batch at once, with today's counter (0 without a row). The two arrays
// are the logins' user and domain parts, pair by pair; each row names the pair it answers.
// Names match in any letter case (the mail services fold logins, names are stored as
// typed), compared lower-cased on the expressions that the name indexes cover.
// The record's columns come first, in the order readSender walks them.
const std::string kLookupSenders =
    "SELECT " + store::columnList<store::EffectiveMailboxConfig>("e.") + ", COALESCE(r.send_count, 0), l.u, l.d "
    "FROM unnest($1::text[], $2::text[]) AS l(u, d) "
    "JOIN effective_mailbox_config e ON lower(e.mailbox_username) = lower(l.u) AND lower(e.domain_name) = lower(l.d) "
    "LEFT JOIN send_rate_log r ON r.mailbox_id = e.mailbox_id AND r.send_date = CURRENT_DATE";
constexpr int kSendCountColumn = store::kFieldCount<store::EffectiveMailboxConfig>;
constexpr int kLoginUserColumn = kSendCountColumn + 1;
constexpr int kLoginDomainColumn = kSendCountColumn + 2;

// Adds each mailbox's new messages of the batch to today's counter in one statement, which
// commits on its own. Mailbox ids come sorted, so concurrent batches lock the counter rows
// in the same order. A mailbox deleted since the lookup is left out instead of failing the
// whole statement on the foreign key.
constexpr std::string_view kCountMessages =
    "INSERT INTO send_rate_log AS r (mailbox_id, send_date, send_count) "
    "SELECT t.id, CURRENT_DATE, t.n FROM unnest($1::integer[], $2::integer[]) AS t(id, n) "
    "WHERE EXISTS (SELECT 1 FROM mailboxes m WHERE m.id = t.id) "
    "ON CONFLICT (mailbox_id, send_date) DO UPDATE SET send_count = r.send_count + EXCLUDED.send_count "
    "RETURNING mailbox_id, send_count";

const std::string kLookupSendersName = "policyd_lookup_senders";
const std::string kCountMessagesName = "policyd_count_messages";

// An array literal of text values: every element quoted, '"' and '\' escaped.
std::string textArray(const std::vector<std::string_view>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string intArray(const std::vector<int64_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(values[i]);
    }
    out += '}';
    return out;
}

void readSender(const db::QueryResult& r, int row, store::EffectiveMailboxConfig& into) {
    int col = 0;
    store::forEachField<store::EffectiveMailboxConfig>([&](const auto& f) {
        auto& member = into.*(f.member);
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>)
            member.assign(r.textView(row, col));
        else if constexpr (std::is_same_v<T, bool>)
            member = r.boolean(row, col);
        else if constexpr (std::is_floating_point_v<T>)
            member = static_cast<T>(r.float64(row, col));
        else
            member = static_cast<T>(r.int64(row, col));
        ++col;
    });
}

std::string pairKey(std::string_view user, std::string_view domain) {
    std::string key;
    key.reserve(user.size() + 1 + domain.size());
    key.append(user).push_back('\0');  // cannot occur in either name
    key.append(domain);
    return key;
}

struct Sender {
    store::EffectiveMailboxConfig config;
    int64_t countToday = 0;  // as the lookup read it
};

// A request that reached the daily rule.
struct DailyCheck {
    std::size_t job;
    const Sender* sender;
    int64_t ordinal;  // counted: its place among the mailbox's new messages of the batch
                      // (1, 2, ...); read: how many of them came before it
};

}  // namespace

std::string_view lookupSendersStatement() { return kLookupSenders; }

Result<void> BatchJudge::ensureSession(Deadline deadline) {
    if (session_ && !session_->probeBroken()) return {};
    session_.reset();
    // The pool's own parameters mean nothing to libpq; this session is not the pool's.
    auto config = db::parsePoolConfig(pool_->dsn());
    if (!config) return std::unexpected(config.error());
    auto opened = db::Connection::open(config->connString, deadline);
    if (!opened) return std::unexpected(opened.error());
    session_ = std::make_unique<db::Connection>(std::move(*opened));
    return {};
}

Result<db::QueryResult> BatchJudge::run(const std::string& name, std::string_view sql, const db::Params& params,
                                        Deadline deadline, bool retryOnNewSession) {
    auto counted = [](Error error) {
        auto& metrics = policyMetrics();
        (db::isDeadline(error) ? metrics.databaseDeadlines : metrics.databaseErrors).add();
        return std::unexpected(std::move(error));
    };
    for (int attempt = 0;; ++attempt) {
        if (auto ready = ensureSession(deadline); !ready) return counted(ready.error());
        auto prepared = session_->prepare(name, sql, deadline);
        auto result = prepared ? session_->execPrepared(name, params, deadline)
                               : Result<db::QueryResult>(std::unexpected(prepared.error()));
        if (result) return result;
        if (!retryOnNewSession || attempt > 0 || !session_->isBroken() || deadline.expired())
            return counted(result.error());
    }
}

void BatchJudge::judge(std::vector<Job>& jobs, const std::function<void(std::vector<Job*>&)>& decidedEarly) {
    for (auto& job : jobs) job.action.assign(kDunno);
    if (jobs.empty()) return;
    if (!pool_->Get()) {
        // No database installed (yet): the setup wizard has not connected one.
        session_.reset();
        return;
    }
    auto latest = std::max_element(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
                      return a.deadline < b.deadline;
                  })->deadline;
    Deadline deadline = Deadline::at(latest);

    std::vector<std::optional<Login>> logins;
    logins.reserve(jobs.size());
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& job : jobs) {
        auto login = loginToJudge(job.request);
        // A NUL byte cannot be sent as a parameter, and no stored name holds one.
        if (login && (login->user.find('\0') != std::string_view::npos ||
                      login->domain.find('\0') != std::string_view::npos))
            login.reset();
        if (login) pairs.emplace_back(login->user, login->domain);
        logins.push_back(login);
    }
    if (pairs.empty()) return;
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<std::string_view> users;
    std::vector<std::string_view> domains;
    for (const auto& [user, domain] : pairs) {
        users.push_back(user);
        domains.push_back(domain);
    }

    db::Params lookupParams;
    lookupParams.text(textArray(users)).text(textArray(domains));
    auto lookupStart = timings_ ? SteadyClock::now() : SteadyClock::time_point{};
    auto rows = run(kLookupSendersName, kLookupSenders, lookupParams, deadline, true);
    if (timings_) timings_->record(Stage::Lookup, SteadyClock::now() - lookupStart, jobs.size());
    if (!rows) return;  // fail open

    std::vector<Sender> senders(static_cast<std::size_t>(rows->rows()));
    std::unordered_map<std::string, const Sender*> byLogin;
    for (int row = 0; row < rows->rows(); ++row) {
        auto& s = senders[static_cast<std::size_t>(row)];
        readSender(*rows, row, s.config);
        s.countToday = rows->int64(row, kSendCountColumn);
        // Keyed by the login as sent; rows that only differ in case, stored before names
        // were unique that way, leave the first one found.
        byLogin.emplace(pairKey(rows->textView(row, kLoginUserColumn), rows->textView(row, kLoginDomainColumn)), &s);
    }

    // Rules 4 to 8 and the daily rule's choice between counting and reading, in arrival
    // order, so the first request of an instance is the one that counts it.
    auto now = SteadyClock::now();
    std::map<int64_t, int64_t> newMessages;  // mailbox id -> messages counted in this batch
    std::vector<DailyCheck> daily;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto& job = jobs[i];
        if (!logins[i] || job.deadline <= now) continue;
        auto found = byLogin.find(pairKey(logins[i]->user, logins[i]->domain));
        if (found == byLogin.end()) continue;  // unknown senders are not ours
        const Sender& sender = *found->second;
        int64_t earlierRecipients = seen_.countRecipient(job.request.instance);
        if (auto reject = senderRuleAction(sender.config, job.request, earlierRecipients)) {
            job.action = std::move(*reject);
            continue;
        }
        if (sender.config.max_send_per_day <= 0) continue;
        int64_t& counted = newMessages[sender.config.mailbox_id];
        if (seen_.markInstance(job.request.instance))
            daily.push_back({i, &sender, ++counted});
        else
            daily.push_back({i, &sender, counted});
    }
    std::erase_if(newMessages, [](const auto& entry) { return entry.second == 0; });

    // Everything that does not wait for the upsert is decided now and may be answered
    // while the upsert runs.
    std::vector<bool> waitsForCount(jobs.size(), false);
    for (const auto& check : daily) {
        int64_t limit = check.sender->config.max_send_per_day;
        if (newMessages.contains(check.sender->config.mailbox_id))
            waitsForCount[check.job] = true;
        else
            jobs[check.job].action = dailyLimitAction(check.sender->countToday, limit);
    }
    if (newMessages.empty()) return;
    if (decidedEarly) {
        std::vector<Job*> decided;
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (!waitsForCount[i]) decided.push_back(&jobs[i]);
        decidedEarly(decided);
    }

    // mailbox id -> today's counter after this batch's messages were added
    std::unordered_map<int64_t, int64_t> totals;
    std::vector<int64_t> ids;
    std::vector<int64_t> counts;
    for (const auto& [id, n] : newMessages) {
        ids.push_back(id);
        counts.push_back(n);
    }
    db::Params countParams;
    countParams.text(intArray(ids)).text(intArray(counts));
    // Never retried: a session that broke after the commit would count twice.
    auto upsertStart = timings_ ? SteadyClock::now() : SteadyClock::time_point{};
    auto counted = run(kCountMessagesName, kCountMessages, countParams, deadline, false);
    if (timings_)
        timings_->record(Stage::Upsert, SteadyClock::now() - upsertStart,
                         static_cast<uint64_t>(std::count(waitsForCount.begin(), waitsForCount.end(), true)));
    if (counted)
        for (int row = 0; row < counted->rows(); ++row) totals[counted->int64(row, 0)] = counted->int64(row, 1);

    for (const auto& check : daily) {
        if (!waitsForCount[check.job]) continue;
        int64_t mailbox = check.sender->config.mailbox_id;
        auto total = totals.find(mailbox);
        if (total == totals.end()) continue;  // the upsert failed: fail open
        // The batch's messages took the counts total-n+1 .. total, in arrival order.
        int64_t count = total->second - newMessages[mailbox] + check.ordinal;
        jobs[check.job].action = dailyLimitAction(count, check.sender->config.max_send_per_day);
    }
}

}  // namespace twql::policy
