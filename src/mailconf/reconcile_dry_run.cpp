/*
 * Copies the host's Postfix and Dovecot trees into a private scratch directory for a dry run, then
 * compares what the steps wrote there with the host's files. ScratchCopy::create fills the copy
 * through copyTree, with one budget shared by both trees. dryRunReport reads every path the run
 * recorded from both the scratch copy and the host, and diffs each pair with credentials masked.
 * It also splits master.cf into service entries and turns deferred reload commands into service
 * names. The report reads from the scratch copy, so it must be built while the ScratchCopy still
 * exists.
 */
#include "mailconf/reconcile_dry_run.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/strings.h"
#include "mailconf/sender_transport.h"
#include "mailconf/unified_diff.h"

namespace twql::mailconf {

namespace {

// The trees the checkers read: main.cf and master.cf with what they include, dovecot.conf
// with conf.d.
constexpr std::string_view kCopiedTrees[] = {"/etc/postfix", "/etc/dovecot"};
// Two levels: the tree's own files and those one directory down, such as
// /etc/dovecot/conf.d/10-auth.conf. At depth 1 a subdirectory is not entered.
constexpr int kCopiedDepth = 2;

// Running totals across both trees, so the limits cover /etc/postfix and /etc/dovecot together
// rather than each alone.
struct CopyBudget {
    size_t files = 0;
    size_t bytes = 0;
};

// dir is a logical path, read through hostPath. Each regular file is written to root followed by
// the same logical path, with its permission bits kept.
Result<void> copyTree(const std::string& root, const std::string& dir, int depth, CopyBudget& budget) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(hostPath(dir), ec);
    if (ec) return {};  // not there: nothing of it to copy
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        std::string logical = dir + "/" + name;
        struct stat st {};
        // Links are not followed: a file reached through one is not the reconcile's to judge.
        if (name.starts_with(".") || ::lstat(entry.path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A directory named private is skipped at every depth, not only at the top.
            if (depth > 1 && name != "private")
                if (auto copied = copyTree(root, logical, depth - 1, budget); !copied) return copied;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // The file is counted from lstat's size before it is read, so the file that crosses either
        // limit fails the copy without being read.
        budget.files += 1;
        budget.bytes += static_cast<size_t>(st.st_size);
        if (budget.files > ScratchCopy::kScratchMaxFiles || budget.bytes > ScratchCopy::kScratchMaxBytes)
            return failf("scratch copy: {} and {} hold more than {} files or {} MiB", kCopiedTrees[0],
                         kCopiedTrees[1], ScratchCopy::kScratchMaxFiles, ScratchCopy::kScratchMaxBytes >> 20);
        auto content = readRegularFile(logical);
        if (!content) return failWrapped("scratch copy", content.error());
        auto written = writeFileAtomic(root + logical, *content, {.mode = static_cast<mode_t>(st.st_mode & 07777)});
        if (!written) return failWrapped("scratch copy", written.error());
    }
    return {};
}

std::string maskedLines(std::string_view text) {
    std::string out;
    for (const std::string& line : splitLines(text)) out += maskCredentials(line) + "\n";
    return out;
}

std::vector<std::string> serviceEntries(std::string_view text) {
    // master.cf: a line that starts with white space continues the entry above it; blank
    // and comment lines belong to none.
    std::vector<std::string> entries;
    bool inEntry = false;
    for (const std::string& line : splitLines(text)) {
        std::string_view trimmed = trimSpace(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (line.front() == ' ' || line.front() == '\t') {
            if (inEntry) entries.back() += "\n" + line;
            continue;
        }
        entries.push_back(line);
        inEntry = true;
    }
    return entries;
}

// "systemctl reload-or-restart NAME" and "postfix reload": the service they reload.
std::optional<std::string> reloadedService(std::string_view command) {
    std::vector<std::string> words;
    // Splits on single spaces and skips empty pieces, so repeated spaces yield no empty words.
    for (size_t start = 0; start <= command.size();) {
        size_t space = command.find(' ', start);
        if (space == std::string_view::npos) space = command.size();
        if (space > start) words.emplace_back(command.substr(start, space - start));
        start = space + 1;
    }
    if (words.size() == 2 && words[0] == "postfix" && words[1] == "reload") return words[0];
    // Any systemctl verb starting with "re" counts. Example: "systemctl reload-or-restart dovecot"
    // gives "dovecot", and "postfix reload" gives "postfix".
    if (words.size() == 3 && words[0] == "systemctl" && words[1].find("re") == 0) return words[2];
    return std::nullopt;
}

}  // namespace

ScratchCopy::~ScratchCopy() {
    // root_ is set right after mkdtemp, so a create that failed during the copy still has its
    // partial directory removed here.
    if (root_.empty()) return;
    std::error_code ec;
    // Our own 0700 directory: nobody else can have planted a link in it.
    std::filesystem::remove_all(hostPath(root_), ec);
}

Result<void> ScratchCopy::create() {
    if (auto made = makeDirs("/tmp", 01777); !made) return failWrapped("scratch copy", made.error());
    std::string pattern = hostPath("/tmp/twql-dry-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return failf("scratch copy: mkdtemp: {}", errnoText(errno));
    // root_ keeps the logical /tmp/NAME form rather than the host path mkdtemp filled in, because
    // copyTree and scratchPath append logical paths to it.
    root_ = "/tmp/" + std::filesystem::path(pattern).filename().string();
    CopyBudget budget;
    for (std::string_view tree : kCopiedTrees)
        if (auto copied = copyTree(root_, std::string(tree), kCopiedDepth, budget); !copied) return copied;
    return {};
}

// A created file always counts as changed. Checks, reloads and commands alone never make a run
// count as changing anything.
bool DryRunReport::changesAnything() const {
    for (const FileChange& file : files)
        if (file.changed) return true;
    return !settings.empty();
}

// Each new entry consumes one identical old entry, so duplicates are matched one for one and a
// moved entry reports nothing. An entry whose -o lines differ shows up as one removed and one
// added.
void masterCfBlockChanges(std::string_view oldText, std::string_view newText, std::vector<std::string>& added,
                          std::vector<std::string>& removed) {
    std::vector<std::string> unmatched = serviceEntries(oldText);
    for (std::string& entry : serviceEntries(newText)) {
        auto same = std::find(unmatched.begin(), unmatched.end(), entry);
        if (same != unmatched.end()) unmatched.erase(same);
        else added.push_back(std::move(entry));
    }
    for (std::string& entry : unmatched) removed.push_back(std::move(entry));
}

Result<DryRunReport> dryRunReport(const DryRunRecord& record) {
    DryRunReport report;
    for (const std::string& path : record.written) {
        auto after = readWholeFile(record.scratchPath(path));
        if (!after && after.error().code == "ENOENT") continue;  // postconf made no main.cf
        if (!after) return failWrapped("dry run", after.error());
        auto before = readWholeFile(path);
        // A missing host file means the run creates it; any other read failure ends the report.
        if (!before && before.error().code != "ENOENT") return failWrapped("dry run", before.error());
        FileChange file{path, !before, !before || *before != *after, ""};
        std::string old = before ? *before : std::string();
        // A created file is diffed from empty text, labelled /dev/null.
        if (file.changed) file.diff = maskedLines(unifiedDiff(old, *after, file.created ? "/dev/null" : path, path));
        if (path == kMasterCfPath && file.changed)
            masterCfBlockChanges(old, *after, report.masterCfAdded, report.masterCfRemoved);
        report.files.push_back(std::move(file));
    }
    report.settings = record.settings;
    report.commands = record.deferred;
    // Each reloaded service is listed once, in the order first seen. Commands that reload nothing
    // appear only in commands.
    for (const std::string& command : record.deferred)
        if (auto service = reloadedService(command);
            service && std::find(report.reloads.begin(), report.reloads.end(), *service) == report.reloads.end())
            report.reloads.push_back(*service);
    report.checks = record.checks;
    return report;
}

}  // namespace twql::mailconf
