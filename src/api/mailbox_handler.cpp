/*
 * Creates, lists, re-keys and deletes mailboxes, each a row holding a bcrypt credential plus a
 * Maildir under its domain's directory. Create loads the domain, reduces the username to a local
 * part, hashes the password, inserts the row, then makes the Maildir and removes the row if that
 * fails. Delete reads the mailbox and its domain before removing the row, because both names form
 * the Maildir path. Create answers through publicJson, which blanks the credential.
 */
#include "api/mailbox_handler.h"

#include <fmt/format.h>

#include "api/list_answer.h"
#include "api/path_id.h"
#include "api/request_deadline.h"
#include "auth/bcrypt.h"
#include "core/log_text.h"
#include "http/json_body.h"
#include "mail/maildir.h"

namespace twql::api {

namespace {

// Placed before every hash that mailboxCredential returns.
constexpr std::string_view kCredentialPrefix = "{BLF-CRYPT}";

// The JSON form of a mailbox never carries the credential; blanked here as well so a
// record handed on from this handler holds none either.
OrderedJson publicJson(store::Mailbox m) {
    // m is taken by value, so only this copy is blanked.
    m.Password.clear();
    return store::toJson(m);
}

}  // namespace

Result<std::string> normalizeMailboxUsername(std::string_view username, std::string_view domainName) {
    std::string_view local = username;
    if (size_t at = username.find('@'); at != std::string_view::npos) {
        std::string_view given = username.substr(at + 1);
        if (given != domainName)
            return failf("username domain {} does not match domain_id ({})", quotedForLog(given), domainName);
        local = username.substr(0, at);
    }
    if (local.empty()) return fail("username local part is empty");
    // The length 3 keeps the NUL in the set; slashes, backslashes, NUL and ".." are refused
    // because the local part becomes a directory name.
    if (local.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        local.find("..") != std::string_view::npos)
        return fail("username contains invalid characters");
    return std::string(local);
}

Result<std::string> mailboxCredential(std::string_view password) {
    // Hashed with bcrypt variant 2a; a hashing error is passed on unchanged.
    auto hash = auth::hashPassword(password, auth::BcryptVersion::V2a);
    if (!hash) return std::unexpected(hash.error());
    return std::string(kCredentialPrefix) + *hash;
}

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

    Deadline deadline = c.req.deadline;
    auto domain = domains_.Get(deadline, domainID);
    if (!domain) return answerLookupFailure(c, domain.error(), 404, "domain not found");

    // The local part becomes a directory name: checked here, before anything is written.
    auto local = normalizeMailboxUsername(username, domain->Name);
    if (!local) return c.res.error(400, local.error().message);

    auto credential = mailboxCredential(password);
    // The client gets a fixed message, not the hashing error's text.
    if (!credential) return c.res.error(500, "password hash failed");

    store::Mailbox m;
    m.DomainID = domainID;
    m.Username = *local;
    m.Password = std::move(*credential);
    m.Quota = quota;
    m.Active = true;
    auto created = mailboxes_.Create(deadline, std::move(m));
    if (!created) return c.res.error(500, created.error().message);

    // The path uses the stored Username; if removing the row also fails, that is only logged and a
    // row without a Maildir remains.
    if (auto dir = mail::CreateMaildir(domain->Name, created->Username); !dir) {
        logIfFailed("remove mailbox row after failed maildir creation", mailboxes_.Delete(deadline, created->ID));
        return c.res.error(500, "maildir creation failed");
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

    auto credential = mailboxCredential(password);
    if (!credential) return c.res.error(500, "password hash failed");
    // No lookup first: any failure UpdatePassword reports, unknown id included, is answered as a
    // 500.
    if (auto updated = mailboxes_.UpdatePassword(c.req.deadline, *id, *credential); !updated)
        return c.res.error(500, updated.error().message);
    c.res.message(200, "password updated");
}

void MailboxHandler::Delete(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);

    Deadline deadline = c.req.deadline;
    auto mailbox = mailboxes_.Get(deadline, *id);
    if (!mailbox) return answerLookupFailure(c, mailbox.error(), 404, "mailbox not found");
    // The domain's Name is part of the Maildir path; if the domain is gone, the answer is a 404
    // and the mailbox row stays.
    auto domain = domains_.Get(deadline, mailbox->DomainID);
    if (!domain) return answerLookupFailure(c, domain.error(), 404, "domain not found");
    if (auto deleted = mailboxes_.Delete(deadline, *id); !deleted) return c.res.error(500, deleted.error().message);

    // Not answered: the row, which is the reference, is gone already.
    logIfFailed("delete maildir", mail::DeleteMaildir(domain->Name, mailbox->Username));
    c.res.message(200, "deleted");
}

}  // namespace twql::api
