/*
 * Writes and reads rows of audit_logs. Insert passes each text value through fitAuditValue, so it
 * is valid UTF-8 no longer than its column, then inserts the row. Listing goes through listPage,
 * which clamps the limit and reads through kAuditList. When the PoolRef holds no pool, Insert
 * succeeds without writing and listPage returns an empty page.
 */
#include "store/audit_store.h"

#include "core/json_record.h"
#include "store/require_pool.h"
#include "store/timestamps.h"

namespace twql::store {

namespace {

// Column widths of audit_logs, in characters.
constexpr size_t kActorWidth = 100, kMethodWidth = 10, kPathWidth = 255, kIpWidth = 45;

// Length in bytes of the well-formed UTF-8 character at the start of `s`; 0 when there
// is none (a stray byte, an overlong or surrogate form, or a NUL, which text cannot hold).
size_t utf8CharLength(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    // Lead bytes F0 and above start four-byte forms, E0–EF three, and C2–DF two. C0, C1 and
    // continuation bytes 80–BF give 0, since C0 and C1 could only start overlong forms.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Lead bytes past F4 would exceed U+10FFFF, and a sequence cut short by the end of the input
    // is rejected too.
    if (n == 0 || c > 0xF4 || s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    // The second byte rules out overlong three- and four-byte forms (E0 below A0, F0 below 90),
    // surrogates (ED with A0 or more) and code points above U+10FFFF (F4 with 90 or more).
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) >= 0x90))
        return 0;
    return n;
}

// Rows are ordered on timestamp, which is column 6 of this select.
constexpr ListQuery kAuditList{"SELECT id, actor, method, path, status_code, ip, timestamp FROM audit_logs",
                               "timestamp", 6, true};

// For example, 0 and -5 give 100, 50 stays 50, and 5000 gives 1000.
int64_t clampLimit(int64_t limit) { return limit <= 0 ? 100 : std::min<int64_t>(limit, 1000); }

Result<AuditEntry> readEntry(const QueryResult& r, int row) {
    AuditEntry e;
    e.id = r.int64(row, 0);
    e.actor = r.text(row, 1);
    e.method = r.text(row, 2);
    e.path = r.text(row, 3);
    e.status_code = r.int32(row, 4);
    e.ip = r.text(row, 5);
    auto ts = rfc3339FromTimestamp(r.textView(row, 6), r.timeZone());
    if (!ts) return std::unexpected(ts.error());
    e.timestamp = *ts;
    return e;
}

template <class Out>
void writeRecord(Out& out, const AuditEntry& e) {
    out.put("id", e.id), out.put("actor", e.actor), out.put("method", e.method), out.put("path", e.path);
    out.put("status_code", e.status_code), out.put("ip", e.ip), out.put("timestamp", e.timestamp);
}

}  // namespace

std::string fitAuditValue(std::string_view value, size_t width) {
    // An entry must always be written: anything the column cannot hold (too long, not
    // UTF-8, a NUL byte) is cut or replaced rather than failing the insert.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    size_t chars = 0;
    // The width counts characters, not bytes, so a value fitting width 100 can hold up to 400
    // bytes.
    while (!value.empty() && chars < width) {
        size_t n = utf8CharLength(value);
        // Each invalid byte is replaced on its own and counts as one character. For example,
        // "a\xFFb" at width 2 becomes "a" followed by U+FFFD.
        if (n == 0) {
            out += kReplacement;
            n = 1;
        } else {
            out += value.substr(0, n);
        }
        value.remove_prefix(n);
        ++chars;
    }
    return out;
}

OrderedJson toJson(const AuditEntry& e) {
    JsonRecordTree tree;
    writeRecord(tree, e);
    return tree.take();
}

void appendJsonText(std::string& out, const AuditEntry& e) {
    JsonRecordText text(out);
    writeRecord(text, e);
}

Result<void> AuditStore::Insert(Deadline deadline, const std::string& actor, const std::string& method,
                                const std::string& path, int statusCode, const std::string& ip) const {
    auto pool = pool_->Get();
    if (!pool) return {};
    Params params;
    params.text(fitAuditValue(actor, kActorWidth))
        .text(fitAuditValue(method, kMethodWidth))
        .text(fitAuditValue(path, kPathWidth))
        .int32(statusCode)
        .text(fitAuditValue(ip, kIpWidth));
    auto r = pool->exec(
        "INSERT INTO audit_logs (actor, method, path, status_code, ip)\n\t\t VALUES ($1, $2, $3, $4, $5)", params,
        deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::vector<AuditEntry>> AuditStore::List(Deadline deadline, int64_t limit) const {
    // Delegating with no key gives List the same clamp and the same empty result when there is no
    // pool.
    auto page = listPage(deadline, std::nullopt, limit);
    if (!page) return std::unexpected(page.error());
    return std::move(page->records);
}

Result<Page<AuditEntry>> AuditStore::listPage(Deadline deadline, const std::optional<PageKey>& after,
                                              int64_t limit) const {
    // No pool yields an empty page, successfully, rather than an error.
    if (!pool_->Get()) return Page<AuditEntry>{};
    return readPage<AuditEntry>(*pool_, kAuditList, after, clampLimit(limit), deadline, readEntry);
}

}  // namespace twql::store
