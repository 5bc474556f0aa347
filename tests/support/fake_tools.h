// Stand-in system tools for tests: a temporary directory of bash scripts put first on PATH
// for the life of the object. Each tool records its calls in a shared log and answers with
// canned output and exit status, or runs a custom bash body; both live in files, so a
// change is seen at once even by a server process started earlier with path().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace twql::test {

class FakeTools {
public:
    FakeTools();   // prepends dir() to PATH and drops the sbin directories from it
    ~FakeTools();  // restores PATH as it was
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Creates the tool: empty output, exit status 0 until told otherwise. Idempotent.
    void add(const std::string& name);
    // Canned answer of a tool (created if needed); replaces any custom body.
    void respond(const std::string& name, std::string_view out, std::string_view err = {}, int exitStatus = 0);
    // Custom bash body run instead of the canned answer; "$@" holds the arguments. Its exit
    // status (or the last command's) is the tool's. The call is recorded before it runs.
    void setBody(const std::string& name, std::string_view bashBody);
    // Takes the tool off PATH ("not installed"); recorded calls stay.
    void remove(const std::string& name);

    // Argument vectors (without the tool name) of every call of one tool, oldest first.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // (tool name, arguments) of every call of every tool, in call order.
    std::vector<std::pair<std::string, std::vector<std::string>>> allCalls() const;
    void clearCalls();

    // The directory holding the tools.
    const std::filesystem::path& dir() const { return binDir_; }
    // The PATH value in force while this object lives: dir() first, then the PATH found at
    // construction less its sbin directories. Pass it to a child process (extraEnv "PATH").
    const std::string& path() const { return path_; }

private:
    std::filesystem::path stateFile(const std::string& name, std::string_view suffix) const;

    TempDir root_;
    std::filesystem::path binDir_;
    std::filesystem::path stateDir_;
    std::filesystem::path log_;
    std::string path_;
    std::string savedPath_;
    bool hadPath_ = false;
};

}  // namespace twql::test
