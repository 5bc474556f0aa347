// The policy server's TCP listener: opened from "host:port" with the error texts of the
// rest of the server ("listen tcp ADDR: bind: address already in use"), and the address a
// socket is bound to, in "host:port" / "[host]:port" form.
#pragma once

#include <string>

#include "core/error.h"

namespace twql::policy {

Result<int> listenTcp(const std::string& address);
std::string socketAddress(int fd);

}  // namespace twql::policy
