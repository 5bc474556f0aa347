#include "mailconf/dovecot_files.h"

#include "core/file_writer.h"
#include "mail/maildir.h"
#include "mailconf/managed_file.h"

namespace twql::mailconf {

namespace {

constexpr mode_t kDovecotFileMode = 0640;

// The user query's home is built around the mail base directory: the text before it and after it.
// Dovecot lower-cases the login while names are stored as typed: both sides are compared
// lower-cased (on the expressions the name indexes cover), and both lookups answer the
// stored name as `user`, so that mail_location's %d/%n name the directories as created.
constexpr std::string_view kSQLQueriesHead =
    "\n"
    "# Names match in any letter case; `user` gives them as stored (the Maildir path).\n"
    "# passdb: return the {BLF-CRYPT}-prefixed hash stored by the panel.\n"
    "password_query = \\\n"
    "  SELECT m.username || '@' || d.name AS user, m.password \\\n"
    "  FROM mailboxes m \\\n"
    "  JOIN domains d ON d.id = m.domain_id \\\n"
    "  WHERE lower(m.username) = lower('%Ln') AND lower(d.name) = lower('%Ld') \\\n"
    "    AND m.active = true AND d.active = true\n"
    "\n"
    "# userdb: home dir, vmail uid/gid.\n"
    "user_query = \\\n"
    "  SELECT \\\n"
    "    m.username || '@' || d.name AS user, \\\n"
    "    CONCAT('";
// The owner of every mailbox: the virtual-mail user the Maildir writer creates them as.
const std::string kSQLQueriesTail = fmt::format(
    "/', d.name, '/', m.username) AS home, \\\n"
    "    {} AS uid, \\\n"
    "    {} AS gid \\\n"
    "  FROM mailboxes m \\\n"
    "  JOIN domains d ON d.id = m.domain_id \\\n"
    "  WHERE lower(m.username) = lower('%Ln') AND lower(d.name) = lower('%Ld')\n"
    "\n"
    "# iterate: used by doveadm commands.\n"
    "iterate_query = \\\n"
    "  SELECT m.username || '@' || d.name AS username \\\n"
    "  FROM mailboxes m \\\n"
    "  JOIN domains d ON d.id = m.domain_id \\\n"
    "  WHERE m.active = true\n",
    mail::kVmailUID, mail::kVmailGID);

constexpr std::string_view kAuthBody =
    "auth_mechanisms = plain login\n"
    "\n"
    "passdb {\n"
    "  driver = sql\n"
    "  args = /etc/dovecot/dovecot-sql.conf.ext\n"
    "}\n"
    "\n"
    "userdb {\n"
    "  driver = sql\n"
    "  args = /etc/dovecot/dovecot-sql.conf.ext\n"
    "}\n";

constexpr std::string_view kMasterBody =
    "\n"
    "service imap-login {\n"
    "  inet_listener imap {\n"
    "    port = 143\n"
    "  }\n"
    "  inet_listener imaps {\n"
    "    port = 993\n"
    "    ssl = yes\n"
    "  }\n"
    "}\n"
    "\n"
    "service pop3-login {\n"
    "  inet_listener pop3 {\n"
    "    port = 110\n"
    "  }\n"
    "  inet_listener pop3s {\n"
    "    port = 995\n"
    "    ssl = yes\n"
    "  }\n"
    "}\n"
    "\n"
    "# LMTP delivery from Postfix.\n"
    "service lmtp {\n"
    "  unix_listener /var/spool/postfix/private/dovecot-lmtp {\n"
    "    mode = 0600\n"
    "    user = postfix\n"
    "    group = postfix\n"
    "  }\n"
    "}\n"
    "\n"
    "# SASL auth socket for Postfix smtpd_sasl.\n"
    "service auth {\n"
    "  unix_listener /var/spool/postfix/private/auth {\n"
    "    mode = 0660\n"
    "    user = postfix\n"
    "    group = postfix\n"
    "  }\n"
    "  unix_listener auth-userdb {\n"
    "    mode = 0600\n"
    "    user = vmail\n"
    "  }\n"
    "}\n"
    "\n"
    "service auth-worker {\n"
    "  user = vmail\n"
    "}\n";

constexpr std::string_view kSSLSettings =
    "ssl_min_protocol = TLSv1.2\n"
    "ssl_cipher_list = HIGH:!aNULL:!eNULL:!EXPORT:!DES:!3DES:!MD5:!RC4:!SEED\n"
    "ssl_prefer_server_ciphers = yes\n";

}  // namespace

std::string dovecotConnectValue(const DbCreds& creds) {
    if (!anyNeedsQuoting(creds) && creds.Port.empty())
        return fmt::format("host={} dbname={} user={} password={}", creds.Host, creds.DBName, creds.User,
                           creds.Password);
    std::string value = libpqConnectString(creds);
    return anyNeedsQuoting(creds) ? dovecotQuote(value) : value;
}

Result<void> writeDovecotSQL(const DbCreds& creds, std::string_view mailBaseDir) {
    if (auto checked = checkCredentials(creds); !checked) return checked;
    if (auto checked = checkSingleLine("MAIL_BASE_DIR", mailBaseDir); !checked) return checked;
    std::string text = fmt::format("{}driver = pgsql\nconnect = {}\n", kReconcilerHeader, dovecotConnectValue(creds));
    text += kSQLQueriesHead;
    text += mailBaseDir;
    text += kSQLQueriesTail;
    return atomicWrite(kDovecotSQLPath, text, kDovecotFileMode);
}

Result<void> writeDovecotAuth(bool certActive) {
    std::string text = fmt::format("{}disable_plaintext_auth = {}\n{}", kReconcilerHeader, certActive ? "yes" : "no",
                                   kAuthBody);
    return atomicWrite(kDovecotAuthPath, text, kDovecotFileMode);
}

Result<void> writeDovecotMail(std::string_view mailBaseDir) {
    if (auto checked = checkSingleLine("MAIL_BASE_DIR", mailBaseDir); !checked) return checked;
    std::string text = fmt::format(
        "{}mail_location = maildir:{}/%d/%n\nmail_privileged_group = vmail\n\nnamespace inbox {{\n"
        "  inbox = yes\n  separator = /\n\n",
        kReconcilerHeader, mailBaseDir);
    for (std::string_view folder : {"Sent", "Drafts", "Trash", "Junk"})
        text += fmt::format("  mailbox {} {{\n    special_use = \\{}\n    auto = subscribe\n  }}\n", folder, folder);
    text += "}\n";
    return atomicWrite(kDovecotMailPath, text, kDovecotFileMode);
}

Result<void> writeDovecotMaster() {
    return atomicWrite(kDovecotMasterPath, std::string(kReconcilerHeader) + std::string(kMasterBody), kDovecotFileMode);
}

Result<void> writeDovecotSSL(bool certActive, std::string_view certPath, std::string_view keyPath) {
    if (!certActive)
        return atomicWrite(kDovecotSSLPath, "# Written by Tarnwell Quayline reconciler.\nssl = no\n", kDovecotFileMode);
    std::string text = fmt::format("{}ssl = yes\nssl_cert = <{}\nssl_key  = <{}\n{}", kReconcilerHeader, certPath,
                                   keyPath, kSSLSettings);
    return atomicWrite(kDovecotSSLPath, text, kDovecotFileMode);
}

}  // namespace twql::mailconf
