/*
 * Creates, lists, suspends and deletes domains, keeping the row, the mail directory and the sender
 * transport map in step. Create writes the row first so a failed directory can be undone by
 * deleting it. Delete removes the row first and only logs directory and transport failures. Update
 * changes just the active flag.
 */
#include "api/domain_handler.h"

#include <arpa/inet.h>

#include <string>

#include "api/list_answer.h"
#include "api/path_id.h"
#include "core/ip_address.h"
#include "api/request_deadline.h"
#include "core/name_checks.h"
#include "http/json_body.h"
#include "mail/maildir.h"
#include "mailconf/sender_transport.h"
#include "ops/server_ips.h"

namespace twql::api {

namespace {

// An outgoing_ip of this value asks the store to pick one of the server's own addresses.
constexpr std::string_view kAuto = "auto";

}  // namespace

void DomainHandler::Create(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string name;
    std::string outgoingIP;
    body->string("name", name, http::Need::Required);
    body->string("outgoing_ip", outgoingIP);
    if (!body->ok()) return c.res.error(400, body->error());

    // The name becomes a directory and a line of the sender transport map.
    if (auto checked = validate::Hostname(name); !checked) return c.res.error(400, checked.error().message);
    // An empty outgoing_ip is kept empty, "auto" is resolved below, and anything else must read as
    // an IP address.
    if (!outgoingIP.empty() && outgoingIP != kAuto && !isIPAddress(outgoingIP))
        return c.res.error(400, "outgoing_ip must be empty, \"auto\" or an IP address");

    Deadline deadline = c.req.deadline;
    // Resolved before the insert, so the row stores the picked address and not the word "auto".
    if (outgoingIP == kAuto) outgoingIP = store_.PickBalancedIP(deadline, ops::GetServerIPs());

    auto domain = store_.Create(deadline, name, outgoingIP);
    if (!domain) return c.res.error(500, domain.error().message);

    // If removing the row also fails, that is only logged, and a row without a directory remains.
    if (auto dir = mail::CreateDomainDir(name); !dir) {
        logIfFailed("remove domain row after failed directory creation", store_.Delete(deadline, domain->ID));
        return c.res.error(500, "domain dir creation failed");
    }

    // Runs only after both row and directory exist; its failure is logged and the 201 is still
    // sent.
    applyTransports(deadline);
    c.res.json(201, store::toJson(*domain));
}

void DomainHandler::List(http::Context& c) const {
    answerRecordList(c, "domains", store_);
}

void DomainHandler::Delete(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);

    Deadline deadline = c.req.deadline;
    // Read before the delete because the directory is found by the domain's Name.
    auto domain = store_.Get(deadline, *id);
    if (!domain) return answerLookupFailure(c, domain.error(), 404, "domain not found");
    if (auto deleted = store_.Delete(deadline, *id); !deleted) return c.res.error(500, deleted.error().message);

    // Not answered: the row, which is the reference, is gone already.
    logIfFailed("delete domain directory", mail::DeleteDomainDir(domain->Name));
    applyTransports(deadline);
    c.res.message(200, "deleted");
}

void DomainHandler::Update(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::optional<bool> active;
    body->onlyKeys({"active"});
    body->boolean("active", active);
    if (!body->ok()) return c.res.error(400, body->error());
    if (!active) return c.res.error(400, "field \"active\" is required");

    // The mail services read the flag at each lookup: nothing to rewrite or reload.
    auto updated = store_.SetActive(c.req.deadline, *id, *active);
    if (!updated) return answerLookupFailure(c, updated.error(), 404, "domain not found");
    c.res.json(200, store::toJson(*updated));
}

// The map is read through the store, with this request's deadline, when applyTransportsFrom calls
// the lambda.
void DomainHandler::applyTransports(Deadline deadline) const {
    logIfFailed("apply sender transports",
                mailconf::applyTransportsFrom([&] { return store_.DomainIPMap(deadline); }));
}

}  // namespace twql::api
