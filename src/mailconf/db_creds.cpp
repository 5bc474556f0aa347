#include "mailconf/db_creds.h"

#include "core/file_writer.h"
#include "core/percent_encoding.h"
#include "core/strings.h"
#include "db/connection_params.h"

namespace twql::mailconf {

namespace {

constexpr std::string_view kMalformed = "DATABASE_URL is malformed (check format)";

std::string backslashEscape(std::string_view value, char quote) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Result<DbCreds> parseDBURL(std::string_view databaseUrl) {
    if (databaseUrl.empty()) return fail("DATABASE_URL not set");
    for (unsigned char c : databaseUrl)
        if (c < 0x20 || c == 0x7f) return fail(std::string(kMalformed));
    if (!startsWith(databaseUrl, "postgres://") && !startsWith(databaseUrl, "postgresql://"))
        return fail(std::string(kMalformed));
    // Query parameters (sslmode and the like) and a fragment play no part here.
    std::string url(databaseUrl.substr(0, databaseUrl.find_first_of("?#")));

    auto params = db::readConnectionParams(url);
    if (!params) return fail(std::string(kMalformed));
    DbCreds creds{params->host, params->port, params->dbname, params->user, params->password};
    for (char c : creds.Port)
        if (c < '0' || c > '9') return fail(std::string(kMalformed));
    return creds;
}

Result<void> checkCredentials(const DbCreds& creds) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"database host", &creds.Host},
        {"database port", &creds.Port},
        {"database name", &creds.DBName},
        {"database user", &creds.User},
        {"database password", &creds.Password},
    };
    for (const auto& [field, value] : fields)
        if (auto checked = checkSingleLine(field, *value); !checked) return checked;
    return {};
}

bool needsQuoting(std::string_view value) {
    return value.empty() || value.find_first_of(" \t\r\n\v\f'\"\\#") != std::string_view::npos;
}

std::string libpqQuote(std::string_view value) {
    if (!needsQuoting(value)) return std::string(value);
    return "'" + backslashEscape(value, '\'') + "'";
}

std::string dovecotQuote(std::string_view value) { return "\"" + backslashEscape(value, '"') + "\""; }

bool anyNeedsQuoting(const DbCreds& creds) {
    return needsQuoting(creds.Host) || (!creds.Port.empty() && needsQuoting(creds.Port)) ||
           needsQuoting(creds.DBName) || needsQuoting(creds.User) || needsQuoting(creds.Password);
}

std::string libpqConnectString(const DbCreds& creds) {
    std::string text = "host=" + libpqQuote(creds.Host);
    if (!creds.Port.empty()) text += " port=" + libpqQuote(creds.Port);
    text += " dbname=" + libpqQuote(creds.DBName);
    text += " user=" + libpqQuote(creds.User);
    text += " password=" + libpqQuote(creds.Password);
    return text;
}

std::string postgresURL(const DbCreds& creds) {
    std::string host = creds.Host.find(':') != std::string::npos ? "[" + creds.Host + "]" : creds.Host;
    if (!creds.Port.empty()) host += ":" + creds.Port;
    return fmt::format("postgres://{}:{}@{}/{}", percentEncode(creds.User), percentEncode(creds.Password), host,
                       percentEncode(creds.DBName));
}

}  // namespace twql::mailconf
