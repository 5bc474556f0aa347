/*
 * Implements the metrics types and the text exposition. Histogram also keeps its sorted bounds as
 * whole nanoseconds so observe compares integers, and it counts each observation in one
 * non-cumulative bucket; snapshot turns these into running totals. Exposition appends header and
 * sample lines to one string. histogram writes a _bucket line per bound plus +Inf, then _sum in
 * seconds and _count.
 */
#include "core/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/file_reader.h"

namespace twql::metrics {

namespace {

const double kLoadedAt =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Only backslash, double quote and newline are escaped, the three the text format requires in
// label values.
void appendLabelValue(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

std::string numberText(double value) {
    // "+Inf", "-Inf" and "NaN" are the format's spellings; other values use fmt's shortest
    // round-trip form, so 0.25 prints as "0.25".
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    return fmt::format("{}", value);
}

}  // namespace

// The extra bucket at index size() holds values above the last bound.
Histogram::Histogram(std::initializer_list<double> upperBoundsSeconds)
    : bounds_(upperBoundsSeconds), buckets_(new std::atomic<uint64_t>[upperBoundsSeconds.size() + 1]) {
    std::sort(bounds_.begin(), bounds_.end());
    // Rounded to whole nanoseconds: 0.005 s becomes 5000000.
    for (double b : bounds_) boundsNs_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
    for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    // Negative durations are counted as 0.
    int64_t ns = std::max<int64_t>(0, elapsed.count());
    // Bounds are "less than or equal": a value on a bound belongs to that bucket.
    auto at = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
    // Example with bounds 0.1 s and 0.5 s: 0.1 s goes to bucket 0, 0.3 s to bucket 1, and 2 s to
    // bucket 2, the +Inf bucket.
    buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    s.upperBounds = bounds_;
    // Per-bucket counts 3, 1, 2 become 3, 4, 6; the last equals the total count.
    uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Exposition::series(std::string_view name, Labels labels, std::string_view extraName,
                        std::string_view extraValue) {
    out_ += name;
    // Without labels the line is the name and a space, e.g. "up 1".
    if (labels.size() == 0 && extraName.empty()) {
        out_ += ' ';
        return;
    }
    out_ += '{';
    bool first = true;
    auto one = [&](std::string_view key, std::string_view value) {
        if (!first) out_ += ',';
        first = false;
        out_ += key;
        out_ += "=\"";
        appendLabelValue(out_, value);
        out_ += '"';
    };
    for (const auto& [key, value] : labels) one(key, value);
    // The extra label goes after the caller's, as le in the bucket lines.
    if (!extraName.empty()) one(extraName, extraValue);
    out_ += "} ";
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
    series(name, labels);
    out_ += numberText(value);
    out_ += '\n';
}

void Exposition::sample(std::string_view name, Labels labels, uint64_t value) {
    series(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void Exposition::sample(std::string_view name, Labels labels, int64_t value) {
    series(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram& h) {
    Histogram::Snapshot s = h.snapshot();
    std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
        // Gives lines like x_bucket{route="/",le="0.5"} 4, with a final le="+Inf".
        std::string le = i < s.upperBounds.size() ? numberText(s.upperBounds[i]) : "+Inf";
        series(bucket, labels, "le", le);
        out_ += std::to_string(s.cumulative[i]);
        out_ += '\n';
    }
    sample(std::string(name) + "_sum", labels, s.sumSeconds);
    // cumulative always has at least one entry, the +Inf bucket, so back() is the total and _count
    // matches it.
    sample(std::string(name) + "_count", labels, s.cumulative.back());
}

double processStartSeconds() { return kLoadedAt; }

uint64_t residentMemoryBytes() {
    // statm: sizes in pages; the second field is the resident set.
    auto text = readWholeFile("/proc/self/statm");
    if (!text) return 0;
    std::string_view rest = *text;
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return 0;
    rest.remove_prefix(space + 1);
    uint64_t pages = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
    if (ec != std::errc()) return 0;
    // With 250 resident pages of 4096 bytes the result is 1024000; 4096 is used when sysconf gives
    // no page size.
    long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
}

}  // namespace twql::metrics
