// Prepares a benchmark database: the product schema (when missing), one domain with
// --senders mailboxes "senderK@DOMAIN" whose daily message limit is --limit, and no send
// counters. Uses the product's own schema code so the benchmark sees what a real
// installation has.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/connect.h"
#include "db/schema.h"

int main(int argc, char** argv) {
    std::string url;
    std::string domain = "bench.example";
    int senders = 200;
    int limit = 500;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto eq = arg.find('=');
        std::string value = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
        // Each option is matched by prefix, and its value is the text after the first '='. A
        // non-numeric count becomes 0 through atoi. Without --url the empty string is passed to
        // Connect.
        if (arg.starts_with("--url=")) url = value;
        else if (arg.starts_with("--domain=")) domain = value;
        else if (arg.starts_with("--senders=")) senders = std::atoi(value.c_str());
        else if (arg.starts_with("--limit=")) limit = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "usage: policy_bench_seed --url=URL [--domain=D] [--senders=M] [--limit=L]\n");
            return 2;
        }
    }
    using twql::Deadline;
    // Each call makes a fresh 60-second deadline, so every step gets its own budget instead of
    // sharing one.
    auto deadline = [] { return Deadline::after(std::chrono::seconds(60)); };
    auto pool = twql::db::Connect(url);
    if (!pool) {
        std::fprintf(stderr, "connect: %s\n", pool.error().message.c_str());
        return 1;
    }
    // Runs on every invocation before any rows are touched.
    if (auto schema = twql::db::InitializeSchema(**pool, deadline()); !schema) {
        std::fprintf(stderr, "schema: %s\n", schema.error().message.c_str());
        return 1;
    }
    twql::db::Params params;
    // Bound in order: $1 is the domain, $2 the sender count and $3 the daily limit.
    params.text(domain).int32(senders).int32(limit);
    auto seeded = (*pool)->inTransaction(
        [&](twql::db::Connection& conn) -> twql::Result<void> {
            // Runs in the listed order, inside the same transaction as the inserts.
            for (const char* sql : {
                     "DELETE FROM send_rate_log",
                     "DELETE FROM mailboxes",
                     "DELETE FROM domains",
                 }) {
                if (auto r = conn.exec(sql, {}, deadline()); !r) return std::unexpected(r.error());
            }
            // The CTE inserts the domain and feeds its id to the mailbox insert.
            // generate_series(0, $2 - 1) with 3 senders gives sender0, sender1 and sender2, all
            // with limit $3.
            auto r = conn.exec(
                "WITH d AS (INSERT INTO domains (name) VALUES ($1) RETURNING id) "
                "INSERT INTO mailboxes (domain_id, username, password, max_send_per_day) "
                "SELECT d.id, 'sender' || k, '{BLF-CRYPT}x', $3::int FROM d, generate_series(0, $2::int - 1) AS k",
                params, deadline());
            if (!r) return std::unexpected(r.error());
            // Always rejected while the database answers: tells a judged answer from the
            // fail-open "DUNNO" (the recovery probe of compare.sh).
            twql::db::Params suspended;
            suspended.text(domain);
            // active = false marks the extra mailbox, and it is given no daily limit.
            r = conn.exec(
                "INSERT INTO mailboxes (domain_id, username, password, active) "
                "SELECT id, 'suspended', '{BLF-CRYPT}x', false FROM domains WHERE name = $1",
                suspended, deadline());
            if (!r) return std::unexpected(r.error());
            return {};
        },
        deadline());
    if (!seeded) {
        std::fprintf(stderr, "seed: %s\n", seeded.error().message.c_str());
        return 1;
    }
    // Runs after the transaction commits, so planner statistics cover the new rows.
    if (auto analyzed = (*pool)->exec("ANALYZE", {}, deadline()); !analyzed) {
        std::fprintf(stderr, "analyze: %s\n", analyzed.error().message.c_str());
        return 1;
    }
    (*pool)->close();
    std::printf("seeded %d senders at %s with a daily limit of %d messages\n", senders, domain.c_str(), limit);
    return 0;
}
