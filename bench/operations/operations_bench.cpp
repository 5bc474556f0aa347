// Drives the product's own statistics, export and restore code for compare.sh. Each
// subcommand prints one line: "<what> seconds=<s> maxrss_kb=<peak resident memory>".
//   gen-journal FILE LINES        write a short-iso mail journal (mixed services)
//   stats                         getMailStats through the journalctl found on PATH
//   seed URL MAILBOXES            fill domains/mailboxes/aliases of an empty schema
//   export URL FILE               the backup document, streamed into FILE
//   restore URL FILE              FILE → restoreDocument
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "db/pool.h"
#include "db/pool_ref.h"
#include "db/schema.h"
#include "ops/mail_stats.h"
#include "store/backup_store.h"

using namespace twql;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident memory of the whole process so far, not only of the timed step; on Linux getrusage
// gives ru_maxrss in kilobytes, which is why report labels it maxrss_kb.
long maxRssKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Elapsed time is measured on the steady clock from start to the moment of printing. When extra is
// empty, the line ends with a trailing space.
void report(const char* what, Clock::time_point start, const std::string& extra = "") {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s seconds=%.3f maxrss_kb=%ld %s\n", what, s, maxRssKb(), extra.c_str());
}

int genJournal(const char* path, long lines) {
    std::ofstream out(path, std::ios::binary);
    auto now = std::chrono::system_clock::now();
    char stamp[64];
    for (long i = 0; i < lines; ++i) {
        // Stamps are spread evenly over the last day, oldest first: line i lies (lines - i) *
        // 86400 / lines seconds before now. With 4 lines the offsets are 86400, 64800, 43200 and
        // 21600 s. A zero or negative count skips the loop.
        std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::seconds((lines - i) * 86400 / lines));
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        // gmtime_r gives UTC, so the fixed "+0000" offset is correct for every stamp.
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &tm);
        // Cases 0 to 3 each take one line in ten and the default takes the other six. Appending i
        // to the queue id keeps every id distinct.
        switch (i % 10) {
            case 0:
                out << stamp << " mail postfix/submission/smtpd[2101]: 4Bc7Zq0Kt5z9v" << i
                    << ": client=unknown[192.0.2.9], sasl_method=PLAIN, sasl_username=jane@example.org\n";
                break;
            case 1:
                out << stamp << " mail postfix/lmtp[2201]: 4Bc7Zq0Kt5z9v" << i
                    << ": to=<jane@example.org>, relay=mail.example.org[private/dovecot-lmtp], delay=0.12, "
                       "delays=0.04/0.01/0.02/0.05, dsn=2.0.0, status=sent (250 2.0.0 <jane@example.org> Saved)\n";
                break;
            case 2:
                out << stamp << " mail postfix/smtp[2301]: 4Bc7Zq0Kt5z9v" << i
                    << ": to=<x@example.net>, relay=mx.example.net[198.51.100.4]:25, status=sent (250 ok)\n";
                break;
            case 3:
                out << stamp << " mail dovecot[700]: imap-login: Login: user=<jane@example.org>, method=PLAIN, "
                       "rip=192.0.2.9, lip=192.0.2.1, mpid=3001, TLS\n";
                break;
            default:
                // i % 250 varies the client's last octet over 0..249.
                out << stamp << " mail postfix/smtpd[2104]: connect from unknown[203.0.113." << (i % 250) << "]\n";
        }
    }
    // Success is judged only by the stream state after every write. A path that cannot be opened
    // makes every write a no-op, so this returns 1.
    return out ? 0 : 1;
}

// On failure this exits the process instead of returning, so callers never see a null reference.
std::shared_ptr<db::PoolRef> connect(const char* url) {
    auto pool = db::Pool::create(url);
    if (!pool) {
        std::cerr << pool.error().message << "\n";
        std::exit(1);
    }
    return std::make_shared<db::PoolRef>(url, *pool);
}

int seed(const char* url, long mailboxes) {
    auto ref = connect(url);
    auto pool = ref->Get();
    // The comma expression prints the error and then yields 1 as the exit code.
    if (auto made = db::InitializeSchema(*pool); !made) return std::cerr << made.error().message << "\n", 1;
    // 100 domains, then mailboxes 1..N spread over them by 1 + g % 100. Every third mailbox gets a
    // daily limit of 100 and every seventh a vacation message. N / 10 aliases follow, using SQL
    // integer division, so N = 25 gives 2. Doubled braces come out of fmt as single braces, and
    // {0} is the mailbox count.
    std::string sql = fmt::format(
        "INSERT INTO domains (id, name, outgoing_ip, spam_threshold) SELECT g, 'd' || g || '.example', '', 5.5 "
        "FROM generate_series(1, 100) g;"
        "INSERT INTO mailboxes (id, domain_id, username, password, quota, max_send_per_day, vacation_message) "
        "SELECT g, 1 + g % 100, 'user' || g, '{{BLF-CRYPT}}$2a$10$abcdefghijklmnopqrstuuG0Zy5cbiQkNQa5x5tM7W1f7bXlI1Ya', "
        "1073741824, CASE WHEN g % 3 = 0 THEN 100 END, CASE WHEN g % 7 = 0 THEN 'Away until Monday' END "
        "FROM generate_series(1, {0}) g;"
        "INSERT INTO aliases (id, domain_id, source, destination) SELECT g, 1 + g % 100, 'alias' || g || '@d' || "
        "(1 + g % 100) || '.example', 'user' || g || '@d' || (1 + g % 100) || '.example' "
        "FROM generate_series(1, {0} / 10) g;",
        mailboxes);
    auto conn = pool->acquire();
    // An unavailable connection or a failing script exits with 1 and prints nothing.
    if (!conn || !(*conn)->execScript(sql)) return 1;
    return 0;
}

// As GET /api/v1/backup: the rows read a batch at a time and written as they come.
int exportTo(const char* url, const char* path) {
    auto ref = connect(url);
    // The clock starts after the pool is created, so connecting is not timed.
    auto start = Clock::now();
    auto exporting = store::BackupStore(ref).beginExport(Deadline::none());
    if (!exporting) return std::cerr << exporting.error().message << "\n", 1;
    std::ofstream out(path, std::ios::binary);
    size_t bytes = 0;
    // The sink counts every piece it is offered and returns whether the file write succeeded.
    auto written = (*exporting)->writeTo(
        [&](std::string_view piece) {
            bytes += piece.size();
            return static_cast<bool>(out.write(piece.data(), static_cast<std::streamsize>(piece.size())));
        },
        Deadline::none());
    if (!written) return std::cerr << written.error().message << "\n", 1;
    // Closing before report puts the final flush inside the measured time.
    out.close();
    report("export", start, fmt::format("bytes={}", bytes));
    return 0;
}

// As POST /api/v1/backup/restore: the body held whole (as the server receives it), read
// as a stream.
int restoreFrom(const char* url, const char* path) {
    auto ref = connect(url);
    auto start = Clock::now();
    // Opening at the end makes tellg give the file size, which sizes the buffer before a single
    // read from the start.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The whole file text is handed over in one piece. The reported mailbox count comes from the
    // restore result.
    auto restored = store::BackupStore(ref).restoreDocument(Deadline::none(), text);
    if (!restored) return std::cerr << restored.error().message << "\n", 1;
    report("restore", start,
           fmt::format("bytes={} mailboxes={}", text.size(), restored->mailboxes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The stats command takes no argument-count check and ignores extra arguments.
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen-journal" && argc == 4) return genJournal(argv[2], std::atol(argv[3]));
    if (cmd == "stats") {
        auto start = Clock::now();
        // The elapsed time includes running the journal reader, and the JSON result is appended to
        // the report line.
        auto stats = ops::getMailStats(std::chrono::system_clock::now());
        report("stats", start, jsonText(ops::toJson(stats)));
        return 0;
    }
    if (cmd == "seed" && argc == 4) return seed(argv[2], std::atol(argv[3]));
    if (cmd == "export" && argc == 4) return exportTo(argv[2], argv[3]);
    if (cmd == "restore" && argc == 4) return restoreFrom(argv[2], argv[3]);
    // Any other command, or a wrong argument count, prints the usage and exits with 2.
    std::cerr << "usage: operations_bench gen-journal FILE LINES | stats | seed URL N | export URL FILE | restore URL FILE\n";
    return 2;
}
