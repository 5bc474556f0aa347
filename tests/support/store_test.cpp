/*
 * Prepares each store test with a schema-ready pool on a fresh database, shared through ref.
 */
#include "support/store_test.h"

#include <gtest/gtest.h>

namespace twql::test {

void StoreTest::SetUp() {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = schemaPool();
    ASSERT_TRUE(pool);
    ref = std::make_shared<db::PoolRef>(dbUrl(), pool);
}

}  // namespace twql::test
