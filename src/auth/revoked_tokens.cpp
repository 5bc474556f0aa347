/*
 * Keeps SHA-256 digests of revoked tokens in a mutex-guarded map from digest to expiry, plus an
 * optional issued-at cutoff. revoke prunes expired entries only when the map is full. If the map
 * stays full, revoke raises the cutoff and clears the map. isRevoked checks the cutoff before the
 * map.
 */
#include "auth/revoked_tokens.h"

#include <openssl/sha.h>

namespace twql::auth {

std::string RevokedTokens::digest(std::string_view token) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void RevokedTokens::pruneExpired(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Entries without an expiry are never pruned.
        if (it->second && *it->second <= now)
            it = entries_.erase(it);
        else
            ++it;
    }
}

void RevokedTokens::revoke(std::string_view token, std::optional<TimePoint> issuedAt,
                           std::optional<TimePoint> expiresAt, TimePoint now) {
    std::string key = digest(token);
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) pruneExpired(now);
    if (entries_.size() < kMaxEntries || entries_.contains(key)) {
        entries_[key] = expiresAt;
        return;
    }
    // Full of live entries: refuse everything issued up to now instead of growing.
    TimePoint upTo = issuedAt.value_or(now);
    // Raising upTo to at least now makes the cutoff cover every token issued so far.
    if (upTo < now) upTo = now;
    if (!cutoff_ || *cutoff_ < upTo) cutoff_ = upTo;
    entries_.clear();
}

bool RevokedTokens::isRevoked(std::string_view token, std::optional<TimePoint> issuedAt) const {
    std::string key = digest(token);
    std::lock_guard lock(mu_);
    // Once a cutoff exists, a token without iat is refused.
    if (cutoff_ && (!issuedAt || *issuedAt <= *cutoff_)) return true;
    return entries_.contains(key);
}

std::size_t RevokedTokens::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace twql::auth
