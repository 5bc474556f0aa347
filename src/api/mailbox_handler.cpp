#include "api/mailbox_handler.h"

#include "api/list_answer.h"
#include "api/path_id.h"
#include "api/request_deadline.h"
#include "http/json_body.h"
#include "mail/maildir.h"
#include "ops/mailbox_creation.h"

namespace twql::api {

namespace {

// The JSON form of a mailbox never carries the credential; blanked here as well so a
// record handed on from this handler holds none either.
OrderedJson publicJson(store::Mailbox m) {
    m.Password.clear();
    return store::toJson(m);
}

}  // namespace

void MailboxHandler::Create(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    int64_t domainID = 0;
    std::string username, password;
    int64_t quota = 0;
    body->int64("domain_id", domainID, http::Need::Required);
    body->string("username", username, http::Need::Required);
    body->string("password", password, http::Need::Required);
    body->int64("quota", quota);
    if (!body->ok()) return c.res.error(400, body->error());

    auto created = ops::CreateMailbox(mailboxes_, domains_, c.req.deadline,
                                      {.domainID = domainID, .username = std::move(username),
                                       .password = std::move(password), .quota = quota});
    if (!created) {
        const Error& e = created.error().error;
        switch (created.error().step) {
            case ops::MailboxCreationStep::DomainLookup: return answerLookupFailure(c, e, 404, "domain not found");
            case ops::MailboxCreationStep::Username: return c.res.error(400, e.message);
            case ops::MailboxCreationStep::Credential: return c.res.error(500, "password hash failed");
            case ops::MailboxCreationStep::Insert: return c.res.error(500, e.message);
            case ops::MailboxCreationStep::Maildir: return c.res.error(500, "maildir creation failed");
        }
        return c.res.error(500, e.message);
    }
    c.res.json(201, publicJson(std::move(*created)));
}

void MailboxHandler::List(http::Context& c) const {
    answerRecordList(c, "mailboxes", mailboxes_);
}

void MailboxHandler::ResetPassword(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string password;
    body->string("password", password, http::Need::Required);
    if (!body->ok()) return c.res.error(400, body->error());

    auto credential = ops::mailboxCredential(password);
    if (!credential) return c.res.error(500, "password hash failed");
    if (auto updated = mailboxes_.UpdatePassword(c.req.deadline, *id, *credential); !updated)
        return c.res.error(500, updated.error().message);
    c.res.message(200, "password updated");
}

void MailboxHandler::Update(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::optional<bool> active;
    std::optional<int64_t> quota;
    body->onlyKeys({"active", "quota"});
    body->boolean("active", active);
    body->int64("quota", quota);
    if (!body->ok()) return c.res.error(400, body->error());
    if (!active && !quota) return c.res.error(400, "active or quota is required");
    if (quota && *quota < 0) return c.res.error(400, "field \"quota\" must not be negative");

    auto updated = mailboxes_.UpdateState(c.req.deadline, *id, active, quota);
    if (!updated) return answerLookupFailure(c, updated.error(), 404, "mailbox not found");
    c.res.json(200, publicJson(std::move(*updated)));
}

void MailboxHandler::Delete(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);

    Deadline deadline = c.req.deadline;
    auto mailbox = mailboxes_.Get(deadline, *id);
    if (!mailbox) return answerLookupFailure(c, mailbox.error(), 404, "mailbox not found");
    auto domain = domains_.Get(deadline, mailbox->DomainID);
    if (!domain) return answerLookupFailure(c, domain.error(), 404, "domain not found");
    if (auto deleted = mailboxes_.Delete(deadline, *id); !deleted) return c.res.error(500, deleted.error().message);

    // Not answered: the row, which is the reference, is gone already.
    logIfFailed("delete maildir", mail::DeleteMaildir(domain->Name, mailbox->Username));
    c.res.message(200, "deleted");
}

}  // namespace twql::api
