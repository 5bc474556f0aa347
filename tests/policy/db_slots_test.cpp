// The gate in front of the database: a waiter past its deadline gives up without taking a
// slot, and a freed slot goes to the oldest waiter.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy/db_slots.h"

using namespace std::chrono_literals;
using twql::Deadline;
using twql::policy::DbSlots;

TEST(DbSlots, ExpiredWaiterGivesUpAndLeavesTheSlotForOthers) {
    DbSlots slots(1);
    ASSERT_TRUE(slots.enter(Deadline::none()));
    EXPECT_FALSE(slots.enter(Deadline::after(20ms)));
    EXPECT_FALSE(slots.enter(Deadline::after(0ms)));
    slots.leave();
    EXPECT_TRUE(slots.enter(Deadline::after(0ms)));  // the expired waiters took nothing
    slots.leave();
}

TEST(DbSlots, FreedSlotsGoToWaitersInArrivalOrder) {
    DbSlots slots(1);
    ASSERT_TRUE(slots.enter(Deadline::none()));
    std::vector<int> order;
    std::mutex orderMu;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(slots.enter(Deadline::none()));
            {
                std::lock_guard lock(orderMu);
                order.push_back(i);
            }
            slots.leave();
        });
        // The next waiter starts only once this one is queued.
        while (slots.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
    }
    slots.leave();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}
