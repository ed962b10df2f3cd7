// WorkerPool: persistent threads that run the tasks of engine calls.
//
// Starting a thread per call costs tens of microseconds, as much as a whole
// short spectrum; these workers start once and wait. A call hands the pool a
// batch of tasks and runs tasks itself too: after its first task it claims
// every task of its batch that no worker has started and runs it, so a call
// finishes even when all workers are busy with another caller's batch, and a
// pool of any size (even none) serves any number of tasks. Which thread runs
// a task never changes its result: tasks write only to their own outputs.
//
// A task's exception is caught on the thread that ran it and rethrown on the
// caller once the whole batch has ended. The workers touch nothing but the
// tasks; the destructor stops and joins them.
#pragma once

#include "memory_admission.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace spectral_engine {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers = 0) { grow(workers); }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_.size();
    }

    // Starts workers until there are at least `workers`. If starting one
    // fails, the ones already running stay (the destructor joins them) and
    // std::system_error propagates.
    void grow(std::size_t workers) {
        std::lock_guard<std::mutex> guard(lock_);
        if (threads_.size() >= workers) return;
        require_memory(saturating_product(workers - threads_.size(), 8u << 20), "worker threads' stacks");
        threads_.reserve(workers);
        while (threads_.size() < workers) threads_.emplace_back([this] { work(); });
    }

    // Runs task(0) .. task(count - 1) and returns when all have ended; task(0)
    // runs on the calling thread. Rethrows the first failure in task order.
    void run(std::size_t count, const std::function<void(std::size_t)>& task) {
        if (count == 0) return;
        Batch batch(count, task);
        if (count > 1) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (std::size_t i = 1; i < count; ++i) queue_.push_back(Entry{&batch, i});
            }
            wake_.notify_all();
        }
        batch.claim_and_run(0);
        for (std::size_t i = 1; i < count; ++i) batch.claim_and_run(i);
        batch.wait();
        // Entries of this batch that no worker took would point at a batch
        // that is about to end: withdraw them.
        if (count > 1) {
            std::lock_guard<std::mutex> guard(lock_);
            std::erase_if(queue_, [&batch](const Entry& e) { return e.batch == &batch; });
        }
        for (const auto& f : batch.failures)
            if (f) std::rethrow_exception(f);
    }

private:
    struct Batch {
        Batch(std::size_t count, const std::function<void(std::size_t)>& t)
            : task(t), claimed(count), failures(count), remaining(count) {}

        // Runs task i unless another thread has claimed it.
        void claim_and_run(std::size_t i) noexcept {
            if (!claimed[i].exchange(true)) run_claimed(i);
        }

        // Runs task i, which this thread has claimed. The batch's caller
        // waits for it, so the batch stays alive until the count drops.
        void run_claimed(std::size_t i) noexcept {
            try {
                task(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(lock);
            if (--remaining == 0) done.notify_all();
        }

        void wait() {
            std::unique_lock<std::mutex> guard(lock);
            done.wait(guard, [this] { return remaining == 0; });
        }

        const std::function<void(std::size_t)>& task;
        std::vector<std::atomic<bool>> claimed;
        std::vector<std::exception_ptr> failures;
        std::mutex lock;
        std::condition_variable done;
        std::size_t remaining;
    };

    struct Entry {
        Batch* batch;
        std::size_t index;
    };

    void work() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const Entry e = queue_.front();
            queue_.pop_front();
            // The claim is made under the queue's lock: the batch is alive
            // here, since its caller withdraws its entries under this lock
            // before it ends, and once claimed the caller waits for the task.
            if (e.batch->claimed[e.index].exchange(true)) continue;
            guard.unlock();
            e.batch->run_claimed(e.index);
            guard.lock();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The process's pool: started on first use, grown to the largest thread count
// asked for, joined when the library is unloaded at exit.
//
// A child made by fork has none of its parent's threads, and the pool's locks
// may have been held by one of them at the fork: the child leaves the
// parent's pool alone (never used, never joined, its memory left to the
// child's exit) and starts a pool of its own on first use. Joining the
// parent's would wait for ever.
class ProcessPool {
public:
    static WorkerPool& get() {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
        (void)registered;  // without the handler, a forked child must not use the pool: nothing worse than before
        std::lock_guard<std::mutex> guard(lock());
        std::unique_ptr<WorkerPool>& pool = slot();
        if (!pool) pool = std::make_unique<WorkerPool>();
        return *pool;
    }

private:
    static std::unique_ptr<WorkerPool>& slot() {
        static std::unique_ptr<WorkerPool> pool;
        return pool;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static void forget_in_child() noexcept {
        (void)slot().release();
        new (&lock()) std::mutex();  // held by a parent's thread at the fork, perhaps: a fresh one
    }
};

}  // namespace spectral_engine
