/*
 * Creates a mailbox in order: domain lookup, username normalization, credential hashing, row
 * insert and Maildir creation. Each failure returns the step it happened at through failedAt, and
 * no later step runs. A Maildir failure first tries to delete the inserted row.
 */
#include "ops/mailbox_creation.h"

#include "auth/bcrypt.h"
#include "core/config.h"
#include "core/log_text.h"
#include "mail/maildir.h"

namespace twql::ops {

namespace {

constexpr std::string_view kCredentialPrefix = "{BLF-CRYPT}";

std::unexpected<MailboxCreationError> failedAt(MailboxCreationStep step, Error error) {
    return std::unexpected(MailboxCreationError{step, std::move(error)});
}

}  // namespace

Result<std::string> normalizeMailboxUsername(std::string_view username, std::string_view domainName) {
    std::string_view local = username;
    if (size_t at = username.find('@'); at != std::string_view::npos) {
        std::string_view given = username.substr(at + 1);
        // Quoted: a hostile name shows as text in the message.
        if (given != domainName)
            return failf("username domain {} does not match domain_id ({})", quotedForLog(given), domainName);
        local = username.substr(0, at);
    }
    if (local.empty()) return fail("username local part is empty");
    // The explicit length 3 keeps NUL in the set; a plain literal would end before it.
    if (local.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        local.find("..") != std::string_view::npos)
        return fail("username contains invalid characters");
    return std::string(local);
}

Result<std::string> mailboxCredential(std::string_view password) {
    auto hash = auth::hashPassword(password, auth::BcryptVersion::V2a);
    if (!hash) return std::unexpected(hash.error());
    // The prefix names the hashing scheme in front of the hash; a hashing failure is passed on
    // unchanged.
    return std::string(kCredentialPrefix) + *hash;
}

std::expected<store::Mailbox, MailboxCreationError> CreateMailbox(const store::MailboxStore& mailboxes,
                                                                  const store::DomainStore& domains,
                                                                  Deadline deadline, NewMailbox request) {
    auto domain = domains.Get(deadline, request.domainID);
    if (!domain) return failedAt(MailboxCreationStep::DomainLookup, domain.error());

    // The local part becomes a directory name: checked here, before anything is written.
    auto local = normalizeMailboxUsername(request.username, domain->Name);
    if (!local) return failedAt(MailboxCreationStep::Username, local.error());

    auto credential = mailboxCredential(request.password);
    if (!credential) return failedAt(MailboxCreationStep::Credential, credential.error());

    store::Mailbox m;
    m.DomainID = request.domainID;
    m.Username = *local;
    m.Password = std::move(*credential);
    m.Quota = request.quota;
    m.Active = true;
    auto created = mailboxes.Create(deadline, std::move(m));
    if (!created) return failedAt(MailboxCreationStep::Insert, created.error());

    // The Maildir is named from the stored row's username, not from the request.
    if (auto dir = mail::CreateMaildir(domain->Name, created->Username); !dir) {
        // If the delete also fails, it is only logged; the caller still gets the Maildir error,
        // and the row stays.
        if (auto removed = mailboxes.Delete(deadline, created->ID); !removed)
            stderrLine("remove mailbox row after failed maildir creation: " + removed.error().message);
        return failedAt(MailboxCreationStep::Maildir, dir.error());
    }
    return std::move(*created);
}

}  // namespace twql::ops
