/*
 * Writes OpenDMARC's configuration and ignore-hosts file through atomicWrite, only when the
 * opendmarc program is found on PATH.
 */
#include "mailconf/opendmarc_files.h"

#include "core/file_writer.h"
#include "core/process.h"
#include "mailconf/managed_file.h"

namespace twql::mailconf {

Result<void> writeOpenDMARCConfig(std::string_view hostname) {
    if (!lookPath("opendmarc")) return {};
    // The host name fills both AuthservID and TrustedAuthservIDs, so a line break in it would add
    // configuration lines; it is refused before the directory or any file is touched.
    if (auto checked = checkSingleLine("host name", hostname); !checked) return checked;
    if (auto made = makeManagedDirs(kOpenDMARCDir, 0750); !made) return made;

    std::string conf = fmt::format(
        "{}AuthservID          {}\n"
        "PidFile             /run/opendmarc/opendmarc.pid\n"
        "RejectFailures      false\n"
        "Syslog              true\n"
        "TrustedAuthservIDs  {}\n"
        "UMask               0022\n"
        "Socket              inet:8893@localhost\n"
        "IgnoreHosts         /etc/opendmarc/ignore.hosts\n",
        kReconcilerHeader, hostname, hostname);
    // The ignore-hosts file is written only after opendmarc.conf succeeds.
    if (auto written = atomicWrite(kOpenDMARCConfPath, conf, 0640); !written) return written;
    return atomicWrite(kOpenDMARCIgnoreHostsPath, "localhost\n127.0.0.1\n::1\n", 0640);
}

}  // namespace twql::mailconf
