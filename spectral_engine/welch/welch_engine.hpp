// WelchEngine<T>: adds the segments of strided signals to a WelchState.
//
// T is the precision of the transforms (float on fftwf_*, double on fftw_*);
// the samples are T or std::complex<T>, read in place through StridedSignal.
// Each channel's segments run through the one pipeline (segment_pipeline.hpp)
// into the sink of the settings' average (welch_sinks.hpp).
//
// Work division. A call with `threads` t splits its work into up to 4 t tasks
// fixed by t and the input's size alone, never by timing (which thread runs
// which task is timing's choice, and changes nothing):
//   - with at least as many channels as tasks, each task takes a consecutive
//     range of whole channels and adds straight into the state;
//   - with fewer channels, each channel's segments are split into consecutive
//     runs; the first run adds into the state, later runs into partial sums
//     that the caller adds afterwards, channel by channel, in run order. Each
//     later run keeps a spectrum of partial sums: where those are large, a
//     channel gets one run per thread, and fewer when the process could not
//     get the memory (see divide).
// Median periodograms are written to their own rows by whichever task
// computes them. So a result depends on t only through the order of additions
// (rounding), and not at all on which thread ran what.
//
// With omit_nonfinite, the pipeline leaves out the segments holding a NaN or
// an infinity; each run reports how many it left out, and each channel's
// count of kept segments grows by the others.
//
// The engine owns the window (in T) and shares the process's plan for its
// transform; it never sees Python and reports failures only by exceptions.
#pragma once

#include "../fftw_memory.hpp"
#include "../memory_admission.hpp"
#include "../segment_pipeline.hpp"
#include "../strided_signal.hpp"
#include "../transform_plan.hpp"
#include "../worker_pool.hpp"
#include "settings.hpp"
#include "welch_sinks.hpp"
#include "welch_state.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace spectral_engine::welch {

// One signal of an accumulate: x (and y, for the cross spectra), read as
// zero-padded to `length`.
template <typename S>
struct Piece {
    const StridedSignal<S>* x;
    const StridedSignal<S>* y;
    std::uint64_t length;
};

template <typename T>
class WelchEngine {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "FFTW offers float and double");

public:
    // Work below this many transformed points (segments x nfft) per task is
    // not worth waking a second thread for.
    static constexpr std::uint64_t min_points_per_task = std::uint64_t{1} << 17;
    // Several tasks per thread: the pool hands them to whichever thread is
    // free, so a core shared with another process slows the call by its share
    // only, not to the pace of the slowest half.
    static constexpr std::uint64_t tasks_per_thread = 4;

    explicit WelchEngine(WelchSettings settings)
        : settings_(std::move(settings)),
          window_(fftw_alloc<T>(settings_.window.size())),
          paired_(settings_.average == Average::mean && !settings_.complex_samples && pairs_pay<T>(settings_.nfft)),
          // Pairs of real segments run on the complex transform; so does complex input.
          plan_(TransformPlan<T>::shared(settings_.nfft, settings_.complex_samples || paired_,
                                         PlanPolicy::measure_on_return)) {
        for (std::size_t i = 0; i < settings_.window.size(); ++i) window_[i] = static_cast<T>(settings_.window[i]);
    }

    const WelchSettings& settings() const noexcept { return settings_; }

    // An empty state for `channels` signals, made with these settings.
    WelchState new_state(std::uint64_t channels) const { return WelchState(settings_, channels); }

    // Adds every whole segment of x (and y, for the cross spectra) to state.
    // A signal shorter than `length` reads as zero-padded to it; both views
    // must have state.channels() channels. Runs on up to `threads` threads
    // (the caller's and the pool's); with threads == 1 or no pool, on the
    // caller's alone. A failure part way (a task's buffers, a thread) leaves
    // the state as it was.
    template <typename S>
    void accumulate(WelchState& state, const StridedSignal<S>& x, const std::type_identity_t<StridedSignal<S>>* y,
                    std::uint64_t length, WorkerPool* pool, unsigned threads) const {
        const Piece<S> one{&x, y, length};
        accumulate(state, std::span<const Piece<S>>(&one, 1), pool, threads);
    }

    // Adds the whole segments of each piece in turn, as one change: a failure
    // in any piece leaves the state as it was, with none of them. No segment
    // spans two pieces. A stream's update is two pieces: the segments its
    // first samples complete, joined to the samples held from earlier blocks,
    // and the block's own.
    template <typename S>
    void accumulate(WelchState& state, std::span<const Piece<S>> pieces, WorkerPool* pool,
                    unsigned threads) const {
        check_call<S>(state);
        std::uint64_t total = 0;
        for (const Piece<S>& piece : pieces) {
            check_piece<S>(state, *piece.x, piece.y, piece.length, total);
            total += settings_.segments_in(piece.length);
        }
        if (state.channels() == 0 || total == 0) return;
        const unsigned used = pool == nullptr ? 1 : threads;
        // Every piece is admitted before the state changes. Its memory is
        // given back before the next piece runs, but for a median's rows,
        // which the next piece's admission does not count: a stream's first
        // piece holds a few segments at most.
        std::vector<Division> divisions;
        divisions.reserve(pieces.size());
        for (const Piece<S>& piece : pieces) {
            const std::uint64_t segments = settings_.segments_in(piece.length);
            divisions.push_back(divide(state.channels(), segments, used));
            if (segments != 0) admit(divisions.back(), state.channels(), segments, piece.length, used);
        }
        StateParts& p = state.mutable_parts();
        const Rollback before(p);
        try {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const std::uint64_t segments = settings_.segments_in(pieces[i].length);
                if (segments == 0) continue;
                accumulate_into(p, Inputs<S>{*pieces[i].x, pieces[i].y}, segments, divisions[i], pool);
                p.segments += segments;  // where the next piece's median rows begin
            }
        } catch (...) {
            before.restore(p);
            throw;
        }
    }

private:
    template <typename S>
    struct Inputs {
        const StridedSignal<S>& x;
        const StridedSignal<S>* y;
    };

    // The division into tasks (see the header comment): `runs` runs of
    // segments per channel, `tasks` tasks in all.
    struct Division {
        std::uint64_t tasks;
        std::uint64_t runs;
    };

    // Splitting one channel into runs costs memory: each run after the first
    // keeps partial sums of every bin, and each running task its transform
    // buffers. Past this many bytes of partial sums per run, a channel is cut
    // into one run per thread only (not tasks_per_thread), and into fewer, down
    // to one, when the division would not fit in the memory the process can get.
    static constexpr std::uint64_t large_run_bytes = std::uint64_t{1} << 20;

    Division divide(std::uint64_t C, std::uint64_t segments, unsigned threads) const {
        if (threads <= 1) return {1, 1};
        const std::uint64_t points = saturating_product(saturating_product(C, segments), settings_.nfft);
        const std::uint64_t tasks = std::max<std::uint64_t>(
            1, std::min<std::uint64_t>(std::uint64_t{threads} * tasks_per_thread, points / min_points_per_task));
        if (C >= tasks) return {tasks, 1};
        std::uint64_t runs = std::min<std::uint64_t>(segments, tasks / C);
        if (runs > 1 && settings_.average != Average::median &&
            saturating_product(settings_.bins(), sum_bytes()) > large_run_bytes) {
            runs = std::min<std::uint64_t>(runs, std::max<std::uint64_t>(1, threads / C));
            const std::uint64_t available = available_memory();
            while (runs > 1 && need(Division{C * runs, runs}, C, segments, threads) > available) --runs;
        }
        return runs > 1 ? Division{C * runs, runs} : Division{tasks, 1};
    }

    // Bytes of one bin's sums in the state (and in a run's partial sums).
    std::uint64_t sum_bytes() const noexcept {
        return (settings_.has_xx() ? 8 : 0) + (settings_.has_yy() ? 8 : 0) + (settings_.has_xy() ? 16 : 0);
    }

    // The memory an accumulate takes beyond what exists: the transform
    // buffers of the tasks that run at once (Workspace and a mean's split
    // cross sums), the partial sums of later runs and the copy of the sums a
    // failure restores, or the periodograms a median keeps.
    std::uint64_t need(const Division& d, std::uint64_t C, std::uint64_t segments, unsigned threads) const {
        const std::uint64_t nb = settings_.bins();
        const bool median = settings_.average == Average::median;
        const std::uint64_t sample = sizeof(T) * (settings_.complex_samples ? 2 : 1);
        const std::uint64_t outputs = settings_.has_xy() ? 2 : 1;
        // Sums of sizes that each saturate: the total saturates too.
        auto plus = [](std::uint64_t a, std::uint64_t b) { return a > unlimited_memory - b ? unlimited_memory : a + b; };
        // Pairs: a complex input per signal, complex outputs of nfft values (Workspace).
        const std::uint64_t inputs = paired_ ? 2 * outputs : 1, outs = paired_ ? settings_.nfft : nb;
        std::uint64_t per_task = plus(saturating_product(settings_.nfft, sample * inputs),
                                      saturating_product(outs, outputs * sizeof(std::complex<T>)));
        if (settings_.has_xy() && settings_.average == Average::mean) per_task = plus(per_task, saturating_product(nb, 16));
        if (paired_) per_task = plus(per_task, saturating_product(settings_.nfft, sum_bytes()));  // MeanSink's pair sums
        const std::uint64_t running = std::min<std::uint64_t>(d.tasks, std::max(1u, threads));
        std::uint64_t bytes = saturating_product(running, per_task);
        if (median) {
            const std::uint64_t row = (settings_.has_xx() ? 8 : 0) + (settings_.has_xy() ? 16 : 0);
            return plus(bytes, saturating_product(saturating_product(saturating_product(segments, C), nb), row));
        }
        const std::uint64_t sums = saturating_product(saturating_product(C, nb), sum_bytes());
        return plus(plus(bytes, sums), saturating_product(sums, d.runs - 1));
    }

    void admit(const Division& d, std::uint64_t C, std::uint64_t segments, std::uint64_t length, unsigned threads) const {
        require_memory(need(d, C, segments, threads), "a Welch estimate of " + std::to_string(C) + " channels of " +
                                                    std::to_string(length) + " samples");
    }

    // What a failed accumulate restores: the sums as they were and the
    // periodograms cut back to their old length.
    struct Rollback {
        explicit Rollback(const StateParts& p)
            : segments(p.segments), kept(p.kept), xx(p.xx), yy(p.yy), xy(p.xy),
              rows_xx(p.periodograms_xx.size()), rows_xy(p.periodograms_xy.size()) {}
        void restore(StateParts& p) const {
            p.segments = segments;
            p.kept = kept;
            p.xx = xx;
            p.yy = yy;
            p.xy = xy;
            p.periodograms_xx.resize(rows_xx);
            p.periodograms_xy.resize(rows_xy);
        }
        std::uint64_t segments;
        std::vector<std::uint64_t> kept;
        std::vector<double> xx, yy;
        std::vector<std::complex<double>> xy;
        std::size_t rows_xx, rows_xy;
    };

    // Partial sums of the runs after the first: [channel][run - 1][bin].
    struct Partials {
        Partials(const WelchSettings& s, std::uint64_t n) {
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

    template <typename S>
    void accumulate_into(StateParts& p, const Inputs<S>& in, std::uint64_t segments, const Division& d,
                         WorkerPool* pool) const {
        const std::uint64_t C = p.channels, nb = settings_.bins();
        const bool median = settings_.average == Average::median;
        if (median) {
            if (settings_.has_xx()) grow_large(p.periodograms_xx, segments * C * nb);
            if (settings_.has_xy()) grow_large(p.periodograms_xy, segments * C * nb);
        }
        const bool partial_sums = d.runs > 1 && !median;
        Partials partial(settings_, partial_sums ? C * (d.runs - 1) * nb : 0);
        const std::uint64_t first_segment = p.segments;
        // Segments kept by run r of channel c, at [c * runs + r]: each task
        // writes its own.
        std::vector<std::uint64_t> kept(C * d.runs, 0);
        auto run = [&](const Workspace<S>& ws, std::uint64_t c, std::uint64_t r, const Target& t) {
            const Run range{c, r * segments / d.runs, (r + 1) * segments / d.runs, first_segment};
            kept[c * d.runs + r] = range.last - range.first - run_channel(ws, in, range, t, p);
        };
        auto task = [&](std::size_t j) {
            Workspace<S> ws(settings_, in.y != nullptr, paired_);
            if (d.runs == 1) {
                for (std::uint64_t c = j * C / d.tasks; c < (j + 1) * C / d.tasks; ++c)
                    run(ws, c, 0, target_in_state(p, c));
                return;
            }
            const std::uint64_t c = j / d.runs, r = j % d.runs;
            run(ws, c, r, r == 0 ? target_in_state(p, c) : partial.target((c * (d.runs - 1) + r - 1) * nb));
        };
        if (d.tasks == 1) {
            task(0);
        } else {
            pool->run(d.tasks, task);
        }
        for (std::uint64_t c = 0; c < C; ++c) {
            // Whether the state's extremes hold anything yet: a run that kept
            // no segment has nothing to combine, and the first that did sets them.
            bool holding = p.kept[c] != 0 || kept[c * d.runs] != 0;
            for (std::uint64_t r = 0; r < d.runs; ++r) {
                p.kept[c] += kept[c * d.runs + r];
                if (!partial_sums || r == 0 || kept[c * d.runs + r] == 0) continue;
                combine(p, c * nb, partial, (c * (d.runs - 1) + r - 1) * nb, holding);
                holding = true;
            }
        }
    }

    // Appends `more` cells to a median's rows, which may be hundreds of
    // megabytes (left as allocated: see Rows). The new storage is offered to the kernel for
    // huge pages before it is first touched: with 4 KiB pages, faulting it in
    // took as long as computing the spectra.
    template <typename Vector>
    static void grow_large(Vector& v, std::uint64_t more) {
        const std::size_t size = v.size() + more;
        if (size > v.capacity()) {
            v.reserve(size);
#ifdef MADV_HUGEPAGE  // Linux only; elsewhere the kernel chooses the pages alone
            constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
            const auto begin = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
            const auto end = reinterpret_cast<std::uintptr_t>(v.data() + size);
            const std::uintptr_t a = (begin + huge - 1) & ~(huge - 1), b = end & ~(huge - 1);
            if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
        }
        v.resize(size);
    }

    // One task's transform buffers, from fftw_malloc for the shared plan.
    // Pairs of segments take complex buffers of nfft values, and an input per signal.
    template <typename S>
    struct Workspace {
        Workspace(const WelchSettings& s, bool two, bool paired)
            : in(fftw_alloc<S>(paired ? 2 * s.nfft : s.nfft)),
              in_y(paired && two ? fftw_alloc<S>(2 * s.nfft) : nullptr),
              out_x(fftw_alloc<std::complex<T>>(paired ? s.nfft : s.bins())),
              out_y(two ? fftw_alloc<std::complex<T>>(paired ? s.nfft : s.bins()) : nullptr) {}
        TransformBuffers<T, S> buffers() const noexcept { return {in.get(), out_x.get(), out_y.get()}; }
        PairBuffers<T> pair_buffers() const noexcept {
            return {reinterpret_cast<std::complex<T>*>(in.get()), reinterpret_cast<std::complex<T>*>(in_y.get()),
                    out_x.get(), out_y.get()};
        }
        FftwBuffer<S> in;
        FftwBuffer<S> in_y;
        FftwBuffer<std::complex<T>> out_x;
        FftwBuffer<std::complex<T>> out_y;
    };

    // Segments first .. last - 1 of one channel; `before` is the count the
    // state held before this call (where a median's new rows begin).
    struct Run {
        std::uint64_t channel, first, last, before;
    };

    Target target_in_state(StateParts& p, std::uint64_t c) const {
        const std::uint64_t o = c * settings_.bins();
        if (settings_.average == Average::median) return Target{nullptr, nullptr, nullptr, false};
        return Target{p.xx.empty() ? nullptr : &p.xx[o], p.yy.empty() ? nullptr : &p.yy[o],
                      p.xy.empty() ? nullptr : &p.xy[o], p.kept[c] == 0};
    }

    template <typename S>
    Segments<T, S> segments_of(const StridedSignal<S>& signal, std::uint64_t c) const noexcept {
        return Segments<T, S>{signal.channel(c), signal.stride(), signal.length(), settings_.nperseg, settings_.step(),
                              settings_.nfft,    settings_.detrend, window_.get(),   settings_.tapers()};
    }

    // A run of one channel's segments through the pipeline into the sink of
    // the settings' average; returns how many segments it left out.
    template <typename S>
    std::uint64_t run_channel(const Workspace<S>& ws, const Inputs<S>& in, const Run& run, const Target& t,
                              StateParts& p) const {
        return settings_.omit_nonfinite ? run_channel_as<Nonfinite::omit>(ws, in, run, t, p)
                                        : run_channel_as<Nonfinite::propagate>(ws, in, run, t, p);
    }

    template <Nonfinite Policy, typename S>
    std::uint64_t run_channel_as(const Workspace<S>& ws, const Inputs<S>& in, const Run& run, const Target& t,
                                 StateParts& p) const {
        const Segments<T, S> xs = segments_of(in.x, run.channel);
        Segments<T, S> ys{};
        if (in.y) ys = segments_of(*in.y, run.channel);
        const Segments<T, S>* y = in.y ? &ys : nullptr;
        const std::uint64_t nb = settings_.bins();
        switch (settings_.average) {
            case Average::mean: {
                MeanSink<T> sink(t, nb, settings_.taper_weights.empty() ? nullptr : settings_.taper_weights.data());
                if constexpr (std::is_same_v<S, T>) {
                    if (paired_) {
                        run_segment_pairs<Policy>(xs, y, *plan_, ws.pair_buffers(), run.first, run.last, sink);
                        sink.flush();
                        return sink.omitted;
                    }
                }
                run_segments<Policy>(xs, y, *plan_, ws.buffers(), run.first, run.last, sink);
                sink.flush();
                return sink.omitted;
            }
            case Average::median: {
                MedianSink<T> sink{p.periodograms_xx.empty() ? nullptr : p.periodograms_xx.data(),
                                   p.periodograms_xy.empty() ? nullptr : p.periodograms_xy.data(),
                                   p.channels * nb, run.before, run.channel * nb, nb};
                run_segments<Policy>(xs, y, *plan_, ws.buffers(), run.first, run.last, sink);
                return sink.omitted;
            }
            case Average::max:
            case Average::min: {
                HoldSink<T> sink(t, nb, settings_.average == Average::max);
                run_segments<Policy>(xs, y, *plan_, ws.buffers(), run.first, run.last, sink);
                return sink.omitted;
            }
        }
        return 0;
    }

    // Adds (or, for max/min, holds) one partial's bins into the state's;
    // extremes replace those of a state that holds none yet (`holding` false).
    void combine(StateParts& p, std::uint64_t at, const Partials& partial, std::uint64_t from, bool holding) const {
        const std::uint64_t nb = settings_.bins();
        const bool mean = settings_.average == Average::mean, max = settings_.average == Average::max;
        auto fold = [&](auto& into, const auto& part) {
            if (into.empty()) return;
            for (std::uint64_t k = 0; k < nb; ++k)
                into[at + k] = mean       ? into[at + k] + part[from + k]
                               : holding ? held(into[at + k], part[from + k], max)
                                         : part[from + k];
        };
        fold(p.xx, partial.xx);
        fold(p.yy, partial.yy);
        fold(p.xy, partial.xy);
    }

    // What a call's pieces share: the sample type and the state's settings
    // (compared once a call: the window's values are most of the cost).
    template <typename S>
    void check_call(const WelchState& state) const {
        constexpr bool complex_samples = !std::is_same_v<S, T>;
        static_assert(std::is_same_v<S, T> || std::is_same_v<S, std::complex<T>>, "samples are T or std::complex<T>");
        if (complex_samples != settings_.complex_samples)
            throw std::invalid_argument(complex_samples ? "complex samples given to an engine set up for real ones"
                                                        : "real samples given to an engine set up for complex ones");
        if (!(state.settings() == settings_)) throw std::invalid_argument("the state was made with other settings");
    }

    // One piece; `earlier`: the segments of the call's pieces before it.
    template <typename S>
    void check_piece(const WelchState& state, const StridedSignal<S>& x, const StridedSignal<S>* y,
                     std::uint64_t length, std::uint64_t earlier) const {
        if ((y != nullptr) != (settings_.kind != Kind::psd))
            throw std::invalid_argument(settings_.kind == Kind::psd ? "a power spectrum takes one signal"
                                                                    : "a cross spectrum takes two signals");
        if (x.channels() != state.channels() || (y && y->channels() != state.channels()))
            throw std::invalid_argument("the signals' channel count differs from the state's");
        if (x.length() > length || (y && y->length() > length))
            throw std::invalid_argument("a signal is longer than the length to estimate over");
        if (settings_.segments_in(length) > max_segments - state.segments() - earlier)
            throw std::invalid_argument("the state would hold more segments than any estimate can");
    }

    WelchSettings settings_;
    FftwBuffer<T> window_;
    // A mean of real samples runs its segments two at a time through one
    // complex transform where that is faster (segment_pipeline.hpp).
    bool paired_;
    std::shared_ptr<const TransformPlan<T>> plan_;
};

}  // namespace spectral_engine::welch
