#pragma once

#include <string>

// What both the reconcile's and the dry run's tests start from.
namespace twql::mailconf::reconcile_inputs {

inline const std::string kMaster =
    "smtp      inet  n       -       y       -       -       smtpd\n"
    "pickup    unix  n       -       y       60      1       pickup\n";

// The database named here is never reached: the anti-spam settings fall back to empty.
inline const std::string kEnv = "DATABASE_URL=postgres://mailuser:s3cret@localhost/mailserver\n";

}  // namespace twql::mailconf::reconcile_inputs
