// thomson_weights against a plain transcription of MNE-Python's iteration
// (_psd_from_mt_adaptive: every bin of a row stepped together, arrays of
// tapers x bins), to the last bit; threads that do not change the result;
// a silent row; the count of rows that reached max_iter.
#include "thomson_weights.hpp"
#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using spectral_engine::ThomsonSettings;

// MNE's loop for one row, as written there: p from the first two tapers,
// then d, err -= d, the test, p from d, err = d.
void reference_row(const std::vector<double>& S, const std::vector<double>& lam, double v, std::uint64_t K,
                   std::uint64_t B, std::uint64_t max_iter, std::vector<double>& psd, std::vector<double>& d) {
    // p is the current estimate per bin. err holds the previous step's d and starts at zero, so
    // the first test measures d itself.
    std::vector<double> p(B), err(K * B, 0.0);
    d.assign(K * B, 0.0);
    for (std::uint64_t f = 0; f < B; ++f)
        p[f] = (lam[0] * S[f] + lam[1] * S[B + f]) / (lam[0] + lam[1]);
    for (std::uint64_t n = 0; n < max_iter; ++n) {
        for (std::uint64_t k = 0; k < K; ++k)
            for (std::uint64_t f = 0; f < B; ++f) {
                // For example, with lam 0.95, p 2 and v 1, d is sqrt(0.95) · 2 / (1.9 + 0.05) ≈
                // 0.9747 · 2 / 1.95 ≈ 1.0.
                d[k * B + f] = std::sqrt(lam[k]) * p[f] / (lam[k] * p[f] + (1 - lam[k]) * v);
                err[k * B + f] -= d[k * B + f];
            }
        // The stop test takes, for each bin, the mean over tapers of the squared change in d,
        // keeps the largest, and stops once it falls below 1e-10.
        double worst = 0;
        for (std::uint64_t f = 0; f < B; ++f) {
            double m = 0;
            for (std::uint64_t k = 0; k < K; ++k) m += err[k * B + f] * err[k * B + f];
            worst = std::max(worst, m / static_cast<double>(K));
        }
        // The break comes before p is updated, so the returned psd is the p that produced the
        // final d.
        if (worst < 1e-10) break;
        for (std::uint64_t f = 0; f < B; ++f) {
            double num = 0, den = 0;
            for (std::uint64_t k = 0; k < K; ++k) {
                num += d[k * B + f] * d[k * B + f] * S[k * B + f];
                den += d[k * B + f] * d[k * B + f];
            }
            // The new estimate is the mean of the taper powers weighted by d squared.
            p[f] = num / den;
        }
        // err takes the current d, so that the next step's subtraction leaves the change from this
        // step.
        err = d;
    }
    psd = p;
}

// Power is laid out as [row][taper][bin] over 7 rows, 6 tapers and 129 bins, with eigenvalues that
// decrease towards 0.95.
struct Problem {
    std::uint64_t rows = 7, K = 6, B = 129;
    std::vector<double> power, lam, var;

    Problem() {
        std::mt19937_64 rng(5);
        std::exponential_distribution<double> chi2(0.5);
        power.resize(rows * K * B);
        for (double& s : power) s = chi2(rng);
        // Only the first 10 bins of row 0, taper 0 are raised, giving one row whose weights vary
        // strongly across bins.
        for (std::uint64_t f = 0; f < 10; ++f) power[f] *= 1e4;  // a peak: weights that move
        lam = {0.99999999, 0.9999995, 0.99998, 0.9996, 0.994, 0.95};
        var.assign(rows, 0.0);
        // Each row's variance is the mean of its K · B power values.
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t i = 0; i < K * B; ++i) var[r] += power[r * K * B + i] / static_cast<double>(K * B);
    }
};

// With at most 150 steps, the return value 0 means no row reached the bound. Each row's psd and d
// are then compared with the reference run on that row's slice.
TEST(ThomsonWeights, EqualsMnesIterationToTheBit) {
    Problem pr;
    const ThomsonSettings s{pr.rows, pr.K, pr.B, 150};
    std::vector<double> psd(pr.rows * pr.B), d(pr.rows * pr.K * pr.B);
    EXPECT_EQ(spectral_engine::thomson_weights(pr.power.data(), pr.lam.data(), pr.var.data(), s, psd.data(), d.data(),
                                               nullptr, 1),
              0u);
    for (std::uint64_t r = 0; r < pr.rows; ++r) {
        std::vector<double> S(pr.power.begin() + static_cast<std::ptrdiff_t>(r * pr.K * pr.B),
                              pr.power.begin() + static_cast<std::ptrdiff_t>((r + 1) * pr.K * pr.B));
        std::vector<double> want_psd, want_d;
        reference_row(S, pr.lam, pr.var[r], pr.K, pr.B, 150, want_psd, want_d);
        for (std::uint64_t f = 0; f < pr.B; ++f) EXPECT_DOUBLE_EQ(psd[r * pr.B + f], want_psd[f]);
        for (std::uint64_t i = 0; i < pr.K * pr.B; ++i) EXPECT_DOUBLE_EQ(d[r * pr.K * pr.B + i], want_d[i]);
    }
}

// d may be null when only psd is wanted; three tasks on a pool of two threads must match the
// single-thread result exactly.
TEST(ThomsonWeights, ThreadsDoNotChangeTheResult) {
    Problem pr;
    const ThomsonSettings s{pr.rows, pr.K, pr.B, 150};
    std::vector<double> one(pr.rows * pr.B), three(pr.rows * pr.B);
    spectral_engine::thomson_weights(pr.power.data(), pr.lam.data(), pr.var.data(), s, one.data(), nullptr, nullptr,
                                     1);
    spectral_engine::WorkerPool pool(2);
    spectral_engine::thomson_weights(pr.power.data(), pr.lam.data(), pr.var.data(), s, three.data(), nullptr, &pool,
                                     3);
    EXPECT_EQ(one, three);
}

TEST(ThomsonWeights, SilentRowsAndTheStepBound) {
    Problem pr;
    pr.var[2] = 0.0;
    std::vector<double> psd(pr.rows * pr.B), d(pr.rows * pr.K * pr.B);
    // One step never stops: every row is counted.
    EXPECT_EQ(spectral_engine::thomson_weights(pr.power.data(), pr.lam.data(), pr.var.data(),
                                               ThomsonSettings{pr.rows, pr.K, pr.B, 1}, psd.data(), d.data(),
                                               nullptr, 1),
              pr.rows - 1);
    for (std::uint64_t f = 0; f < pr.B; ++f) EXPECT_EQ(psd[2 * pr.B + f], 0.0);
    EXPECT_DOUBLE_EQ(d[2 * pr.K * pr.B], std::sqrt(pr.lam[0]));
    // A single taper is refused with invalid_argument, since the starting estimate needs two.
    EXPECT_THROW(spectral_engine::thomson_weights(pr.power.data(), pr.lam.data(), pr.var.data(),
                                                  ThomsonSettings{pr.rows, 1, pr.B, 10}, psd.data(), d.data(),
                                                  nullptr, 1),
                 std::invalid_argument);
}

}  // namespace
