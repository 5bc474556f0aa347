#include "policy/seen_instances.h"

#include <openssl/evp.h>

#include <algorithm>

namespace twql::policy {

SeenInstances::SeenInstances(ClockFn clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)) {
    if (!clock_) clock_ = [] { return SteadyClock::now(); };
}

bool SeenInstances::markInstance(std::string_view instance) {
    if (instance.empty()) return false;
    Key key{};
    unsigned int len = 0;
    if (EVP_Digest(instance.data(), instance.size(), key.data(), &len, EVP_sha256(), nullptr) != 1) return false;
    auto now = clock_();
    std::lock_guard lock(mu_);
    if (!keys_.insert(key).second) return false;
    if (byAge_.size() >= capacity_) {
        keys_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
    byAge_.push_back(Entry{key, now});
    return true;
}

void SeenInstances::sweep(std::chrono::seconds maxAge) {
    auto cutoff = clock_() - maxAge;
    std::lock_guard lock(mu_);
    while (!byAge_.empty() && byAge_.front().firstSeen < cutoff) {
        keys_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
}

std::size_t SeenInstances::size() const {
    std::lock_guard lock(mu_);
    return byAge_.size();
}

}  // namespace twql::policy
