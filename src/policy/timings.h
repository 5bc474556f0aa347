// Where a judged policy request spends its time, for benchmarks: latency histograms of the
// stages between reading a request and sending its answer. Off unless the process
// environment names a file (TWQL_POLICY_TIMINGS, a logical path); then the daemon rewrites
// that file once a second with the counts so far. Off, the daemon holds no Timings and the
// request path pays one null check per stage; on, recording is a relaxed atomic add (no
// lock, no allocation), safe from the loop and the database threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace twql::policy {

enum class Stage : std::size_t {
    QueueWait,  // request read -> a database thread takes it into a batch
    Lookup,     // the batch's sender lookup, for each request of the batch
    Upsert,     // the counter upsert, for each request whose answer waits for it
    HandBack,   // answer decided -> the loop hands it to the socket
    Total,      // request read -> answer handed to the socket
    BatchSize,  // requests per batch (counts, not microseconds)
};
inline constexpr std::size_t kStageCount = 6;

// Upper bounds of the buckets, in microseconds (BatchSize: requests); the last is open.
inline constexpr std::array<uint64_t, 16> kTimingBounds = {25,   50,   100,  200,   300,   500,   750,    1000,
                                                           1500, 2000, 3000, 5000,  10000, 20000, 50000, 1000000};

class Timings {
public:
    void record(Stage stage, std::chrono::steady_clock::duration took, uint64_t times = 1) {
        recordValue(stage, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                    times);
    }
    void recordValue(Stage stage, uint64_t value, uint64_t times = 1);

    // One line per stage and bucket: "STAGE UPPER_BOUND COUNT" (the open bucket's bound
    // is "inf"), every bucket listed so that snapshots subtract line by line.
    std::string text() const;

private:
    static constexpr std::size_t kBuckets = kTimingBounds.size() + 1;
    std::array<std::array<std::atomic<uint64_t>, kBuckets>, kStageCount> counts_{};
};

std::string_view stageName(Stage stage);

}  // namespace twql::policy
