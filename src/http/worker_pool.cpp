#include "http/worker_pool.h"

#include <algorithm>

namespace twql::http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t keptFree, std::size_t maxPerAddress)
    : perAddress_(std::max<std::size_t>(1, std::min(threads > keptFree ? threads - keptFree : 1, maxPerAddress))) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::string address, std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back({std::move(address), std::move(job)});
    }
    cv_.notify_one();
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        auto pick = queue_.end();
        cv_.wait(lock, [&] {
            pick = std::find_if(queue_.begin(), queue_.end(),
                                [&](const Job& j) { return busy_[j.address] < perAddress_; });
            return pick != queue_.end() || (stopping_ && queue_.empty());
        });
        if (pick == queue_.end()) return;
        Job job = std::move(*pick);
        queue_.erase(pick);
        ++busy_[job.address];
        lock.unlock();
        job.fn();
        job.fn = nullptr;
        lock.lock();
        if (--busy_[job.address] == 0) busy_.erase(job.address);
        // This thread takes the next job itself; one more is woken for a job of this
        // address that the cap held back. Waking every idle worker per finished job
        // only has them scan the queue and sleep again.
        if (!queue_.empty()) cv_.notify_one();
    }
}

}  // namespace twql::http
