// WelchEngine<T>: adds the segments of strided signals to a WelchState.
//
// T is the precision of the transforms (float on fftwf_*, double on fftw_*);
// the samples are T or std::complex<T>, read in place through StridedSignal.
// Every sum is kept in double whatever T is: a float sum over 10^6 segments
// loses four digits.
//
// Work division. A call with `threads` t splits its work into up to 4 t tasks
// fixed by t and the input's size alone, never by timing (which thread runs
// which task is timing's choice, and changes nothing):
//   - with at least as many channels as tasks, each task takes a consecutive
//     range of whole channels and adds straight into the state;
//   - with fewer channels, each channel's segments are split into consecutive
//     runs; the first run adds into the state, later runs into partial sums
//     that the caller adds afterwards, channel by channel, in run order.
// Median periodograms are written to their own rows by whichever task
// computes them. So a result depends on t only through the order of additions
// (rounding), and not at all on which thread ran what.
//
// The engine owns the window (in T) and shares the process's plan for its
// transform; it never sees Python and reports failures only by exceptions.
#pragma once

#include "../fftw_memory.hpp"
#include "../memory_admission.hpp"
#include "segment_loader.hpp"
#include "segment_plan.hpp"
#include "settings.hpp"
#include "strided_signal.hpp"
#include "welch_state.hpp"
#include "worker_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace spectral_engine::welch {

template <typename T>
class WelchEngine {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "FFTW offers float and double");

public:
    // Work below this many transformed points (segments x nfft) per task is
    // not worth waking a second thread for.
    static constexpr std::uint64_t min_points_per_task = std::uint64_t{1} << 17;
    static constexpr std::uint64_t tasks_per_thread = 4;

    explicit WelchEngine(WelchSettings settings)
        : settings_(std::move(settings)),
          window_(fftw_alloc<T>(settings_.nperseg)),
          plan_(SegmentPlan<T>::shared(settings_.nfft, settings_.complex_samples)) {
        for (std::uint64_t i = 0; i < settings_.nperseg; ++i) window_[i] = static_cast<T>(settings_.window[i]);
    }

    const WelchSettings& settings() const noexcept { return settings_; }

    // An empty state for `channels` signals, made with these settings.
    WelchState new_state(std::uint64_t channels) const { return WelchState(settings_, channels); }

    // Adds every whole segment of x (and y, for csd and coherence) to state.
    // A signal shorter than `length` reads as zero-padded to it; both views
    // must have state.channels() channels. Runs on up to `threads` threads
    // (the caller's and the pool's); with threads == 1 or no pool, on the
    // caller's alone.
    template <typename S>
    void accumulate(WelchState& state, const StridedSignal<S>& x, const std::type_identity_t<StridedSignal<S>>* y,
                    std::uint64_t length,
                    WorkerPool* pool, unsigned threads) const {
        check_call<S>(state, x, y, length);
        const std::uint64_t C = state.channels(), K = settings_.segments_in(length);
        if (C == 0 || K == 0) return;
        const std::uint64_t nb = settings_.bins();
        StateParts& p = state.mutable_parts();

        // The division into tasks (see the header comment).
        const std::uint64_t points = saturating_product(saturating_product(C, K), settings_.nfft);
        // Several tasks per thread: the pool hands them to whichever thread is
        // free, so a core shared with another process slows the call by its
        // share only, not to the pace of the slowest half.
        std::uint64_t tasks = std::max<std::uint64_t>(
            1, std::min<std::uint64_t>(std::uint64_t{threads} * tasks_per_thread, points / min_points_per_task));
        if (pool == nullptr || threads <= 1) tasks = 1;
        const std::uint64_t runs = C >= tasks ? 1 : std::min<std::uint64_t>(K, tasks / C);
        if (runs > 1) tasks = C * runs;

        // Memory: each task's buffers, the partial sums of later runs, and the
        // periodograms a median keeps.
        const bool median = settings_.average == Average::median;
        const std::uint64_t per_task = saturating_product(settings_.nfft + nb, 2 * 2 * sizeof(std::complex<T>));
        std::uint64_t bytes = saturating_product(tasks, per_task);
        if (runs > 1 && !median) bytes += saturating_product(saturating_product(C * (runs - 1), nb), 3 * 16);
        const std::uint64_t new_rows = saturating_product(saturating_product(K, C), nb);
        if (median) bytes += saturating_product(new_rows, settings_.has_xy() ? 16 : 8);
        require_memory(bytes, "a Welch estimate of " + std::to_string(C) + " channels of " + std::to_string(length) +
                                  " samples");

        // A failure part way (a task's buffers, a thread) leaves the state as
        // it was: the accumulators are kept aside and the periodograms cut
        // back to their old length.
        const std::vector<double> kept_xx = p.xx, kept_yy = p.yy;
        const std::vector<std::complex<double>> kept_xy = p.xy;
        const std::size_t kept_rows_xx = p.periodograms_xx.size(), kept_rows_xy = p.periodograms_xy.size();
        try {
            accumulate_into(p, x, y, K, tasks, runs, pool);
        } catch (...) {
            p.xx = kept_xx;
            p.yy = kept_yy;
            p.xy = kept_xy;
            p.periodograms_xx.resize(kept_rows_xx);
            p.periodograms_xy.resize(kept_rows_xy);
            throw;
        }
        p.segments += K;
    }

private:
    template <typename S>
    void accumulate_into(StateParts& p, const StridedSignal<S>& x, const StridedSignal<S>* y, std::uint64_t K,
                         std::uint64_t tasks, std::uint64_t runs, WorkerPool* pool) const {
        const std::uint64_t C = p.channels, nb = settings_.bins();
        const bool median = settings_.average == Average::median;
        const std::uint64_t new_rows = K * C * nb;
        const std::uint64_t first_segment = p.segments;
        if (median) {
            if (settings_.has_xx()) grow_large(p.periodograms_xx, new_rows);
            if (settings_.has_xy()) grow_large(p.periodograms_xy, new_rows);
        }
        // Partial accumulators of runs after the first: [channel][run - 1][bin].
        Accumulators partial;
        if (runs > 1 && !median) partial = Accumulators(settings_, C * (runs - 1) * nb);

        auto task = [&](std::size_t j) {
            Workspace<S> ws(settings_, y != nullptr);
            if (runs == 1) {
                const std::uint64_t c0 = j * C / tasks, c1 = (j + 1) * C / tasks;
                for (std::uint64_t c = c0; c < c1; ++c)
                    run_segments(ws, x, y, c, 0, K, first_segment, target_in_state(p, c), p);
            } else {
                const std::uint64_t c = j / runs, r = j % runs;
                const std::uint64_t k0 = r * K / runs, k1 = (r + 1) * K / runs;
                const Target t = r == 0 ? target_in_state(p, c) : partial.target((c * (runs - 1) + r - 1) * nb);
                run_segments(ws, x, y, c, k0, k1, first_segment, t, p);
            }
        };
        if (tasks == 1) {
            task(0);
        } else {
            pool->run(tasks, task);
        }

        if (runs > 1 && !median) {
            for (std::uint64_t c = 0; c < C; ++c)
                for (std::uint64_t r = 1; r < runs; ++r)
                    combine(p, c * nb, partial, (c * (runs - 1) + r - 1) * nb, nb);
        }
    }

    // Where a run of segments adds its periodograms: accumulators (mean, or
    // the running extremes of max/min) of one channel. `fresh` marks extremes
    // that hold nothing yet, so the first segment sets them.
    struct Target {
        double* xx;
        double* yy;
        std::complex<double>* xy;
        bool fresh;
    };

    struct Accumulators {
        Accumulators() = default;
        Accumulators(const WelchSettings& s, std::uint64_t n) {
            if (s.has_xx()) xx.assign(n, 0.0);
            if (s.has_yy()) yy.assign(n, 0.0);
            if (s.has_xy()) xy.assign(n, 0.0);
        }
        Target target(std::uint64_t offset) {
            return Target{xx.empty() ? nullptr : &xx[offset], yy.empty() ? nullptr : &yy[offset],
                          xy.empty() ? nullptr : &xy[offset], true};
        }
        std::vector<double> xx, yy;
        std::vector<std::complex<double>> xy;
    };

    // Appends `more` zeros to a vector that may be hundreds of megabytes (a
    // median's periodograms). The new storage is offered to the kernel for
    // huge pages before it is first touched: with 4 KiB pages, faulting it in
    // took as long as computing the spectra.
    template <typename V>
    static void grow_large(std::vector<V>& v, std::uint64_t more) {
        const std::size_t size = v.size() + more;
        if (size > v.capacity()) {
            v.reserve(size);
            constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
            const auto begin = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
            const auto end = reinterpret_cast<std::uintptr_t>(v.data() + size);
            const std::uintptr_t a = (begin + huge - 1) & ~(huge - 1), b = end & ~(huge - 1);
            if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);  // advice only: failure is harmless
        }
        v.resize(size);
    }

    // One task's transform buffers, from fftw_malloc for the shared plan.
    template <typename S>
    struct Workspace {
        Workspace(const WelchSettings& s, bool two)
            : in_x(fftw_alloc<S>(s.nfft)), out_x(fftw_alloc<std::complex<T>>(s.bins())),
              in_y(two ? fftw_alloc<S>(s.nfft) : nullptr), out_y(two ? fftw_alloc<std::complex<T>>(s.bins()) : nullptr) {}
        FftwBuffer<S> in_x;
        FftwBuffer<std::complex<T>> out_x;
        FftwBuffer<S> in_y;
        FftwBuffer<std::complex<T>> out_y;
    };

    Target target_in_state(StateParts& p, std::uint64_t c) const {
        const std::uint64_t o = c * settings_.bins();
        if (settings_.average == Average::median) return Target{nullptr, nullptr, nullptr, false};
        return Target{p.xx.empty() ? nullptr : &p.xx[o], p.yy.empty() ? nullptr : &p.yy[o],
                      p.xy.empty() ? nullptr : &p.xy[o], p.segments == 0};
    }

    // Segments k0..k1-1 of channel c: load, transform, add to t (or, for the
    // median, write to the periodogram rows of segments first + k).
    template <typename S>
    void run_segments(Workspace<S>& ws, const StridedSignal<S>& x, const StridedSignal<S>* y, std::uint64_t c, std::uint64_t k0, std::uint64_t k1, std::uint64_t first, Target t,
                      StateParts& p) const {
        const WelchSettings& s = settings_;
        const std::uint64_t nb = s.bins(), step = s.step();
        const std::uint64_t cells = p.channels * nb;
        const S* px = x.channel(c);
        const S* py = y ? y->channel(c) : nullptr;
        bool fresh = t.fresh;
        // A mean cross spectrum is summed into separate real and imaginary
        // arrays for the run, then added to the interleaved accumulator once:
        // summing into interleaved complex values per segment ran at a third
        // of the speed (the compiler does not vectorise it).
        std::vector<double> run_re, run_im;
        if (s.average == Average::mean && t.xy) {
            run_re.assign(nb, 0.0);
            run_im.assign(nb, 0.0);
        }
        for (std::uint64_t k = k0; k < k1; ++k) {
            const std::uint64_t start = k * step;
            load(px, x, start, ws.in_x.get());
            plan_->execute(ws.in_x.get(), ws.out_x.get());
            if (py) {
                load(py, *y, start, ws.in_y.get());
                plan_->execute(ws.in_y.get(), ws.out_y.get());
            }
            const std::complex<T>* X = ws.out_x.get();
            const std::complex<T>* Y = ws.out_y.get();
            switch (s.average) {
                case Average::mean:
                    if (t.xx && t.yy && t.xy) {  // coherence: all three in one pass over X and Y
                        add_all(X, Y, nb, t.xx, t.yy, run_re.data(), run_im.data());
                        break;
                    }
                    if (t.xx) add_power(X, nb, t.xx);
                    if (t.xy) add_cross_split(X, Y, nb, run_re.data(), run_im.data());
                    break;
                case Average::median: {
                    const std::uint64_t row = (first + k) * cells + c * nb;
                    // The rows were zeroed when they were appended.
                    if (s.has_xx()) add_power(X, nb, &p.periodograms_xx[row]);
                    if (s.has_xy()) add_cross(X, Y, nb, &p.periodograms_xy[row]);
                    break;
                }
                case Average::max:
                case Average::min:
                    if (t.xx) hold_power(X, nb, t.xx, fresh, s.average == Average::max);
                    if (t.xy) hold_cross(X, Y, nb, t.xy, fresh, s.average == Average::max);
                    fresh = false;
                    break;
            }
        }
        if (!run_re.empty())
            for (std::uint64_t k = 0; k < nb; ++k) t.xy[k] += std::complex<double>(run_re[k], run_im[k]);
    }

    template <typename S>
    void load(const S* base, const StridedSignal<S>& sig, std::uint64_t start, S* out) const {
        const std::uint64_t n = settings_.nperseg;
        const std::uint64_t present = start >= sig.length() ? 0 : std::min(n, sig.length() - start);
        load_segment<T, S>(base + static_cast<std::int64_t>(start) * sig.stride(), sig.stride(), present, n,
                           settings_.nfft, settings_.detrend, window_.get(), out);
    }

    static void add_power(const std::complex<T>* X, std::uint64_t nb, double* acc) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double re = x[2 * k], im = x[2 * k + 1];
            acc[k] += re * re + im * im;
        }
    }

    // conj(X) Y, SciPy's orientation of the cross spectrum.
    static void add_cross(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t nb,
                          std::complex<double>* acc) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        const T* y = reinterpret_cast<const T*>(Y);
        double* a = reinterpret_cast<double*>(acc);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            a[2 * k] += xr * yr + xi * yi;
            a[2 * k + 1] += xr * yi - xi * yr;
        }
    }

    static void add_cross_split(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t nb,
                                double* __restrict re, double* __restrict im) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        const T* y = reinterpret_cast<const T*>(Y);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            re[k] += xr * yr + xi * yi;
            im[k] += xr * yi - xi * yr;
        }
    }

    static void add_all(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t nb, double* __restrict xx,
                        double* __restrict yy, double* __restrict re, double* __restrict im) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        const T* y = reinterpret_cast<const T*>(Y);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            xx[k] += xr * xr + xi * xi;
            yy[k] += yr * yr + yi * yi;
            re[k] += xr * yr + xi * yi;
            im[k] += xr * yi - xi * yr;
        }
    }

    static void hold_power(const std::complex<T>* X, std::uint64_t nb, double* held, bool fresh, bool max) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double re = x[2 * k], im = x[2 * k + 1];
            const double v = re * re + im * im;
            if (fresh || (max ? v > held[k] : v < held[k])) held[k] = v;
        }
    }

    static void hold_cross(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t nb,
                           std::complex<double>* held, bool fresh, bool max) noexcept {
        const T* x = reinterpret_cast<const T*>(X);
        const T* y = reinterpret_cast<const T*>(Y);
        for (std::uint64_t k = 0; k < nb; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            const std::complex<double> v(xr * yr + xi * yi, xr * yi - xi * yr);
            const double m = std::norm(v), h = std::norm(held[k]);
            if (fresh || (max ? m > h : m < h)) held[k] = v;
        }
    }

    // Adds (or, for max/min, holds) one partial's nb bins into the state's.
    void combine(StateParts& p, std::uint64_t at, const Accumulators& partial, std::uint64_t from,
                 std::uint64_t nb) const {
        if (settings_.average == Average::mean) {
            for (std::uint64_t k = 0; k < nb; ++k) {
                if (!p.xx.empty()) p.xx[at + k] += partial.xx[from + k];
                if (!p.yy.empty()) p.yy[at + k] += partial.yy[from + k];
                if (!p.xy.empty()) p.xy[at + k] += partial.xy[from + k];
            }
            return;
        }
        const bool max = settings_.average == Average::max;
        for (std::uint64_t k = 0; k < nb; ++k) {
            if (!p.xx.empty()) {
                const double v = partial.xx[from + k];
                if (max ? v > p.xx[at + k] : v < p.xx[at + k]) p.xx[at + k] = v;
            }
            if (!p.xy.empty()) {
                const std::complex<double> v = partial.xy[from + k];
                const double m = std::norm(v), h = std::norm(p.xy[at + k]);
                if (max ? m > h : m < h) p.xy[at + k] = v;
            }
        }
    }

    template <typename S>
    void check_call(const WelchState& state, const StridedSignal<S>& x, const StridedSignal<S>* y,
                    std::uint64_t length) const {
        constexpr bool complex_samples = !std::is_same_v<S, T>;
        static_assert(std::is_same_v<S, T> || std::is_same_v<S, std::complex<T>>, "samples are T or std::complex<T>");
        if (complex_samples != settings_.complex_samples)
            throw std::invalid_argument(complex_samples ? "complex samples given to an engine set up for real ones"
                                                        : "real samples given to an engine set up for complex ones");
        if (!(state.settings() == settings_)) throw std::invalid_argument("the state was made with other settings");
        if ((y != nullptr) != (settings_.kind != Kind::psd))
            throw std::invalid_argument(settings_.kind == Kind::psd ? "a power spectrum takes one signal"
                                                                    : "a cross spectrum takes two signals");
        if (x.channels() != state.channels() || (y && y->channels() != state.channels()))
            throw std::invalid_argument("the signals' channel count differs from the state's");
        if (x.length() > length || (y && y->length() > length))
            throw std::invalid_argument("a signal is longer than the length to estimate over");
        if (state.parts().pending_length != 0)
            throw std::invalid_argument("the state holds pending samples, which only a streaming estimator can join");
    }

    WelchSettings settings_;
    FftwBuffer<T> window_;
    std::shared_ptr<const SegmentPlan<T>> plan_;
};

}  // namespace spectral_engine::welch
