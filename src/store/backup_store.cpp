#include "store/backup_store.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdlib>
#include <utility>

#include "core/log_text.h"
#include "core/time_format.h"
#include "db/error_codes.h"
#include "db/transaction.h"
#include "store/backup_document.h"
#include "store/require_pool.h"

namespace twql::store {

namespace {

// Send counters set aside before the truncate (the table locked against new counts until
// the commit) and put back for the restored mailboxes with the same id and user name.
constexpr std::string_view kKeepSendCounts =
    "LOCK TABLE send_rate_log IN EXCLUSIVE MODE; "
    "CREATE TEMP TABLE restore_kept_send_counts ON COMMIT DROP AS "
    "SELECT r.mailbox_id, m.username, r.send_date, r.send_count "
    "FROM send_rate_log r JOIN mailboxes m ON m.id = r.mailbox_id";
constexpr std::string_view kRestoreSendCounts =
    "INSERT INTO send_rate_log (mailbox_id, send_date, send_count) "
    "SELECT k.mailbox_id, k.send_date, k.send_count FROM restore_kept_send_counts k "
    "JOIN mailboxes m ON m.id = k.mailbox_id AND m.username = k.username";

// REAL columns are widened from single precision, as the document has always carried them.
std::optional<double> realOpt(const QueryResult& r, int row, int col) {
    if (r.isNull(row, col)) return std::nullopt;
    return static_cast<double>(std::strtof(std::string(r.textView(row, col)).c_str(), nullptr));
}

std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 1; i <= n; ++i) out += fmt::format("{}${}", i > 1 ? ", " : "", i);
    return out;
}

// A column of a row read into the member of its type. The REAL columns (the only
// floating-point ones) are widened from single precision, as the document has always
// carried them.
void readColumn(const QueryResult& r, int row, int col, int64_t& v) { v = r.int64(row, col); }
void readColumn(const QueryResult& r, int row, int col, bool& v) { v = r.boolean(row, col); }
void readColumn(const QueryResult& r, int row, int col, std::string& v) { v = r.text(row, col); }
void readColumn(const QueryResult& r, int row, int col, std::optional<int64_t>& v) { v = r.int64Opt(row, col); }
void readColumn(const QueryResult& r, int row, int col, std::optional<bool>& v) { v = r.booleanOpt(row, col); }
void readColumn(const QueryResult& r, int row, int col, std::optional<std::string>& v) { v = r.textOpt(row, col); }
void readColumn(const QueryResult& r, int row, int col, std::optional<double>& v) { v = realOpt(r, row, col); }

void addBackupParam(Params& p, int64_t v) { p.int64(v); }
void addBackupParam(Params& p, bool v) { p.boolean(v); }
void addBackupParam(Params& p, const std::string& v) { p.text(v); }
template <class T>
void addBackupParam(Params& p, const std::optional<T>& v) {
    p.nullable(v);
}

// How each table's records are read and written, from its column list.
template <class Record>
struct Rows;
template <>
struct Rows<BackupDomain> {
    static constexpr std::string_view table = "domains";
    static std::string what(const BackupDomain& d) { return fmt::format("insert domain {}", quotedForLog(d.name)); }
};
template <>
struct Rows<BackupMailbox> {
    static constexpr std::string_view table = "mailboxes";
    static std::string what(const BackupMailbox& m) { return fmt::format("insert mailbox {}", quotedForLog(m.username)); }
};
template <>
struct Rows<BackupAlias> {
    static constexpr std::string_view table = "aliases";
    static std::string what(const BackupAlias& a) {
        return fmt::format("insert alias {}\u2192{}", quotedForLog(a.source), quotedForLog(a.destination));
    }
};

template <class Record>
const std::string& columnsOf() {
    static const std::string columns = [] {
        std::string out;
        Record blank;
        backup::forEachColumn(blank, [&out](std::string_view name, const auto&) {
            if (!out.empty()) out += ", ";
            out += name;
        });
        return out;
    }();
    return columns;
}

template <class Record>
Record recordFromRow(const QueryResult& r, int row) {
    Record record;
    int col = 0;
    backup::forEachColumn(record, [&](std::string_view, auto& member) { readColumn(r, row, col++, member); });
    return record;
}

template <class Record>
Params paramsOf(const Record& record) {
    Params p;
    backup::forEachColumn(record, [&p](std::string_view, const auto& member) { addBackupParam(p, member); });
    return p;
}

// One row of COPY's text format from the parameters an INSERT would bind, so both send the
// server the same text.
void appendCopyRow(std::string& out, const Params& p) {
    bool first = true;
    for (const auto& value : p.values()) {
        if (!std::exchange(first, false)) out += '\t';
        if (!value) {
            out += "\\N";
            continue;
        }
        for (char c : *value) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += c;
            }
        }
    }
    out += '\n';
}

// Rows per COPY of a restore and per read of an export: large enough that the round trips
// do not count, small enough that a batch is a small part of the document.
constexpr size_t kBatchRows = 4000;

// The replacement of the three tables, in one transaction. Rows go in by COPY a batch at a
// time; a batch the server refuses is taken back to its savepoint and written again row by
// row, so the failure names its record as a single insert does. Records come table by
// table, domains first (the others refer to them).
class RestoreWriter {
public:
    static Result<std::unique_ptr<RestoreWriter>> begin(const PoolRef& ref, Deadline deadline) {
        auto pool = requirePool(ref);
        if (!pool) return std::unexpected(pool.error());
        auto conn = (*pool)->acquire(deadline);
        if (!conn) return std::unexpected(conn.error());
        std::unique_ptr<RestoreWriter> w(new RestoreWriter(std::move(*conn), deadline));
        auto tx = db::Transaction::begin(w->conn_.get(), deadline);
        if (!tx) return std::unexpected(tx.error());
        w->tx_.emplace(std::move(*tx));
        db::Connection& c = w->conn_.get();
        // The send counters go with the truncated mailboxes; those of mailboxes that come
        // back (same id and user name) are put back, so a restore does not reset daily
        // limits. New counts wait for the commit, so none is lost in between.
        if (auto kept = c.execScript(kKeepSendCounts, deadline); !kept)
            return failWrapped("keep send counts", kept.error());
        if (auto t = c.exec("TRUNCATE aliases, mailboxes, domains RESTART IDENTITY CASCADE", {}, deadline); !t)
            return failWrapped("truncate", t.error());
        return w;
    }

    Result<void> add(const BackupDomain& d) { return addTo(domains_, d); }
    Result<void> add(const BackupMailbox& m) { return addTo(mailboxes_, m); }
    Result<void> add(const BackupAlias& a) { return addTo(aliases_, a); }

    Result<void> finish() {
        if (auto flushed = flushAll(); !flushed) return flushed;
        db::Connection& c = conn_.get();
        if (auto back = c.exec(kRestoreSendCounts, {}, deadline_); !back)
            return failWrapped("restore send counts", back.error());
        for (std::string_view table : {"domains", "mailboxes", "aliases"}) {
            auto r = c.exec(fmt::format("SELECT setval(pg_get_serial_sequence('{0}', 'id'), "
                                        "COALESCE((SELECT MAX(id) FROM {0}), 1))",
                                        table),
                            {}, deadline_);
            if (!r) return failWrapped(fmt::format("setval {}", table), r.error());
        }
        return tx_->commit(deadline_);
    }

private:
    RestoreWriter(db::PooledConnection conn, Deadline deadline) : conn_(std::move(conn)), deadline_(deadline) {}

    template <class Record>
    Result<void> addTo(std::vector<Record>& pending, const Record& r) {
        // A table's rows are all written before the next table's.
        if (pending.empty())
            if (auto flushed = flushAll(); !flushed) return flushed;
        pending.push_back(r);
        if (pending.size() < kBatchRows) return {};
        return flush(pending);
    }
    Result<void> flushAll() {
        if (auto d = flush(domains_); !d) return d;
        if (auto m = flush(mailboxes_); !m) return m;
        return flush(aliases_);
    }
    template <class Record>
    Result<void> flush(std::vector<Record>& pending);

    db::PooledConnection conn_;
    std::optional<db::Transaction> tx_;  // ends before the connection goes back
    Deadline deadline_;
    std::vector<BackupDomain> domains_;
    std::vector<BackupMailbox> mailboxes_;
    std::vector<BackupAlias> aliases_;
};

template <class Record>
Result<void> RestoreWriter::flush(std::vector<Record>& pending) {
    constexpr std::string_view table = Rows<Record>::table;
    if (pending.empty()) return {};
    db::Connection& c = conn_.get();
    std::string rows;
    for (const Record& r : pending) appendCopyRow(rows, paramsOf(r));
    if (auto saved = c.exec("SAVEPOINT restore_batch", {}, deadline_); !saved)
        return failWrapped(fmt::format("insert {}", table), saved.error());
    auto copied = c.copyIn(fmt::format("COPY {} ({}) FROM STDIN", table, columnsOf<Record>()), rows, deadline_);
    if (!copied) {
        if (c.isBroken() || db::isDeadline(copied.error()))
            return failWrapped(fmt::format("insert {}", table), copied.error());
        if (auto back = c.exec("ROLLBACK TO SAVEPOINT restore_batch", {}, deadline_); !back)
            return failWrapped(fmt::format("insert {}", table), back.error());
        const std::string insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columnsOf<Record>(),
                                               placeholders(paramsOf(pending.front()).size()));
        for (const Record& r : pending)
            if (auto one = c.exec(insert, paramsOf(r), deadline_); !one)
                return failWrapped(Rows<Record>::what(r), one.error());
    }
    if (auto released = c.exec("RELEASE SAVEPOINT restore_batch", {}, deadline_); !released)
        return failWrapped(fmt::format("insert {}", table), released.error());
    pending.clear();
    return {};
}

// The document's tables can be written in one more reading when the arrays that count come
// in table order (as an export writes them).
bool tablesInOrder(const backup::DocumentReading& r) {
    std::array<int, 3> seen{};
    int last = -1;
    for (size_t i = 0; i < r.arrayOrder.size(); ++i) {
        backup::Table t = r.arrayOrder[i];
        const backup::TableReading& table = r.tables[t];
        if (++seen[t] != table.arrays || !table.counts || table.records == 0) continue;
        if (static_cast<int>(t) < last) return false;
        last = t;
    }
    return true;
}

Result<void> checkSchemaVersion(int64_t version) {
    if (version != kBackupSchemaVersion)
        return failf("snapshot schema_version {} does not match server {}", version, kBackupSchemaVersion);
    return {};
}

}  // namespace

Result<BackupSnapshot> BackupStore::Snapshot(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto conn = (*pool)->acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto tx = db::Transaction::begin(conn->get(), deadline);
    if (!tx) return std::unexpected(tx.error());
    // One snapshot for all three reads: a domain deleted between them cannot leave a
    // mailbox without its domain in the document.
    if (auto set = (*tx)->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, deadline); !set)
        return std::unexpected(set.error());

    BackupSnapshot s;
    s.schema_version = kBackupSchemaVersion;
    s.generated_at = formatRfc3339Nano(std::chrono::system_clock::now());
    auto readAll = [&](auto& records) -> Result<void> {
        using Record = typename std::remove_reference_t<decltype(records)>::value_type;
        auto r = (*tx)->exec(fmt::format("SELECT {} FROM {} ORDER BY id", columnsOf<Record>(), Rows<Record>::table), {},
                             deadline);
        if (!r) return std::unexpected(r.error());
        records.reserve(r->rows());
        for (int i = 0; i < r->rows(); ++i) records.push_back(recordFromRow<Record>(*r, i));
        return {};
    };
    if (auto d = readAll(s.domains); !d) return std::unexpected(d.error());
    if (auto m = readAll(s.mailboxes); !m) return std::unexpected(m.error());
    if (auto a = readAll(s.aliases); !a) return std::unexpected(a.error());
    if (auto done = tx->commit(deadline); !done) return std::unexpected(done.error());
    return s;
}

Result<void> BackupStore::Restore(Deadline deadline, const BackupSnapshot& s) const {
    if (auto version = checkSchemaVersion(s.schema_version); !version) return version;
    auto writer = RestoreWriter::begin(*pool_, deadline);
    if (!writer) return std::unexpected(writer.error());
    for (const auto& d : s.domains)
        if (auto r = (*writer)->add(d); !r) return r;
    for (const auto& m : s.mailboxes)
        if (auto r = (*writer)->add(m); !r) return r;
    for (const auto& a : s.aliases)
        if (auto r = (*writer)->add(a); !r) return r;
    return (*writer)->finish();
}

Result<RestoredCounts> BackupStore::restoreDocument(Deadline deadline, std::string_view document) const {
    backup::DocumentReading checked;
    if (auto read = backup::readDocument(document, checked, {}); !read)
        return fail(read.error().message, std::string(kInvalidBackupCode));
    if (auto version = checkSchemaVersion(checked.schema_version); !version) return std::unexpected(version.error());
    auto writer = RestoreWriter::begin(*pool_, deadline);
    if (!writer) return std::unexpected(writer.error());

    // Domains go in before the mailboxes and aliases that refer to them: one more reading
    // when the document has its tables in that order, else one reading per table.
    std::vector<std::vector<backup::Table>> readings;
    if (tablesInOrder(checked))
        readings.push_back({backup::kDomains, backup::kMailboxes, backup::kAliases});
    else
        readings = {{backup::kDomains}, {backup::kMailboxes}, {backup::kAliases}};
    std::optional<Error> failed;
    for (const auto& tables : readings) {
        auto write = [&](backup::Table t) {
            return [&, t](const auto& record, int array) {
                const backup::TableReading& table = checked.tables[t];
                // Only the array that counts, as a parsed tree keeps the last of a repeated member.
                if (failed || !table.counts || array != table.arrays ||
                    std::find(tables.begin(), tables.end(), t) == tables.end())
                    return;
                if (auto r = (*writer)->add(record); !r) failed = r.error();
            };
        };
        backup::RecordSink sink{write(backup::kDomains), write(backup::kMailboxes), write(backup::kAliases)};
        backup::DocumentReading again;
        if (auto read = backup::readDocument(document, again, sink); !read)
            return fail(read.error().message, std::string(kInvalidBackupCode));
        if (failed) return std::unexpected(*failed);
    }
    if (auto done = (*writer)->finish(); !done) return std::unexpected(done.error());
    return RestoredCounts{checked.tables[backup::kDomains].records, checked.tables[backup::kMailboxes].records,
                          checked.tables[backup::kAliases].records};
}

Result<std::vector<MailboxPlace>> BackupStore::MailboxPlaces(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("SELECT d.name, m.username FROM mailboxes m JOIN domains d ON d.id = m.domain_id ORDER BY m.id",
                           {}, deadline);
    if (!r) return std::unexpected(r.error());
    std::vector<MailboxPlace> places;
    places.reserve(r->rows());
    for (int i = 0; i < r->rows(); ++i) places.push_back({r->text(i, 0), r->text(i, 1)});
    return places;
}

struct BackupExport::State {
    db::PooledConnection conn;
    std::optional<db::Transaction> tx;  // ends before the connection goes back
    std::string generatedAt;
    size_t table = 0;       // the table being written: 0 domains, 1 mailboxes, 2 aliases, 3 done
    bool started = false;   // the head is written
    bool inTable = false;   // the table's member is written
    bool emptyTable = true; // no record of the table yet
    bool finished = false;
};

BackupExport::BackupExport(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupExport::~BackupExport() = default;

Result<std::unique_ptr<BackupExport>> BackupStore::beginExport(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto conn = (*pool)->acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto state = std::make_unique<BackupExport::State>(BackupExport::State{std::move(*conn), std::nullopt, {}});
    auto tx = db::Transaction::begin(state->conn.get(), deadline);
    if (!tx) return std::unexpected(tx.error());
    state->tx.emplace(std::move(*tx));
    db::Connection& c = state->conn.get();
    // As Snapshot: one view for the three tables, taken by the first cursor.
    if (auto set = c.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, deadline); !set)
        return std::unexpected(set.error());
    state->generatedAt = formatRfc3339Nano(std::chrono::system_clock::now());
    auto declare = [&](auto record) {
        using Record = decltype(record);
        return c.exec(fmt::format("DECLARE backup_{0} NO SCROLL CURSOR FOR SELECT {1} FROM {0} ORDER BY id",
                                  Rows<Record>::table, columnsOf<Record>()),
                      {}, deadline);
    };
    if (auto d = declare(BackupDomain{}); !d) return std::unexpected(d.error());
    if (auto m = declare(BackupMailbox{}); !m) return std::unexpected(m.error());
    if (auto a = declare(BackupAlias{}); !a) return std::unexpected(a.error());
    return std::make_unique<BackupExport>(std::move(state));
}

Result<std::optional<std::string>> BackupExport::next(Deadline deadline) {
    State& st = *state_;
    if (st.finished) return std::nullopt;
    std::string piece;
    if (!std::exchange(st.started, true)) piece = backup::documentHead(kBackupSchemaVersion, st.generatedAt);
    // One batch of the current table: its records, and whether it was the table's last.
    auto batch = [&](auto blank) -> Result<bool> {
        using Record = decltype(blank);
        if (!std::exchange(st.inTable, true)) {
            fmt::format_to(std::back_inserter(piece), ",\"{}\":", Rows<Record>::table);
            st.emptyTable = true;
        }
        auto r = st.conn->exec(fmt::format("FETCH {} FROM backup_{}", kBatchRows, Rows<Record>::table), {}, deadline);
        if (!r) return std::unexpected(r.error());
        for (int i = 0; i < r->rows(); ++i) {
            piece += std::exchange(st.emptyTable, false) ? '[' : ',';
            backup::appendRecordText(piece, recordFromRow<Record>(*r, i));
        }
        return static_cast<size_t>(r->rows()) < kBatchRows;
    };
    while (st.table < 3) {
        auto last = st.table == 0   ? batch(BackupDomain{})
                    : st.table == 1 ? batch(BackupMailbox{})
                                    : batch(BackupAlias{});
        if (!last) return std::unexpected(last.error());
        if (!*last) return piece;
        piece += st.emptyTable ? "null" : "]";
        st.inTable = false;
        ++st.table;
    }
    piece += '}';
    if (auto done = st.tx->commit(deadline); !done) return std::unexpected(done.error());
    st.finished = true;
    return piece;
}

Result<void> BackupExport::writeTo(const std::function<bool(std::string_view)>& write, Deadline deadline) {
    for (;;) {
        auto piece = next(deadline);
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) return {};
        if (!write(**piece)) return fail("the reader went away");
    }
}

}  // namespace twql::store
