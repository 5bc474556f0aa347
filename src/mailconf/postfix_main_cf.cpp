/*
 * Turns the reconciler's inputs into `postconf -e` arguments and applies them to main.cf.
 * postfixMainArgs assembles fixed settings plus optional content-filter, milter and TLS groups,
 * with the recipient list built by recipientRestrictions. applyPostfixMainCF runs postconf with
 * those arguments under a time limit. In a dry run, postconf edits the scratch copy's
 * configuration directory, and the differing settings are recorded against the host's main.cf. In
 * a real run, main.cf is journalled before postconf runs.
 */
#include "mailconf/postfix_main_cf.h"

#include "core/file_reader.h"
#include "core/host_path.h"
#include "core/mail_hostname.h"
#include "core/process.h"
#include "core/strings.h"
#include "mail/maildir.h"
#include "mailconf/dry_run.h"
#include "mailconf/postfix_sql_files.h"
#include "mailconf/tool_limit.h"
#include "mailconf/write_journal.h"

namespace twql::mailconf {

namespace {

constexpr std::string_view kMainCfPath = "/etc/postfix/main.cf";
constexpr std::string_view kPostfixConfigDir = "/etc/postfix";

// These ports match the Socket lines written for OpenDKIM (8891) and OpenDMARC (8893).
std::string milterList(bool opendmarc) {
    return opendmarc ? "inet:127.0.0.1:8891,inet:127.0.0.1:8893" : "inet:127.0.0.1:8891";
}

// The settings among postconf's "name = value" arguments whose value differs from the one
// the host's main.cf has now.
std::vector<SettingChange> settingChanges(const std::vector<std::string>& args) {
    // An unreadable main.cf counts as empty, so every setting with a non-empty new value is
    // reported with an empty old value.
    auto mainCf = readWholeFile(kMainCfPath);
    auto current = mainCfValues(mainCf ? *mainCf : std::string());
    std::vector<SettingChange> changes;
    for (std::string_view arg : args) {
        size_t eq = arg.find('=');
        // Example: "content_filter =" gives name "content_filter" and new value ""; when main.cf
        // has no such line, the old value is also "" and no change is recorded.
        if (eq == std::string_view::npos) continue;  // "-e"
        SettingChange change{std::string(trimSpace(arg.substr(0, eq))), "", std::string(trimSpace(arg.substr(eq + 1)))};
        if (auto now = current.find(change.name); now != current.end()) change.oldValue = now->second;
        if (change.oldValue != change.newValue) changes.push_back(std::move(change));
    }
    return changes;
}

}  // namespace

std::string recipientRestrictions(const PostfixMainInputs& in) {
    // The policy check comes first: mail submitted from the host itself (a webmail on this
    // machine) is in mynetworks, and an authenticated sender there must meet its limits too.
    // Unauthenticated requests get "DUNNO", so nothing else changes.
    std::string list =
        "check_policy_service inet:127.0.0.1:10031 permit_mynetworks permit_sasl_authenticated "
        "reject_unauth_destination";
    // Each zone gets its own reject_rbl_client, in list order, only while DNSBL checks are
    // enabled.
    if (in.dnsblEnabled)
        for (const std::string& zone : in.dnsblZones) list += " reject_rbl_client " + zone;
    // Greylisting needs Postgrey installed and the setting on; either alone adds nothing.
    if (in.postgrey && in.greylistEnabled) list += " check_policy_service inet:127.0.0.1:10023";
    if (in.policydSPF) list += " check_policy_service unix:private/policyd-spf";
    return list;
}

// "-e" comes first, followed by the fixed settings and then the optional groups.
std::vector<std::string> postfixMainArgs(const PostfixMainInputs& in, bool opendmarc) {
    std::vector<std::string> args = {
        "-e",
        fmt::format("virtual_mailbox_domains = pgsql:{}/virtual_domains.cf", kPostfixSQLDir),
        fmt::format("virtual_mailbox_maps = pgsql:{}/virtual_mailboxes.cf", kPostfixSQLDir),
        fmt::format("virtual_alias_maps = pgsql:{}/virtual_aliases.cf", kPostfixSQLDir),
        "virtual_transport = lmtp:unix:private/dovecot-lmtp",
        "virtual_mailbox_base = " + in.mailBaseDir,
        fmt::format("virtual_uid_maps = static:{}", mail::kVmailUID),
        fmt::format("virtual_gid_maps = static:{}", mail::kVmailGID),
        "smtpd_sasl_type = dovecot",
        "smtpd_sasl_path = private/auth",
        "smtpd_sasl_auth_enable = yes",
        "smtpd_sasl_security_options = noanonymous",
        "smtpd_sasl_tls_security_options = noanonymous",
        "broken_sasl_auth_clients = yes",
        "smtpd_relay_restrictions = permit_mynetworks permit_sasl_authenticated defer_unauth_destination",
        "smtpd_recipient_restrictions = " + recipientRestrictions(in),
    };
    // spampd takes precedence over clamsmtpd. With neither, an empty content_filter clears any
    // earlier filter.
    if (in.spampd) args.push_back("content_filter = smtp:[127.0.0.1]:10025");
    else if (in.clamsmtpd) args.push_back("content_filter = smtp:[127.0.0.1]:10026");
    else args.push_back("content_filter =");
    // Without DKIM signing, no milter settings are passed, so any values already in main.cf stay.
    if (in.dkimSigning) {
        args.push_back("milter_protocol = 6");
        args.push_back("milter_default_action = accept");
        args.push_back("smtpd_milters = " + milterList(opendmarc));
        args.push_back("non_smtpd_milters = " + milterList(opendmarc));
    }
    // TLS settings are set only with an active certificate and are otherwise left as main.cf has
    // them.
    if (in.certActive) {
        args.push_back("smtpd_tls_cert_file = " + in.certPath);
        args.push_back("smtpd_tls_key_file = " + in.keyPath);
        args.push_back("smtpd_tls_security_level = may");
        args.push_back("smtpd_tls_loglevel = 1");
        args.push_back("smtpd_tls_received_header = yes");
        args.push_back("smtpd_tls_session_cache_database = btree:${data_directory}/smtpd_scache");
        args.push_back("smtp_tls_security_level = may");
        args.push_back("smtp_tls_loglevel = 1");
        args.push_back("smtp_tls_session_cache_database = btree:${data_directory}/smtp_scache");
    }
    return args;
}

Result<void> applyPostfixMainCF(const PostfixMainInputs& in) {
    // Whether OpenDMARC's milter is added depends on the PATH lookup at the time of each call.
    std::vector<std::string> args = postfixMainArgs(in, lookPath("opendmarc").has_value());
    std::vector<std::string> argv = {"postconf"};
    if (DryRunRecord* dry = currentDryRun()) {
        // The scratch copy's main.cf is edited; what changes is read against the host's.
        dry->settings = settingChanges(args);
        dry->noteWritten(kMainCfPath);
        // -c points postconf at the host form of the scratch copy's configuration directory
        // instead of the live one.
        argv.insert(argv.end(), {"-c", hostPath(dry->scratchPath(kPostfixConfigDir)).string()});
    } else {
        // The earlier main.cf is journalled before postconf changes it, so a failed validation can
        // put it back.
        journalBeforeWrite(kMainCfPath);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Combined output is captured so a failure message carries postconf's own text.
    auto ran = runBounded(std::move(argv), OutputMode::Combined);
    // The message has the form "postconf: TOOL OUTPUT: ERROR", with the tool output trimmed.
    if (!ran) return failf("postconf: {}: {}", trimSpace(ran.error().output), ran.error().error.message);
    return {};
}

}  // namespace twql::mailconf
