/*
 * Creates a per-test scratch directory under /tmp, removes it again, and reads and writes files
 * below it. Every write goes through writeFileAtomic, which fills a uniquely named sibling file,
 * sets its mode, then renames it over the target. Failing system calls throw runtime_error
 * carrying the strerror text.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace twql::test {

namespace {

[[noreturn]] void failErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
    char pattern[] = "/tmp/twql-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
    // rather than a string literal.
    if (::mkdtemp(pattern) == nullptr) failErrno("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // A moved-from object holds an empty path and must not delete anything.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The current directory moves into a local that is destroyed at the end of the block, so
        // it is removed as this object takes over other's path.
        TempDir doomed(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::filesystem::path TempDir::write(std::string_view relPath, std::string_view content, mode_t mode) const {
    std::filesystem::path full = path_ / relPath;
    std::filesystem::create_directories(full.parent_path());
    writeFileAtomic(full, content, mode);
    return full;
}

std::string TempDir::read(std::string_view relPath) const { return readFile(path_ / relPath); }

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    // The pid and a process-wide counter make the temporary name unique, e.g.
    // config.yaml.tmp4242.0 then config.yaml.tmp4242.1, so writers in one process or in several
    // never share a file.
    tmp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) failErrno("open " + tmp.string());
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // An interrupted write is retried, and a short write only advances done until every byte
        // is out.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            failErrno("write " + tmp.string());
        }
        done += static_cast<size_t>(n);
    }
    // fchmod, not the open mode, so the umask cannot take bits away.
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        failErrno("chmod " + tmp.string());
    }
    ::close(fd);
    // The temporary file sits in the target's own directory, so rename swaps the content in one
    // step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) failErrno("rename " + path.string());
}

}  // namespace twql::test
