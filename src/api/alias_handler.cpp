/*
 * Handles alias create, list and delete requests for AliasHandler. Create parses and checks the
 * JSON body, then finds the managed domain named by the text after the source's last "@", then
 * stores the alias under that domain's ID. List goes through the shared list answer. Delete parses
 * the path id and removes the row.
 */
#include "api/alias_handler.h"

#include "api/list_answer.h"
#include "api/path_id.h"
#include "api/request_deadline.h"
#include "http/json_body.h"

namespace twql::api {

void AliasHandler::Create(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string source, destination;
    body->string("source", source, http::Need::Required);
    body->string("destination", destination, http::Need::Required);
    if (!body->ok()) return c.res.error(400, body->error());

    // An empty local part is allowed: "@domain" catches every address of the domain.
    size_t at = source.rfind('@');
    if (at == std::string::npos || at + 1 == source.size())
        return c.res.error(400, "source must be of the form local@domain");
    std::string domainName = source.substr(at + 1);

    // One deadline copy bounds both the domain lookup and the insert, so together they share the
    // request's time.
    Deadline deadline = c.req.deadline;
    auto domain = domains_.GetByName(deadline, domainName);
    if (!domain)
        return answerLookupFailure(c, domain.error(), 400,
                                   "source domain " + domainName + " is not managed by this server");

    auto alias = aliases_.Create(deadline, domain->ID, source, destination);
    if (!alias) return c.res.error(500, alias.error().message);
    c.res.json(201, store::toJson(*alias));
}

void AliasHandler::List(http::Context& c) const {
    answerRecordList(c, "aliases", aliases_);
}

void AliasHandler::Delete(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    if (auto deleted = aliases_.Delete(c.req.deadline, *id); !deleted)
        return c.res.error(500, deleted.error().message);
    c.res.message(200, "deleted");
}

}  // namespace twql::api
