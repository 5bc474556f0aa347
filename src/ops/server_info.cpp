/*
 * Each sys function reads a file or runs a tool and hands the text to a pure parser, so the
 * parsers can be tested without the host.
 */
#include "ops/server_info.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/host_path.h"
#include "core/mail_hostname.h"
#include "core/process.h"
#include "core/strings.h"

namespace twql::ops {

namespace {
constexpr std::string_view kNotInstalled = "not installed";
constexpr std::string_view kUnknown = "unknown";
}  // namespace

std::string osPrettyNameFrom(std::string_view osRelease) {
    for (const std::string& line : splitLines(osRelease)) {
        if (!startsWith(line, "PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME="; every leading and trailing double quote is then
        // stripped, and the first such line wins.
        std::string_view value = std::string_view(line).substr(12);
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return std::string(value);
    }
    return std::string(kUnknown);
}

std::string postfixVersionFrom(std::string_view postconfOutput) {
    std::string_view text = trimSpace(postconfOutput);
    size_t eq = text.find('=');
    // "mail_version = 1.2.3" gives "1.2.3"; output without '=' comes back trimmed as it stands.
    if (eq == std::string_view::npos) return std::string(text);
    return std::string(trimSpace(text.substr(eq + 1)));
}

std::string dovecotVersionFrom(std::string_view versionOutput) {
    std::string_view text = trimSpace(versionOutput);
    if (text.empty()) return std::string(kUnknown);
    size_t end = text.find_first_of(" \t\r\n");
    // Only the first field is kept, so "1.2.3 (abc)" gives "1.2.3"; with no white space, npos
    // takes the whole text.
    return std::string(text.substr(0, end));
}

std::string sysOSPrettyName() {
    std::ifstream in(hostPath("/etc/os-release"), std::ios::binary);
    if (!in) return std::string(kUnknown);
    std::ostringstream text;
    text << in.rdbuf();
    return osPrettyNameFrom(text.str());
}

std::string sysPostfixVersion() {
    auto out = runOutput({"postconf", "mail_version"}, OutputMode::StdoutOnly);
    // Any failed run, not only a missing tool, reads "not installed".
    return out ? postfixVersionFrom(*out) : std::string(kNotInstalled);
}

std::string sysDovecotVersion() {
    auto out = runOutput({"dovecot", "--version"}, OutputMode::StdoutOnly);
    return out ? dovecotVersionFrom(*out) : std::string(kNotInstalled);
}

std::string sysHostname() { return mailHostname(); }

}  // namespace twql::ops
