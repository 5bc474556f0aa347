#include "policy/seen_instances.h"

namespace twql::policy {

SeenInstances::SeenInstances(ClockFn clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return SteadyClock::now(); };
}

bool SeenInstances::markInstance(std::string_view instance) {
    if (instance.empty()) return false;
    // One key buffer per thread: a repeated instance costs no allocation.
    thread_local std::string key;
    key.assign(instance);
    auto now = clock_();
    std::lock_guard lock(mu_);
    return seen_.try_emplace(key, now).second;
}

void SeenInstances::sweep(std::chrono::seconds maxAge) {
    auto cutoff = clock_() - maxAge;
    std::lock_guard lock(mu_);
    std::erase_if(seen_, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

std::size_t SeenInstances::size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
}

}  // namespace twql::policy
