/*
 * Works out the mail host name. mailHostname parses main.cf with mainCfValues and takes myhostname
 * if it passes the host-name check. Otherwise it uses the gethostname name, completed to a dotted
 * canonical name through the resolver when it has no dot. The result is lower-cased.
 */
#include "core/mail_hostname.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <map>

#include "core/file_reader.h"
#include "core/name_checks.h"
#include "core/strings.h"

namespace twql {

namespace {

constexpr std::string_view kMainCfPath = "/etc/postfix/main.cf";

// A value such as "$mydomain" fails here because "$" is not a label character.
bool plainName(std::string_view name) { return !name.empty() && validate::Hostname(name).has_value(); }

// What `hostname --fqdn` answers: the resolver's canonical name of the short name.
std::string canonicalName(const std::string& shortName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    // On a lookup failure "" is returned and machineFqdn keeps the short name.
    if (::getaddrinfo(shortName.c_str(), nullptr, &hints, &found) != 0) return "";
    std::string name = found && found->ai_canonname ? found->ai_canonname : "";
    ::freeaddrinfo(found);
    return name;
}

std::string machineFqdn() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
    // truncated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
    std::string name(buffer);
    if (!plainName(name)) return "";
    if (name.find('.') == std::string::npos) {
        std::string canonical = canonicalName(name);
        // The canonical name is used only when it is dotted and valid: "mail" may become
        // "mail.example.org", but a resolver answering "mail" again leaves the short name.
        if (canonical.find('.') != std::string::npos && plainName(canonical)) return canonical;
    }
    return name;
}

}  // namespace

std::map<std::string, std::string> mainCfValues(std::string_view mainCf) {
    // main.cf syntax: "name = value", a line that starts with white space continues the
    // one before it, "#" starts a comment line.
    std::map<std::string, std::string> values;
    std::string logical;
    auto take = [&] {
        // A line without "=" is dropped; splitting at the first "=" turns "a = b=c" into a →
        // "b=c".
        size_t eq = logical.find('=');
        if (eq != std::string::npos)
            values[std::string(trimSpace(std::string_view(logical).substr(0, eq)))] =
                std::string(trimSpace(std::string_view(logical).substr(eq + 1)));
        logical.clear();
    };
    for (const std::string& line : splitLines(mainCf)) {
        std::string_view text = line;
        // Blank and comment lines do not end a setting, so an indented line after a comment still
        // continues the setting before it.
        if (trimSpace(text).empty() || trimSpace(text).front() == '#') continue;
        if (text.front() == ' ' || text.front() == '\t') {
            if (!logical.empty()) {  // continues nothing: not a setting
                logical += ' ';
                logical += trimSpace(text);
            }
            continue;
        }
        take();
        logical = std::string(text);
    }
    // The final call stores the last setting, which no following line flushed.
    take();
    return values;
}

std::string myhostnameOf(std::string_view mainCf) {
    auto values = mainCfValues(mainCf);
    auto value = values.find("myhostname");
    if (value == values.end() || !plainName(value->second)) return "";
    return value->second;
}

std::string mailHostname() {
    // An unreadable main.cf or an unusable myhostname falls through to the machine's name.
    if (auto mainCf = readWholeFile(kMainCfPath))
        if (std::string name = myhostnameOf(*mainCf); !name.empty()) return toLowerAscii(name);
    return toLowerAscii(machineFqdn());
}

}  // namespace twql
