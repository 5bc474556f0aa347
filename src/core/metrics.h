// The process's figures for a Prometheus scrape: counters and fixed-bucket histograms that
// hot paths update without a lock, and the text exposition format (version 0.0.4) they are
// written out in. Each subsystem owns its own instances; the /metrics handler reads them.
// Relaxed atomics throughout: a scrape needs no ordering between figures, only that each
// one is whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twql::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
public:
    void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// A level that goes up and down (open connections).
class Gauge {
public:
    void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

// Durations counted into buckets whose upper bounds (in seconds, ascending) are fixed at
// construction; observing is a bucket search and two atomic additions.
class Histogram {
public:
    explicit Histogram(std::initializer_list<double> upperBoundsSeconds);

    void observe(std::chrono::nanoseconds elapsed);

    struct Snapshot {
        std::vector<double> upperBounds;  // seconds, +Inf left out
        std::vector<uint64_t> cumulative;  // one more than upperBounds: the last is +Inf
        double sumSeconds = 0;
    };
    Snapshot snapshot() const;

private:
    std::vector<double> bounds_;
    std::vector<int64_t> boundsNs_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, not cumulative
    std::atomic<uint64_t> sumNs_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds one scrape's text: a family's HELP and TYPE lines, then its samples.
class Exposition {
public:
    // type: "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, uint64_t value);
    void sample(std::string_view name, Labels labels, int64_t value);
    // The _bucket, _sum and _count samples of one histogram series.
    void histogram(std::string_view name, Labels labels, const Histogram& h);

    const std::string& text() const { return out_; }

private:
    void series(std::string_view name, Labels labels, std::string_view extraName = {},
                std::string_view extraValue = {});
    std::string out_;
};

// The process's start, as Unix seconds (taken when the program is loaded).
double processStartSeconds();

// The process's resident set in bytes, from the kernel's statm of this process; 0 when
// it cannot be read.
uint64_t residentMemoryBytes();

}  // namespace twql::metrics
