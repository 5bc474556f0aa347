// The system's text for an errno value, as every error message built from a failed system
// call shows it.
#pragma once

#include <string>

namespace twql {

// Lower-case first: "no such file or directory"; an unknown value reads "errno N".
std::string errnoText(int err);

}  // namespace twql
