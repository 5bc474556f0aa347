/*
 * Builds a fresh EC key and a self-signed certificate with OpenSSL and returns both as PEM text.
 * Subject and issuer are the same name, holding only the host as CN, and the certificate is signed
 * with its own key.
 */
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace twql::test {

namespace {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points data at the BIO's own buffer without copying, so the string must
    // copy it before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TestPair makeTestPair(const std::string& hostname, std::chrono::system_clock::time_point notBefore,
                      std::chrono::system_clock::time_point notAfter) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("openssl: cannot make key or certificate");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(notAfter));
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hostname.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("openssl: cannot sign");

    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    TestPair pair{bioText(certBio), bioText(keyBio),
                  std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(notAfter))};
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
}

TestPair makeTestPair(const std::string& hostname) {
    auto now = std::chrono::system_clock::now();
    // Starting an hour early keeps the certificate valid even when the checking clock runs
    // slightly behind; thirty days is 720 hours.
    return makeTestPair(hostname, now - std::chrono::hours(1), now + std::chrono::hours(24 * 30));
}

}  // namespace twql::test
