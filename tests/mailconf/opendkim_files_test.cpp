// The usable DKIM keys (name checks, the private key file) and the OpenDKIM files written
// from them, against golden files.
#include "mailconf/opendkim_files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "writer_fixture.h"

namespace twql::mailconf {
namespace {

// Adds a helper that lays out one DKIM key under etc/opendkim/keys/<domain>/ in the fixture's
// temporary root.
class OpenDKIMFiles : public WriterTest {
protected:
    // Always writes the selector's .txt record. The .private file, with mode 0600, is written only
    // when withPrivate is set, so a test can build a key that lacks it.
    void key(const std::string& domain, const std::string& selector, bool withPrivate = true) {
        root.write("etc/opendkim/keys/" + domain + "/" + selector + ".txt", selector + " record\n");
        if (withPrivate) root.write("etc/opendkim/keys/" + domain + "/" + selector + ".private", "key\n", 0600);
    }
};

TEST_F(OpenDKIMFiles, ScanKeepsCheckedNamesWithAPrivateKey) {
    key("beta.example", "mail");
    key("alpha.example", "s2024");
    key("alpha.example", "default");
    // No .private file for this selector, so the scan must leave it out.
    key("alpha.example", "orphan", false);
    // Names made by hand that would put extra fields or lines into the tables.
    key("bad_domain.example", "default");
    key("alpha.example", "two.labels");
    key("alpha.example", "with space");

    // Each key is flattened to "domain selector path", so the list comparison checks order as well
    // as content.
    auto keys = scanDKIMKeys();
    std::vector<std::string> got;
    for (const auto& k : keys) got.push_back(k.Domain + " " + k.Selector + " " + k.PrivatePath);
    // The order is by domain, then selector, not creation order: beta.example was made first but
    // comes last, and default comes before s2024. PrivatePath is the host path under /etc, without
    // the temporary root in front.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "alpha.example default /etc/opendkim/keys/alpha.example/default.private",
                       "alpha.example s2024 /etc/opendkim/keys/alpha.example/s2024.private",
                       "beta.example mail /etc/opendkim/keys/beta.example/mail.private",
                   }));
}

// No keys tree was created here, so the scan returns an empty list instead of failing.
TEST_F(OpenDKIMFiles, ScanOfAMissingTreeIsEmpty) { EXPECT_TRUE(scanDKIMKeys().empty()); }

TEST_F(OpenDKIMFiles, FilesMatchTheGoldenFiles) {
    key("beta.example", "mail");
    key("alpha.example", "s2024");
    key("alpha.example", "default");
    ASSERT_TRUE(writeOpenDKIMConfig(scanDKIMKeys()));

    EXPECT_EQ(written(kOpenDKIMConfPath), golden::read("opendkim.conf"));
    EXPECT_EQ(written(kOpenDKIMTrustedHostsPath), golden::read("TrustedHosts"));
    EXPECT_EQ(written(kOpenDKIMKeyTablePath), golden::read("KeyTable"));
    EXPECT_EQ(written(kOpenDKIMSigningTablePath), golden::read("SigningTable"));
    // Every one of the four written files must have mode 0640.
    for (auto path : {kOpenDKIMConfPath, kOpenDKIMTrustedHostsPath, kOpenDKIMKeyTablePath, kOpenDKIMSigningTablePath})
        EXPECT_EQ(modeOf(path), 0640u) << path;
}

// With an empty key list the writer still succeeds. It leaves the existing KeyTable byte for byte
// and does not create opendkim.conf.
TEST_F(OpenDKIMFiles, NoKeysLeavesExistingFilesAlone) {
    root.write("etc/opendkim/KeyTable", "hand made\n");
    ASSERT_TRUE(writeOpenDKIMConfig({}));
    EXPECT_EQ(written(kOpenDKIMKeyTablePath), "hand made\n");
    EXPECT_FALSE(exists(kOpenDKIMConfPath));
}

TEST_F(OpenDKIMFiles, CreatesItsDirectoryWithMode0750) {
    // The key is passed in directly rather than scanned, so nothing exists under etc/opendkim
    // beforehand and the writer must create kOpenDKIMDir itself.
    ASSERT_TRUE(writeOpenDKIMConfig({{"alpha.example", "default", "/etc/opendkim/keys/alpha.example/default.private"}}));
    EXPECT_EQ(modeOf(kOpenDKIMDir), 0750u);
}

}  // namespace
}  // namespace twql::mailconf
