// The system installer: turns a bare Debian-family or RHEL-family host into a mail server
// the rest of the system can manage (PostgreSQL, Postfix, Dovecot, certbot, Postgrey, the
// certbot deploy hook, a self-signed pair, the vmail user and mail directory, the database
// role and database, the services enabled). Every step and every output line of the
// package tools goes to the caller's log callback; tools are found on PATH and run by the
// process runner, one after another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::setup {

using LogFn = std::function<void(std::string_view line)>;
// Writes a fresh self-signed key and certificate (cert.pem, key.pem) into a directory.
using SelfSignedFn = std::function<Result<void>(const std::string& hostname, const std::string& dir)>;

inline constexpr std::string_view kTLSDir = "/etc/tarnwell-quayline/tls";
inline constexpr std::string_view kDeployHookPath = "/etc/letsencrypt/renewal-hooks/deploy/tarnwell-quayline.sh";
inline constexpr std::string_view kUnsupportedFamily =
    "unsupported OS family — only Debian/Ubuntu and RHEL/AlmaLinux/Rocky/CentOS/Fedora are supported";

// "debian", "rhel" or "" from the text of /etc/os-release: ID and ID_LIKE are read as
// word lists, Debian first.
std::string osFamilyOf(std::string_view osRelease);
// osFamilyOf of /etc/os-release under the host root; "" when it cannot be read.
std::string osFamily();

// The host name the mail services present (mailHostname), or "localhost" when there is
// none that is a valid host name (it goes into Postfix settings and debconf answers).
std::string hostNameOrLocalhost();

// The certbot deploy hook for the API listening on listenAddr: it reads API_KEY from the
// environment file when it runs and hands it to curl on standard input, so the key is
// neither in the hook nor on a command line. Always exits 0.
std::string deployHookScript(std::string_view listenAddr);

// The password the product connects with (db::readConnectionParams: a URL or the
// keyword/value form); "" when there is none or libpq cannot read the setting.
std::string databasePassword(std::string_view databaseUrl);

struct InstallerOptions {
    std::string mailBaseDir;  // already cleaned
    std::string listenAddr;   // the API's listen address, for the deploy hook
    SelfSignedFn generateSelfSigned;
};

class Installer {
public:
    explicit Installer(InstallerOptions options) : opt_(std::move(options)) {}

    // The whole installation; no error means every fatal step succeeded.
    Result<void> Run(const LogFn& log);

private:
    Result<void> debianSteps(const LogFn& log, const std::string& host);
    Result<void> rhelSteps(const LogFn& log, const std::string& host);
    Result<void> writeDeployHook();
    Result<void> selfSignedStep(const LogFn& log, const std::string& host);
    Result<void> vmailStep(const LogFn& log);
    Result<void> databaseStep(const LogFn& log);
    Result<void> servicesStep(const LogFn& log);

    InstallerOptions opt_;
};

}  // namespace twql::setup
