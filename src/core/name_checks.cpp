/*
 * Validates names without changing them. Hostname checks the whole name's length and forbidden
 * characters, then splits on dots and applies dnsLabel to each label, returning the first label
 * error. DKIMSelector refuses dots before applying the label rule; plainAbsolutePath allows the
 * label characters plus ".", "_" and "/".
 */
#include "core/name_checks.h"

namespace twql::validate {

namespace {

constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Path separators and the characters that would break a line or an argument.
constexpr std::string_view kSeparatorsAndControls{"/\\\0 \t\r\n", 7};

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<void> dnsLabel(std::string_view label) {
    if (label.empty()) return fail("hostname: empty label");
    if (label.size() > kMaxLabelBytes) return fail("hostname: label too long (max 63 chars)");
    if (label.front() == '-' || label.back() == '-') return fail("hostname: label may not start or end with '-'");
    for (char c : label)
        if (!isLabelChar(c)) return fail("hostname: label contains invalid character");
    return {};
}

Result<void> Hostname(std::string_view name) {
    if (name.empty()) return fail("hostname: empty");
    if (name.size() > kMaxHostnameBytes) return fail("hostname: too long (max 253 chars)");
    // A leading or trailing dot still fails, as an empty label: "a." ends with label "" and ".a"
    // starts with one.
    if (name.find("..") != std::string_view::npos) return fail("hostname: contains '..'");
    if (name.find_first_of(kSeparatorsAndControls) != std::string_view::npos)
        return fail("hostname: contains separator or control char");

    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        // When no dot is left, npos is passed as the length, taking the rest: "mail.example.org"
        // checks "mail", "example", "org".
        auto checked = dnsLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!checked) return checked;
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

Result<void> DKIMSelector(std::string_view selector) {
    if (selector.empty()) return fail("selector: empty");
    if (selector.find('.') != std::string_view::npos) return fail("selector: must be a single DNS label (no dots)");
    return dnsLabel(selector);
}

Result<void> plainAbsolutePath(std::string_view path) {
    // "/var/mail" passes; "/var/mail$x" and "var/mail" fail with the same text.
    if (path.empty() || path.front() != '/')
        return fail("must be an absolute path of letters, digits, '.', '_', '-' and '/'");
    for (char c : path)
        if (!isLabelChar(c) && c != '.' && c != '_' && c != '/')
            return fail("must be an absolute path of letters, digits, '.', '_', '-' and '/'");
    return {};
}

}  // namespace twql::validate
