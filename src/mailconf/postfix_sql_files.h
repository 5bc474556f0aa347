// Postfix's SQL lookup files under /etc/postfix/sql: the virtual domains, mailboxes and
// aliases that Postfix looks up in PostgreSQL with the reconciler's database credentials.
// Written whole by the reconciler (mode 0640: they hold the database password).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "mailconf/db_creds.h"

namespace twql::mailconf {

inline constexpr std::string_view kPostfixSQLDir = "/etc/postfix/sql";

// One lookup file: header, hosts ("host" or "host:port" when the URL names a port), user,
// password, dbname, query. Postfix takes each value as the rest of its line with the
// surrounding white space removed, so a value with a line break, a NUL or white space at
// either end cannot be carried; that fails naming the field and nothing is written.
Result<std::string> postfixLookupText(const DbCreds& creds, std::string_view query);

// The steps: mkdir -p /etc/postfix/sql (0750), then each file through atomicWrite.
Result<void> createPostfixSQLDir();
Result<void> writePostfixVirtualDomains(const DbCreds& creds);
Result<void> writePostfixVirtualMailboxes(const DbCreds& creds);
Result<void> writePostfixVirtualAliases(const DbCreds& creds);

}  // namespace twql::mailconf
