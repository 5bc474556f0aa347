/*
 * Tracks message instances by their SHA-256 digest. states_ holds each instance's flags, while
 * byAge_ holds the same keys in first-seen order for eviction and sweeping; the two are always
 * changed together under mu_. Capacity eviction and sweep both drop from the front of byAge_.
 */
#include "policy/seen_instances.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace twql::policy {

SeenInstances::SeenInstances(ClockFn clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)) {
    if (!clock_) clock_ = [] { return SteadyClock::now(); };
}

namespace {

// The instance's identity: the SHA-256 of its whole value.
bool digestOf(std::string_view instance, std::array<unsigned char, 32>& key) {
    // An empty instance, or a failed digest, records nothing.
    if (instance.empty()) return false;
    unsigned int len = 0;
    return EVP_Digest(instance.data(), instance.size(), key.data(), &len, EVP_sha256(), nullptr) == 1;
}

}  // namespace

SeenInstances::State& SeenInstances::stateOf(const Key& key) {
    // A known instance keeps its first-seen time, so its age is never refreshed by later requests.
    if (auto found = states_.find(key); found != states_.end()) return found->second;
    // When the table is full, the oldest entry is evicted from both containers before the new one
    // is added.
    if (byAge_.size() >= capacity_) {
        states_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
    // byAge_ stays sorted only while the clock never goes backwards, and an injected clock must
    // keep that rule too.
    byAge_.push_back(Entry{key, clock_()});
    return states_[key];
}

bool SeenInstances::markInstance(std::string_view instance) {
    Key key{};
    if (!digestOf(instance, key)) return false;
    std::lock_guard lock(mu_);
    State& state = stateOf(key);
    // The first call for an instance returns true and every later call returns false.
    return !std::exchange(state.counted, true);
}

int64_t SeenInstances::countRecipient(std::string_view instance) {
    Key key{};
    if (!digestOf(instance, key)) return 0;
    std::lock_guard lock(mu_);
    // The post-increment returns 0 for the first recipient and 1 for the second.
    return stateOf(key).recipients++;
}

void SeenInstances::sweep(std::chrono::seconds maxAge) {
    auto cutoff = clock_() - maxAge;
    std::lock_guard lock(mu_);
    // Because byAge_ is in first-seen order, sweeping stops at the first entry not older than the
    // cutoff. An entry exactly at the cutoff is kept.
    while (!byAge_.empty() && byAge_.front().firstSeen < cutoff) {
        states_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
}

std::size_t SeenInstances::size() const {
    std::lock_guard lock(mu_);
    return byAge_.size();
}

}  // namespace twql::policy
