// A temporary host root: a scratch directory set as TWQL_ROOT for the life of the object,
// so every system path the code under test opens lands below it. The value found before
// is put back when it goes.
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace twql::test {

class TempRoot : public TempDir {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // An empty directory in place of the old one (removed), set as TWQL_ROOT.
    void renew();

private:
    std::optional<std::string> previous_;
};

}  // namespace twql::test
