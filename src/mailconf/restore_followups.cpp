/*
 * Brings host state in line after a backup restore: both entry points collect mailbox places and
 * pass them to one helper that reapplies the transport config and creates each maildir, logging
 * and counting every failure without stopping.
 */
#include "mailconf/restore_followups.h"

#include <cstdio>
#include <map>

#include "core/stderr_line.h"
#include "mail/maildir.h"
#include "mailconf/sender_transport.h"
#include "store/domain_store.h"

namespace twql::mailconf {

namespace {

void logFailure(std::string_view what) { stderrLine(fmt::format("backup restore follow-up: {}", what)); }

int applyRestored(const std::shared_ptr<db::PoolRef>& pool, const std::vector<store::MailboxPlace>& mailboxes,
                  Deadline deadline) {
    int failures = 0;
    // The map is built from the database, which filters names and addresses that must not
    // reach Postfix files.
    auto domainIPs = store::DomainStore(pool).DomainIPMap(deadline);
    // A failed domain read skips the transport apply but still counts as one, and the maildirs are
    // still attempted.
    if (!domainIPs) {
        ++failures;
        logFailure("read domains: " + domainIPs.error().message);
    } else if (auto applied = ApplyTransportConfig(*domainIPs); !applied) {
        ++failures;
        logFailure(applied.error().message);
    }
    for (const auto& m : mailboxes) {
        // CreateMaildir refuses names that are not single path elements.
        if (auto made = mail::CreateMaildir(m.domain, m.username); !made) {
            ++failures;
            logFailure(fmt::format("maildir {}@{}: {}", m.username, m.domain, made.error().message));
        }
    }
    return failures;
}

}  // namespace

int ApplyRestoredData(const std::shared_ptr<db::PoolRef>& pool, const store::BackupSnapshot& snapshot,
                      Deadline deadline) {
    std::map<int64_t, const std::string*> domainNames;
    for (const auto& d : snapshot.domains) domainNames[d.id] = &d.name;
    std::vector<store::MailboxPlace> mailboxes;
    for (const auto& m : snapshot.mailboxes) {
        // A mailbox whose domain_id is not among the snapshot's domains is dropped without adding
        // to the failure count.
        auto it = domainNames.find(m.domain_id);
        if (it != domainNames.end()) mailboxes.push_back({*it->second, m.username});
    }
    return applyRestored(pool, mailboxes, deadline);
}

int ApplyRestoredData(const std::shared_ptr<db::PoolRef>& pool, Deadline deadline) {
    auto mailboxes = store::BackupStore(pool).MailboxPlaces(deadline);
    if (!mailboxes) {
        logFailure("read mailboxes: " + mailboxes.error().message);
        // The failed read counts as one and the transports are still applied with no maildirs;
        // e.g. this read failing plus a failed domain read returns 2.
        return 1 + applyRestored(pool, {}, deadline);
    }
    return applyRestored(pool, *mailboxes, deadline);
}

}  // namespace twql::mailconf
