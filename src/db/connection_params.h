// The connection parameters of a DATABASE_URL, read the one way the product connects with
// them: the pool's own options set aside (pool_options.h), then libpq's parser, which takes
// the URL form ("postgresql://user:password@host:port/db?...") and the keyword/value form
// ("host=h user=u password='p w'") alike. Everything that needs a part of the setting (the
// mail services' lookups, the installer's database role) reads it here, so none of them can
// disagree with the connection the product makes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::db {

struct ConnectionParams {
    std::string host;
    std::string port;
    std::string dbname;
    std::string user;
    std::string password;
};

// Fails with "malformed connection string" when libpq cannot read it, or with the pool's
// own message for a bad pool option; no error carries the setting (it holds the password).
Result<ConnectionParams> readConnectionParams(std::string_view databaseUrl);

}  // namespace twql::db
