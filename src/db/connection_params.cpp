#include "db/connection_params.h"

#include <libpq-fe.h>

#include <memory>

#include "db/pool_options.h"

namespace twql::db {

Result<ConnectionParams> readConnectionParams(std::string_view databaseUrl) {
    auto config = parsePoolConfig(databaseUrl);
    if (!config) return std::unexpected(config.error());
    char* parseError = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(config->connString.c_str(), &parseError), &PQconninfoFree);
    // libpq's message may quote the setting, password included: never passed on.
    if (parseError) PQfreemem(parseError);
    if (!options) return fail("malformed connection string");

    ConnectionParams params;
    for (PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (!option->val) continue;
        std::string_view keyword = option->keyword;
        if (keyword == "host") params.host = option->val;
        else if (keyword == "port") params.port = option->val;
        else if (keyword == "dbname") params.dbname = option->val;
        else if (keyword == "user") params.user = option->val;
        else if (keyword == "password") params.password = option->val;
    }
    return params;
}

}  // namespace twql::db
