#include "support/fake_tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace twql::test {

namespace {

constexpr char kFieldSeparator = '\x1f';

// A bash single-quoted word.
std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string flockCommand() {
    for (const char* candidate : {"/usr/bin/flock", "/bin/flock"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return ":";  // no flock: lines up to the pipe buffer size are still written whole
}

// One call is one line: the tool name, then each argument after a \x1f, with backslash,
// LF and \x1f inside a value written as \\, \n and \u. The line is written in one printf
// under an exclusive lock, so concurrent calls never interleave.
std::string scriptText(const std::string& name, const std::filesystem::path& stateDir,
                       const std::filesystem::path& log) {
    std::string s = "#!/bin/bash\n# Stand-in tool written by the test kit.\n";
    s += "tool=" + shellQuote(name) + "\n";
    s += "state=" + shellQuote(stateDir.string()) + "\n";
    s += "log=" + shellQuote(log.string()) + "\n";
    s += R"(bs='\'
nl=$'\n'
us=$'\x1f'
record=$tool
for arg in "$@"; do
    arg=${arg//"$bs"/"$bs$bs"}
    arg=${arg//"$nl"/"${bs}n"}
    arg=${arg//"$us"/"${bs}u"}
    record+=$us$arg
done
)";
    s += "{ " + flockCommand() + R"( 9; printf '%s\n' "$record" >&9; } 9>>"$log"
if [[ -f $state/$tool.body ]]; then
    source "$state/$tool.body"
    exit
fi
emit() {
    local text
    [[ -f $1 ]] || return 0
    IFS= read -r -d '' text < "$1"
    printf '%s' "$text"
}
emit "$state/$tool.stdout"
emit "$state/$tool.stderr" >&2
status=0
[[ -f $state/$tool.exit ]] && read -r status < "$state/$tool.exit"
exit "$status"
)";
    return s;
}

void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw std::invalid_argument("fake tool name must be a file name: " + name);
}

std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        char next = field[++i];
        out += next == 'n' ? '\n' : next == 'u' ? kFieldSeparator : next;
    }
    return out;
}

// The log under a shared lock, so a line being written is never read half.
std::string readLog(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    ::flock(fd, LOCK_SH);
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

}  // namespace

FakeTools::FakeTools()
    : binDir_(root_.path() / "bin"), stateDir_(root_.path() / "state"), log_(root_.path() / "calls.log") {
    std::filesystem::create_directories(binDir_);
    std::filesystem::create_directories(stateDir_);
    writeFileAtomic(log_, "");
    const char* current = std::getenv("PATH");
    hadPath_ = current != nullptr;
    if (hadPath_) savedPath_ = current;
    path_ = binDir_.string();
    // The system's sbin directories hold the real mail tools once the end-to-end suite has
    // installed them on this machine; leaving them out keeps every suite judging our fakes
    // (and a removed fake absent), whatever the host has installed.
    std::string_view rest = hadPath_ ? std::string_view(savedPath_) : std::string_view();
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (entry.empty() || entry.ends_with("/sbin") || entry.ends_with("/sbin/")) continue;
        path_ += ":";
        path_ += entry;
    }
    ::setenv("PATH", path_.c_str(), 1);
}

FakeTools::~FakeTools() {
    if (hadPath_)
        ::setenv("PATH", savedPath_.c_str(), 1);
    else
        ::unsetenv("PATH");
}

std::filesystem::path FakeTools::stateFile(const std::string& name, std::string_view suffix) const {
    return stateDir_ / (name + std::string(suffix));
}

void FakeTools::add(const std::string& name) {
    checkName(name);
    std::filesystem::path script = binDir_ / name;
    if (std::filesystem::exists(script)) return;
    writeFileAtomic(script, scriptText(name, stateDir_, log_), 0755);
}

void FakeTools::respond(const std::string& name, std::string_view out, std::string_view err, int exitStatus) {
    add(name);
    std::filesystem::remove(stateFile(name, ".body"));
    writeFileAtomic(stateFile(name, ".stdout"), out);
    writeFileAtomic(stateFile(name, ".stderr"), err);
    writeFileAtomic(stateFile(name, ".exit"), std::to_string(exitStatus) + "\n");
}

void FakeTools::setBody(const std::string& name, std::string_view bashBody) {
    add(name);
    writeFileAtomic(stateFile(name, ".body"), std::string(bashBody) + "\n");
}

void FakeTools::remove(const std::string& name) {
    checkName(name);
    std::filesystem::remove(binDir_ / name);
}

std::vector<std::pair<std::string, std::vector<std::string>>> FakeTools::allCalls() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    std::string log = readLog(log_);
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();  // a call still writing: take what is there
        std::string_view line = std::string_view(log).substr(start, end - start);
        start = end + 1;

        std::vector<std::string> fields;
        size_t fieldStart = 0;
        while (true) {
            size_t sep = line.find(kFieldSeparator, fieldStart);
            fields.push_back(unescape(line.substr(fieldStart, sep - fieldStart)));
            if (sep == std::string_view::npos) break;
            fieldStart = sep + 1;
        }
        std::string tool = std::move(fields.front());
        fields.erase(fields.begin());
        result.emplace_back(std::move(tool), std::move(fields));
    }
    return result;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> result;
    for (auto& [tool, args] : allCalls())
        if (tool == name) result.push_back(std::move(args));
    return result;
}

// Truncated in place: a tool running now keeps appending to the same file.
void FakeTools::clearCalls() { std::filesystem::resize_file(log_, 0); }

}  // namespace twql::test
