// A counting gate in front of the database for the policy server's connection threads:
// at most `limit` of them talk to the pool at once, the rest queue here until their own
// deadline. First come, first served, and a freed slot wakes exactly one waiter (the
// pool's own wait would wake them all), so a hundred busy Postfix connections neither
// stampede nor starve one another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/deadline.h"

namespace twql::policy {

class DbSlots {
public:
    explicit DbSlots(int limit) : free_(limit > 0 ? limit : 1) {}

    // false when the deadline passed before a slot was free.
    bool enter(const Deadline& deadline) {
        std::unique_lock lock(mu_);
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            return true;
        }
        Waiter self;
        waiters_.push_back(&self);
        auto granted = [&self] { return self.granted; };
        if (auto when = deadline.when()) {
            if (!self.handedOver.wait_until(lock, *when, granted)) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
                return false;
            }
        } else {
            self.handedOver.wait(lock, granted);
        }
        return true;  // leave() passed its slot straight to us
    }

    void leave() {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        // Signalled under the lock: the waiter cannot return (and destroy itself) before.
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        next->handedOver.notify_one();
    }

    // Threads queued for a slot right now.
    std::size_t waiting() {
        std::lock_guard lock(mu_);
        return waiters_.size();
    }

private:
    struct Waiter {
        std::condition_variable handedOver;
        bool granted = false;
    };

    std::mutex mu_;
    int free_;
    std::deque<Waiter*> waiters_;  // oldest first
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
