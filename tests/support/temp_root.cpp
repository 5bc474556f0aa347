/*
 * Points TWQL_ROOT at the scratch directory while the object lives, keeping any earlier value so
 * the destructor restores or unsets it.
 */
#include "support/temp_root.h"

#include <cstdlib>

namespace twql::test {

TempRoot::TempRoot() {
    if (const char* value = std::getenv("TWQL_ROOT")) previous_ = value;
    ::setenv("TWQL_ROOT", path().c_str(), 1);
}

void TempRoot::renew() {
    static_cast<TempDir&>(*this) = TempDir();
    ::setenv("TWQL_ROOT", path().c_str(), 1);
}

TempRoot::~TempRoot() {
    if (previous_)
        ::setenv("TWQL_ROOT", previous_->c_str(), 1);
    else
        ::unsetenv("TWQL_ROOT");
}

}  // namespace twql::test
