#include "mailconf/postfix_sql_files.h"

#include "core/file_writer.h"
#include "core/strings.h"
#include "mailconf/managed_file.h"

namespace twql::mailconf {

namespace {

// Postfix lower-cases the key it looks up while names are stored as typed: both sides are
// compared lower-cased, on the expressions the name indexes cover (PostgreSQL also folds the
// letters beyond ASCII that Postfix leaves). The answers keep the stored case, so the
// mailbox path is the one its directories were created with.
constexpr std::string_view kDomainsQuery =
    "SELECT name FROM domains WHERE lower(name) = lower('%s') AND active = true";
constexpr std::string_view kMailboxesQuery =
    "SELECT CONCAT(d.name, '/', m.username, '/Maildir/') FROM mailboxes m JOIN domains d ON d.id = m.domain_id "
    "WHERE lower(m.username) = lower('%u') AND lower(d.name) = lower('%d') AND m.active = true AND d.active = true";
constexpr std::string_view kAliasesQuery = "SELECT destination FROM aliases WHERE lower(source) = lower('%s')";

Result<void> checkLookupValue(std::string_view field, std::string_view value) {
    if (auto single = checkSingleLine(field, value); !single) return single;
    if (trimSpace(value).size() != value.size())
        return failf("{}: value begins or ends with white space, which a Postfix lookup file drops", field);
    return {};
}

Result<void> writeLookup(std::string_view name, const DbCreds& creds, std::string_view query) {
    auto text = postfixLookupText(creds, query);
    if (!text) return std::unexpected(text.error());
    return atomicWrite(fmt::format("{}/{}", kPostfixSQLDir, name), *text, 0640);
}

}  // namespace

Result<std::string> postfixLookupText(const DbCreds& creds, std::string_view query) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"database host", &creds.Host},
        {"database port", &creds.Port},
        {"database user", &creds.User},
        {"database password", &creds.Password},
        {"database name", &creds.DBName},
    };
    for (const auto& [field, value] : fields)
        if (auto checked = checkLookupValue(field, *value); !checked) return std::unexpected(checked.error());
    std::string hosts = creds.Port.empty() ? creds.Host : creds.Host + ":" + creds.Port;
    return fmt::format("{}hosts = {}\nuser = {}\npassword = {}\ndbname = {}\nquery = {}\n", kReconcilerHeader, hosts,
                       creds.User, creds.Password, creds.DBName, query);
}

Result<void> createPostfixSQLDir() { return makeManagedDirs(kPostfixSQLDir, 0750); }

Result<void> writePostfixVirtualDomains(const DbCreds& creds) {
    return writeLookup("virtual_domains.cf", creds, kDomainsQuery);
}

Result<void> writePostfixVirtualMailboxes(const DbCreds& creds) {
    return writeLookup("virtual_mailboxes.cf", creds, kMailboxesQuery);
}

Result<void> writePostfixVirtualAliases(const DbCreds& creds) {
    return writeLookup("virtual_aliases.cf", creds, kAliasesQuery);
}

}  // namespace twql::mailconf
