/*
 * Installs and prepares the mail host's packages and services. Run reads the OS family from
 * /etc/os-release and runs that family's package steps, apt-get for debian and dnf for rhel. After
 * them come the certbot deploy hook, the self-signed certificate, the vmail user and storage, the
 * database role and database, and the service starts. Every stage goes through step, which logs a
 * header and a done or failed line and wraps the error with the stage name. nonFatal stages only
 * log a warning. Commands go through runTool: run streams their output to the log, runQuiet
 * captures it, and ignore discards the result.
 */
#include "setup/installer.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/mail_hostname.h"
#include "core/name_checks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/strings.h"
#include "db/connection_params.h"
#include "mail/maildir.h"

namespace twql::setup {

namespace {

// Lines longer than this are split before they reach the log.
constexpr size_t kMaxLogLine = 64 * 1024;
constexpr std::string_view kPgData = "/var/lib/pgsql/data";
// Used only on rhel as the data directory's pg_hba.conf: the postgres user locally by peer,
// everyone else by md5 password, and TCP only from the loopback addresses.
constexpr std::string_view kPgHba =
    "# Managed by Tarnwell Quayline installer\n"
    "# TYPE  DATABASE  USER       ADDRESS         METHOD\n"
    "local   all       postgres                   peer\n"
    "local   all       all                        md5\n"
    "host    all       all        127.0.0.1/32    md5\n"
    "host    all       all        ::1/128         md5\n";
// Database commands run as postgres; one that waits for a password on a terminal must
// not hold the run for ever.
constexpr auto kPsqlLimit = std::chrono::minutes(2);

using Argv = std::vector<std::string>;

// The package tools' runner: output of stdout and stderr together, line by line to log;
// the two entries replace whatever the process had, so the tools never ask questions.
Result<void> run(const LogFn& log, Argv argv) {
    RunOptions o;
    o.argv = std::move(argv);
    o.output = OutputMode::Combined;
    o.extraEnv = {{"DEBIAN_FRONTEND", "noninteractive"}, {"APT_LISTCHANGES_FRONTEND", "none"}};
    o.onLine = [&log](std::string_view line) {
        // Package tools may end lines with "\r\n"; the carriage return is dropped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A longer line reaches the log in pieces; the pipe keeps draining.
        do {
            // Example: a 150 KiB line is logged as pieces of 64, 64 and 22 KiB. An empty line is
            // still logged once, because the do-while runs its body before testing.
            log(line.substr(0, kMaxLogLine));
            line.remove_prefix(std::min(line.size(), kMaxLogLine));
        } while (!line.empty());
    };
    auto r = runTool(o);
    // Only the RunFailure's Error is returned; its output is not.
    if (!r) return std::unexpected(r.error().error);
    return {};
}

// A command whose output is not logged: its combined output, or its failure.
std::expected<std::string, RunFailure> runQuiet(Argv argv, std::optional<std::string> input = std::nullopt,
                                                Deadline deadline = Deadline::none()) {
    RunOptions o;
    o.argv = std::move(argv);
    o.output = OutputMode::Combined;
    // stdin is always set: the given input, or an empty string rather than nothing.
    o.stdinData = input ? std::move(input) : std::optional<std::string>(std::string());
    o.deadline = deadline;
    auto r = runTool(o);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->output);
}

// Both the outcome and the output are discarded, so callers go on whether the command worked or
// not.
void ignore(Argv argv, std::optional<std::string> input = std::nullopt) { (void)runQuiet(std::move(argv), std::move(input)); }

// Combined output of a command whether it succeeded or not, trimmed.
std::string outputOf(const std::expected<std::string, RunFailure>& r) {
    // On failure the failed run's captured output is used, so the log still shows what the tool
    // printed.
    return std::string(trimSpace(r ? *r : r.error().output));
}

std::string mapped(std::string_view logical) { return hostPath(logical).string(); }

bool exists(std::string_view logical) {
    struct stat st {};
    return ::stat(hostPath(logical).c_str(), &st) == 0;
}

Result<void> step(const LogFn& log, std::string_view name, const std::function<Result<void>()>& action) {
    // The raw message goes to the log, and failWrapped prefixes the returned error with the step
    // name.
    log(fmt::format("\n=== {} ===", name));
    if (auto r = action(); !r) {
        log(fmt::format("✗ Failed: {}", r.error().message));
        return failWrapped(name, r.error());
    }
    log(fmt::format("✓ Done: {}", name));
    return {};
}

void nonFatal(const LogFn& log, std::string_view name, std::string_view warning,
              const std::function<Result<void>()>& action) {
    // The failure is logged by step and again after the warning prefix, then dropped, so the
    // caller continues.
    if (auto r = step(log, name, action); !r) log(std::string(warning) + r.error().message);
}

std::vector<std::string> words(std::string_view value) {
    std::vector<std::string> out;
    std::string current;
    for (char ch : value) {
        // Spaces, tabs and commas all separate, and empty pieces are dropped. Example: "rhel
        // centos,,fedora" gives three words.
        if (ch == ' ' || ch == '\t' || ch == ',') {
            if (!current.empty()) out.push_back(std::exchange(current, {}));
        } else {
            current += ch;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

bool anyOf(const std::vector<std::string>& have, std::initializer_list<std::string_view> want) {
    for (const auto& w : have)
        for (auto x : want)
            if (w == x) return true;
    return false;
}

// An SQL string literal: single quotes doubled.
std::string sqlLiteral(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Example: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string osFamilyOf(std::string_view osRelease) {
    // The whole text is lowercased first, so "ID_LIKE" and "Ubuntu" compare as "id_like" and
    // "ubuntu".
    std::string text = toLowerAscii(osRelease);
    std::vector<std::string> ids;
    for (const std::string& raw : splitLines(text)) {
        std::string_view line = trimSpace(raw);
        std::string_view key = line.substr(0, line.find('='));
        if (key != "id" && key != "id_like") continue;
        std::string_view value = trimSpace(line.substr(key.size() + 1));
        // Matching outer quotes are stripped. Example: id_like="rhel fedora" gives rhel and
        // fedora.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        for (auto& w : words(value)) ids.push_back(std::move(w));
    }
    // debian names are checked first, so ids naming both families count as debian.
    if (anyOf(ids, {"debian", "ubuntu"})) return "debian";
    if (anyOf(ids, {"rhel", "centos", "almalinux", "rocky", "fedora"})) return "rhel";
    // As a last resort, "rhel" anywhere in the lowercased text, in any key or value, counts as
    // rhel.
    if (text.find("rhel") != std::string::npos) return "rhel";
    return "";
}

std::string osFamily() {
    auto text = readWholeFile("/etc/os-release");
    // An unreadable file gives an empty family, which Run treats as unsupported.
    if (!text) return "";
    return osFamilyOf(*text);
}

std::string hostNameOrLocalhost() {
    // The name Postfix presents, so that the self-signed pair and myhostname agree with
    // what the reconcile and the pages use.
    std::string name = mailHostname();
    return name.empty() ? "localhost" : name;
}

std::string deployHookScript(std::string_view listenAddr) {
    // The port of the listener; its host too when that is one concrete IP address.
    std::string host = "127.0.0.1";
    std::string port = "8080";
    // The last colon separates the port, so IPv6 colons inside brackets stay with the host.
    // Example: "[::1]:9000" gives host "[::1]" and port 9000.
    size_t colon = listenAddr.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view p = listenAddr.substr(colon + 1);
        bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string_view::npos;
        // A port of non-digits, or outside 1 to 65535, keeps 8080; the five-digit limit keeps stoi
        // in range.
        if (digits && std::stoi(std::string(p)) > 0 && std::stoi(std::string(p)) <= 65535) port = p;
        std::string h(listenAddr.substr(0, colon));
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        unsigned char buf[16];
        if (inet_pton(AF_INET, h.c_str(), buf) == 1 && h != "0.0.0.0")
            host = h;
        else if (inet_pton(AF_INET6, h.c_str(), buf) == 1 && h != "::")
            host = "[" + h + "]";
    }
    // curl reads the API key header from standard input (-H @-), so the key stays off its command
    // line. "|| true" keeps a failed reconcile from failing the renewal.
    return fmt::format(
        "#!/bin/sh\n"
        "# Tarnwell Quayline certbot renewal hook — written by installer.\n"
        "# Triggers a mail-config reconcile after every automatic cert renewal.\n"
        "APIKEY=$(grep '^API_KEY=' /etc/tarnwell-quayline/.env 2>/dev/null | cut -d= -f2-)\n"
        "if [ -n \"$APIKEY\" ]; then\n"
        "  printf 'X-API-Key: %s\\n' \"$APIKEY\" | curl -sf -X POST -H @- http://{}:{}/api/v1/system/reconcile "
        "|| true\n"
        "fi\n",
        host, port);
}

std::string databasePassword(std::string_view url) {
    auto params = db::readConnectionParams(url);
    // An unparsable URL gives an empty password, and databaseStep then creates the role without
    // one.
    return params ? params->password : std::string();
}

Result<void> Installer::Run(const LogFn& log) {
    std::string family = osFamily();
    log(fmt::format("Detected OS family: {}", family));
    std::string host = hostNameOrLocalhost();
    Result<void> installed;
    if (family == "rhel") {
        installed = rhelSteps(log, host);
    } else if (family == "debian") {
        installed = debianSteps(log, host);
    } else {
        log(kUnsupportedFamily);
        return fail(std::string(kUnsupportedFamily));
    }
    // A failed package step stops the run before anything is written or started.
    if (!installed) return installed;

    nonFatal(log, "Writing certbot renewal deploy hook", "⚠ Renewal hook write failed (non-fatal): ",
             [&] { return writeDeployHook(); });
    nonFatal(log, "Generating self-signed TLS certificate", "⚠ Self-signed cert generation failed (non-fatal): ",
             [&] { return selfSignedStep(log, host); });
    // The vmail step is the only later stage whose failure ends the run.
    if (auto r = step(log, "Creating vmail user", [&] { return vmailStep(log); }); !r) return r;
    // These two ignore the result of each command; when every command failed, the step
    // says so instead of reporting success.
    nonFatal(log, "Setting up database", "⚠ Database setup failed (non-fatal): ", [&] { return databaseStep(log); });
    nonFatal(log, "Starting services", "⚠ Service start failed (non-fatal): ", [&] { return servicesStep(log); });
    log("\n✓ Installation complete! Services starting...");
    return {};
}

Result<void> Installer::debianSteps(const LogFn& log, const std::string& host) {
    auto aptInstall = [&](std::initializer_list<const char*> packages) {
        // -y and -qq, together with the environment set in run, keep apt-get from prompting and
        // cut its output.
        Argv argv = {"apt-get", "install", "-y", "-qq"};
        argv.insert(argv.end(), packages.begin(), packages.end());
        return run(log, argv);
    };
    if (auto r = step(log, "Updating package list", [&] { return run(log, {"apt-get", "update", "-qq"}); }); !r)
        return r;
    if (auto r = step(log, "Installing PostgreSQL",
                      [&]() -> Result<void> {
                          if (auto i = aptInstall({"postgresql", "postgresql-client"}); !i) return i;
                          // The package starts its cluster only where the host lets installs start
                          // services, and only when newly installed; the database step needs it
                          // running. A failure shows in that step's wait.
                          (void)run(log, {"systemctl", "enable", "--now", "postgresql"});
                          return {};
                      });
        !r)
        return r;
    if (auto r = step(log, "Installing Postfix + PostgreSQL extension",
                      [&]() -> Result<void> {
                          // Answers for the package's questions, fed to the tool directly (no shell).
                          ignore({"debconf-set-selections"}, "postfix postfix/main_mailer_type select Internet Site\n");
                          ignore({"debconf-set-selections"}, fmt::format("postfix postfix/mailname string {}\n", host));
                          if (auto i = aptInstall({"postfix", "postfix-pgsql", "libsasl2-modules"}); !i) return i;
                          // An existing main.cf is left untouched; only a missing one is copied
                          // from the prototype and given these settings.
                          if (!exists("/etc/postfix/main.cf")) {
                              ignore({"cp", mapped("/etc/postfix/main.cf.proto"), mapped("/etc/postfix/main.cf")});
                              ignore({"postconf", "-e", "myhostname = " + host, "setgid_group = postdrop",
                                      "mail_owner = postfix"});
                          }
                          ignore({"newaliases"});
                          return {};
                      });
        !r)
        return r;
    if (auto r = step(log, "Installing Dovecot + LMTP + PostgreSQL auth",
                      [&] {
                          return aptInstall(
                              {"dovecot-core", "dovecot-imapd", "dovecot-pop3d", "dovecot-lmtpd", "dovecot-pgsql"});
                      });
        !r)
        return r;
    nonFatal(log, "Installing certbot",
             "⚠ certbot install failed (non-fatal) — Let's Encrypt unavailable until fixed: ",
             [&] { return aptInstall({"certbot"}); });
    nonFatal(log, "Installing postgrey (greylisting daemon)",
             "⚠ postgrey install failed (non-fatal) — greylisting unavailable until fixed: ",
             [&] { return aptInstall({"postgrey"}); });
    return {};
}

namespace {

// Up to ten pg_isready checks, two seconds apart; goes on regardless.
void waitForPostgres(const LogFn& log) {
    for (int i = 0; i < 10; ++i) {
        // Gives up after ten failed checks, each followed by a two-second sleep, about twenty
        // seconds in all, and reports nothing; a later psql failure shows the outcome.
        if (runQuiet({"pg_isready", "-q"})) return;
        log("Waiting for PostgreSQL to be ready...");
        ignore({"sleep", "2"});
    }
}

}  // namespace

Result<void> Installer::rhelSteps(const LogFn& log, const std::string& host) {
    auto dnfInstall = [&](std::initializer_list<const char*> packages) {
        Argv argv = {"dnf", "install", "-y"};
        argv.insert(argv.end(), packages.begin(), packages.end());
        return run(log, argv);
    };
    // EPEL goes first so that the certbot install later in this function can find its package.
    nonFatal(log, "Enabling EPEL repository (for certbot)",
             "⚠ EPEL enable failed (non-fatal) — certbot may be unavailable: ",
             [&] { return dnfInstall({"epel-release"}); });
    if (auto r = step(log, "Installing PostgreSQL server", [&] { return dnfInstall({"postgresql-server", "postgresql"}); });
        !r)
        return r;
    if (auto r = step(log, "Initializing PostgreSQL data directory",
                      [&]() -> Result<void> {
                          // PG_VERSION marks an initialized data directory, so initdb never runs
                          // twice.
                          if (exists(std::string(kPgData) + "/PG_VERSION")) {
                              log("  (already initialized, skipping)");
                              return {};
                          }
                          auto init = runQuiet({"postgresql-setup", "--initdb"});
                          // The output is logged whether initdb succeeded or failed.
                          log(outputOf(init));
                          if (!init) return std::unexpected(init.error().error);
                          return {};
                      });
        !r)
        return r;
    nonFatal(log, "Configuring pg_hba.conf for password auth",
             "⚠ pg_hba.conf rewrite failed (non-fatal — may need manual fix): ", [&]() -> Result<void> {
                 std::string file = std::string(kPgData) + "/pg_hba.conf";
                 // A new file gets 0600, while an existing one keeps its owner and mode; the chown
                 // that follows sets postgres ownership either way.
                 WriteOptions options{.mode = 0600, .keepExistingOwnerAndMode = true, .createParents = false};
                 if (auto w = writeFileAtomic(file, kPgHba, options); !w) return w;
                 auto chown = runQuiet({"chown", "postgres:postgres", mapped(file)});
                 if (!chown) return std::unexpected(chown.error().error);
                 return {};
             });
    if (auto r = step(log, "Starting PostgreSQL",
                      [&]() -> Result<void> {
                          // Unlike on debian, a failure to enable or start PostgreSQL here fails
                          // the run.
                          if (auto s = run(log, {"systemctl", "enable", "--now", "postgresql"}); !s) return s;
                          waitForPostgres(log);
                          return {};
                      });
        !r)
        return r;
    if (auto r = step(log, "Installing Postfix + PostgreSQL extension",
                      [&]() -> Result<void> {
                          if (auto i = dnfInstall({"postfix", "postfix-pgsql", "cyrus-sasl", "cyrus-sasl-plain"}); !i)
                              return i;
                          // On rhel the host name is set on every run, not only for a new main.cf.
                          ignore({"postconf", "-e", "myhostname = " + host});
                          ignore({"newaliases"});
                          return {};
                      });
        !r)
        return r;
    if (auto r = step(log, "Installing Dovecot + PostgreSQL auth", [&] { return dnfInstall({"dovecot", "dovecot-pgsql"}); });
        !r)
        return r;
    nonFatal(log, "Installing certbot",
             "⚠ certbot install failed (non-fatal) — Let's Encrypt unavailable until fixed: ",
             [&] { return dnfInstall({"certbot"}); });
    nonFatal(log, "Installing postgrey (greylisting daemon)",
             "⚠ postgrey install failed (non-fatal) — greylisting unavailable until fixed: ",
             [&] { return dnfInstall({"postgrey"}); });
    return {};
}

Result<void> Installer::writeDeployHook() {
    // Mode 0755 lets certbot execute the hook.
    return writeFileAtomic(kDeployHookPath, deployHookScript(opt_.listenAddr), WriteOptions{.mode = 0755});
}

Result<void> Installer::selfSignedStep(const LogFn& log, const std::string& host) {
    // An existing certificate is never replaced, and the generator is not needed then.
    if (exists(std::string(kTLSDir) + "/cert.pem")) {
        log("  (already exists, skipping)");
        return {};
    }
    if (!opt_.generateSelfSigned) return fail("certificate generator not available");
    return opt_.generateSelfSigned(host, std::string(kTLSDir));
}

Result<void> Installer::vmailStep(const LogFn& log) {
    const std::string& dir = opt_.mailBaseDir;
    log(fmt::format("Mail storage base: {}", dir));
    // The directory goes to vmail recursively: one that already holds someone else's files
    // is refused rather than taken over.
    auto real = hostPath(dir);
    struct stat st {};
    std::error_code ec;
    // Refused only for an existing, non-empty directory not owned by the vmail uid. A missing
    // path, a non-directory, an empty directory, or one that cannot be listed passes, since a
    // failed iterator equals the end iterator.
    if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != mail::kVmailUID &&
        std::filesystem::directory_iterator(real, ec) != std::filesystem::directory_iterator())
        return failf("{} already holds files and is not owned by vmail (uid {})", dir, mail::kVmailUID);

    // The results are ignored, so a rerun where the group or user already exists goes on.
    ignore({"groupadd", "-g", std::to_string(mail::kVmailGID), "vmail"});
    ignore({"useradd", "-g", "vmail", "-u", std::to_string(mail::kVmailUID), "vmail", "-d", dir, "-m"});
    // Only a failure to create the directory stops the step; the recursive chown and the chmod to
    // 750 are not checked.
    if (auto made = makeDirs(dir, 0750); !made) return made;
    ignore({"chown", "-R", "vmail:vmail", real.string()});
    ignore({"chmod", "750", real.string()});
    return {};
}

Result<void> Installer::databaseStep(const LogFn& log) {
    waitForPostgres(log);
    auto asPostgres = [](std::string commandLine) {
        // Runs as postgres through su. Each command stops at kPsqlLimit, so one waiting for a
        // password cannot hang the run.
        return runQuiet({"su", "-c", std::move(commandLine), "postgres"}, std::nullopt, Deadline::after(kPsqlLimit));
    };
    int failed = 0;
    Error last;
    auto note = [&](const std::expected<std::string, RunFailure>& r) {
        if (!r) {
            ++failed;
            last = r.error().error;
        }
    };

    // The role's password is the one the pool will connect with. It reaches psql on
    // standard input as a literal with doubled quotes: never through a shell or a
    // command line that other users can read.
    std::string password = databasePassword(settings::get("DATABASE_URL"));
    std::string createUser = password.empty() ? "CREATE USER quayline;\n"
                                              : "CREATE USER quayline WITH PASSWORD " + sqlLiteral(password) + ";\n";
    std::expected<std::string, RunFailure> user;
    if (password.find('\0') != std::string::npos) {
        // A password holding a NUL counts as a failed user command, and psql is not run.
        user = std::unexpected(RunFailure{Error{"password holds a NUL byte", {}}, "password holds a NUL byte", -1});
    } else {
        // The statement, and any password in it, reaches psql on standard input rather than in its
        // arguments.
        user = runQuiet({"su", "-c", "psql", "postgres"}, createUser, Deadline::after(kPsqlLimit));
    }
    note(user);
    log("DB user: " + outputOf(user));

    // On a rerun the database already exists, so this command fails and is counted.
    auto created = asPostgres("psql -c \"CREATE DATABASE quayline OWNER quayline;\"");
    note(created);
    log("DB create: " + outputOf(created));

    // Connects over TCP as quayline. If the connection fails, the grants below are tried, and
    // their results are not counted.
    auto check = asPostgres("psql -U quayline -h localhost quayline -c \"SELECT 1;\"");
    note(check);
    if (!check) {
        (void)asPostgres("psql -c \"GRANT CONNECT ON DATABASE quayline TO quayline;\"");
        (void)asPostgres("psql -c \"GRANT CREATE ON SCHEMA public TO quayline;\"");
    }
    // failed counts three commands: the user, the database and the check. Example: on a rerun with
    // both already present and a working check, failed is 2 and the step succeeds.
    if (failed == 3) return failf("every database command failed (last: {})", last.message);
    return {};
}

Result<void> Installer::servicesStep(const LogFn& log) {
    int failed = 0;
    Error last;
    for (const char* service : {"postgresql", "postfix", "dovecot"}) {
        // Each service is tried even after an earlier one fails, and the step fails only when all
        // three fail.
        if (auto r = run(log, {"systemctl", "enable", "--now", service}); !r) {
            ++failed;
            last = r.error();
        }
    }
    if (failed == 3) return failf("every service failed to start (last: {})", last.message);
    return {};
}

}  // namespace twql::setup
