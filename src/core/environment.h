// Locked access to the process environment. The setup wizard and the password change set
// variables from request threads while others read them; setenv racing getenv is
// undefined behaviour, so every read and write of ours goes through here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twql {

std::string envGet(std::string_view key);
void envSet(std::string_view key, std::string_view value);
// Sets the value only when the variable is not set yet.
void envSetDefault(std::string_view key, std::string_view value);
// "KEY=value" strings of the whole environment, copied under the lock (for child processes).
std::vector<std::string> envSnapshot();

}  // namespace twql
