// The Welch sinks: what each average does with one segment's transforms.
//
// Each is called by the pipeline (segment_pipeline.hpp) as sink(k, j, X, Y)
// for the segments of one run of one channel and their tapers, in order; X
// and Y hold bins values in the transform's precision T, and every sum is kept
// in double whatever T is (a float sum over 10^6 segments loses four digits).
//   MeanSink    adds |X|^2 (and |Y|^2, conj(X) Y) to the channel's sums, each
//               taper's weighted by its taper weight (multitaper)
//   MedianSink  writes the segment's periodogram to its own row
//   HoldSink    keeps the per-bin maximum or minimum
// When the pipeline leaves a segment out (a NaN or an infinity in it, with
// omit_nonfinite), it calls sink.omit(k) instead: each sink counts the
// segments it was not given, so that the engine can count those kept.
#pragma once

#include "hold.hpp"

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace spectral_engine::welch {

// Where a run of segments adds its periodograms: the accumulators of one
// channel (mean, or the running extremes of max/min), null where the kind
// estimates nothing. `fresh` marks extremes that hold nothing yet, so the
// first segment sets them.
struct Target {
    double* xx;
    double* yy;
    std::complex<double>* xy;
    bool fresh;
};

namespace sink_detail {

template <typename T>
const T* parts(const std::complex<T>* v) noexcept {
    return reinterpret_cast<const T*>(v);  // std::complex<T> is array-compatible with T[2]
}

// A single window adds its products as they are; several tapers scale theirs
// by the taper's weight g (a template choice, so the common loop keeps its
// form and its bits).
template <bool Weighted>
inline double weighted(double g, double v) noexcept {
    if constexpr (Weighted) {
        return g * v;
    } else {
        return v;
    }
}

template <typename T, bool Weighted = false>
void add_power(const std::complex<T>* X, std::uint64_t bins, double* acc, double g = 1.0) noexcept {
    const T* x = parts(X);
    for (std::uint64_t k = 0; k < bins; ++k) {
        const double re = x[2 * k], im = x[2 * k + 1];
        acc[k] += weighted<Weighted>(g, re * re + im * im);
    }
}

// conj(X) Y, SciPy's orientation of the cross spectrum, into separate real
// and imaginary sums: the loops the compiler vectorises.
template <typename T, bool Weighted>
void add_cross_split(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t bins, double* __restrict re,
                     double* __restrict im, double g) noexcept {
    const T* x = parts(X);
    const T* y = parts(Y);
    for (std::uint64_t k = 0; k < bins; ++k) {
        const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
        re[k] += weighted<Weighted>(g, xr * yr + xi * yi);
        im[k] += weighted<Weighted>(g, xr * yi - xi * yr);
    }
}

template <typename T, bool Weighted>
void add_all(const std::complex<T>* X, const std::complex<T>* Y, std::uint64_t bins, double* __restrict xx,
             double* __restrict yy, double* __restrict re, double* __restrict im, double g) noexcept {
    const T* x = parts(X);
    const T* y = parts(Y);
    for (std::uint64_t k = 0; k < bins; ++k) {
        const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
        xx[k] += weighted<Weighted>(g, xr * xr + xi * xi);
        yy[k] += weighted<Weighted>(g, yr * yr + yi * yi);
        re[k] += weighted<Weighted>(g, xr * yr + xi * yi);
        im[k] += weighted<Weighted>(g, xr * yi - xi * yr);
    }
}

// From the transforms of pairs of segments (run_segment_pairs): Z (and W, of
// y) hold segments k and k + 1 as one complex transform of n points, and bin
// m of the pair adds (|Z_m|^2 + |Z_{n-m}|^2) / 2 and (conj(Z_m) W_m +
// Z_{n-m} conj(W_{n-m})) / 2. A run adds the products of all n points in
// order, into sums of n values, and each bin meets its mirror once, when the
// run ends (fold_pairs): per segment, the same vectorised work as a single
// segment's transform.
//
// fold_pairs: m's sum plus (or, for the imaginary parts of the cross sums,
// minus) its mirror's, over 2: the run's sums of pairs as bins of one
// segment each.
inline void fold_pairs(const double* __restrict full, std::uint64_t n, std::uint64_t bins, double sign,
                       double* __restrict acc) noexcept {
    acc[0] += 0.5 * (full[0] + sign * full[0]);
    for (std::uint64_t m = 1; m < bins; ++m) acc[m] += 0.5 * (full[m] + sign * full[n - m]);
}

}  // namespace sink_detail

template <typename T>
class MeanSink {
public:
    // A cross spectrum is summed into separate real and imaginary arrays for
    // the run, then added to the interleaved accumulator once (flush):
    // summing into interleaved complex values per segment ran at a third of
    // the speed. `weights` holds one weight per taper, or is null for a
    // single window.
    MeanSink(Target t, std::uint64_t bins, const double* weights) : t_(t), bins_(bins), weights_(weights) {
        if (t_.xy) {
            re_.assign(bins, 0.0);
            im_.assign(bins, 0.0);
        }
    }

    void operator()(std::uint64_t, std::uint64_t j, const std::complex<T>* X, const std::complex<T>* Y) {
        if (weights_) {
            add<true>(X, Y, weights_[j]);
        } else {
            add<false>(X, Y, 1.0);
        }
    }

    // Segments k and k + 1 at once, from their pair's transforms Z (and W)
    // of n points (run_segment_pairs); flush folds them into bins.
    void pair(std::uint64_t j, const std::complex<T>* Z, const std::complex<T>* W, std::uint64_t n) {
        using namespace sink_detail;
        const double g = weights_ ? weights_[j] : 1.0;
        if (pair_n_ == 0) {  // the first pair of the run
            pair_n_ = n;
            for (auto* v : {&pair_xx_, &pair_yy_, &pair_re_, &pair_im_}) v->clear();
            if (t_.xx) pair_xx_.assign(n, 0.0);
            if (t_.yy) pair_yy_.assign(n, 0.0);
            if (t_.xy) {
                pair_re_.assign(n, 0.0);
                pair_im_.assign(n, 0.0);
            }
        }
        if (t_.xx && t_.yy && t_.xy) {
            add_all<T, true>(Z, W, n, pair_xx_.data(), pair_yy_.data(), pair_re_.data(), pair_im_.data(), g);
            return;
        }
        if (t_.xx) add_power<T, true>(Z, n, pair_xx_.data(), g);
        if (t_.xy) add_cross_split<T, true>(Z, W, n, pair_re_.data(), pair_im_.data(), g);
    }

    void omit(std::uint64_t) noexcept { ++omitted; }

    // Adds the run's cross sums (and its pairs' sums) to the accumulators;
    // call once after the run.
    void flush() {
        if (pair_n_ != 0) {
            using sink_detail::fold_pairs;
            if (t_.xx) fold_pairs(pair_xx_.data(), pair_n_, bins_, 1.0, t_.xx);
            if (t_.yy) fold_pairs(pair_yy_.data(), pair_n_, bins_, 1.0, t_.yy);
            if (t_.xy) {
                fold_pairs(pair_re_.data(), pair_n_, bins_, 1.0, re_.data());
                fold_pairs(pair_im_.data(), pair_n_, bins_, -1.0, im_.data());
            }
            pair_n_ = 0;
        }
        if (!t_.xy) return;
        for (std::uint64_t k = 0; k < bins_; ++k) t_.xy[k] += std::complex<double>(re_[k], im_[k]);
    }

private:
    template <bool Weighted>
    void add(const std::complex<T>* X, const std::complex<T>* Y, double g) {
        using namespace sink_detail;
        if (t_.xx && t_.yy && t_.xy) {  // the coherence's three spectra in one pass over X and Y
            add_all<T, Weighted>(X, Y, bins_, t_.xx, t_.yy, re_.data(), im_.data(), g);
            return;
        }
        if (t_.xx) add_power<T, Weighted>(X, bins_, t_.xx, g);
        if (t_.xy) add_cross_split<T, Weighted>(X, Y, bins_, re_.data(), im_.data(), g);
    }

public:
    std::uint64_t omitted = 0;

private:
    Target t_;
    std::uint64_t bins_;
    const double* weights_;
    std::vector<double> re_, im_;
    // A run of pairs: its sums over all n points of the pairs' transforms,
    // before each bin meets its mirror.
    std::uint64_t pair_n_ = 0;
    std::vector<double> pair_xx_, pair_yy_, pair_re_, pair_im_;
};

// Segment k's periodogram goes to row first + k (rows [segment][channel][bin],
// left unwritten when they were appended), at the channel's offset in the
// row: every cell is stored, none read first. A
// segment left out marks its place NaN, which the median of a state that
// omits reads as absent (rows are shared by the channels, which keep
// different segments).
template <typename T>
struct MedianSink {
    double* rows_xx;
    std::complex<double>* rows_xy;
    std::uint64_t row_length;  // channels * bins
    std::uint64_t first;       // segments the state held before this call
    std::uint64_t offset;      // channel * bins
    std::uint64_t bins;
    std::uint64_t omitted = 0;

    // Stores: the row is not read from memory first (hundreds of megabytes
    // a call), and holds nothing before.
    void operator()(std::uint64_t k, std::uint64_t, const std::complex<T>* X, const std::complex<T>* Y) const {
        const std::uint64_t at = (first + k) * row_length + offset;
        const T* x = sink_detail::parts(X);
        if (rows_xx) {
            double* row = rows_xx + at;
            for (std::uint64_t b = 0; b < bins; ++b) {
                const double re = x[2 * b], im = x[2 * b + 1];
                row[b] = re * re + im * im;
            }
        }
        if (rows_xy) {
            const T* y = sink_detail::parts(Y);
            double* row = reinterpret_cast<double*>(rows_xy + at);
            for (std::uint64_t b = 0; b < bins; ++b) {
                const double xr = x[2 * b], xi = x[2 * b + 1], yr = y[2 * b], yi = y[2 * b + 1];
                row[2 * b] = xr * yr + xi * yi;
                row[2 * b + 1] = xr * yi - xi * yr;
            }
        }
    }

    void omit(std::uint64_t k) noexcept {
        const std::uint64_t at = (first + k) * row_length + offset;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::uint64_t b = 0; b < bins; ++b) {
            if (rows_xx) rows_xx[at + b] = nan;
            if (rows_xy) rows_xy[at + b] = std::complex<double>(nan, nan);
        }
        ++omitted;
    }
};

template <typename T>
class HoldSink {
public:
    HoldSink(Target t, std::uint64_t bins, bool max) : t_(t), bins_(bins), max_(max), fresh_(t.fresh) {}

    void operator()(std::uint64_t, std::uint64_t, const std::complex<T>* X, const std::complex<T>* Y) {
        const T* x = sink_detail::parts(X);
        if (t_.xx) hold_power(x);
        if (t_.xy) hold_cross(x, sink_detail::parts(Y));
        fresh_ = false;
    }

    // A segment left out holds nothing: the extremes stay as they were (and
    // fresh, when nothing was held yet).
    void omit(std::uint64_t) noexcept { ++omitted; }

    std::uint64_t omitted = 0;

private:
    // Written out per case (fresh, max, min) so that the loops stay free of
    // branches the compiler cannot lift; each applies held()'s rule.
    void hold_power(const T* x) {
        double* h = t_.xx;
        auto power = [x](std::uint64_t k) {
            const double re = x[2 * k], im = x[2 * k + 1];
            return re * re + im * im;
        };
        if (fresh_) {
            for (std::uint64_t k = 0; k < bins_; ++k) h[k] = power(k);
        } else if (max_) {
            for (std::uint64_t k = 0; k < bins_; ++k) {
                const double v = power(k);
                h[k] = (h[k] == h[k]) & ((v > h[k]) | (v != v)) ? v : h[k];
            }
        } else {
            for (std::uint64_t k = 0; k < bins_; ++k) {
                const double v = power(k);
                h[k] = (h[k] == h[k]) & ((v < h[k]) | (v != v)) ? v : h[k];
            }
        }
    }

    void hold_cross(const T* x, const T* y) {
        for (std::uint64_t k = 0; k < bins_; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            const std::complex<double> v(xr * yr + xi * yi, xr * yi - xi * yr);
            t_.xy[k] = fresh_ ? v : held(t_.xy[k], v, max_);
        }
    }

    Target t_;
    std::uint64_t bins_;
    bool max_;
    bool fresh_;
};

}  // namespace spectral_engine::welch
