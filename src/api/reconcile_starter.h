// The hook through which handlers start a background reconcile with a reason; it must
// return at once. NewRouter hands the real one to every handler that needs it.
#pragma once

#include <functional>
#include <string>

namespace twql::api {

using ReconcileStarter = std::function<void(std::string reason)>;

}  // namespace twql::api
