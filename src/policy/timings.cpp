/*
 * Per-stage histograms of counters: recordValue picks a bucket and adds to it atomically, and text
 * lists every stage and bucket in enum order under the names stageName gives. Counts only ever
 * grow here.
 */
#include "policy/timings.h"

#include <algorithm>

#include <fmt/format.h>

namespace twql::policy {

std::string_view stageName(Stage stage) {
    switch (stage) {
        case Stage::QueueWait: return "queue_wait";
        case Stage::Lookup: return "lookup";
        case Stage::Upsert: return "upsert";
        case Stage::HandBack: return "hand_back";
        case Stage::Total: return "total";
        case Stage::BatchSize: return "batch_size";
    }
    return "unknown";
}

void Timings::recordValue(Stage stage, uint64_t value, uint64_t times) {
    // lower_bound finds the first bound not below the value, so each bound is inclusive: 100 lands
    // at index 2 (bound 100), 101 at index 3 (bound 200), and anything over 1000000 at index 16,
    // the open bucket.
    auto bucket = static_cast<std::size_t>(
        std::lower_bound(kTimingBounds.begin(), kTimingBounds.end(), value) - kTimingBounds.begin());
    counts_[static_cast<std::size_t>(stage)][bucket].fetch_add(times, std::memory_order_relaxed);
}

std::string Timings::text() const {
    std::string out;
    for (std::size_t s = 0; s < kStageCount; ++s) {
        auto name = stageName(static_cast<Stage>(s));
        for (std::size_t b = 0; b < kBuckets; ++b) {
            auto count = counts_[s][b].load(std::memory_order_relaxed);
            if (b < kTimingBounds.size())
                fmt::format_to(std::back_inserter(out), "{} {} {}\n", name, kTimingBounds[b], count);
            else
                fmt::format_to(std::back_inserter(out), "{} inf {}\n", name, count);
        }
    }
    return out;
}

}  // namespace twql::policy
