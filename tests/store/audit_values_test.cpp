// Audit values are made to fit their columns, so the row is always written.
#include <string>

#include <gtest/gtest.h>

#include "store/audit_store.h"

namespace {

TEST(FitAuditValue, CutsToCharactersAndReplacesWhatTextCannotHold) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        size_t width;
        std::string want;
    } cases[] = {
        {"/api/v1/domains/5", 255, "/api/v1/domains/5"},
        {std::string(300, '7'), 255, std::string(255, '7')},
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},                      // characters, not bytes
        {"a\xE2\x82\xAC", 2, "a\xE2\x82\xAC"},                      // a three-byte character kept whole
        {std::string("a\0b", 3), 10, "a" + replacement + "b"},      // NUL
        {"a\xFF" "b", 10, "a" + replacement + "b"},                 // not UTF-8
        {"a\xE2\x82", 10, "a" + replacement + replacement},         // cut short
        {"\xED\xA0\x80", 10, replacement + replacement + replacement},  // a surrogate
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::store::fitAuditValue(c.in, c.width), c.want) << c.in;
}

}  // namespace
