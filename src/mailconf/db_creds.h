// The database credentials that the Postfix and Dovecot SQL lookups and the anti-spam
// settings connection need, taken from DATABASE_URL, and the quoting that lets any of
// them sit inside those files. Credentials are secrets: no error here carries a value.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

struct DbCreds {
    std::string Host;      // without port, without the brackets of an IPv6 literal
    std::string Port;      // empty when the URL names none
    std::string DBName;    // the path without its one leading "/"
    std::string User;      // empty when absent
    std::string Password;  // empty when absent
};

// Reads a postgres:// or postgresql:// URL (the caller passes the value of DATABASE_URL,
// read afresh from the environment file). Query parameters are not used. Errors:
// "DATABASE_URL not set" (empty value), "DATABASE_URL is malformed (check format)".
Result<DbCreds> parseDBURL(std::string_view databaseUrl);

// Refuses a credential that no quoting can carry into a one-line setting (a line break
// or NUL): "database password: value contains a line break or NUL byte", naming the field.
Result<void> checkCredentials(const DbCreds& creds);

// Whether a value must be quoted in a libpq key/value connection string or a Dovecot
// setting line: empty, or holding white space, a quote, a backslash or a "#".
bool needsQuoting(std::string_view value);

// libpq key/value quoting: the value between single quotes with "\" and "'" escaped by a
// backslash when it needs quoting (needsQuoting), else unchanged.
std::string libpqQuote(std::string_view value);

// A Dovecot setting value between double quotes, "\" and "\"" escaped by a backslash.
std::string dovecotQuote(std::string_view value);

// "host=H [port=P ]dbname=D user=U password=W", each value through libpqQuote: the
// connection string of a libpq key/value form.
std::string libpqConnectString(const DbCreds& creds);

// Whether any credential needs quoting, so the lines that carry them must quote.
bool anyNeedsQuoting(const DbCreds& creds);

// "postgres://USER:PASSWORD@HOST[:PORT]/DBNAME" with user, password and database name
// percent-encoded, an IPv6 host in brackets; for a connection of our own.
std::string postgresURL(const DbCreds& creds);

}  // namespace twql::mailconf
