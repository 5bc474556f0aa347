// Mailboxes in the table `mailboxes`: create, list, get, delete, password, state and quota update. The
// stored credential travels in Mailbox::Password but is never part of the JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"
#include "store/list_page.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

using db::PoolRef;

struct Mailbox {
    int64_t ID = 0;
    int64_t DomainID = 0;
    std::string Username;  // local part only
    std::string Password;  // "{BLF-CRYPT}" + bcrypt hash; never serialised
    int64_t Quota = 0;     // bytes
    bool Active = false;
    std::string CreatedAt;  // RFC 3339
};

// {"id","domain_id","username","quota","active","created_at"} — no credential.
OrderedJson toJson(const Mailbox& m);
// The same object as compact text, appended to `out` (long listings).
void appendJsonText(std::string& out, const Mailbox& m);

class MailboxStore {
public:
    explicit MailboxStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    // Inserts every field but ID and CreatedAt; returns the record with both filled.
    Result<Mailbox> Create(Deadline deadline, Mailbox m) const;
    // Every mailbox of every domain, ordered by local part (then id).
    Result<std::vector<Mailbox>> List(Deadline deadline) const;
    // List's order a page at a time, or whole a batch at a time.
    Result<Page<Mailbox>> listPage(Deadline deadline, const std::optional<PageKey>& after, int64_t limit) const;
    Result<std::unique_ptr<ListReader<Mailbox>>> listBatches(Deadline deadline) const;
    // No row: the database layer's no-rows error (db::isNoRows).
    Result<Mailbox> Get(Deadline deadline, int64_t id) const;
    // "mailbox not found" when no row was deleted.
    Result<void> Delete(Deadline deadline, int64_t id) const;
    // "mailbox not found" when no row was updated.
    Result<void> UpdatePassword(Deadline deadline, int64_t id, const std::string& storedCredential) const;
    // Sets whichever of the active flag and the quota is given; returns the record as
    // stored. No row: the database layer's no-rows error (db::isNoRows).
    Result<Mailbox> UpdateState(Deadline deadline, int64_t id, std::optional<bool> active,
                                std::optional<int64_t> quota) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
