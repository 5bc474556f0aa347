/*
 * Builds Postgrey's daemon options text and its two whitelist files, each starting with the
 * reconciler header. writePostgreyConfig writes them in order: options first, then the clients
 * whitelist, then the recipients whitelist.
 */
#include "mailconf/postgrey_files.h"

#include "core/config.h"
#include "core/file_writer.h"
#include "mailconf/managed_file.h"

namespace twql::mailconf {

namespace {

constexpr mode_t kFileMode = 0640;

// Puts one value per line after the header and ends with a newline. An empty list gives the header
// followed by a single newline.
std::string whitelistText(const std::vector<std::string>& values) {
    std::string text(kReconcilerHeader);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += '\n';
        text += values[i];
    }
    return text + "\n";
}

}  // namespace

std::string postgreyOptionsText(const AntiSpamSettings& settings) {
    // Example: a delay of 0 becomes 300. That same 300 fills both --delay=300 and the reply text's
    // "try again in 300 seconds".
    int delay = settings.GreylistDelaySeconds > 0 ? settings.GreylistDelaySeconds : 300;
    int maxAge = settings.GreylistMaxAgeDays > 0 ? settings.GreylistMaxAgeDays : 35;
    return fmt::format(
        "{}POSTGREY_OPTS=\"--inet=10023 --delay={} --max-age={} --auto-whitelist-clients=5\"\n"
        "POSTGREY_TEXT=\"Greylisted, please try again in {} seconds.\"\n",
        kReconcilerHeader, delay, maxAge, delay);
}

Result<void> writePostgreyConfig(bool postgreyInstalled, const AntiSpamSettings& settings) {
    if (!postgreyInstalled) return {};
    if (auto made = makeManagedDirs(kPostgreyDir, 0755); !made) return made;

    std::string options = postgreyOptionsText(settings);
    for (std::string_view path : {kPostgreyDebianOptionsPath, kPostgreyRHELOptionsPath})
        if (auto written = atomicWrite(path, options, kFileMode); !written)
            stderrLine(fmt::format("postgrey: write {}: {}", path, written.error().message));

    // Clients are written before recipients, so a clients failure returns before the recipients
    // file is touched.
    if (auto written = atomicWrite(kPostgreyClientsPath, whitelistText(settings.WhitelistClients), kFileMode); !written)
        return written;
    return atomicWrite(kPostgreyRecipientsPath, whitelistText(settings.WhitelistRecipients), kFileMode);
}

}  // namespace twql::mailconf
