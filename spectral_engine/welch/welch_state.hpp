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
// pending_x, pending_y hold samples not yet in a whole segment (for streaming
// estimators): channel-major, pending_length samples per channel, complex
// samples as two doubles (real first).
#pragma once

#include "../memory_admission.hpp"
#include "median_select.hpp"
#include "settings.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace spectral_engine::welch {

template <typename T>
class WelchEngine;

struct StateParts {
    WelchSettings settings;
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::vector<double> periodograms_xx;
    std::vector<std::complex<double>> periodograms_xy;
    std::uint64_t pending_length = 0;
    std::vector<double> pending_x, pending_y;
};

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
        : p_{std::move(settings), channels, 0, {}, {}, {}, {}, {}, 0, {}, {}} {
        const std::uint64_t cells = cells_per_segment();
        const bool extreme_or_mean = p_.settings.average != Average::median;
        const std::uint64_t each = saturating_product(cells, 16);
        require_memory(saturating_product(each, 3), "a Welch state of " + std::to_string(channels) + " channels");
        if (extreme_or_mean && p_.settings.has_xx()) p_.xx.assign(cells, 0.0);
        if (p_.settings.has_yy()) p_.yy.assign(cells, 0.0);
        if (extreme_or_mean && p_.settings.has_xy()) p_.xy.assign(cells, 0.0);
    }

    // A state from its parts, as serialised: every size is checked against the
    // settings, so a state that exists is consistent.
    explicit WelchState(StateParts parts) : p_(std::move(parts)) { validate(); }

    const StateParts& parts() const noexcept { return p_; }
    const WelchSettings& settings() const noexcept { return p_.settings; }
    std::uint64_t channels() const noexcept { return p_.channels; }
    std::uint64_t segments() const noexcept { return p_.segments; }
    std::uint64_t cells_per_segment() const noexcept { return saturating_product(p_.channels, p_.settings.bins()); }

    // This state followed by `later`: the estimate over both sets of segments.
    // Pending samples cannot be joined across states (the samples between
    // them are unknown), so at most one of the two may hold any; the merged
    // state keeps those.
    WelchState merged(const WelchState& later) const {
        if (!(p_.settings == later.p_.settings)) throw std::invalid_argument("states with different settings cannot be merged");
        if (p_.channels != later.p_.channels) throw std::invalid_argument("states with different channel counts cannot be merged");
        if (p_.pending_length != 0 && later.p_.pending_length != 0)
            throw std::invalid_argument("both states hold pending samples, which cannot be joined");
        WelchState out(*this);
        StateParts& o = out.p_;
        const StateParts& b = later.p_;
        const std::uint64_t before = o.segments;
        o.segments += b.segments;
        if (b.pending_length != 0) {
            o.pending_length = b.pending_length;
            o.pending_x = b.pending_x;
            o.pending_y = b.pending_y;
        }
        switch (o.settings.average) {
            case Average::mean:
                for (std::size_t i = 0; i < o.xx.size(); ++i) o.xx[i] += b.xx[i];
                for (std::size_t i = 0; i < o.yy.size(); ++i) o.yy[i] += b.yy[i];
                for (std::size_t i = 0; i < o.xy.size(); ++i) o.xy[i] += b.xy[i];
                break;
            case Average::median:
                o.periodograms_xx.insert(o.periodograms_xx.end(), b.periodograms_xx.begin(), b.periodograms_xx.end());
                o.periodograms_xy.insert(o.periodograms_xy.end(), b.periodograms_xy.begin(), b.periodograms_xy.end());
                break;
            case Average::max:
            case Average::min:
                if (b.segments == 0) break;
                if (before == 0) {
                    o.xx = b.xx;
                    o.xy = b.xy;
                    break;
                }
                for (std::size_t i = 0; i < o.xx.size(); ++i) o.xx[i] = hold(o.xx[i], b.xx[i]);
                for (std::size_t i = 0; i < o.xy.size(); ++i) o.xy[i] = hold(o.xy[i], b.xy[i]);
                break;
        }
        return out;
    }

    // The spectra: accumulators scaled, doubled (one-sided, all bins but DC and
    // an even nfft's Nyquist bin, as SciPy does), averaged, and for a two-sided
    // spectrum of real samples mirrored into FFT order. A state without any
    // segment finishes to NaN. A median runs on up to `threads` threads.
    WelchResult finish(WorkerPool* pool = nullptr, unsigned threads = 1) const {
        const WelchSettings& s = p_.settings;
        const std::uint64_t nb = s.bins(), nf = s.frequencies(), C = p_.channels, K = p_.segments;
        WelchResult r;
        r.channels = C;
        r.frequencies = nf;
        r.segments = K;
        require_memory(saturating_product(saturating_product(C, nf), 16 * 3), "the finished spectra");
        std::vector<double> factor(nb, s.scale());
        if (s.onesided)
            for (std::uint64_t k = 1; k < nb; ++k)
                if (!(s.nfft % 2 == 0 && k == nb - 1)) factor[k] *= 2.0;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (s.average == Average::mean || s.average == Average::max || s.average == Average::min) {
            const double divisor = s.average == Average::mean ? static_cast<double>(K) : 1.0;
            auto put_real = [&](const std::vector<double>& acc, std::vector<double>& out) {
                if (acc.empty()) return;
                out.assign(C * nf, nan);
                if (K == 0) return;
                for (std::uint64_t c = 0; c < C; ++c)
                    for (std::uint64_t k = 0; k < nb; ++k) out[c * nf + k] = acc[c * nb + k] * factor[k] / divisor;
                mirror(out, C, nb, nf, false);
            };
            put_real(p_.xx, r.xx);
            put_real(p_.yy, r.yy);
            if (!p_.xy.empty()) {
                r.xy.assign(C * nf, std::complex<double>(nan, nan));
                if (K != 0) {
                    for (std::uint64_t c = 0; c < C; ++c)
                        for (std::uint64_t k = 0; k < nb; ++k) r.xy[c * nf + k] = p_.xy[c * nb + k] * (factor[k] / divisor);
                    mirror(r.xy, C, nb, nf, true);
                }
            }
            return r;
        }
        // Median: per bin, over the segments; bins are independent, so they
        // are split among up to `threads` tasks in consecutive ranges.
        const std::uint64_t cells = C * nb;
        if (s.has_xx()) r.xx.assign(C * nf, nan);
        if (s.has_xy()) r.xy.assign(C * nf, std::complex<double>(nan, nan));
        if (K == 0) return r;
        const double bias = median_bias(K);
        // Four tasks per thread, for whichever thread is free (see WelchEngine).
        const std::uint64_t tasks =
            pool == nullptr || threads <= 1
                ? 1
                : std::max<std::uint64_t>(1, std::min<std::uint64_t>(std::uint64_t{threads} * 4, cells / MedianSelector::tile));
        auto task = [&](std::size_t j) {
            constexpr std::uint64_t tile = MedianSelector::tile;
            const std::uint64_t tiles = (cells + tile - 1) / tile;
            median_cells(std::min(cells, j * tiles / tasks * tile), std::min(cells, (j + 1) * tiles / tasks * tile),
                         factor, bias, r);
        };
        if (tasks == 1) {
            task(0);
        } else {
            pool->run(tasks, task);
        }
        if (s.has_xx()) mirror(r.xx, C, nb, nf, false);
        if (s.has_xy()) mirror(r.xy, C, nb, nf, true);
        return r;
    }

private:
    // The medians of cells [first, last) (cell = channel * bins + bin), scaled
    // and bias-corrected, into r.
    void median_cells(std::uint64_t first, std::uint64_t last, const std::vector<double>& factor, double bias,
                      WelchResult& r) const {
        const std::uint64_t K = p_.segments, nb = p_.settings.bins(), nf = p_.settings.frequencies();
        const std::uint64_t cells = p_.channels * nb;
        MedianSelector select(K);
        double re[MedianSelector::tile], im[MedianSelector::tile];
        for (std::uint64_t c0 = first; c0 < last; c0 += MedianSelector::tile) {
            const std::uint64_t width = std::min(MedianSelector::tile, last - c0);
            if (!p_.periodograms_xx.empty()) {
                select.medians(p_.periodograms_xx.data(), cells, 1, c0, width, re);
                for (std::uint64_t j = 0; j < width; ++j) {
                    const std::uint64_t cell = c0 + j, c = cell / nb, k = cell % nb;
                    r.xx[c * nf + k] = re[j] * factor[k] / bias;
                }
            }
            if (!p_.periodograms_xy.empty()) {
                const double* parts = reinterpret_cast<const double*>(p_.periodograms_xy.data());
                select.medians(parts, 2 * cells, 2, c0, width, re);
                select.medians(parts + 1, 2 * cells, 2, c0, width, im);
                for (std::uint64_t j = 0; j < width; ++j) {
                    const std::uint64_t cell = c0 + j, c = cell / nb, k = cell % nb;
                    r.xy[c * nf + k] = std::complex<double>(re[j], im[j]) * (factor[k] / bias);
                }
            }
        }
    }

    friend class WelchEngine<float>;
    friend class WelchEngine<double>;

    StateParts& mutable_parts() noexcept { return p_; }

    // The held value of max or min hold; on a tie the earlier value stays.
    double hold(double held, double v) const noexcept {
        return p_.settings.average == Average::max ? (v > held ? v : held) : (v < held ? v : held);
    }
    std::complex<double> hold(std::complex<double> held, std::complex<double> v) const noexcept {
        const double a = std::norm(held), b = std::norm(v);
        return p_.settings.average == Average::max ? (b > a ? v : held) : (b < a ? v : held);
    }

    // Fills bins nb..nfft-1 of each channel's two-sided spectrum of real
    // samples from bins 1..: P[nfft - k] = conj(P[k]).
    template <typename V>
    static void mirror(std::vector<V>& out, std::uint64_t C, std::uint64_t nb, std::uint64_t nf, bool conjugate) {
        if (nf == nb) return;
        for (std::uint64_t c = 0; c < C; ++c)
            for (std::uint64_t k = nb; k < nf; ++k) {
                const V v = out[c * nf + (nf - k)];
                if constexpr (std::is_same_v<V, double>) {
                    out[c * nf + k] = v;
                } else {
                    out[c * nf + k] = conjugate ? std::conj(v) : v;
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
        need(p_.xx.size() == (!median && s.has_xx() ? cells : 0), "xx has the wrong size");
        need(p_.yy.size() == (s.has_yy() ? cells : 0), "yy has the wrong size");
        need(p_.xy.size() == (!median && s.has_xy() ? cells : 0), "xy has the wrong size");
        const std::uint64_t rows = saturating_product(p_.segments, cells);
        need(p_.periodograms_xx.size() == (median && s.has_xx() ? rows : 0), "periodograms_xx has the wrong size");
        need(p_.periodograms_xy.size() == (median && s.has_xy() ? rows : 0), "periodograms_xy has the wrong size");
        const std::uint64_t pending = saturating_product(saturating_product(p_.channels, p_.pending_length), s.complex_samples ? 2 : 1);
        need(p_.pending_x.size() == pending, "pending_x has the wrong size");
        need(p_.pending_y.size() == (s.kind == Kind::psd ? 0 : pending), "pending_y has the wrong size");
        need(p_.pending_length < s.nperseg + s.step(), "more pending samples than the next segment needs");
    }

    StateParts p_;
};

}  // namespace spectral_engine::welch
