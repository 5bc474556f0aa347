/*
 * Creates the default self-signed RSA certificate and key with OpenSSL and writes both as PEM,
 * reads the not-after time of a certificate file, and chooses which existing certificate and key
 * pair to configure by testing paths on disk. OpenSSL objects live in unique_ptr aliases whose
 * deleters call the matching free function, so every early return releases them, and opensslError
 * turns the library's error queue into message text.
 */
#include "ops/tls_files.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/name_checks.h"
#include "core/strings.h"
#include "ops/cert_upload.h"

namespace twql::ops {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter; the function must return void, hence
// freeBio for BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void freeBio(BIO* bio) { BIO_free(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

// The library's queued error texts, oldest first, and an empty queue afterwards.
std::string opensslError(std::string_view fallback) {
    std::string text;
    // Texts join with "; "; with nothing queued, the fallback gives the message its text.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's buffer; the string copies size bytes, so the BIO may be freed
    // afterwards.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

bool addExtension(X509* cert, int nid, const char* value) {
    // The value is parsed as configuration text, where a "critical," prefix marks the extension
    // critical; X509_add_ext adds a copy, so ext is freed either way.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// One DNS name built as a value, not parsed from configuration text: a host name holding
// a comma cannot add names of its own.
bool addDNSName(X509* cert, std::string_view hostname) {
    NamesPtr names(GENERAL_NAMES_new());
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Until linked, name and text are separate objects, so a failure frees each; ASN1_STRING_set
    // takes an explicit length because a string_view need not end in NUL.
    if (!names || !name || !text ||
        ASN1_STRING_set(text, hostname.data(), static_cast<int>(hostname.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        return false;
    }
    // From here text belongs to name, and after a successful push name belongs to names, whose
    // deleter frees the stack with its entries; add1_ext_i2d encodes the names into the
    // certificate.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

Result<X509Ptr> buildCertificate(EVP_PKEY* key, std::string_view hostname, const BIGNUM* serial) {
    X509Ptr cert(X509_new());
    if (!cert) return failf("create cert: {}", opensslError("out of memory"));
    std::time_t now = std::time(nullptr);
    std::tm later{};
    ::gmtime_r(&now, &later);
    later.tm_year += 1;  // the same day and time a year on (29 February rolls to 1 March)
    std::time_t notAfter = ::timegm(&later);

    X509_NAME* name = X509_get_subject_name(cert.get());
    auto text = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The && chain stops at the first failing step, and opensslError reports what the library
    // queued. The issuer is the subject itself and the signature uses the certificate's own key
    // with SHA-256. notBefore is now minus 3600 seconds, so a peer whose clock runs somewhat
    // behind still accepts it; the CN passes its length, while -1 lets the library measure the O
    // literal.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text("Tarnwell Quayline"), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(hostname),
                                         static_cast<int>(hostname.size()), -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
              addExtension(cert.get(), NID_ext_key_usage, "serverAuth") && addDNSName(cert.get(), hostname) &&
              X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) return failf("create cert: {}", opensslError("could not build the certificate"));
    return cert;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return fmt::format("{}/{}", dir, name);
}

bool exists(std::string_view logicalPath) {
    struct stat st {};
    // Any successful stat counts, whatever the file type; a failed stat reads as absent.
    return ::stat(hostPath(logicalPath).c_str(), &st) == 0;
}

}  // namespace

Result<void> GenerateSelfSigned(std::string_view hostname, std::string_view dir) {
    if (auto made = makeDirs(dir, 0700); !made) return made;

    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return failf("generate key: {}", opensslError("RSA key generation failed"));

    unsigned char serialBytes[16];  // uniform in [0, 2^128)
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
        return failf("serial number: {}", opensslError("no random bytes"));
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    if (!serial) return failf("serial number: {}", opensslError("out of memory"));

    auto cert = buildCertificate(key.get(), hostname, serial.get());
    if (!cert) return std::unexpected(cert.error());

    BioPtr certPem(BIO_new(BIO_s_mem()));
    BioPtr keyPem(BIO_new(BIO_s_mem()));
    // PEM goes to memory BIOs first, so nothing is written until both encodings succeed.
    if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), cert->get()) != 1)
        return failf("encode cert: {}", opensslError("PEM encoding failed"));
    // The traditional form of an RSA key is PKCS #1: "RSA PRIVATE KEY".
    if (PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failf("encode key: {}", opensslError("PEM encoding failed"));

    WriteOptions certOptions{.mode = 0640, .keepExistingOwnerAndMode = true, .createParents = false};
    if (auto written = writeFileAtomic(joinPath(dir, "cert.pem"), bioText(certPem.get()), certOptions); !written)
        return written;
    WriteOptions keyOptions{.mode = 0600, .keepExistingOwnerAndMode = true, .createParents = false};
    return writeFileAtomic(joinPath(dir, "key.pem"), bioText(keyPem.get()), keyOptions);
}

Result<std::chrono::system_clock::time_point> CertExpiry(std::string_view path) {
    auto content = readWholeFile(path);
    if (!content) return std::unexpected(content.error());

    BioPtr bio(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // ERR_clear_error drops what PEM_read_bio queued, since this error has its own text and a
    // later opensslError call would otherwise report it.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
        ERR_clear_error();
        return failf("no PEM block in {}", path);
    }
    // The block's type name is freed unchecked: whatever the first block holds, its bytes are
    // parsed as a certificate, and anything else fails in d2i_X509.
    OPENSSL_free(name);
    OPENSSL_free(header);
    // d2i_X509 advances the cursor it is given, so data keeps the start that OPENSSL_free needs.
    const unsigned char* cursor = data;
    X509Ptr cert(d2i_X509(nullptr, &cursor, length));
    OPENSSL_free(data);
    if (!cert) return failf("x509: {}", opensslError("malformed certificate"));

    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) != 1)
        return failf("x509: {}", opensslError("malformed validity"));
    // ASN1_TIME_to_tm gives UTC fields, so timegm, not mktime, converts them.
    return std::chrono::system_clock::from_time_t(::timegm(&notAfter));
}

ActiveCertChoice ActiveCert(std::string_view hostname, const CertRecordHint& record) {
    auto pairIfPresent = [](std::string cert, std::string key) -> std::optional<ActiveCertChoice> {
        if (exists(cert) && exists(key)) return ActiveCertChoice{std::move(cert), std::move(key), true};
        return std::nullopt;
    };
    auto letsEncrypt = [&](std::string_view name) {
        std::string live = fmt::format("/etc/letsencrypt/live/{}", name);
        return pairIfPresent(live + "/fullchain.pem", live + "/privkey.pem");
    };
    auto uploaded = [&](std::string_view name) {
        std::string dir = joinPath(kUploadedCertsDir, name);
        return pairIfPresent(dir + "/cert.pem", dir + "/key.pem");
    };
    // Only a real host name can name a directory; anything else would make a path out of
    // whatever the host name holds.
    if (validate::Hostname(hostname)) {
        std::optional<ActiveCertChoice> chosen;
        // The record applies only to the same name in any letter case, and only when its own
        // spelling is a valid host name, since that spelling becomes the path. Hostname
        // "mail.example.org" with record {"uploaded", "Mail.Example.org"} tries the uploaded
        // directory "Mail.Example.org" first; issuer "self" or empty chooses nothing here.
        if (equalFoldAscii(record.hostname, hostname) && validate::Hostname(record.hostname)) {
            if (record.issuer == "uploaded") chosen = uploaded(record.hostname);
            else if (record.issuer == "letsencrypt") chosen = letsEncrypt(record.hostname);
        }
        if (!chosen) chosen = letsEncrypt(hostname);
        if (!chosen) chosen = uploaded(hostname);
        if (chosen) return *chosen;
    }
    if (auto fallback = pairIfPresent(joinPath(kDefaultTLSDir, "cert.pem"), joinPath(kDefaultTLSDir, "key.pem")))
        return *fallback;
    return {};
}

}  // namespace twql::ops
