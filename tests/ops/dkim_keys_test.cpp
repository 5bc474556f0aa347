// DKIM keys: generation through opendkim-genkey (arguments, directory, record text), the
// name checks before any path or tool, the listing's order and what it leaves out, and
// the public-key lookup.
#include "ops/dkim_keys.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim_fake_genkey.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::ops {
namespace {

using test::FakeTools;
using test::TempRoot;

// Fixture for the DKIM key tests. Before each test, opendkim-genkey is replaced by the script
// fake, which writes <selector>.private and <selector>.txt into its -D directory. Keys under
// /etc/opendkim are looked up inside the temporary root.
class DKIMKeys : public ::testing::Test {
protected:
    void SetUp() override {
        tools.setBody("opendkim-genkey", test::kFakeGenkeyBody);
    }
    TempRoot root;
    FakeTools tools;
};

// GenerateKey reports logical paths such as /etc/opendkim/keys/example.com/default.private. The
// tool, however, receives the real directory inside the temporary root. The key's PublicKey is the
// text of the .txt file the tool wrote.
TEST_F(DKIMKeys, GenerateRunsTheToolAndReturnsItsRecord) {
    auto key = GenerateKey("example.com", "default");
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->Domain, "example.com");
    EXPECT_EQ(key->Selector, "default");
    EXPECT_EQ(key->PublicKey, test::dkimRecordText("default", "example.com"));
    EXPECT_EQ(key->PrivateKey, "/etc/opendkim/keys/example.com/default.private");

    std::string keyDir = (root.path() / "etc/opendkim/keys/example.com").string();
    // The tool is called exactly once, with arguments in this order: key size 2048, domain,
    // directory, selector and -v. The key directory is created with mode 0750.
    EXPECT_EQ(tools.calls("opendkim-genkey"),
              (std::vector<std::vector<std::string>>{
                  {"-b", "2048", "-d", "example.com", "-D", keyDir, "-s", "default", "-v"}}));
    struct stat st {};
    ASSERT_EQ(::stat(keyDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // The comparison uses ordered_json, so it also checks key order: domain, selector, public_key,
    // private_key_path.
    auto json = toJson(*key);
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"domain", "example.com"},
                                                   {"selector", "default"},
                                                   {"public_key", key->PublicKey},
                                                   {"private_key_path", key->PrivateKey}})
                               .dump());
}

// Each bad domain or selector is refused by both GenerateKey and GetPublicKey with the same text.
// Domain errors are prefixed "domain: ". A selector containing a dot gets its own message, and an
// empty selector gets "selector: empty".
TEST_F(DKIMKeys, BadNamesAreRefusedBeforeAnyPathOrTool) {
    struct Case {
        std::string domain, selector, error;
    };
    const std::vector<Case> cases = {
        {"mail_1.example.com", "default", "domain: hostname: label contains invalid character"},
        {"../../etc", "default", "domain: hostname: contains '..'"},
        {"example.com/x", "default", "domain: hostname: contains separator or control char"},
        {"example.com", "s1.x", "selector: must be a single DNS label (no dots)"},
        {"example.com", "a_b", "hostname: label contains invalid character"},
        {"example.com", "", "selector: empty"},
    };
    for (const auto& c : cases) {
        auto generated = GenerateKey(c.domain, c.selector);
        ASSERT_FALSE(generated) << c.domain << " " << c.selector;
        EXPECT_EQ(generated.error().text(), c.error);
        auto looked = GetPublicKey(c.domain, c.selector);
        ASSERT_FALSE(looked);
        EXPECT_EQ(looked.error().text(), c.error);
    }
    // Validation runs before anything else: the tool is never called and no directory is created
    // under /etc/opendkim.
    EXPECT_TRUE(tools.calls("opendkim-genkey").empty());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/opendkim"));
}

// Three ways generation can fail. A non-zero exit gives only the exit status, without the tool's
// stderr. An exit of 0 with no .txt file written gives the read error with its logical path. A
// regular file where the domain directory should be gives the mkdir error.
TEST_F(DKIMKeys, GenerationFailures) {
    tools.respond("opendkim-genkey", "", "opendkim-genkey: failed\n", 1);
    auto failed = GenerateKey("example.com", "default");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "opendkim-genkey failed: exit status 1");

    // This response takes the place of the key-writing body, so the run succeeds but leaves no
    // files.
    tools.respond("opendkim-genkey", "");  // succeeds without writing anything
    auto unread = GenerateKey("example.com", "s1");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().text(),
              "failed to read public key: open /etc/opendkim/keys/example.com/s1.txt: no such file or directory");

    root.write("etc/opendkim/keys/blocked.example", "a file where the directory would be");
    auto blocked = GenerateKey("blocked.example", "default");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(),
              "failed to create key directory: mkdir /etc/opendkim/keys/blocked.example: not a directory");
}

// With no key tree, ListKeys returns an empty list rather than an error. Only the .txt files
// directly inside a real domain directory are listed. The list leaves out .private files, names
// that do not end in .txt, files at the top of the tree, a .txt that is a symbolic link, and a
// domain directory that is a symbolic link. Entries are sorted by domain and then by selector.
TEST_F(DKIMKeys, ListingOrderAndWhatItLeavesOut) {
    EXPECT_TRUE(ListKeys()->empty()) << "no key tree: an empty list";

    root.write("etc/opendkim/keys/b.example/mail.txt", "b mail\n");
    root.write("etc/opendkim/keys/a.example/s2.txt", "a s2\n");
    root.write("etc/opendkim/keys/a.example/s1.txt", "a s1\n");  // listed without its .private
    root.write("etc/opendkim/keys/a.example/s1.private", "key\n");
    root.write("etc/opendkim/keys/a.example/note.txt.bak", "not a record\n");
    root.write("etc/opendkim/keys/stray.txt", "not in a domain directory\n");
    root.write("secret", "root only\n", 0600);
    std::filesystem::create_symlink(root.path() / "secret", root.path() / "etc/opendkim/keys/a.example/leak.txt");
    std::filesystem::create_directory_symlink(root.path() / "etc/opendkim/keys/a.example",
                                              root.path() / "etc/opendkim/keys/c.example");

    auto keys = ListKeys();
    ASSERT_TRUE(keys) << keys.error().text();
    std::vector<std::string> got;
    for (const auto& k : *keys) got.push_back(k.Domain + "|" + k.Selector + "|" + k.DNSRecord);
    EXPECT_EQ(got, (std::vector<std::string>{"a.example|s1|a s1\n", "a.example|s2|a s2\n", "b.example|mail|b mail\n"}));
    // In listing entries the record is named dns_record; GenerateKey's result calls it public_key.
    EXPECT_EQ(toJson(keys->front()).dump(), R"({"domain":"a.example","selector":"s1","dns_record":"a s1\n"})");
}

// The lookup returns the .txt file's text unchanged. A missing selector gives "public key not
// found" followed by the open error.
TEST_F(DKIMKeys, PublicKeyLookup) {
    root.write("etc/opendkim/keys/example.com/default.txt", "record text\n");
    auto found = GetPublicKey("example.com", "default");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, "record text\n");
    auto missing = GetPublicKey("example.com", "other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "public key not found: open /etc/opendkim/keys/example.com/other.txt: no such file or directory");
}

}  // namespace
}  // namespace twql::ops
