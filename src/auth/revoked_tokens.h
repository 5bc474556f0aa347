// Tokens signed out before their expiry. Kept in memory only: a restart forgets them, which
// bounds the harm to the rest of a token's 24 hours, and the process restarts rarely. The
// set holds at most kMaxEntries digests; when it is full of unexpired ones, every token
// issued up to the newest revoked one is refused instead (a cutoff), so memory stays
// bounded and nothing revoked ever becomes valid again — at worst other sessions of that
// time must sign in again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace twql::auth {

class RevokedTokens {
public:
    using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
    static constexpr std::size_t kMaxEntries = 10000;

    // Remembers the token until `expiresAt` (none: for as long as the process runs).
    // `issuedAt` feeds the cutoff when the set is full.
    void revoke(std::string_view token, std::optional<TimePoint> issuedAt, std::optional<TimePoint> expiresAt,
                TimePoint now);
    bool isRevoked(std::string_view token, std::optional<TimePoint> issuedAt) const;

    std::size_t size() const;

private:
    static std::string digest(std::string_view token);
    void pruneExpired(TimePoint now);

    mutable std::mutex mu_;
    std::map<std::string, std::optional<TimePoint>> entries_;  // digest → expiry
    std::optional<TimePoint> cutoff_;  // tokens issued at or before it are refused
};

}  // namespace twql::auth
