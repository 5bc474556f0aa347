// The /api/v1/tls endpoints on an in-process server with a real database, real PEM
// material made here, a stand-in certbot and a recorder in place of the background
// reconcile.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/cert_handler.h"
#include "ops/tls_files.h"
#include "core/time_format.h"
#include "db/pool_ref.h"
#include "support/fake_tools.h"
#include "support/in_process_server.h"
#include "support/temp_root.h"
#include "support/test_certs.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::FakeTools;
using twql::test::makeTestPair;
using twql::test::TempRoot;

namespace {

using Clock = std::chrono::system_clock;

// Runs the certificate handler inside the test process against the test database, with certbot
// recorded through FakeTools and both reconcile callbacks replaced by recorders.
class CertEndpoints : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        schemaPool();
        // Registers certbot so later tests can set its answers and read its recorded arguments
        // through tools.calls.
        tools.add("certbot");
        poolRef = std::make_shared<twql::db::PoolRef>(dbUrl(), pool());
        handler = std::make_shared<twql::api::CertHandler>(
            twql::store::CertStore(poolRef),
            [this](std::string reason) {
                // The handler appends from the server side while tests read through
                // reconcileReasons, so both use mu.
                std::lock_guard lock(mu);
                reconciles.push_back(reason);
            },
            [this]() -> twql::Result<twql::mailconf::AppliedTLS> {
                {
                    std::lock_guard lock(mu);
                    reconciles.push_back("cert upload");
                }
                if (applyTLS) return applyTLS();
                // As a run would choose for a host presenting kServicesHost, without a record.
                return twql::mailconf::AppliedTLS{kServicesHost, twql::ops::ActiveCert(kServicesHost)};
            });
        // Routes capture their own copy of the shared pointer, keeping the handler alive as long
        // as the router holds the routes.
        auto h = handler;
        router.handle("GET", "/tls/certs", [h](twql::http::Context& c) { h->ListCerts(c); });
        router.handle("POST", "/tls/issue", [h](twql::http::Context& c) { h->IssueCertificate(c); });
        router.handle("POST", "/tls/upload", [h](twql::http::Context& c) { h->UploadCert(c); });
        // The upload route reads a form body, matching the httplib::Params that upload() sends.
        router.setBodyKind("POST", "/tls/upload", twql::http::BodyKind::Form);
        router.handle("DELETE", "/tls/certs/:id", [h](twql::http::Context& c) { h->DeleteCert(c); });
        router.handle("POST", "/tls/renew", [h](twql::http::Context& c) { h->RenewCertificates(c); });
        server = std::make_unique<twql::test::InProcessServer>(router);
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    // Sends the three fields as a form post; -1 with an empty JSON value means no response
    // arrived.
    std::pair<int, json> upload(const std::string& host, const std::string& cert, const std::string& key) {
        auto cl = server->client();
        auto r = cl.Post("/tls/upload", httplib::Params{{"hostname", host}, {"cert_pem", cert}, {"key_pem", key}});
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto cl = server->client();
        // GET and DELETE go out without a body; any other method is sent as a POST with a JSON
        // body.
        auto r = method == "GET"      ? cl.Get(path)
                 : method == "DELETE" ? cl.Delete(path)
                                      : cl.Post(path, body, "application/json");
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    json certs() { return call("GET", "/tls/certs").second["certs"]; }
    std::vector<std::string> reconcileReasons() {
        std::lock_guard lock(mu);
        return reconciles;
    }
    // Every file below the host root, for "nothing written".
    std::vector<std::string> files() {
        // The listing is taken before and after a batch of requests and compared, so any file
        // created by a refused upload shows up as a difference.
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(root.path())) out.push_back(e.path().string());
        return out;
    }
    // Formats to whole seconds, as the API's expires_at values are expected to be written.
    static std::string rfc(Clock::time_point t) { return twql::formatRfc3339Seconds(t); }

    TempRoot root;
    FakeTools tools;
    std::shared_ptr<twql::db::PoolRef> poolRef;
    std::shared_ptr<twql::api::CertHandler> handler;
    twql::http::Router router;
    std::unique_ptr<twql::test::InProcessServer> server;
    std::mutex mu;
    std::vector<std::string> reconciles;
    // Stands in for the upload's reconcile when set.
    std::function<twql::Result<twql::mailconf::AppliedTLS>()> applyTLS;
    // The host name the default upload callback says the mail services present.
    static constexpr const char* kServicesHost = "mail.example.org";
};

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    // Keeps the permission bits plus setuid, setgid and sticky, dropping the file type; a failed
    // stat gives 0, so a missing path fails every mode check.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(CertEndpoints, UploadWritesFilesRecordAndReconciles) {
    auto pair = makeTestPair("mail.example.org");
    // The host name is padded with blanks and the PEM texts with extra line breaks, to show that
    // all three are trimmed before use.
    auto [status, body] = upload("  mail.example.org ", "\n" + pair.certPem, pair.keyPem + "\n\n");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, json({{"message", "certificate uploaded and applied"},
                          {"expires_at", rfc(pair.notAfter)},
                          {"applied", true}}));

    auto dir = root.path() / "etc/tarnwell-quayline/tls/uploaded/mail.example.org";
    // Directory 0700, certificate 0640, key 0600: the key is readable by its owner alone.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "cert.pem"), 0640u);
    EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
    // The submitted text, trimmed: no final line break.
    EXPECT_EQ(twql::test::readFile(dir / "cert.pem") + "\n", pair.certPem);
    EXPECT_EQ(twql::test::readFile(dir / "key.pem") + "\n", pair.keyPem);
    // Exactly one entry: an upload uses only its own reconcile callback, never the background one.
    EXPECT_EQ(reconcileReasons(), std::vector<std::string>{"cert upload"});

    json list = certs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hostname"], "mail.example.org");
    // The record keeps the path as seen on the host, without the temporary root the files were
    // really written under.
    EXPECT_EQ(list[0]["cert_path"], "/etc/tarnwell-quayline/tls/uploaded/mail.example.org/cert.pem");
    EXPECT_EQ(list[0]["key_path"], "/etc/tarnwell-quayline/tls/uploaded/mail.example.org/key.pem");
    EXPECT_EQ(list[0]["issuer"], "uploaded");
    EXPECT_EQ(list[0]["expires_at"], rfc(pair.notAfter));

    // A second upload for the name keeps the id and takes the new expiry; an expired
    // certificate is accepted (dates are not compared with now).
    auto expired = makeTestPair("mail.example.org", Clock::now() - std::chrono::hours(48),
                                Clock::now() - std::chrono::hours(24));
    ASSERT_EQ(upload("mail.example.org", expired.certPem, expired.keyPem).first, 200);
    json again = certs();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], list[0]["id"]);
    EXPECT_EQ(again[0]["expires_at"], rfc(expired.notAfter));
}

TEST_F(CertEndpoints, UploadAnswerSaysWhatTheServicesKeepAndWhy) {
    // Uploaded for a name the services do not present: stored, but not what they use.
    auto other = makeTestPair("other.example.org");
    auto [status, body] = upload("other.example.org", other.certPem, other.keyPem);
    ASSERT_EQ(status, 200) << body;
    // The pair is for a name the services do not present, so the answer is 200 with applied false,
    // and the message names what the services keep: nothing while no pair exists.
    EXPECT_EQ(body["applied"], false);
    EXPECT_EQ(body["message"], "certificate uploaded, not applied: the mail services present the host name "
                               "mail.example.org, not other.example.org; they keep no certificate");
    EXPECT_EQ(body["expires_at"], rfc(other.notAfter));
    // Once a pair exists at the default TLS paths under the root, the same refusal names that
    // certificate instead.
    root.write("etc/tarnwell-quayline/tls/cert.pem", "pem");
    root.write("etc/tarnwell-quayline/tls/key.pem", "pem");
    EXPECT_EQ(upload("other.example.org", other.certPem, other.keyPem).second["message"],
              "certificate uploaded, not applied: the mail services present the host name mail.example.org, not "
              "other.example.org; they keep /etc/tarnwell-quayline/tls/cert.pem");

    // The reconcile failed (and put its files back): the answer is an error, the upload stays.
    applyTLS = []() -> twql::Result<twql::mailconf::AppliedTLS> {
        return twql::fail("Dovecot: validate config: doveconf -n: exit status 89: bad ssl_key");
    };
    auto pair = makeTestPair("mail.example.org");
    auto [failed, failedBody] = upload("mail.example.org", pair.certPem, pair.keyPem);
    // The failed apply turns into a 500 whose error joins the upload notice, the reconcile's own
    // message and a note that the services keep their earlier configuration.
    EXPECT_EQ(failed, 500);
    EXPECT_EQ(failedBody, json({{"error", "certificate uploaded, not applied: Dovecot: validate config: doveconf -n: "
                                          "exit status 89: bad ssl_key; the mail services keep their earlier "
                                          "configuration"}}));
    // Both host names remain recorded even though the last apply failed.
    EXPECT_EQ(certs().size(), 2u);
    // Three uploads give three entries, the failed one included, since the callback records before
    // trying to apply.
    EXPECT_EQ(reconcileReasons(), (std::vector<std::string>{"cert upload", "cert upload", "cert upload"}));
}

// The upload through the real reconcile (stand-in tools, the test database): the pair
// uploaded for the host name in Postfix's myhostname is what Dovecot and Postfix are given,
// also where a certbot pair of that name exists, because the upload is the newer act.
TEST_F(CertEndpoints, UploadIsAppliedByTheReconcile) {
    // The real reconcile runs these tools, so all of them must be registered.
    for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools.add(tool);
    // The reconcile reads the database address from this file under the root.
    root.write("etc/tarnwell-quayline/.env", "DATABASE_URL=" + dbUrl() + "\n");
    // Postfix's myhostname decides which host name the services present.
    root.write("etc/postfix/main.cf", "myhostname = mail.example.org\n");
    root.write("etc/postfix/master.cf", "smtp      inet  n       -       y       -       -       smtpd\n");
    // A certbot pair for the same name exists, so the test shows the uploaded pair is chosen over
    // it.
    root.write("etc/letsencrypt/live/mail.example.org/fullchain.pem", "pem");
    root.write("etc/letsencrypt/live/mail.example.org/privkey.pem", "pem");
    // Runs the real TLS reconcile, discarding its progress messages.
    applyTLS = [] { return twql::mailconf::reconcileForTLS([](std::string_view) {}); };

    auto pair = makeTestPair("mail.example.org");
    auto [status, body] = upload("mail.example.org", pair.certPem, pair.keyPem);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["message"], "certificate uploaded and applied");
    EXPECT_EQ(body["applied"], true);
    const std::string dir = "/etc/tarnwell-quayline/tls/uploaded/mail.example.org/";
    std::string ssl = twql::test::readFile(root.path() / "etc/dovecot/conf.d/10-ssl.conf");
    EXPECT_NE(ssl.find("ssl_cert = <" + dir + "cert.pem\n"), std::string::npos) << ssl;
    // The last postconf call must set the Postfix certificate to the uploaded file, as 10-ssl.conf
    // does for Dovecot above.
    auto postconf = tools.calls("postconf").back();
    EXPECT_NE(std::find(postconf.begin(), postconf.end(), "smtpd_tls_cert_file = " + dir + "cert.pem"),
              postconf.end());

    // A pair for a name the services do not present changes nothing.
    auto other = makeTestPair("other.example.org");
    // Uploading for another name leaves the applied pair in place, and the answer names the
    // uploaded pair for mail.example.org as what the services keep.
    auto [otherStatus, otherBody] = upload("other.example.org", other.certPem, other.keyPem);
    EXPECT_EQ(otherStatus, 200);
    EXPECT_EQ(otherBody["message"], "certificate uploaded, not applied: the mail services present the host name "
                                    "mail.example.org, not other.example.org; they keep " + dir + "cert.pem");
}

TEST_F(CertEndpoints, UploadRefusalsWriteNothingAndRunNothing) {
    auto pair = makeTestPair("mail.example.org");
    // A second pair for the same name, so its key is well-formed but does not belong to pair's
    // certificate.
    auto other = makeTestPair("mail.example.org");
    struct Case {
        const char* name;
        std::string host, cert, key;
        std::string error;  // exact, or a prefix ending in ": "
    } cases[] = {
        {"missing host", "  ", pair.certPem, pair.keyPem, "hostname, cert_pem and key_pem are required"},
        {"missing key", "mail.example.org", pair.certPem, " \n", "hostname, cert_pem and key_pem are required"},
        {"traversal", "../../etc", pair.certPem, pair.keyPem, "hostname: "},
        {"slash", "a/b", pair.certPem, pair.keyPem, "hostname: "},
        {"dash", "-bad.example", pair.certPem, pair.keyPem, "hostname: "},
        {"empty label", "a..b", pair.certPem, pair.keyPem, "hostname: "},
        {"blank inside", "a b.example", pair.certPem, pair.keyPem, "hostname: "},
        {"dot", ".", pair.certPem, pair.keyPem, "hostname: "},
        {"no cert block", "mail.example.org", "garbage", pair.keyPem, "cert_pem: no PEM block found"},
        {"key block as cert", "mail.example.org", pair.keyPem, pair.keyPem, "cert_pem: "},
        {"no key block", "mail.example.org", pair.certPem, "garbage", "key_pem: no PEM block found"},
        {"certificate as key", "mail.example.org", pair.certPem, pair.certPem, "key_pem: "},
        {"foreign key", "mail.example.org", pair.certPem, other.keyPem,
         "key_pem: private key does not match the certificate"},
    };
    // Every refusal below must leave the tree, the database, the reconcile log and the tool log
    // untouched.
    auto before = files();
    for (const auto& c : cases) {
        auto [status, body] = upload(c.host, c.cert, c.key);
        EXPECT_EQ(status, 400) << c.name;
        std::string error = body.value("error", "");
        // Expected errors ending in ": " are prefixes, and the real error must go on past them;
        // all others must match exactly.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(certs().empty());
    EXPECT_TRUE(reconcileReasons().empty());
    EXPECT_TRUE(tools.allCalls().empty());
}

// Bad input is refused before certbot is run; then a failing run and a successful one are checked
// for their answers, records and reconciles.
TEST_F(CertEndpoints, IssueRunsCertbotAndRecords) {
    struct Refusal {
        std::string body;
        std::string error;
    } refusals[] = {
        {R"({"domain":"-mail.example.org","email":"a@b.c"})",
         "domain: hostname: label may not start or end with '-'"},
        {R"({"domain":"../x","email":"a@b.c"})", "domain: "},
        {R"({"domain":"mail.example.org"})", "field \"email\" is required"},
        {"nope", "invalid JSON"},
    };
    // Only the leading part of each error is fixed, so validation details after it may change.
    for (const auto& r : refusals) {
        auto [status, body] = call("POST", "/tls/issue", r.body);
        EXPECT_EQ(status, 400) << r.body;
        EXPECT_TRUE(body.value("error", "").starts_with(r.error)) << body;
    }
    // None of the refusals may have run certbot.
    EXPECT_TRUE(tools.allCalls().empty());

    // Certbot prints one line framed by blanks and exits with 1.
    tools.respond("certbot", "\n  Problem binding to port 80\n", {}, 1);
    // The error is certbot's output trimmed, and the exit status goes into detail.
    EXPECT_EQ(call("POST", "/tls/issue", R"({"domain":"mail.example.org","email":"a@b.c"})"),
              (std::pair<int, json>{500, {{"error", "Problem binding to port 80"}, {"detail", "exit status 1"}}}));
    // The exact argument list: a standalone run without prompts, with the domain as both
    // certificate name and the name to cover.
    EXPECT_EQ(tools.calls("certbot"), (std::vector<std::vector<std::string>>{
                                          {"certonly", "--standalone", "--non-interactive", "--agree-tos", "--email",
                                           "a@b.c", "--cert-name", "mail.example.org", "-d", "mail.example.org"}}));
    // A failed issuance starts no reconcile.
    EXPECT_TRUE(reconcileReasons().empty());

    // Success with a file that cannot be parsed: recorded without expiry, still 200.
    tools.respond("certbot", "ok\n");
    // Certbot succeeds but leaves a chain that cannot be parsed, so no expiry can be read from it.
    root.write("etc/letsencrypt/live/mail.example.org/fullchain.pem", "not pem");
    EXPECT_EQ(call("POST", "/tls/issue", R"({"domain":"mail.example.org","email":"a@b.c"})"),
              (std::pair<int, json>{200, {{"message", "certificate issued"}}}));
    json list = certs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["issuer"], "letsencrypt");
    EXPECT_EQ(list[0]["cert_path"], "/etc/letsencrypt/live/mail.example.org/fullchain.pem");
    EXPECT_EQ(list[0]["key_path"], "/etc/letsencrypt/live/mail.example.org/privkey.pem");
    // The record has no expires_at key at all, not an empty one.
    EXPECT_FALSE(list[0].contains("expires_at"));
    EXPECT_EQ(reconcileReasons(), std::vector<std::string>{"cert issuance"});
}

TEST_F(CertEndpoints, RenewRefreshesCertbotExpiries) {
    // A failing renew gives 500 with certbot's output and exit status, and starts no reconcile.
    tools.respond("certbot", "renew failed\n", {}, 2);
    EXPECT_EQ(call("POST", "/tls/renew"),
              (std::pair<int, json>{500, {{"error", "renew failed"}, {"detail", "exit status 2"}}}));
    EXPECT_TRUE(reconcileReasons().empty());

    auto uploaded = makeTestPair("up.example.org");
    // An uploaded record is added first, to show renew leaves uploaded certificates alone; its
    // upload also logs "cert upload".
    ASSERT_EQ(upload("up.example.org", uploaded.certPem, uploaded.keyPem).first, 200);
    // Two certbot records with an old expiry; only le.example.org gets a readable chain below,
    // gone.example.org has no file at all.
    execSql("INSERT INTO tls_certs (hostname, cert_path, key_path, issuer, expires_at) VALUES "
            "('le.example.org', '/etc/letsencrypt/live/le.example.org/fullchain.pem', 'k', 'letsencrypt', "
            "'2020-01-01'), "
            "('gone.example.org', '/etc/letsencrypt/live/gone.example.org/fullchain.pem', 'k', 'letsencrypt', "
            "'2020-01-01')");
    // A fresh pair valid for 90 days, written where le.example.org's record points.
    auto renewed = makeTestPair("le.example.org", Clock::now(), Clock::now() + std::chrono::hours(24 * 90));
    root.write("etc/letsencrypt/live/le.example.org/fullchain.pem", renewed.certPem);

    tools.respond("certbot", "");
    EXPECT_EQ(call("POST", "/tls/renew"), (std::pair<int, json>{200, {{"message", "certificates renewed"}}}));
    // Renew runs certbot once with "renew --quiet", then starts one background reconcile with the
    // reason "cert renew".
    EXPECT_EQ(tools.calls("certbot").back(), (std::vector<std::string>{"renew", "--quiet"}));
    EXPECT_EQ(reconcileReasons(), (std::vector<std::string>{"cert upload", "cert renew"}));
    std::map<std::string, std::string> expiries;
    for (const auto& c : certs()) expiries[c["hostname"]] = c.value("expires_at", "");
    // The readable chain replaces the stored expiry with its notAfter.
    EXPECT_EQ(expiries["le.example.org"], rfc(renewed.notAfter));
    EXPECT_EQ(expiries["gone.example.org"], "2020-01-01T00:00:00Z");  // unreadable file: left, logged
    // The uploaded record keeps the expiry it was uploaded with.
    EXPECT_EQ(expiries["up.example.org"], rfc(uploaded.notAfter));
}

TEST_F(CertEndpoints, ListAndDelete) {
    // An empty table still answers with an empty certs array, not a missing key or null.
    EXPECT_EQ(call("GET", "/tls/certs"), (std::pair<int, json>{200, {{"certs", json::array()}}}));
    execSql("INSERT INTO tls_certs (hostname, cert_path, key_path, issuer, created_at) VALUES "
            "('old.example', 'c', 'k', 'self', now() - interval '1 day'), ('new.example', 'c', 'k', 'uploaded', now())");
    json list = certs();
    ASSERT_EQ(list.size(), 2u);
    // Listed newest first by creation time.
    EXPECT_EQ(list[0]["hostname"], "new.example");
    EXPECT_EQ(list[1]["hostname"], "old.example");

    // A non-numeric id is refused with 400, but an id that matches no record still answers 200, so
    // deleting is repeatable.
    EXPECT_EQ(call("DELETE", "/tls/certs/abc"), (std::pair<int, json>{400, {{"error", "invalid id"}}}));
    EXPECT_EQ(call("DELETE", "/tls/certs/999999"),
              (std::pair<int, json>{200, {{"message", "certificate record removed"}}}));
    // Deletes new.example by the id the listing gave, leaving only old.example.
    EXPECT_EQ(call("DELETE", "/tls/certs/" + std::to_string(list[0]["id"].get<int64_t>())).first, 200);
    list = certs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hostname"], "old.example");
}
