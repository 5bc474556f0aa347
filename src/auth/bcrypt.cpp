#include "auth/bcrypt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <crypt.h>
#include <openssl/crypto.h>

namespace twql::auth {

namespace {

constexpr unsigned long kCost = 10;

// crypt_data is about 32 KiB: too big for a request thread's stack. It holds
// password-derived state, so it is wiped before it is freed.
struct CryptDataDeleter {
    void operator()(crypt_data* data) const {
        OPENSSL_cleanse(data, sizeof *data);
        delete data;
    }
};
using CryptData = std::unique_ptr<crypt_data, CryptDataDeleter>;

CryptData newCryptData() { return CryptData(new crypt_data{}); }  // zeroed, as crypt_r requires

bool isBcryptHash(std::string_view hash) {
    return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// Each bcrypt run is ~60 ms of one core. More runs at once than there are cores only
// queue inside the kernel and starve everything else (the policy server answers Postfix
// in milliseconds), so runs beyond that wait here.
class BcryptSlots {
public:
    BcryptSlots() : free_(std::max(1u, std::thread::hardware_concurrency())) {}

    void acquire() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return free_ > 0; });
        --free_;
        int now = ++running_;
        peak_ = std::max(peak_, now);
        ++runs_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
            --running_;
        }
        cv_.notify_one();
    }
    BcryptStats stats() {
        std::lock_guard lock(mu_);
        return {runs_, peak_};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned free_;
    int running_ = 0;
    int peak_ = 0;
    uint64_t runs_ = 0;
};

BcryptSlots& slots() {
    static BcryptSlots s;
    return s;
}

// crypt_r under a slot.
const char* runBcrypt(const char* password, const char* setting, crypt_data* data) {
    slots().acquire();
    const char* out = crypt_r(password, setting, data);
    slots().release();
    return out;
}

// crypt_r reports failure with NULL or with a string starting with '*' ("*0", "*1").
bool cryptFailed(const char* out) { return out == nullptr || out[0] == '*'; }

}  // namespace

Result<std::string> hashPassword(std::string_view password, BcryptVersion version) {
    if (password.size() > kMaxPasswordBytes)
        return fail("password too long (max 72 bytes)", "too_long");
    if (password.find('\0') != std::string_view::npos)
        return fail("password contains a NUL byte", "nul_byte");

    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    if (crypt_gensalt_rn(version == BcryptVersion::V2a ? "$2a$" : "$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr)
        return failf("bcrypt salt: {}", std::strerror(errno));

    std::string pw(password);  // crypt_r wants a NUL-terminated string
    auto data = newCryptData();
    const char* out = runBcrypt(pw.c_str(), setting, data.get());
    OPENSSL_cleanse(pw.data(), pw.size());
    if (cryptFailed(out)) return fail("bcrypt hash failed", "crypt");
    return std::string(out);
}

bool verifyPassword(std::string_view password, std::string_view hash) {
    if (!isBcryptHash(hash)) return false;
    // No hash made here can stem from such a password, and the C interface would cut it.
    if (password.find('\0') != std::string_view::npos) return false;
    if (hash.find('\0') != std::string_view::npos) return false;

    std::string pw(password);
    std::string setting(hash);
    auto data = newCryptData();
    const char* out = runBcrypt(pw.c_str(), setting.c_str(), data.get());
    OPENSSL_cleanse(pw.data(), pw.size());
    if (cryptFailed(out)) return false;

    std::size_t outLen = std::strlen(out);
    return outLen == hash.size() && CRYPTO_memcmp(out, hash.data(), outLen) == 0;
}

BcryptStats bcryptStats() { return slots().stats(); }

}  // namespace twql::auth
