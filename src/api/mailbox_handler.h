// MailboxHandler: POST, GET, DELETE of /api/v1/mailboxes and PATCH of a mailbox's
// state, quota and password. A mailbox is a row (with its bcrypt credential) and a Maildir
// on disk, made together by ops::CreateMailbox; the credential never leaves in an answer.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "store/domain_store.h"
#include "store/mailbox_store.h"
#include "http/router.h"

namespace twql::api {

class MailboxHandler {
public:
    MailboxHandler(store::MailboxStore mailboxes, store::DomainStore domains)
        : mailboxes_(std::move(mailboxes)), domains_(std::move(domains)) {}

    void Create(http::Context& c) const;
    void List(http::Context& c) const;
    void ResetPassword(http::Context& c) const;
    // PATCH {"active"?: bool, "quota"?: bytes}: suspend, resume, change the quota.
    void Update(http::Context& c) const;
    void Delete(http::Context& c) const;

private:
    store::MailboxStore mailboxes_;
    store::DomainStore domains_;
};

}  // namespace twql::api
