// The administrator allowlist: address matching, reading and writing the file, the
// restriction state, and the middleware in a router chain.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/admin_ip_restriction.h"
#include "http/router.h"
#include "http/security_headers.h"
#include "security/admin_allowlist.h"
#include "support/temp_root.h"

using twql::security::AdminIPStatus;
using twql::security::allowlistAdmits;
using twql::security::LoadAdminIPs;
using twql::security::parseAdminIPs;
using twql::security::SaveAdminIPs;

namespace {

// Path relative to the test root, used for both the fixture's reads and writes.
const char* kAllowlist = "etc/tarnwell-quayline/admin_allowed_ips.txt";
// The exact header a save writes; both lines are comments, so it parses to no entries.
const std::string kHeader =
    "# Admin login IP allowlist — one IP or CIDR per line\n"
    "# Leave empty to allow all IPs\n";
// The exact JSON body sent to a refused peer.
const std::string kDenied = R"({"error":"access denied: your IP is not in the admin allowlist"})";

// Creates the configuration directory, so writes and saves have a place to go.
class AllowlistFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline");
    }
    std::filesystem::path file() const { return root.path() / kAllowlist; }
    // Masks the file type and keeps only the permission bits, so expected modes compare as octal
    // values.
    mode_t modeOf(const std::filesystem::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    twql::test::TempRoot root;
};

}  // namespace

TEST(AllowlistMatching, EntriesAgainstPeerAddresses) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> admitted;
        std::vector<std::string> refused;
    } cases[] = {
        {{"192.0.2.0/24", "2001:db8::1"},
         {"192.0.2.77", "192.0.2.0", "192.0.2.255", "2001:db8::1", "2001:0db8:0:0::1", "::ffff:192.0.2.77"},
         {"198.51.100.1", "192.0.3.1", "2001:db8::2", "::1", "127.0.0.1"}},
        // Mapped and plain IPv4 are one address, on either side.
        {{"192.0.2.10"}, {"192.0.2.10", "::ffff:192.0.2.10", "::FFFF:c000:20a"}, {"192.0.2.11", "::192.0.2.10"}},
        {{"::ffff:192.0.2.10"}, {"192.0.2.10"}, {"192.0.2.11"}},
        {{"::ffff:192.0.2.0/120"}, {"192.0.2.99", "::ffff:192.0.2.1"}, {"192.0.3.1"}},
        // Host bits in a network entry are ignored; a zero-padded prefix length is read as decimal.
        {{"192.0.2.1/24"}, {"192.0.2.200"}, {"192.0.1.255"}},
        {{"10.0.0.0/008"}, {"10.255.255.255"}, {"11.0.0.0"}},
        {{"2001:db8::/32"}, {"2001:db8:ffff::5"}, {"2001:db9::1", "192.0.2.1"}},
        {{"0.0.0.0/0"}, {"203.0.113.9", "::ffff:8.8.8.8"}, {"::1"}},
        // An IPv6 network holds only IPv6 peers, even ::/0.
        {{"::/0"}, {"::1", "fe80::1"}, {"192.0.2.1"}},
        // Order does not matter; the first match admits.
        {{"junk", "198.51.100.0/24", "192.0.2.5"}, {"192.0.2.5", "198.51.100.42"}, {"192.0.2.6"}},
        // Junk entries never match, so a list of only junk refuses everyone.
        {{"not-an-ip", "192.0.2.1 # office", "192.0.2.0/33", "192.0.2.01", "192.0.2.1/", "/24", "fe80::1%eth0",
          "192.0.2.0/-1", "192.0.2.0/24x", "2001:db8::/129", "[::1]"},
         {},
         {"192.0.2.1", "192.0.2.0", "fe80::1", "::1"}},
        // Entries are trimmed once more before matching.
        {{"  192.0.2.7\t"}, {"192.0.2.7"}, {}},
        // Peers that are not bare addresses match nothing, not even the widest network.
        {{"0.0.0.0/0", "::/0"}, {}, {"", "localhost", "[::1]", "192.0.2.1:8080", "fe80::1%eth0", " 192.0.2.1"}},
    };
    for (const auto& c : cases) {
        std::string list;
        // The brackets make the blanks around an entry visible in failure messages.
        for (const auto& e : c.entries) list += "[" + e + "]";
        for (const auto& peer : c.admitted) EXPECT_TRUE(allowlistAdmits(c.entries, peer)) << list << " peer " << peer;
        for (const auto& peer : c.refused) EXPECT_FALSE(allowlistAdmits(c.entries, peer)) << list << " peer " << peer;
    }
}

// Lines are trimmed, and blank lines and lines starting with '#' after trimming are dropped.
// Inline "# office" text and invalid addresses are kept, since they are only checked at match
// time. A last line without a newline still counts. A line of 64*1024 bytes stops reading and
// loses what follows, while 64*1024-1 blanks plus a newline fit and reading goes on.
TEST(AllowlistText, LinesBecomeEntries) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"header only", kHeader, {}},
        {"empty", "", {}},
        {"entries", kHeader + "192.0.2.0/24\n2001:db8::1\n", {"192.0.2.0/24", "2001:db8::1"}},
        {"crlf, blanks, trimming", "\r\n  192.0.2.1  \r\n\n\t\n2001:db8::1", {"192.0.2.1", "2001:db8::1"}},
        {"comments", "# one\n   # indented comment\n192.0.2.1 # office\n#192.0.2.2\n", {"192.0.2.1 # office"}},
        {"junk kept", "hello world\n999.1.1.1\n", {"hello world", "999.1.1.1"}},
        {"long line ends reading", "192.0.2.1\n" + std::string(64 * 1024, 'x') + "\n192.0.2.2\n", {"192.0.2.1"}},
        {"longest line that fits", std::string(64 * 1024 - 1, ' ') + "\n192.0.2.2\n", {"192.0.2.2"}},
    };
    // The parser works on text alone, with no file involved.
    for (const auto& c : cases) EXPECT_EQ(parseAdminIPs(c.text), c.want) << c.name;
}

// A missing file is inactive with reason "missing" and loads as an empty list. A header alone is
// "empty". Count includes invalid entries, so "junk" makes it 2.
TEST_F(AllowlistFiles, ThreeStatesFollowTheFile) {
    auto missing = AdminIPStatus();
    EXPECT_EQ(twql::jsonText(twql::security::toJson(missing)), R"({"active":false,"reason":"missing","count":0})");
    auto none = LoadAdminIPs();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    root.write(kAllowlist, kHeader);
    auto empty = AdminIPStatus();
    EXPECT_FALSE(empty.Active);
    EXPECT_EQ(empty.Reason, "empty");
    EXPECT_EQ(empty.Count, 0);

    root.write(kAllowlist, kHeader + "192.0.2.0/24\njunk\n");
    auto active = AdminIPStatus();
    EXPECT_TRUE(active.Active);
    EXPECT_EQ(active.Reason, "active");
    EXPECT_EQ(active.Count, 2);
}

// A directory where the file should be fails to load, and the status treats it as missing, that
// is, inactive.
TEST_F(AllowlistFiles, UnreadableFileReportsMissingAndLoadFails) {
    std::filesystem::create_directories(file());  // a directory cannot be read as a list
    auto loaded = LoadAdminIPs();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("/etc/tarnwell-quayline/admin_allowed_ips.txt"), std::string::npos)
        << loaded.error().message;
    auto state = AdminIPStatus();
    EXPECT_FALSE(state.Active);
    EXPECT_EQ(state.Reason, "missing");
}

// Saving trims entries, drops blank ones and gives a new file mode 0640. Loading it back returns
// the same list.
TEST_F(AllowlistFiles, SaveWritesHeaderAndTrimmedEntriesThroughARename) {
    ASSERT_TRUE(SaveAdminIPs({"  192.0.2.1  ", "", "   ", "2001:db8::/32"}));
    EXPECT_EQ(root.read(kAllowlist), kHeader + "192.0.2.1\n2001:db8::/32\n");
    EXPECT_EQ(modeOf(file()), 0640u);
    auto back = LoadAdminIPs();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<std::string>{"192.0.2.1", "2001:db8::/32"}));

    // An existing file keeps the mode it has.
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    // An empty list writes the header alone, which reads back as the "empty" state.
    ASSERT_TRUE(SaveAdminIPs({}));
    EXPECT_EQ(root.read(kAllowlist), kHeader);
    EXPECT_EQ(modeOf(file()), 0600u);

    // No temporary file is left beside it.
    int files = 0;
    // A count of one means the temporary file used for the rename is gone.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(AllowlistFiles, SaveFailureLeavesTheOldFile) {
    root.write(kAllowlist, kHeader + "192.0.2.1\n");
    ::setenv("TWQL_ROOT", (root.path() / "nowhere").c_str(), 1);
    auto saved = SaveAdminIPs({"198.51.100.1"});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("/etc/tarnwell-quayline/"), std::string::npos) << saved.error().message;
    EXPECT_EQ(root.read(kAllowlist), kHeader + "192.0.2.1\n");
}

namespace {

// The middleware between the security headers and the routes, as the router installs it.
class AllowlistMiddleware : public AllowlistFiles {
protected:
    // Security headers come first, so refused responses still carry X-Frame-Options. Each route
    // only counts the calls that reach it.
    void SetUp() override {
        AllowlistFiles::SetUp();
        router.use(twql::http::securityHeaders);
        router.use(twql::api::AdminIPRestriction);
        for (const char* path : {"/health", "/login", "/api/v1/domains"})
            router.handle("GET", path, [this](twql::http::Context& c) {
                ++handled;
                c.res.text(200, "text/plain", "ok");
            });
    }

    // Builds the request with the given peer address and dispatches it in-process, so the peer is
    // exactly the string passed.
    twql::http::Response get(const std::string& path, const std::string& peer,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        twql::http::Request req;
        req.method = "GET";
        req.path = path;
        req.remoteAddr = peer;
        for (const auto& [k, v] : headers) req.headers.emplace(k, v);
        twql::http::Response res;
        router.dispatch(req, res);
        return res;
    }

    twql::http::Router router;
    int handled = 0;
};

}  // namespace

// Every path is refused for an outside peer, unknown paths included, and no handler runs. An
// admitted peer gets 404 for an unknown path, so the check runs before routing.
TEST_F(AllowlistMiddleware, RefusesPeersOutsideAnActiveListOnEveryPath) {
    root.write(kAllowlist, kHeader + "192.0.2.0/24\n2001:db8::1\n");
    for (const char* path : {"/health", "/login", "/api/v1/domains", "/no/such/page"}) {
        auto res = get(path, "198.51.100.1");
        EXPECT_EQ(res.status, 403) << path;
        EXPECT_EQ(res.body, kDenied) << path;
        EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << path;
    }
    EXPECT_EQ(handled, 0);

    EXPECT_EQ(get("/health", "192.0.2.77").status, 200);
    EXPECT_EQ(get("/login", "2001:db8::1").status, 200);
    EXPECT_EQ(get("/login", "::ffff:192.0.2.9").status, 200);
    EXPECT_EQ(get("/no/such/page", "192.0.2.77").status, 404);
    EXPECT_EQ(handled, 3);
}

// Only the connection's peer address counts: headers claiming an admitted address do not admit,
// and headers naming an outside address do not refuse.
TEST_F(AllowlistMiddleware, ForwardingHeadersAreNeverConsulted) {
    root.write(kAllowlist, kHeader + "192.0.2.0/24\n");
    auto res = get("/api/v1/domains", "198.51.100.1",
                   {{"X-Forwarded-For", "192.0.2.5"}, {"X-Real-IP", "192.0.2.5"}, {"Forwarded", "for=192.0.2.5"}});
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, kDenied);
    // Nor can they take an admitted peer's access away.
    EXPECT_EQ(get("/api/v1/domains", "192.0.2.5", {{"X-Forwarded-For", "198.51.100.1"}}).status, 200);
}

// A missing file, a file with no entries and an unreadable file all admit any peer.
TEST_F(AllowlistMiddleware, InactiveListsAdmitEveryone) {
    EXPECT_EQ(get("/health", "198.51.100.1").status, 200);  // no file
    root.write(kAllowlist, kHeader + "\n   \n# 192.0.2.1\n");
    EXPECT_EQ(get("/health", "198.51.100.1").status, 200);  // no entries
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    EXPECT_EQ(get("/health", "198.51.100.1").status, 200);  // unreadable
    EXPECT_EQ(handled, 3);
}

// The file is read again for each request, so both an outside atomic write and SaveAdminIPs take
// effect on the very next request.
TEST_F(AllowlistMiddleware, ChangesTakeEffectWithTheNextRequest) {
    root.write(kAllowlist, kHeader + "192.0.2.1\n");
    EXPECT_EQ(get("/health", "192.0.2.2").status, 403);
    twql::test::writeFileAtomic(file(), kHeader + "192.0.2.1\n192.0.2.2\n");
    EXPECT_EQ(get("/health", "192.0.2.2").status, 200);
    ASSERT_TRUE(SaveAdminIPs({"192.0.2.1"}));
    EXPECT_EQ(get("/health", "192.0.2.2").status, 403);
}
