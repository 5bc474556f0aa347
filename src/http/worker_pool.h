// The HTTP server's workers: handler jobs run on a fixed set of threads. One client address
// may hold all workers but `keptFree`, and no more than `maxPerAddress`; its further jobs
// wait in the queue while other addresses' jobs are served.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace twql::http {

class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::size_t keptFree, std::size_t maxPerAddress);
    // Runs the queued jobs to the end, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::string address, std::function<void()> job);

private:
    struct Job {
        std::string address;
        std::function<void()> fn;
    };
    void run();

    std::size_t perAddress_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::unordered_map<std::string, std::size_t> busy_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace twql::http
