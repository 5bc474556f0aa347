// Creating a mailbox: a row (with its bcrypt credential) and a Maildir on disk, both or
// neither. The HTTP handler parses and answers; this does the work, in this order: the
// domain is looked up, the username checked, the password hashed, the row inserted, the
// Maildir made, and the row removed again when the Maildir cannot be.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/error.h"
#include "store/domain_store.h"
#include "store/mailbox_store.h"

namespace twql::ops {

// "local" or "local@<domain name>" → the local part, refused when empty, when it holds "/",
// "\", NUL or "..", or when the text after the first "@" is not exactly the domain's name.
Result<std::string> normalizeMailboxUsername(std::string_view username, std::string_view domainName);

// The stored credential: "{BLF-CRYPT}" + a bcrypt hash of cost 10. Fails above 72 bytes,
// where bcrypt would silently ignore the rest.
Result<std::string> mailboxCredential(std::string_view password);

struct NewMailbox {
    int64_t domainID = 0;
    std::string username;  // as given: "local" or "local@<domain name>"
    std::string password;
    int64_t quota = 0;
};

// The step that failed, so that a caller can answer each its own way.
enum class MailboxCreationStep { DomainLookup, Username, Credential, Insert, Maildir };

struct MailboxCreationError {
    MailboxCreationStep step;
    Error error;
};

// The stored mailbox (credential included), active.
std::expected<store::Mailbox, MailboxCreationError> CreateMailbox(const store::MailboxStore& mailboxes,
                                                                  const store::DomainStore& domains,
                                                                  Deadline deadline, NewMailbox request);

}  // namespace twql::ops
