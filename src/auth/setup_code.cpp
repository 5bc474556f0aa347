/*
 * Issues a random one-time code, keeps it in memory and in a 0600 file, checks guesses against it,
 * and wipes it. issue returns an object only after the file is written. retire clears the
 * in-memory code under the mutex first, so matches fails from then on even when removing the file
 * fails.
 */
#include "auth/setup_code.h"

#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "auth/base64url.h"
#include "core/file_writer.h"
#include "core/host_path.h"

namespace twql::auth {

Result<std::shared_ptr<SetupCode>> SetupCode::issue() {
    unsigned char bytes[kSetupCodeBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("setup code: random generation failed");
    std::string code = base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // The raw random bytes are wiped once encoded; only the text form stays.
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (auto written = writeFileAtomic(kSetupCodePath, code + "\n", {.mode = 0600, .parentMode = 0755}); !written)
        return failWrapped("setup code", written.error());
    return std::shared_ptr<SetupCode>(new SetupCode(std::move(code)));
}

Result<void> SetupCode::removeFile() {
    std::string path = hostPath(kSetupCodePath).string();
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failf("remove {}: {}", kSetupCodePath, errnoText(errno));
    return {};
}

bool SetupCode::matches(std::string_view given) const {
    std::lock_guard lock(mu_);
    // The length of the code is no secret; its bytes are compared in constant time.
    return !code_.empty() && given.size() == code_.size() &&
           CRYPTO_memcmp(given.data(), code_.data(), code_.size()) == 0;
}

Result<void> SetupCode::retire() {
    {
        std::lock_guard lock(mu_);
        OPENSSL_cleanse(code_.data(), code_.size());
        code_.clear();
    }
    return removeFile();
}

std::string SetupCode::value() const {
    std::lock_guard lock(mu_);
    return code_;
}

}  // namespace twql::auth
