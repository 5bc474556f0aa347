// A counting gate in front of the database for the policy server's connection threads:
// at most `limit` of them talk to the pool at once, the rest wait here until their own
// deadline. Wakes one waiter per freed slot, where the pool itself would wake them all.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/deadline.h"

namespace twql::policy {

class DbSlots {
public:
    explicit DbSlots(int limit) : free_(limit > 0 ? limit : 1) {}

    // false when the deadline passed before a slot was free.
    bool enter(const Deadline& deadline) {
        std::unique_lock lock(mu_);
        auto ready = [this] { return free_ > 0; };
        if (auto when = deadline.when()) {
            if (!freed_.wait_until(lock, *when, ready)) return false;
        } else {
            freed_.wait(lock, ready);
        }
        --free_;
        return true;
    }

    void leave() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable freed_;
    int free_;
};

// Holds one slot for a scope.
class DbSlot {
public:
    DbSlot(DbSlots& slots, const Deadline& deadline) : slots_(slots), held_(slots.enter(deadline)) {}
    ~DbSlot() {
        if (held_) slots_.leave();
    }
    DbSlot(const DbSlot&) = delete;
    DbSlot& operator=(const DbSlot&) = delete;
    explicit operator bool() const { return held_; }

private:
    DbSlots& slots_;
    bool held_;
};

}  // namespace twql::policy
