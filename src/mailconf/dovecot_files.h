// The reconciler's Dovecot writers, its first five steps: SQL authentication against the
// mailbox tables, the auth drop-in, the Maildir location, the service sockets Postfix
// uses (LMTP, SASL) and TLS. Each writes one whole file through atomicWrite, mode 0640.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "mailconf/db_creds.h"

namespace twql::mailconf {

inline constexpr std::string_view kDovecotSQLPath = "/etc/dovecot/dovecot-sql.conf.ext";
inline constexpr std::string_view kDovecotAuthPath = "/etc/dovecot/conf.d/10-auth.conf";
inline constexpr std::string_view kDovecotMailPath = "/etc/dovecot/conf.d/10-mail.conf";
inline constexpr std::string_view kDovecotMasterPath = "/etc/dovecot/conf.d/10-master.conf";
inline constexpr std::string_view kDovecotSSLPath = "/etc/dovecot/conf.d/10-ssl.conf";

// The value of the `connect` setting: "host=H dbname=D user=U password=P" as is when no
// credential needs quoting and the URL named no port; otherwise "port=P" follows the
// host, each value needing it gets libpq's quoting, and the whole value Dovecot's.
std::string dovecotConnectValue(const DbCreds& creds);

// Refuses credentials that cannot be carried (line break, NUL; error naming the field)
// and a mail base directory holding one, before anything is written.
Result<void> writeDovecotSQL(const DbCreds& creds, std::string_view mailBaseDir);
Result<void> writeDovecotAuth(bool certActive);
Result<void> writeDovecotMail(std::string_view mailBaseDir);
Result<void> writeDovecotMaster();
Result<void> writeDovecotSSL(bool certActive, std::string_view certPath, std::string_view keyPath);

}  // namespace twql::mailconf
