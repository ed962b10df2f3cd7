// WelchState: what the segments of a Welch estimate have added up to so far.
//
// One value serves the one-shot functions, the threads, streaming and Dask: it
// can be merged with another state made with the same settings (sums and
// counts add, extremes combine, median periodograms concatenate in order), and
// it converts to and from StateParts, its plain fields, for serialisation.
// finish() turns it into spectra: scaling, one-sided doubling and averaging
// happen there and only there.
//
// The accumulators, per channel and per bin (channel-major, bins() long):
//   mean     xx, yy: sums of |X|^2, |Y|^2;  xy: sum of conj(X) Y   (double)
//   max/min  xx or xy: the running extreme (by magnitude for xy)
//   median   periodograms_xx or periodograms_xy: every segment's periodogram,
//            segment-major ([segment][channel][bin]), appended in order
// Only the accumulators that the settings' kind uses are non-empty.
//
// Counts: `segments` is how many segments the signals held (a median's rows);
// `kept` how many of them each channel's estimate took, the same number but
// for a state that omits non-finite segments. Each channel is averaged over
// its own count; a channel that kept none finishes to NaN. A median's row of
// a segment a channel left out holds NaN there.
#pragma once

#include "../memory_admission.hpp"
#include "../worker_pool.hpp"
#include "hold.hpp"
#include "median_select.hpp"
#include "settings.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace spectral_engine::welch {

template <typename T>
class WelchEngine;

// A median's rows: appended by the hundred megabytes, and every cell then
// written by the sink that computes it (a segment's periodogram, or NaN for
// one left out). A vector's usual growth would zero them first, which wrote
// the memory twice and, done by the one thread that grows it, kept the kernel
// from clearing fresh pages in parallel as the tasks first touch them; this
// allocator leaves the cells of a resize as allocated. V is a type whose
// objects need no constructor to begin (double, std::complex<double>).
template <typename V>
struct UninitializedCells : std::allocator<V> {
    static_assert(std::is_trivially_copyable_v<V> && std::is_trivially_destructible_v<V>);
    UninitializedCells() noexcept = default;
    template <typename U>
    UninitializedCells(const UninitializedCells<U>&) noexcept {}
    template <typename U>
    struct rebind {
        using other = UninitializedCells<U>;
    };
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename A, typename... More>
    void construct(U* p, A&& a, More&&... more) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a), std::forward<More>(more)...);
    }
};

template <typename V>
using Rows = std::vector<V, UninitializedCells<V>>;

struct StateParts {
    WelchSettings settings;
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;
    std::vector<std::uint64_t> kept;  // per channel
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    Rows<double> periodograms_xx;
    Rows<std::complex<double>> periodograms_xy;
};

// More segments than any recording holds (2^53: a count still exact in a
// double): a state claiming more was not made by an estimate.
inline constexpr std::uint64_t max_segments = std::uint64_t{1} << 53;

// Finished spectra, channel-major, settings.frequencies() bins per channel.
struct WelchResult {
    std::uint64_t channels = 0;
    std::uint64_t frequencies = 0;
    std::uint64_t segments = 0;
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
};

// SciPy's median bias: the ratio of the median to the mean of n chi-squared
// variables with two degrees of freedom.
inline double median_bias(std::uint64_t n) {
    double bias = 1.0;
    for (std::uint64_t i = 1; i <= (n - 1) / 2 && n > 0; ++i) {
        const double ii2 = 2.0 * static_cast<double>(i);
        bias += 1.0 / (ii2 + 1.0) - 1.0 / ii2;
    }
    return bias;
}

class WelchState {
public:
    // An empty state: no segment yet, accumulators sized for `channels`.
    WelchState(WelchSettings settings, std::uint64_t channels)
        : p_{std::move(settings), channels, 0, {}, {}, {}, {}, {}, {}} {
        const std::uint64_t cells = cells_per_segment();
        const bool sums = p_.settings.average != Average::median;
        require_memory(saturating_product(saturating_product(cells, 16), 3),
                       "a Welch state of " + std::to_string(channels) + " channels");
        p_.kept.assign(channels, 0);
        if (sums && p_.settings.has_xx()) p_.xx.assign(cells, 0.0);
        if (p_.settings.has_yy()) p_.yy.assign(cells, 0.0);
        if (sums && p_.settings.has_xy()) p_.xy.assign(cells, 0.0);
    }

    // A state from its parts, as serialised: every size is checked against the
    // settings, so a state that exists is consistent.
    explicit WelchState(StateParts parts) : p_(std::move(parts)) { validate(); }

    const StateParts& parts() const noexcept { return p_; }
    const WelchSettings& settings() const noexcept { return p_.settings; }
    std::uint64_t channels() const noexcept { return p_.channels; }
    std::uint64_t segments() const noexcept { return p_.segments; }
    const std::vector<std::uint64_t>& kept() const noexcept { return p_.kept; }
    std::uint64_t cells_per_segment() const noexcept { return saturating_product(p_.channels, p_.settings.bins()); }

    // This state followed by `later`: the estimate over both sets of segments.
    WelchState merged(const WelchState& later) const {
        if (!(p_.settings == later.p_.settings)) throw std::invalid_argument("states with different settings cannot be merged");
        if (p_.channels != later.p_.channels) throw std::invalid_argument("states with different channel counts cannot be merged");
        if (later.p_.segments > max_segments - p_.segments)
            throw std::invalid_argument("the merged state would hold more segments than any estimate can");
        WelchState out(*this);
        StateParts& o = out.p_;
        const StateParts& b = later.p_;
        const std::vector<std::uint64_t> before = o.kept;
        o.segments += b.segments;
        auto add = [](auto& into, const auto& from) {
            for (std::size_t i = 0; i < into.size(); ++i) into[i] += from[i];
        };
        add(o.kept, b.kept);
        auto append = [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); };
        const bool max = o.settings.average == Average::max;
        const std::uint64_t nb = o.settings.bins();
        // Per channel: nothing to hold from a channel that kept nothing, and
        // nothing held yet is replaced.
        auto hold = [&](auto& into, const auto& from) {
            for (std::uint64_t c = 0; c < o.channels; ++c) {
                if (into.empty() || b.kept[c] == 0) continue;
                for (std::uint64_t i = c * nb; i < (c + 1) * nb; ++i)
                    into[i] = before[c] == 0 ? from[i] : held(into[i], from[i], max);
            }
        };
        switch (o.settings.average) {
            case Average::mean:
                add(o.xx, b.xx);
                add(o.yy, b.yy);
                add(o.xy, b.xy);
                break;
            case Average::median:
                append(o.periodograms_xx, b.periodograms_xx);
                append(o.periodograms_xy, b.periodograms_xy);
                break;
            case Average::max:
            case Average::min:
                hold(o.xx, b.xx);
                hold(o.xy, b.xy);
                break;
        }
        return out;
    }

    // The spectra: accumulators scaled, doubled (one-sided, all bins but DC and
    // an even nfft's Nyquist bin, as SciPy does), averaged, and for a two-sided
    // spectrum of real samples mirrored into FFT order. A state without any
    // segment finishes to NaN, and so does a channel that kept none. A median
    // runs on up to `threads` threads.
    WelchResult finish(WorkerPool* pool = nullptr, unsigned threads = 1) const {
        const WelchSettings& s = p_.settings;
        WelchResult r;
        r.channels = p_.channels;
        r.frequencies = s.frequencies();
        r.segments = p_.segments;
        require_memory(saturating_product(saturating_product(r.channels, r.frequencies), 16 * 3), "the finished spectra");
        const std::vector<double> factor = scale_factors();
        if (s.average == Average::median) {
            finish_median(factor, pool, threads, r);
        } else {
            r.xx = finished(p_.xx, factor);
            r.yy = finished(p_.yy, factor);
            r.xy = finished(p_.xy, factor);
        }
        return r;
    }

private:
    friend class WelchEngine<float>;
    friend class WelchEngine<double>;

    StateParts& mutable_parts() noexcept { return p_; }

    // Per bin, the scale and the one-sided doubling.
    std::vector<double> scale_factors() const {
        const WelchSettings& s = p_.settings;
        const std::uint64_t nb = s.bins();
        std::vector<double> factor(nb, s.scale());
        if (s.onesided)
            for (std::uint64_t k = 1; k < nb; ++k)
                if (!(s.nfft % 2 == 0 && k == nb - 1)) factor[k] *= 2.0;
        return factor;
    }

    template <typename V>
    static V not_a_number() noexcept {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if constexpr (std::is_same_v<V, double>) {
            return nan;
        } else {
            return V(nan, nan);
        }
    }

    // One accumulator scaled into its finished spectrum (empty for an empty
    // accumulator, NaN for a channel without segments). A mean divides by the
    // channel's count; extremes are single periodograms.
    template <typename V>
    std::vector<V> finished(const std::vector<V>& acc, const std::vector<double>& factor) const {
        if (acc.empty()) return {};
        const std::uint64_t C = p_.channels, nb = p_.settings.bins(), nf = p_.settings.frequencies();
        const bool mean = p_.settings.average == Average::mean;
        std::vector<V> out(C * nf, not_a_number<V>());
        for (std::uint64_t c = 0; c < C; ++c) {
            if (p_.kept[c] == 0) continue;
            const double divisor = mean ? static_cast<double>(p_.kept[c]) : 1.0;
            for (std::uint64_t k = 0; k < nb; ++k) {
                if constexpr (std::is_same_v<V, double>) {
                    out[c * nf + k] = acc[c * nb + k] * factor[k] / divisor;
                } else {
                    out[c * nf + k] = acc[c * nb + k] * (factor[k] / divisor);
                }
            }
        }
        mirror(out, C, nb, nf);
        return out;
    }

    // Medians per bin, over the segments; bins are independent, so they are
    // split among up to `threads` tasks (at least four a thread, for
    // whichever thread is free, and a multiple of the threads, so that an
    // even split stays even) in consecutive ranges of at most a tile, and of
    // at least a quarter tile (a pass reads whole cache lines of a row).
    void finish_median(const std::vector<double>& factor, WorkerPool* pool, unsigned threads, WelchResult& r) const {
        const WelchSettings& s = p_.settings;
        const std::uint64_t C = p_.channels, nb = s.bins(), nf = s.frequencies(), cells = C * nb;
        if (s.has_xx()) r.xx.assign(C * nf, not_a_number<double>());
        if (s.has_xy()) r.xy.assign(C * nf, not_a_number<std::complex<double>>());
        if (p_.segments == 0 || cells == 0) return;
        std::vector<double> bias(C);  // of each channel's own count
        for (std::uint64_t c = 0; c < C; ++c) bias[c] = median_bias(p_.kept[c]);
        constexpr std::uint64_t tile = MedianSelector::tile;
        std::uint64_t tasks = 1;
        if (pool != nullptr && threads > 1) {
            const std::uint64_t t = threads, tiles = (cells + tile - 1) / tile;
            tasks = (std::max(t * 4, tiles) + t - 1) / t * t;
            tasks = std::max(tiles, std::min(tasks, cells / (tile / 4)));
        }
        auto task = [&](std::size_t j) { median_cells(j * cells / tasks, (j + 1) * cells / tasks, factor, bias, r); };
        if (tasks == 1) {
            task(0);
        } else {
            pool->run(tasks, task);
        }
        mirror(r.xx, C, nb, nf);
        mirror(r.xy, C, nb, nf);
    }

    // The medians of cells [first, last) (cell = channel * bins + bin), scaled
    // and bias-corrected, into r.
    void median_cells(std::uint64_t first, std::uint64_t last, const std::vector<double>& factor,
                      const std::vector<double>& bias, WelchResult& r) const {
        const std::uint64_t nb = p_.settings.bins(), nf = p_.settings.frequencies();
        const std::uint64_t cells = p_.channels * nb;
        // A state that omits marks the segments a channel left out NaN: they
        // are absent, not a NaN to spread.
        MedianSelector select(p_.segments, p_.settings.omit_nonfinite);
        double re[MedianSelector::tile], im[MedianSelector::tile];
        auto at = [&](std::uint64_t cell) { return cell / nb * nf + cell % nb; };
        for (std::uint64_t c0 = first; c0 < last; c0 += MedianSelector::tile) {
            const std::uint64_t width = std::min(MedianSelector::tile, last - c0);
            if (!p_.periodograms_xx.empty()) {
                select.medians(p_.periodograms_xx.data(), cells, 1, c0, width, re);
                for (std::uint64_t j = 0; j < width; ++j)
                    r.xx[at(c0 + j)] = re[j] * factor[(c0 + j) % nb] / bias[(c0 + j) / nb];
            }
            if (!p_.periodograms_xy.empty()) {
                const double* parts = reinterpret_cast<const double*>(p_.periodograms_xy.data());
                select.medians(parts, 2 * cells, 2, c0, width, re);
                select.medians(parts + 1, 2 * cells, 2, c0, width, im);
                for (std::uint64_t j = 0; j < width; ++j)
                    r.xy[at(c0 + j)] =
                        std::complex<double>(re[j], im[j]) * (factor[(c0 + j) % nb] / bias[(c0 + j) / nb]);
            }
        }
    }

    // Fills bins nb..nfft-1 of each channel's two-sided spectrum of real
    // samples from bins 1..: P[nfft - k] = conj(P[k]).
    template <typename V>
    static void mirror(std::vector<V>& out, std::uint64_t C, std::uint64_t nb, std::uint64_t nf) {
        if (nf == nb || out.empty()) return;
        for (std::uint64_t c = 0; c < C; ++c)
            for (std::uint64_t k = nb; k < nf; ++k) {
                const V v = out[c * nf + (nf - k)];
                if constexpr (std::is_same_v<V, double>) {
                    out[c * nf + k] = v;
                } else {
                    out[c * nf + k] = std::conj(v);
                }
            }
    }

    void validate() const {
        const WelchSettings& s = p_.settings;
        const std::uint64_t cells = cells_per_segment();
        auto need = [](bool ok, const char* what) {
            if (!ok) throw std::invalid_argument(std::string("inconsistent Welch state: ") + what);
        };
        const bool median = s.average == Average::median;
        need(p_.segments <= max_segments, "segments is more than any estimate can hold");
        need(p_.kept.size() == p_.channels, "kept needs one count per channel");
        for (std::uint64_t k : p_.kept) {
            need(k <= p_.segments, "a channel kept more segments than the state holds");
            need(k == p_.segments || s.omit_nonfinite, "a state that omits nothing keeps every segment");
        }
        need(p_.xx.size() == (!median && s.has_xx() ? cells : 0), "xx has the wrong size");
        need(p_.yy.size() == (s.has_yy() ? cells : 0), "yy has the wrong size");
        need(p_.xy.size() == (!median && s.has_xy() ? cells : 0), "xy has the wrong size");
        const std::uint64_t rows = saturating_product(p_.segments, cells);
        need(p_.periodograms_xx.size() == (median && s.has_xx() ? rows : 0), "periodograms_xx has the wrong size");
        need(p_.periodograms_xy.size() == (median && s.has_xy() ? rows : 0), "periodograms_xy has the wrong size");
    }

    StateParts p_;
};

}  // namespace spectral_engine::welch
