/*
 * Records each file's prior state the first time a write to it is announced on a thread with a
 * current journal, and can put every recorded path back in reverse order. JournalScope sets the
 * thread's current journal and clears it when destroyed; journalBeforeWrite is the hook that calls
 * remember only while one is set.
 */
#include "mailconf/write_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/in_place_file.h"

namespace twql::mailconf {

namespace {

// Per thread, so a journal only records writes made on the thread that set it.
thread_local WriteJournal* currentJournal = nullptr;

// A symbolic link put back through a fresh name and a rename, like every other write.
Result<void> restoreLink(const std::string& logical, const std::string& target) {
    std::string real = hostPath(logical).string();
    std::string tmp = real + ".twql-restore";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return failf("restore {}: {}", logical, errnoText(errno));
    // The rename replaces the path in one step, so the old and the restored link are never both
    // absent.
    if (::rename(tmp.c_str(), real.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return failf("restore {}: {}", logical, errnoText(err));
    }
    return {};
}

}  // namespace

void WriteJournal::remember(std::string_view logicalPath) {
    auto known = std::find_if(entries_.begin(), entries_.end(), [&](const Before& b) { return b.path == logicalPath; });
    // Only the first call for a path records, so the journal keeps the state before the run's
    // first write to it, not an intermediate one.
    if (known != entries_.end()) return;

    Before before;
    before.path = std::string(logicalPath);
    std::string real = hostPath(logicalPath).string();
    struct stat st {};
    // lstat, so a symbolic link is recorded as a link rather than as the file it points to.
    if (::lstat(real.c_str(), &st) != 0) {
        int err = errno;
        // A missing path means restore removes it; any other lstat error leaves the earlier state
        // unknown.
        before.existed = err != ENOENT;
        if (before.existed) before.unreadable = errnoText(err);
    } else if (S_ISLNK(st.st_mode)) {
        before.existed = true;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(real, ec);
        if (ec) before.unreadable = ec.message();
        else before.linkTarget = target.string();
    } else {
        before.existed = true;
        // Keeps permission bits with setuid, setgid and sticky, without the file type.
        before.mode = st.st_mode & 07777;
        before.uid = st.st_uid;
        before.gid = st.st_gid;
        auto content = readWholeFile(logicalPath);
        if (content) before.content = std::move(*content);
        else before.unreadable = content.error().message;
    }
    entries_.push_back(std::move(before));
}

Result<void> WriteJournal::restore() {
    std::string failures;
    auto note = [&](const Error& e) {
        if (!failures.empty()) failures += "; ";
        failures += e.message;
    };
    // Reverse order undoes later records first; every entry is tried even after a failure, and all
    // errors are joined with "; ".
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const Before& b = *it;
        // An entry whose earlier state could not be read is reported and left as it is.
        if (!b.unreadable.empty()) {
            note(Error{fmt::format("restore {}: earlier state unknown: {}", b.path, b.unreadable), {}});
            continue;
        }
        Result<void> done;
        if (!b.existed) {
            // A file already gone counts as restored.
            if (::unlink(hostPath(b.path).c_str()) != 0 && errno != ENOENT)
                done = failf("remove {}: {}", b.path, errnoText(errno));
        } else if (b.linkTarget) {
            done = restoreLink(b.path, *b.linkTarget);
        } else {
            WriteOptions options;
            options.mode = b.mode;
            options.uid = b.uid;
            options.gid = b.gid;
            done = writeFileAtomic(b.path, b.content, options);
        }
        if (!done) note(done.error());
    }
    if (!failures.empty()) return fail(failures);
    return {};
}

std::vector<std::string> WriteJournal::paths() const {
    std::vector<std::string> out;
    for (const Before& b : entries_) out.push_back(b.path);
    return out;
}

JournalScope::JournalScope(WriteJournal& journal) { currentJournal = &journal; }

// Clears the thread's journal, so writes after the scope ends are not recorded.
JournalScope::~JournalScope() { currentJournal = nullptr; }

void journalBeforeWrite(std::string_view logicalPath) {
    if (currentJournal) currentJournal->remember(logicalPath);
}

}  // namespace twql::mailconf
