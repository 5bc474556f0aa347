// The one-time setup code that guards the setup window. While no administrator exists, the
// wizard's changing endpoints (the installer run, the creation of the administrator) are
// open to anyone who can reach the port; the code proves the caller can read this host's
// files or its service log. Start-up makes a fresh code when there is no administrator and
// writes it to /etc/tarnwell-quayline/setup-code (0600); creating the administrator retires
// it and deletes the file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::auth {

inline constexpr std::string_view kSetupCodePath = "/etc/tarnwell-quayline/setup-code";
// 128 bits from OpenSSL's generator, written as 22 characters of base64url.
inline constexpr std::size_t kSetupCodeBytes = 16;

class SetupCode {
public:
    // A fresh code, written to kSetupCodePath (replacing any earlier one).
    static Result<std::shared_ptr<SetupCode>> issue();
    // Deletes a setup code file left from an earlier start (an administrator exists now).
    static Result<void> removeFile();

    // Whether `given` is the current code; compared in constant time. Always false once
    // retired.
    bool matches(std::string_view given) const;
    // Forgets the code and deletes its file. The error is the file's; the code is
    // forgotten all the same.
    Result<void> retire();

    std::string value() const;

private:
    explicit SetupCode(std::string code) : code_(std::move(code)) {}
    mutable std::mutex mu_;
    std::string code_;  // empty once retired
};

}  // namespace twql::auth
