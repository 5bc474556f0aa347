// The environment file /etc/tarnwell-quayline/.env: KEY=value lines read literally
// ("$" is not special, one pair of matching quotes is removed), its one atomic writer
// persistEnvVar, and the re-read that reconciles and the password change use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace twql {

inline constexpr std::string_view kEnvFilePath = "/etc/tarnwell-quayline/.env";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses the text of an environment file. A line that is neither blank, a comment,
// nor KEY=value fails the whole parse.
Result<EnvPairs> parseEnvText(std::string_view text);

// Reads and parses a file (a real path, already mapped).
Result<EnvPairs> readEnvFile(const std::string& realPath);

// Puts the pairs into the process environment. overwrite=false keeps values already set.
void applyEnv(const EnvPairs& pairs, bool overwrite);

// Re-reads /etc/tarnwell-quayline/.env into the process environment, the file's values
// replacing those already set.
Result<void> reloadEnvFile();

// Held by every writer of /etc/tarnwell-quayline/.env (they all go through .env.tmp), so
// two writes never mix their temporary files.
std::mutex& envFileMutex();

// Sets key to value in /etc/tarnwell-quayline/.env through .env.tmp (mode 0600) and a
// rename. The first KEY= line is replaced, or the pair appended; everything else stays.
Result<void> persistEnvVar(std::string_view key, std::string_view value);

// Replaces the first line starting with "key=" in text (or appends "key=value"),
// ending the text with one LF. Fails on a line longer than 64 KiB.
Result<std::string> replaceEnvLine(std::string_view text, std::string_view key, std::string_view value);

}  // namespace twql
