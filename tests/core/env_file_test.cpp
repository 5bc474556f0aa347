// The environment file's reader and the text rewrite of its one writer: both must see
// the same key on the same line.
#include <gtest/gtest.h>

#include "core/env_file.h"

using twql::EnvPairs;
using twql::parseEnvText;
using twql::rewriteEnvText;

TEST(ParseEnvText, ReadsValuesLiterally) {
    struct Case {
        const char* text;
        EnvPairs want;
    } cases[] = {
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"# comment\n\n   # indented comment\nA=x", {{"A", "x"}}},
        {"  A  =  spaced value  \n", {{"A", "spaced value"}}},
        {"A=\"quoted\"\nB='single'\nC=\"mismatched'\n", {{"A", "quoted"}, {"B", "single"}, {"C", "\"mismatched'"}}},
        {"ADMIN_HASH=$2b$10$abcdefghijklmnopqrstuu\n", {{"ADMIN_HASH", "$2b$10$abcdefghijklmnopqrstuu"}}},
        {"A=b=c\n", {{"A", "b=c"}}},
        {"A=value # not a comment\n", {{"A", "value # not a comment"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"EMPTY=\n", {{"EMPTY", ""}}},
    };
    for (const auto& c : cases) {
        auto got = parseEnvText(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ParseEnvText, RefusesMalformedLines) {
    for (const char* text : {"JUSTAWORD\n", "=value\n", "A B=1\n"}) EXPECT_FALSE(parseEnvText(text)) << text;
}

TEST(RewriteEnvText, ReplacesFirstLineOfEachKeyDropsLaterOnesKeepsTheRest) {
    struct Case {
        const char* text;
        EnvPairs pairs;
        const char* want;
    } cases[] = {
        {"", {{"K", "v"}}, "K=v\n"},
        {"# top\nMAIL_BASE_DIR=/a\nX=1\nMAIL_BASE_DIR=/b\n", {{"MAIL_BASE_DIR", "/new"}},
         "# top\nMAIL_BASE_DIR=/new\nX=1\n"},
        {"A=1", {{"B", "2"}}, "A=1\nB=2\n"},  // gains the final LF
        {"MAIL_BASE_DIR_OLD=/x\n", {{"MAIL_BASE_DIR", "/y"}}, "MAIL_BASE_DIR_OLD=/x\nMAIL_BASE_DIR=/y\n"},
        {" K=indented\n", {{"K", "v"}}, "K=v\n"},
        {"garbage line\nK=old\n", {{"K", "new"}}, "garbage line\nK=new\n"},
        {"K=1\r\nL=2\r\n", {{"L", "3"}}, "K=1\nL=3\n"},
        // Every form the reader takes as the key is the key's line.
        {"ADMIN_HASH = $2b$10$old\n", {{"ADMIN_HASH", "H"}}, "ADMIN_HASH=H\n"},
        {"export ADMIN_HASH=$2b$10$old\nA=1\n", {{"ADMIN_HASH", "H"}}, "ADMIN_HASH=H\nA=1\n"},
        {"\tADMIN_HASH\t=\"old\"\nADMIN_HASH=older\nexport ADMIN_HASH = oldest\n", {{"ADMIN_HASH", "H"}},
         "ADMIN_HASH=H\n"},
        {"# ADMIN_HASH=commented\nADMIN_HASHES=x\n", {{"ADMIN_HASH", "H"}},
         "# ADMIN_HASH=commented\nADMIN_HASHES=x\nADMIN_HASH=H\n"},
        // Several keys in one rewrite, in the file's order where present, appended in the given order.
        {"ADMIN_HASH=h0\nX=1\nADMIN_USER=u0\nADMIN_HASH=h1\n", {{"ADMIN_USER", "u"}, {"ADMIN_HASH", "h"}, {"NEW", "n"}},
         "ADMIN_HASH=h\nX=1\nADMIN_USER=u\nNEW=n\n"},
        {"A=1\n\n", {{"B", "2"}}, "A=1\n\nB=2\n"},
    };
    for (const auto& c : cases) {
        auto got = rewriteEnvText(c.text, c.pairs);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
        // What the reader then sees for each key is the value just written.
        auto read = parseEnvText(*got);
        if (!read) continue;  // malformed lines are kept, so some texts stay unparsable
        for (const auto& [key, value] : c.pairs) {
            auto first = std::find_if(read->begin(), read->end(), [&](const auto& p) { return p.first == key; });
            ASSERT_NE(first, read->end()) << key;
            EXPECT_EQ(first->second, value) << c.text;
        }
    }
}

TEST(RewriteEnvText, RefusesOverlongLine) {
    std::string text = "A=" + std::string(70 * 1024, 'x') + "\n";
    EXPECT_FALSE(rewriteEnvText(text, {{"B", "1"}}));
}
