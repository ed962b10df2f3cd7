// ThreadedOstran<T>: spreads one spectrum over several OstranFFTW workers.
//
// Each spectrum call divides the input's segments into consecutive runs of whole
// segments, one run per worker (worker 0 takes the remainder), runs worker 0 on
// the calling thread and every other worker with segments on a thread of its
// own, joins them in order, and then combines the workers' partial results with
// weights share/total on the calling thread, in worker order. Each worker
// normalises by its own segment count, so the weighted sum is the average over
// all segments: the single-worker result up to rounding, independent of timing.
//
// All FFTW planning stays on the owner's thread: configure plans every worker,
// and a cross spectrum makes every worker's second plan before any thread starts.
#pragma once

#include "ostran_fftw.hpp"

#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace spectral_engine {

// One worker's run of whole segments: it starts at sample first_sample and
// spans exactly `segments` segments of the whole input.
struct Share {
    std::uint64_t segments;
    std::uint64_t first_sample;
    std::uint64_t length;
};

// Divides `total` segments of length nft, nstep apart, among n workers: worker 0
// takes q + (total mod n), every other worker q = total / n, in consecutive runs:
// the segments a single worker would process, none skipped or repeated.
inline std::vector<Share> divide_segments(std::uint64_t total, std::uint64_t n, std::uint64_t nft,
                                          std::uint64_t nstep) {
    const std::uint64_t q = total / n;
    std::vector<Share> shares(n);
    std::uint64_t first_segment = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t s = (j == 0) ? total - (n - 1) * q : q;
        shares[j].segments = s;
        shares[j].first_sample = first_segment * nstep;
        shares[j].length = (s == 0) ? 0 : (s - 1) * nstep + nft;
        first_segment += s;
    }
    return shares;
}

template <typename T>
class ThreadedOstran : public Ostran<T> {
public:
    explicit ThreadedOstran(std::int32_t n) {
        if (n < 1) throw std::invalid_argument("ThreadedOstran: the number of workers must be at least 1");
        require_memory(saturating_product(static_cast<std::uint64_t>(n), sizeof(OstranFFTW<T>) + sizeof(void*)),
                       std::to_string(n) + " workers");
        workers.reserve(static_cast<std::size_t>(n));
        for (std::int32_t j = 0; j < n; ++j) workers.push_back(std::make_unique<OstranFFTW<T>>());
    }

    // The workers (members) go first, then the base releases the window copy
    // they were borrowing.
    ~ThreadedOstran() override = default;

    void clear() override {
        Ostran<T>::clear();
        for (auto& w : workers) w->clear();
    }

    // Configures every worker with our parameters, one after the other, on this
    // thread. Each worker forgets its borrowed window here; set_window lends the
    // new one.
    void setup() override {
        // Workers of the old size must not survive a failure below.
        for (auto& w : workers) w->clear();
        require_memory(saturating_product(workers.size(), OstranFFTW<T>::bytes_needed(this->Nft)),
                       std::to_string(workers.size()) + " workers with FFTs of length Nft = " + std::to_string(this->Nft));
        for (auto& w : workers) w->configure(this->Nft, this->Nstep, this->rate);
    }

    void set_window(const T* w) override {
        Ostran<T>::set_window(w);  // on failure the workers keep the copy, which still exists
        lend_window_to_workers();
    }

    // A window lent to the estimator is lent on to every worker, so no worker is
    // ever left borrowing a copy the estimator has just released.
    void use_window(T* w) override {
        Ostran<T>::use_window(w);
        lend_window_to_workers();
    }

    void auto_spectrum(const T* x, std::uint64_t length, T* out) override {
        require_workers_set_up();
        const std::uint64_t total = this->count_segments(length);
        if (total == 0) {  // no whole segment: Navg 0, result untouched
            this->Navg = 0;
            return;
        }
        const std::uint64_t Nout = this->Nout;
        std::vector<T> partial(workers.size() * Nout, T(0));
        const std::vector<Share> shares = divide_segments(total, workers.size(), this->Nft, this->Nstep);
        this->Navg = total;
        run_workers(shares, [&](std::size_t j) {
            workers[j]->auto_spectrum(x + shares[j].first_sample, shares[j].length, &partial[j * Nout]);
        });
        for (std::size_t j = 0; j < workers.size(); ++j) {
            if (shares[j].segments == 0) continue;
            const T weight = static_cast<T>(shares[j].segments) / static_cast<T>(total);
            const T* p = &partial[j * Nout];
            for (std::uint64_t k = 0; k < Nout; ++k) out[k] = weight * p[k] + out[k];
        }
    }

    void cross_spectrum(const T* x, const T* y, std::uint64_t length, T* out_x, T* out_y,
                        std::complex<T>* out_xy) override {
        require_workers_set_up();
        // Second plans are made here, on the owner's thread, never on a worker's.
        for (auto& w : workers) w->setup_cross();
        const std::uint64_t total = this->count_segments(length);
        if (total == 0) {
            this->Navg = 0;
            return;
        }
        const std::uint64_t Nout = this->Nout;
        const std::size_t n = workers.size();
        std::vector<T> partial_x(n * Nout, T(0));
        std::vector<T> partial_y(n * Nout, T(0));
        std::vector<std::complex<T>> partial_xy(n * Nout, std::complex<T>(0));
        // The same division as auto_spectrum, also with fewer segments than
        // workers: worker 0 then takes them all.
        const std::vector<Share> shares = divide_segments(total, workers.size(), this->Nft, this->Nstep);
        this->Navg = total;
        run_workers(shares, [&](std::size_t j) {
            const Share& s = shares[j];
            workers[j]->cross_spectrum(x + s.first_sample, y + s.first_sample, s.length, &partial_x[j * Nout],
                                       &partial_y[j * Nout], &partial_xy[j * Nout]);
        });
        T* xy = reinterpret_cast<T*>(out_xy);
        for (std::size_t j = 0; j < n; ++j) {
            if (shares[j].segments == 0) continue;
            const T weight = static_cast<T>(shares[j].segments) / static_cast<T>(total);
            const T* px = &partial_x[j * Nout];
            const T* py = &partial_y[j * Nout];
            const T* pxy = reinterpret_cast<const T*>(&partial_xy[j * Nout]);
            for (std::uint64_t k = 0; k < Nout; ++k) {
                out_x[k] = weight * px[k] + out_x[k];
                out_y[k] = weight * py[k] + out_y[k];
            }
            for (std::uint64_t k = 0; k < 2 * Nout; ++k) xy[k] = weight * pxy[k] + xy[k];
        }
    }

    const OstranFFTW<T>& worker(std::size_t j) const { return *workers.at(j); }

private:
    void lend_window_to_workers() noexcept {
        for (auto& w : workers) w->use_window(this->window);
    }

    void require_workers_set_up() const {
        for (const auto& w : workers)
            if (!w->is_set_up() || w->get_Nft() != this->Nft || w->get_Nstep() != this->Nstep)
                throw std::logic_error("ThreadedOstran: configure must succeed before a spectrum is computed");
    }

    // Joins every thread that was started, in start order, also when starting a
    // later one failed: a joinable std::thread must never be destroyed.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    };

    // Runs task(j) for every worker that has segments and returns once all have
    // ended. Worker 0's share runs on the calling thread, which would otherwise
    // only wait: one thread fewer to start, and the share that is read first
    // stays on the core that has just been working. Every other worker gets a
    // thread of its own. A thread that cannot be started makes the call throw
    // std::system_error, after the threads already running have been joined. A
    // task's exception is carried back and rethrown here, after the joins,
    // instead of ending the process.
    template <typename Task>
    void run_workers(const std::vector<Share>& shares, const Task& task) {
        std::vector<std::exception_ptr> failures(workers.size());
        auto guarded = [&task, &failures](std::size_t j) noexcept {
            try {
                task(j);
            } catch (...) {
                failures[j] = std::current_exception();
            }
        };
        std::vector<std::thread> threads;
        threads.reserve(workers.size());
        {
            JoinAll join_all{threads};
            for (std::size_t j = 1; j < workers.size(); ++j) {
                if (shares[j].segments == 0) continue;
                threads.emplace_back(guarded, j);
            }
            if (shares[0].segments != 0) guarded(0);
        }
        for (const auto& f : failures)
            if (f) std::rethrow_exception(f);
    }

    std::vector<std::unique_ptr<OstranFFTW<T>>> workers;
};

}  // namespace spectral_engine
