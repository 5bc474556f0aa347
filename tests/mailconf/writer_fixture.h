// A temporary host root for the writer tests, with fake tools and helpers to read what was
// written. onlyFakeTools() narrows PATH to the stand-ins, so a program the host happens to
// have installed cannot count as found.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PATH", tools.dir().c_str(), 1);
    }

    std::string written(std::string_view logical) const { return root.read(logical.substr(1)); }
    bool exists(std::string_view logical) const { return std::filesystem::exists(root.path() / logical.substr(1)); }
    mode_t modeOf(std::string_view logical) const {
        struct stat st {};
        EXPECT_EQ(::stat((root.path() / logical.substr(1)).c_str(), &st), 0) << logical;
        return st.st_mode & 07777;
    }

    test::TempRoot root;
    test::FakeTools tools;  // restores PATH when the test ends
};

}  // namespace twql::mailconf
