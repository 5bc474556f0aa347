// A scratch directory for one test: made under /tmp with mkdtemp, removed with everything
// in it when the object goes away. Setup failures throw (test code only).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace twql::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes a file below the directory (parents created) and returns its full path.
    std::filesystem::path write(std::string_view relPath, std::string_view content, mode_t mode = 0644) const;
    // Whole content of a file below the directory.
    std::string read(std::string_view relPath) const;

private:
    std::filesystem::path path_;
};

// Whole content of any file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces a file's content through a rename, so a concurrent reader sees old or new, never half.
void writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

}  // namespace twql::test
