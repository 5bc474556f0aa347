/*
 * Checks an uploaded certificate and private key with OpenSSL. The first PEM block of the
 * certificate text is decoded to DER and parsed, and its not-after time is read. The key text is
 * then parsed as a private key and matched against that certificate. Every OpenSSL object is held
 * by Owned, so each early return frees what was made. Errors become text through opensslReason,
 * which drains the thread's error queue so an old entry never names a later failure.
 */
#include "ops/cert_pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>


namespace twql::ops {

namespace {

// One deleter for the three OpenSSL object kinds used here; overload resolution picks the matching
// free function, so Owned<T> works for BIO, X509 and EVP_PKEY alike.
struct Freer {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// A read-only memory BIO over the caller's bytes, so the text must outlive the returned BIO; the
// length is narrowed to int.
Owned<BIO> memBio(std::string_view text) {
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of the last OpenSSL error (the queue is emptied), or fallback.
std::string opensslReason(std::string_view fallback) {
    // Only the newest error is kept: older entries are popped and dropped, so the reason describes
    // the failure closest to the call.
    unsigned long last = 0;
    while (unsigned long e = ERR_get_error()) last = e;
    if (last == 0) return std::string(fallback);
    // ERR_reason_error_string can return null for a code with no registered reason; the fallback
    // covers that.
    const char* reason = ERR_reason_error_string(last);
    return reason ? reason : std::string(fallback);
}

// Never asks for a pass phrase: an encrypted key simply fails to parse.
int noPassphrase(char*, int, int, void*) { return -1; }

// type is the PEM label and der the base64-decoded body.
struct PemBlock {
    std::string type;
    std::string der;
};

// The first PEM block of text, whatever its type.
std::optional<PemBlock> firstBlock(std::string_view text) {
    auto bio = memBio(text);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data, which are freed below; on failure the queued
    // errors are cleared so a later opensslReason does not report them.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Exactly len bytes are copied, because DER bytes may include zeros.
    PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return block;
}

// d2i_X509 parses the DER bytes; a block that is not a certificate fails here with the parser's
// reason.
Result<Owned<X509>> parseCertificate(const PemBlock& block) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return fail(opensslReason("malformed certificate"));
    return cert;
}

// ASN1_TIME_to_tm yields UTC fields, and timegm converts them without the local time zone.
Result<SystemTime> notAfter(X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return fail(opensslReason("bad not-after time"));
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Result<SystemTime> checkCertificateAndKey(std::string_view certPem, std::string_view keyPem) {
    // Emptied first so an error left by an earlier call on this thread cannot become the reason
    // reported here.
    ERR_clear_error();
    auto certBlock = firstBlock(certPem);
    if (!certBlock) return fail("cert_pem: no PEM block found");
    auto cert = parseCertificate(*certBlock);
    if (!cert) return failWrapped("cert_pem", cert.error());
    auto expiry = notAfter(cert->get());
    if (!expiry) return failWrapped("cert_pem", expiry.error());

    // Text with no PEM block at all gets this fixed message rather than a parser reason.
    if (!firstBlock(keyPem)) return fail("key_pem: no PEM block found");
    // The first private-key block of the text (blocks of other types are passed over).
    auto bio = memBio(keyPem);
    // Reads the text again from its start. noPassphrase makes an encrypted key fail instead of
    // prompting.
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) return fail("key_pem: " + opensslReason("no private key found"));
    // The mismatch error OpenSSL queues is cleared, because the message returned is fixed.
    if (X509_check_private_key(cert->get(), key.get()) != 1) {
        ERR_clear_error();
        return fail("key_pem: private key does not match the certificate");
    }
    // The expiry read earlier is returned only after the key has matched.
    return expiry;
}

}  // namespace twql::ops
