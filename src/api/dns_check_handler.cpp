/*
 * Answers the published-records check of one domain: the path id selects the domain row, whose
 * name and outgoing IP go to ops::checkDomainDns, and each result row is returned under "records".
 */
#include "api/dns_check_handler.h"

#include "api/path_id.h"
#include "api/request_deadline.h"
#include "ops/dns_check.h"

namespace twql::api {

void DnsCheckHandler::Check(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    auto domain = store_.Get(c.req.deadline, *id);
    if (!domain) return answerLookupFailure(c, domain.error(), 404, "domain not found");

    // The request's deadline also bounds the DNS lookups; a failed check is a 500 carrying its
    // message.
    auto rows = ops::checkDomainDns(domain->Name, domain->OutgoingIP, c.req.deadline);
    if (!rows) return c.res.error(500, rows.error().message);
    OrderedJson records = OrderedJson::array();
    for (const auto& row : *rows) records.push_back(ops::toJson(row));
    OrderedJson out;
    out["domain"] = domain->Name;
    out["records"] = std::move(records);
    c.res.json(200, out);
}

}  // namespace twql::api
