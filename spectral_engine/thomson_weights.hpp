// Thomson's adaptive multitaper weights, iterated as MNE-Python iterates them
// (mne.time_frequency.multitaper._psd_from_mt_adaptive), one row (signal) at
// a time, every bin of the row in lockstep.
//
// For a row with eigenspectra S_k(f) (K tapers of concentration ratios lam_k,
// in MNE's units: c(f) |X_k(f)|^2) and variance v:
//
//   p = (lam_0 S_0 + lam_1 S_1) / (lam_0 + lam_1)          the first two tapers
//   step n = 0, 1, ...:
//     d_k = sqrt(lam_k) p / (lam_k p + (1 - lam_k) v)
//     stop if max_f mean_k (d_k(f) - d_k'(f))^2 < 1e-10     (d' the previous
//                                                             weights, 0 at first)
//     p = sum_k d_k^2 S_k / sum_k d_k^2
//
// The row's estimate is the last p, its weights the last d (the weights of the
// step that stopped, the estimate of the step before, as MNE returns them). A
// row that reaches max_iter steps, whether its last step stopped or not,
// counts as not converged (MNE warns then). A row of zero variance (a silent
// signal, where MNE divides 0 by 0) has the estimate 0 and the weights
// sqrt(lam_k), vantel's convention: there is nothing to weigh.
//
// Each step is one pass over the row's K x bins eigenspectra, bins innermost
// (vectorised, four-wide with AVX2 where the processor has it, to the same
// bits): the work NumPy does in a dozen passes with temporaries, fused.
// Threads take runs of rows; a row's result does not depend on them.
#pragma once

#include "worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace spectral_engine {

struct ThomsonSettings {
    std::uint64_t rows, tapers, bins;
    std::uint64_t max_iter;
    double tolerance = 1e-10;  // MNE's bound on the mean square change of the weights
};

namespace thomson_detail {

// One taper's share of a step, bin by bin: its weight from the estimate p,
// the square of the weight's change into err, and the next estimate's sums
// num and den. No two arrays overlap: said so, the loop vectorises (as a
// function of its own: inlined into the step, GCC leaves it scalar).
#define VANTEL_THOMSON_TAPER_PASS                                  \
    for (std::uint64_t f = 0; f < B; ++f) {                        \
        const double w = r * p[f] / (a * p[f] + b);                \
        const double e = dk[f] - w;                                \
        err[f] += e * e;                                           \
        const double w2 = w * w;                                   \
        num[f] += w2 * Sk[f];                                      \
        den[f] += w2;                                              \
        dk[f] = w;                                                 \
    }

[[gnu::noinline]] inline void taper_pass(const double* __restrict Sk, double r, double a, double b, std::uint64_t B,
                                         const double* __restrict p, double* __restrict num, double* __restrict den,
                                         double* __restrict err, double* __restrict dk) {
    VANTEL_THOMSON_TAPER_PASS
}

// Baseline code only: the module must run on any x86-64, and the wheel's
// check refuses AVX instructions outside the per-instruction-set libraries
// (engine_dispatch), where a wider copy of this pass would belong.
#undef VANTEL_THOMSON_TAPER_PASS

// One step's pass over a row: every taper's share, bins innermost.
inline void step(const double* S, std::uint64_t stride, const double* lam, const double* rt, double v,
                 std::uint64_t K, std::uint64_t B, const double* p, double* num, double* den, double* err,
                 double* d) {
    for (std::uint64_t k = 0; k < K; ++k)
        taper_pass(S + k * stride, rt[k], lam[k], (1.0 - lam[k]) * v, B, p, num, den, err, d + k * B);
}

// One row. S: K x B eigenspectra, taper k's from S + k * stride; psd: B;
// d: K x B, the weights (written). Returns whether the row converged before
// its last allowed step.
inline bool row(const double* S, std::uint64_t stride, const double* lam, const double* rt, double v,
                const ThomsonSettings& s, double* psd, double* d, std::vector<double>& scratch) {
    const std::uint64_t K = s.tapers, B = s.bins;
    if (v == 0.0) {
        std::fill(psd, psd + B, 0.0);
        for (std::uint64_t k = 0; k < K; ++k) std::fill(d + k * B, d + (k + 1) * B, rt[k]);
        return true;
    }
    scratch.assign(4 * B, 0.0);
    double* p = scratch.data();
    double* num = p + B;
    double* den = num + B;
    double* err = den + B;
    const double first = lam[0] + lam[1];
    for (std::uint64_t f = 0; f < B; ++f) p[f] = (lam[0] * S[f] + lam[1] * S[stride + f]) / first;
    std::fill(d, d + K * B, 0.0);
    const double inverse_k = 1.0 / static_cast<double>(K);
    for (std::uint64_t n = 0; n < s.max_iter; ++n) {
        std::fill(num, num + 3 * B, 0.0);  // num, den and err
        step(S, stride, lam, rt, v, K, B, p, num, den, err, d);
        double worst = 0.0;
        for (std::uint64_t f = 0; f < B; ++f) worst = std::max(worst, err[f] * inverse_k);
        // NaN bins (0 / 0 of a silent bin) never stop MNE's iteration either.
        bool stop = worst < s.tolerance;
        for (std::uint64_t f = 0; f < B && stop; ++f)
            if (std::isnan(err[f])) stop = false;
        if (stop) {
            std::copy(p, p + B, psd);
            return n + 1 < s.max_iter;
        }
        for (std::uint64_t f = 0; f < B; ++f) p[f] = num[f] / den[f];
    }
    std::copy(p, p + B, psd);
    return false;
}

// Runs task(c) for each of the chunks, on the pool when there is one, each
// counting its rows that did not converge into missed[c]; returns the total.
template <typename Task>
std::uint64_t run_counting(WorkerPool* pool, std::vector<std::uint64_t>& missed, Task&& task) {
    const std::size_t chunks = missed.size();
    if (pool == nullptr || chunks == 1) {
        for (std::size_t c = 0; c < chunks; ++c) task(c);
    } else {
        pool->run(chunks, task);
    }
    std::uint64_t total = 0;
    for (std::uint64_t m : missed) total += m;
    return total;
}

}  // namespace thomson_detail

// Every row of power (rows x K x bins, contiguous) with its variance var[row]:
// psd (rows x bins) and, when weights is not null, the weights (rows x K x
// bins). Returns how many rows did not converge, and marks them with 1 in
// missed_rows (rows values) when it is not null, so that a caller can name
// them.
inline std::uint64_t thomson_weights(const double* power, const double* ratios, const double* var,
                                     const ThomsonSettings& s, double* psd, double* weights, WorkerPool* pool,
                                     unsigned threads, std::uint8_t* missed_rows = nullptr) {
    if (s.tapers < 2) throw std::invalid_argument("adaptive weights need at least two tapers");
    if (s.max_iter < 1) throw std::invalid_argument("max_iter must be at least 1");
    if (s.rows == 0 || s.bins == 0) return 0;
    std::vector<double> rt(s.tapers);
    for (std::uint64_t k = 0; k < s.tapers; ++k) rt[k] = std::sqrt(ratios[k]);
    const std::uint64_t per_row = s.tapers * s.bins;
    const unsigned workers = pool == nullptr ? 1 : std::max(1u, threads);
    const std::uint64_t chunks = std::min<std::uint64_t>(s.rows, workers == 1 ? 1 : 4 * workers);
    std::vector<std::uint64_t> missed(chunks, 0);
    auto task = [&](std::size_t c) {
        std::vector<double> scratch;
        std::vector<double> own(weights == nullptr ? per_row : 0);
        for (std::uint64_t i = c * s.rows / chunks; i < (c + 1) * s.rows / chunks; ++i) {
            double* d = weights == nullptr ? own.data() : weights + i * per_row;
            const bool converged = thomson_detail::row(power + i * per_row, s.bins, ratios, rt.data(), var[i], s,
                                                       psd + i * s.bins, d, scratch);
            if (!converged) ++missed[c];
            if (missed_rows != nullptr) missed_rows[i] = converged ? 0 : 1;
        }
    };
    return thomson_detail::run_counting(pool, missed, task);
}

}  // namespace spectral_engine
