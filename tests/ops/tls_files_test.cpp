// Certificate files: what the self-signed pair holds and where, the expiry reader, and
// which pair the reconciler is given.
#include "ops/tls_files.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace twql::ops {
namespace {

using namespace std::chrono_literals;
using test::TempRoot;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

std::string nameEntry(X509_NAME* name, int nid) {
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
    return buffer;
}

std::time_t toTime(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return ::timegm(&tm);
}

class TLSFiles : public ::testing::Test {
protected:
    mode_t modeOf(std::string_view rel) const {
        struct stat st {};
        EXPECT_EQ(::stat((root.path() / rel).c_str(), &st), 0) << rel;
        return st.st_mode & 07777;
    }
    TempRoot root;
};

TEST_F(TLSFiles, SelfSignedPairHoldsWhatTheServicesNeed) {
    std::time_t before = std::time(nullptr);
    auto made = GenerateSelfSigned("mail.example.com", "/etc/tarnwell-quayline/tls");
    ASSERT_TRUE(made) << made.error().text();
    std::time_t after = std::time(nullptr);

    EXPECT_EQ(modeOf("etc/tarnwell-quayline/tls"), 0700u);
    EXPECT_EQ(modeOf("etc/tarnwell-quayline/tls/cert.pem"), 0640u);
    EXPECT_EQ(modeOf("etc/tarnwell-quayline/tls/key.pem"), 0600u);

    std::string keyPem = root.read("etc/tarnwell-quayline/tls/key.pem");
    EXPECT_TRUE(keyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << keyPem.substr(0, 40);
    EXPECT_TRUE(keyPem.ends_with("-----END RSA PRIVATE KEY-----\n"));
    std::string certPem = root.read("etc/tarnwell-quayline/tls/cert.pem");
    EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));

    X509Ptr cert = parseCert(certPem);
    ASSERT_TRUE(cert);
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EXPECT_EQ(X509_verify(cert.get(), key), 1) << "signed with its own key";
    EVP_PKEY_free(key);

    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "mail.example.com");
    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Tarnwell Quayline");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
              "mail.example.com");
    GENERAL_NAMES_free(names);

    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1) << "no basic constraints";
    EXPECT_EQ(X509_check_ca(cert.get()), 0);

    std::time_t notBefore = toTime(X509_get0_notBefore(cert.get()));
    std::time_t notAfter = toTime(X509_get0_notAfter(cert.get()));
    EXPECT_GE(notBefore, before - 3600);
    EXPECT_LE(notBefore, after - 3600);
    std::tm later{};
    ::gmtime_r(&before, &later);
    later.tm_year += 1;
    EXPECT_GE(notAfter, ::timegm(&later));
    EXPECT_LE(notAfter, ::timegm(&later) + (after - before));

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    EXPECT_LE(ASN1_STRING_length(serial), 16);

    auto expiry = CertExpiry("/etc/tarnwell-quayline/tls/cert.pem");
    ASSERT_TRUE(expiry) << expiry.error().text();
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*expiry), notAfter);
}

TEST_F(TLSFiles, RegenerationKeepsTheModesOfExistingFiles) {
    root.write("etc/tarnwell-quayline/tls/cert.pem", "old", 0644);
    root.write("etc/tarnwell-quayline/tls/key.pem", "old", 0640);
    ASSERT_TRUE(GenerateSelfSigned("localhost", "/etc/tarnwell-quayline/tls/"));
    EXPECT_EQ(modeOf("etc/tarnwell-quayline/tls/cert.pem"), 0644u);
    EXPECT_EQ(modeOf("etc/tarnwell-quayline/tls/key.pem"), 0640u);
    EXPECT_TRUE(parseCert(root.read("etc/tarnwell-quayline/tls/cert.pem")));
}

TEST_F(TLSFiles, CertExpiryFailures) {
    root.write("etc/none.pem", "just text\n");
    root.write("etc/bad.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");

    auto missing = CertExpiry("/etc/missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open /etc/missing.pem: no such file or directory");
    auto none = CertExpiry("/etc/none.pem");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no PEM block in /etc/none.pem");
    auto bad = CertExpiry("/etc/bad.pem");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("x509: ")) << bad.error().text();
}

TEST_F(TLSFiles, ActiveCertChoice) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string hostname;
        ActiveCertChoice want;
        CertRecordHint record{};
    };
    const std::string le = "/etc/letsencrypt/live/mail.example.com/";
    const std::string own = "/etc/tarnwell-quayline/tls/";
    const std::string up = "/etc/tarnwell-quayline/tls/uploaded/mail.example.com/";
    const std::string upTyped = "/etc/tarnwell-quayline/tls/uploaded/Mail.Example.com/";
    const std::vector<std::string> all = {le + "fullchain.pem", le + "privkey.pem", up + "cert.pem",
                                          up + "key.pem",       own + "cert.pem",   own + "key.pem"};
    const std::vector<Case> cases = {
        {"both pairs", {le + "fullchain.pem", le + "privkey.pem", own + "cert.pem", own + "key.pem"},
         "mail.example.com", {le + "fullchain.pem", le + "privkey.pem", true}},
        {"certbot pair without key", {le + "fullchain.pem", own + "cert.pem", own + "key.pem"}, "mail.example.com",
         {own + "cert.pem", own + "key.pem", true}},
        {"certbot pair of another name", {le + "fullchain.pem", le + "privkey.pem"}, "other.example.com", {}},
        {"own cert without key", {own + "cert.pem"}, "mail.example.com", {}},
        {"nothing", {}, "", {}},
        // Unchecked, "../.." would find /etc/fullchain.pem and /etc/privkey.pem.
        {"unusable host name", {"/etc/letsencrypt/live/x", "/etc/fullchain.pem", "/etc/privkey.pem"}, "../..", {}},
        // An uploaded pair of the host name is used over the default one.
        {"uploaded and default", {up + "cert.pem", up + "key.pem", own + "cert.pem", own + "key.pem"},
         "mail.example.com", {up + "cert.pem", up + "key.pem", true}},
        {"uploaded without key", {up + "cert.pem", own + "cert.pem", own + "key.pem"}, "mail.example.com",
         {own + "cert.pem", own + "key.pem", true}},
        {"uploaded for another name", {up + "cert.pem", up + "key.pem"}, "other.example.com", {}},
        // The record names the latest upload or issuance for the name: that pair wins.
        {"record: uploaded", all, "mail.example.com", {up + "cert.pem", up + "key.pem", true},
         {"uploaded", "mail.example.com"}},
        {"record: letsencrypt", all, "mail.example.com", {le + "fullchain.pem", le + "privkey.pem", true},
         {"letsencrypt", "mail.example.com"}},
        {"record: self", all, "mail.example.com", {le + "fullchain.pem", le + "privkey.pem", true},
         {"self", "mail.example.com"}},
        {"no record", all, "mail.example.com", {le + "fullchain.pem", le + "privkey.pem", true}},
        {"record: uploaded, files gone", {le + "fullchain.pem", le + "privkey.pem"}, "mail.example.com",
         {le + "fullchain.pem", le + "privkey.pem", true}, {"uploaded", "mail.example.com"}},
        // Uploaded as typed with capitals: its files are found under that spelling.
        {"record spelled with capitals", {upTyped + "cert.pem", upTyped + "key.pem", own + "cert.pem", own + "key.pem"},
         "mail.example.com", {upTyped + "cert.pem", upTyped + "key.pem", true}, {"uploaded", "Mail.Example.com"}},
        {"record of another name", all, "mail.example.com", {le + "fullchain.pem", le + "privkey.pem", true},
         {"uploaded", "other.example.com"}},
    };
    for (const auto& c : cases) {
        TempRoot caseRoot;  // in place of the fixture's root for this case
        for (const auto& file : c.files) caseRoot.write(file.substr(1), "x");
        ActiveCertChoice got = ActiveCert(c.hostname, c.record);
        EXPECT_EQ(got.certPath, c.want.certPath) << c.name;
        EXPECT_EQ(got.keyPath, c.want.keyPath) << c.name;
        EXPECT_EQ(got.found, c.want.found) << c.name;
    }
}

}  // namespace
}  // namespace twql::ops
