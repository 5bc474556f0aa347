// A test database with the product schema and a pool reference on it: the ground the
// store tests build their stores on.
#pragma once

#include <memory>

#include "db/pool_ref.h"
#include "support/test_database.h"

namespace twql::test {

class StoreTest : public DatabaseTest {
protected:
    // Fails the test (fatally) when the database or its schema cannot be had; a subclass's
    // SetUp checks HasFatalFailure() before it uses ref.
    void SetUp() override;

    std::shared_ptr<db::PoolRef> ref;
};

}  // namespace twql::test
