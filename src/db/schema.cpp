#include "db/schema.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "db/error_codes.h"

namespace twql::db {

namespace {

constexpr std::string_view kDomainsExist =
    "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = 'public' AND tablename = 'domains')";

// Mail is addressed in any letter case (the mail services fold the names they look up), so
// the names are unique and looked up by their lower-cased form. Each index also serves the
// lookups of Postfix, Dovecot and the policy server.
struct NameIndex {
    std::string_view name;
    std::string_view table;
    std::string_view columns;
    std::string_view what;  // for the note when existing rows prevent uniqueness
};
constexpr NameIndex kNameIndexes[] = {
    {"idx_domains_name_lower", "domains", "lower(name)", "domain names"},
    {"idx_mailboxes_user_lower", "mailboxes", "domain_id, lower(username)", "mailbox names within a domain"},
    {"idx_aliases_source_lower", "aliases", "lower(source), lower(destination)", "aliases"},
};
// Takes the place of a unique index that existing rows prevent, so lookups stay indexed.
constexpr std::string_view kPlainSuffix = "_plain";

bool isMissingTableOrColumn(const Error& e) { return e.code == "42P01" || e.code == "42703"; }

}  // namespace

Result<void> InitializeSchema(Pool& pool, Deadline deadline) {
    // One transaction: a failure leaves no half-made schema that the next run would take
    // for complete (the check looks only for `domains`).
    auto created = pool.inTransaction(
        [deadline](Connection& conn) -> Result<void> {
            auto exists = conn.queryRow(kDomainsExist, {}, deadline);
            if (!exists) return std::unexpected(exists.error());
            if (exists->boolean(0, 0)) return {};
            for (std::string_view statement : schemaStatements()) {
                statement = trimSpace(statement);
                if (statement.empty()) continue;
                if (auto done = conn.exec(statement, {}, deadline); !done) return std::unexpected(done.error());
            }
            return {};
        },
        deadline);
    if (!created) return created;
    // A database made before the name indexes existed gets them here too.
    auto indexed = ensureNameIndexes(pool, deadline);
    if (!indexed) return std::unexpected(indexed.error());
    return {};
}

Result<std::vector<std::string>> ensureNameIndexes(Pool& pool, Deadline deadline) {
    std::vector<std::string> notes;
    auto exists = pool.queryRow(kDomainsExist, {}, deadline);
    if (!exists) return std::unexpected(exists.error());
    if (!exists->boolean(0, 0)) return notes;  // no schema yet: the setup wizard makes it
    for (const NameIndex& index : kNameIndexes) {
        std::string plain = fmt::format("{}{}", index.name, kPlainSuffix);
        auto unique = pool.exec(
            fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({})", index.name, index.table, index.columns), {},
            deadline);
        if (unique) {
            if (auto dropped = pool.exec(fmt::format("DROP INDEX IF EXISTS {}", plain), {}, deadline); !dropped)
                return std::unexpected(dropped.error());
            continue;
        }
        if (isMissingTableOrColumn(unique.error())) {
            // An incomplete schema is the operator's to repair; start-up goes on without it.
            notes.push_back(fmt::format("{} not created: {}", index.name, unique.error().message));
            continue;
        }
        if (!isUniqueViolation(unique.error())) return std::unexpected(unique.error());
        // Rows that differ only in letter case were stored before names were compared that
        // way. They are kept (the administrator decides which to remove); until then such
        // duplicates are not refused, and the lookups use a plain index instead.
        auto made = pool.exec(
            fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", plain, index.table, index.columns), {}, deadline);
        if (!made) return std::unexpected(made.error());
        notes.push_back(fmt::format(
            "{} differ only in letter case in existing rows ({}); remove one of each pair to have such "
            "duplicates refused",
            index.what, unique.error().message));
    }
    return notes;
}

}  // namespace twql::db
