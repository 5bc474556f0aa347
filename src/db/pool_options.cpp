#include "db/pool_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/percent_encoding.h"
#include "core/strings.h"

namespace twql::db {

namespace {

using Pair = std::pair<std::string, std::string>;

bool isPoolKey(std::string_view key) {
    return key == "pool_max_conns" || key == "pool_min_conns" || key == "pool_max_conn_lifetime" ||
           key == "pool_max_conn_idle_time" || key == "pool_acquire_timeout";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// URL form: pool keys are taken out of the query; the rest of the text stays byte for byte.
std::string stripFromUrl(std::string_view url, std::vector<Pair>& found) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string_view query = url.substr(q + 1);
    std::vector<std::string_view> kept;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = part.find('=');
        std::string key = percentDecode(part.substr(0, eq));
        if (eq != std::string_view::npos && isPoolKey(key))
            found.emplace_back(std::move(key), percentDecode(part.substr(eq + 1)));
        else
            kept.push_back(part);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    std::string out(url.substr(0, q));
    for (size_t i = 0; i < kept.size(); ++i) {
        out += i == 0 ? '?' : '&';
        out += kept[i];
    }
    return out;
}

// Keyword/value form, tokenised as libpq does (quotes, backslash escapes). A string that does
// not tokenise is returned unchanged for libpq to report.
std::string stripFromKeywordValue(std::string_view s, std::vector<Pair>& found) {
    struct Item {
        size_t begin, end;
        std::string key, value;
    };
    std::vector<Item> items;
    size_t i = 0;
    const size_t n = s.size();
    for (;;) {
        while (i < n && isSpace(s[i])) ++i;
        if (i >= n) break;
        Item item{i, i, {}, {}};
        while (i < n && !isSpace(s[i]) && s[i] != '=') item.key.push_back(s[i++]);
        while (i < n && isSpace(s[i])) ++i;
        if (i >= n || s[i] != '=') return std::string(s);
        ++i;
        while (i < n && isSpace(s[i])) ++i;
        if (i < n && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < n) {
                if (s[i] == '\\' && i + 1 < n) {
                    item.value.push_back(s[i + 1]);
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    item.value.push_back(s[i++]);
                }
            }
            if (!closed) return std::string(s);
        } else {
            while (i < n && !isSpace(s[i])) {
                if (s[i] == '\\' && i + 1 < n) {
                    item.value.push_back(s[i + 1]);
                    i += 2;
                } else {
                    item.value.push_back(s[i++]);
                }
            }
        }
        item.end = i;
        items.push_back(std::move(item));
    }
    std::string out;
    for (auto& item : items) {
        if (isPoolKey(item.key)) {
            found.emplace_back(std::move(item.key), std::move(item.value));
            continue;
        }
        if (!out.empty()) out += ' ';
        out += s.substr(item.begin, item.end - item.begin);
    }
    return out;
}

Result<int> parseCount(const std::string& key, const std::string& value, int minimum) {
    int v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc{} || end != value.data() + value.size() || v < minimum)
        return failf("invalid {} \"{}\": want an integer of at least {}", key, value, minimum);
    return v;
}

Result<std::chrono::nanoseconds> parseLimit(const std::string& key, const std::string& value) {
    auto d = parseGoDuration(value);
    if (!d || d->count() < 0) return failf("invalid {} \"{}\": want a duration such as \"90s\" or \"1h30m\"", key, value);
    return *d;
}

}  // namespace

// A handler holds a connection only for its statements, but the 64 request workers share
// the pool: with a handful of connections, a burst of writes from a few dozen clients queues
// behind holders the scheduler has set aside, and the transport map's apply (which every
// domain change waits for) queues with them. PostgreSQL's 100 connections leave room.
int defaultMaxConns() { return std::max(16, static_cast<int>(std::thread::hardware_concurrency())); }

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
    static const std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1.0L}, {"us", 1e3L}, {"\xC2\xB5s", 1e3L}, {"\xCE\xBCs", 1e3L}, {"ms", 1e6L},
        {"s", 1e9L},  {"m", 60e9L}, {"h", 3600e9L},
    };
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return std::nullopt;
    long double total = 0;
    while (!s.empty()) {
        long double value = 0;
        bool digits = false;
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            value = value * 10 + (s[0] - '0');
            digits = true;
            s.remove_prefix(1);
        }
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            long double scale = 0.1L;
            while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
                value += (s[0] - '0') * scale;
                scale /= 10;
                digits = true;
                s.remove_prefix(1);
            }
        }
        if (!digits) return std::nullopt;
        size_t unitLen = 0;
        while (unitLen < s.size() && s[unitLen] != '.' && (s[unitLen] < '0' || s[unitLen] > '9')) ++unitLen;
        std::string_view unit = s.substr(0, unitLen);
        s.remove_prefix(unitLen);
        auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
        if (it == std::end(kUnits)) return std::nullopt;
        total += value * it->second;
        if (total > 9.2e18L) return std::nullopt;
    }
    auto ns = static_cast<long long>(std::llround(static_cast<double>(total)));
    return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<PoolConfig> parsePoolConfig(std::string_view connString) {
    std::vector<Pair> found;
    PoolConfig config;
    std::string_view trimmed = trimSpace(connString);
    if (startsWith(trimmed, "postgresql://") || startsWith(trimmed, "postgres://"))
        config.connString = stripFromUrl(connString, found);
    else
        config.connString = stripFromKeywordValue(connString, found);

    PoolOptions& o = config.options;
    o.maxConns = defaultMaxConns();
    bool maxGiven = false;
    for (const auto& [key, value] : found) {
        if (key == "pool_max_conns") {
            auto v = parseCount(key, value, 1);
            if (!v) return std::unexpected(v.error());
            o.maxConns = *v;
            maxGiven = true;
        } else if (key == "pool_min_conns") {
            auto v = parseCount(key, value, 0);
            if (!v) return std::unexpected(v.error());
            o.minConns = *v;
        } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time" || key == "pool_acquire_timeout") {
            auto d = parseLimit(key, value);
            if (!d) return std::unexpected(d.error());
            if (key == "pool_max_conn_lifetime")
                o.maxConnLifetime = *d;
            else if (key == "pool_max_conn_idle_time")
                o.maxConnIdleTime = *d;
            else if (d->count() > 0)
                o.acquireTimeout = *d;
            else
                o.acquireTimeout.reset();
        }
    }
    if (o.minConns > o.maxConns) {
        if (maxGiven)
            return failf("pool_min_conns ({}) exceeds pool_max_conns ({})", o.minConns, o.maxConns);
        o.maxConns = o.minConns;
    }
    return config;
}

}  // namespace twql::db
