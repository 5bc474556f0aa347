#include "mailconf/master_cf_blocks.h"

#include <vector>

#include "core/strings.h"
#include "mailconf/managed_file.h"
#include "core/in_place_file.h"
#include "mailconf/sender_transport.h"

namespace twql::mailconf {

namespace {

constexpr std::string_view kSubmissionHead =
    "\n"
    "submission inet n       -       y       -       -       smtpd\n"
    "  -o syslog_name=postfix/submission\n";
constexpr std::string_view kSubmissionTail =
    "  -o smtpd_sasl_auth_enable=yes\n"
    "  -o smtpd_sasl_security_options=noanonymous\n"
    "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
    "  -o milter_macro_daemon_name=ORIGINATING\n";
constexpr std::string_view kSmtpsBlock =
    "\n"
    "smtps inet n       -       y       -       -       smtpd\n"
    "  -o syslog_name=postfix/smtps\n"
    "  -o smtpd_tls_wrappermode=yes\n"
    "  -o smtpd_sasl_auth_enable=yes\n"
    "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
    "  -o milter_macro_daemon_name=ORIGINATING\n";
constexpr std::string_view kPolicydSPFBlock =
    "\n"
    "policyd-spf  unix  -       n       n       -       0       spawn\n"
    "  user=policyd-spf argv=/usr/bin/policyd-spf\n";
constexpr std::string_view kReinjectOptions =
    "  -o content_filter=\n"
    "  -o smtpd_authorized_xforward_hosts=127.0.0.0/8\n"
    "  -o smtpd_recipient_restrictions=permit_mynetworks,reject\n"
    "  -o smtpd_helo_restrictions=\n"
    "  -o smtpd_client_restrictions=\n"
    "  -o smtpd_sender_restrictions=\n"
    "  -o smtpd_data_restrictions=reject_unauth_pipelining\n"
    "  -o mynetworks=127.0.0.0/8\n"
    "  -o local_recipient_maps=\n"
    "  -o relay_recipient_maps=\n"
    "  -o myhostname=localhost.localdomain\n"
    "  -o receive_override_options=no_unknown_recipient_checks,no_header_body_checks,no_milters\n"
    "\n";

// Every piece between "\n" separators, so a text ending in "\n" yields a last empty piece
// and joining the pieces gives the text back byte for byte.
std::vector<std::string_view> splitAtNewline(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string joinLines(const std::vector<std::string_view>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// The kept lines, trailing newlines removed, one "\n", then the block.
std::string appendBlock(const std::vector<std::string_view>& kept, std::string_view block) {
    std::string text = joinLines(kept);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += '\n';
    text += block;
    return text;
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

bool carriesMarker(std::string_view line) { return line.find(kContentFilterMarker) != std::string_view::npos; }

std::string reinjectBlock(int port) {
    return fmt::format("\n{} — reinjection from content filter; do not edit manually.\n"
                       "127.0.0.1:{} inet n  -       -       -       -       smtpd\n{}",
                       kContentFilterMarker, port, kReinjectOptions);
}

// Read, transform, write back; a master.cf that can't be read is left alone.
template <class Transform>
Result<void> editMasterCf(Transform transform) {
    auto text = readManagedFile(kMasterCfPath);
    if (!text) return {};
    return atomicWrite(kMasterCfPath, transform(*text), 0644);
}

}  // namespace

std::string rewriteSubmissionText(std::string_view master, bool certActive) {
    std::vector<std::string_view> kept;
    bool inOldBlock = false;
    for (std::string_view line : splitAtNewline(master)) {
        if (startsWith(line, "submission ") || startsWith(line, "smtps ")) {
            inOldBlock = true;
            continue;
        }
        if (inOldBlock && !carriesMarker(line)) {
            if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
            std::string_view trimmed = trimSpace(line);
            if (startsWith(trimmed, "-o ") || startsWith(trimmed, "#")) continue;
        }
        kept.push_back(line);
        inOldBlock = false;
    }
    std::string blocks(kSubmissionHead);
    blocks += fmt::format("  -o smtpd_tls_security_level={}\n", certActive ? "encrypt" : "may");
    blocks += kSubmissionTail;
    if (certActive) blocks += kSmtpsBlock;
    return appendBlock(kept, blocks);
}

std::string addPolicydSPFText(std::string_view master) {
    if (master.find("policyd-spf") != std::string_view::npos) return std::string(master);
    return appendBlock(splitAtNewline(master), kPolicydSPFBlock);
}

std::string contentFilterText(std::string_view master, bool spampd, bool clamsmtpd) {
    std::vector<std::string_view> kept;
    bool inOldBlock = false;
    for (std::string_view line : splitAtNewline(master)) {
        if (inOldBlock) {
            if (isBlank(line)) {
                kept.push_back(line);
                inOldBlock = false;
            }
            continue;
        }
        if (carriesMarker(line)) {
            if (!kept.empty() && isBlank(kept.back())) kept.pop_back();
            inOldBlock = true;
            continue;
        }
        kept.push_back(line);
    }
    if (!spampd && !clamsmtpd) return joinLines(kept);
    return appendBlock(kept, reinjectBlock(spampd ? 10026 : 10027));
}

Result<void> rewriteSubmissionPorts(bool certActive) {
    return editMasterCf([&](const std::string& text) { return rewriteSubmissionText(text, certActive); });
}

Result<void> addPolicydSPFToMasterCF() {
    auto text = readManagedFile(kMasterCfPath);
    if (!text || text->find("policyd-spf") != std::string::npos) return {};
    return atomicWrite(kMasterCfPath, addPolicydSPFText(*text), 0644);
}

Result<void> addContentFilterToMasterCF(bool spampd, bool clamsmtpd) {
    return editMasterCf([&](const std::string& text) { return contentFilterText(text, spampd, clamsmtpd); });
}

}  // namespace twql::mailconf
