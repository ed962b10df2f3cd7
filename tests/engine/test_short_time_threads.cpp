// The short-time rows and their inverse split over the worker pool: the same
// bits whatever the threads (each task writes only its own columns or
// samples), rows equal to a direct DFT, and an STFT inverted by the
// overlap-add giving the signal back. Run under ThreadSanitizer, these are
// the tests that reach the code sharing the work out.
#include "overlap_add.hpp"
#include "short_time.hpp"
#include "strided_signal.hpp"
#include "transform_plan.hpp"
#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace se = spectral_engine;
using cd = std::complex<double>;

namespace {

constexpr std::uint64_t nperseg = 256, step = 128;

std::vector<double> hann(std::uint64_t n) {
    std::vector<double> w(n);
    for (std::uint64_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
    return w;
}

std::vector<double> noise(std::uint64_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d;
    std::vector<double> x(n);
    for (double& v : x) v = d(rng);
    return x;
}

se::ShortTimeSettings stft_settings() {
    se::ShortTimeSettings s{se::Detrend::none, nperseg, step, nperseg, false, true, se::RowMode::complex,
                            hann(nperseg), std::vector<double>(nperseg / 2 + 1, 1.0)};
    return s;
}

// Two channels of `samples` each, rows [channel][bin][column].
std::vector<cd> stft(const std::vector<double>& x, std::uint64_t samples, std::uint64_t columns, unsigned threads) {
    const se::ShortTimeEngine<double> engine(stft_settings());
    const se::StridedSignal<double> signal(x.data(), samples, 1, {2}, {static_cast<std::int64_t>(samples)});
    std::vector<cd> rows(2 * (nperseg / 2 + 1) * columns);
    se::WorkerPool pool(threads);
    engine.compute(signal, 0, columns, rows.data(), 0, columns, threads > 1 ? &pool : nullptr, threads);
    return rows;
}

}  // namespace

TEST(ShortTimeThreads, RowsAreTheSameBitsOnAnyThreadsAndEqualADirectDft) {
    const std::uint64_t samples = 1 << 18, columns = (samples - nperseg) / step + 1;
    const std::vector<double> x = noise(2 * samples, 3);
    // The same plan for every call: a length's second use starts measuring it
    // in the background, and the measured plan may round differently.
    for (int use = 0; use < 2; ++use) (void)stft(x, samples, columns, 1);
    se::TransformPlan<double>::wait_for_measurements();
    const std::vector<cd> one = stft(x, samples, columns, 1);
    for (unsigned threads : {2u, 4u, 7u}) EXPECT_EQ(stft(x, samples, columns, threads), one) << threads;

    // A few columns of the second channel against the definition.
    const std::vector<double> w = hann(nperseg);
    const std::uint64_t bins = nperseg / 2 + 1;
    for (std::uint64_t column : {std::uint64_t{0}, columns / 2, columns - 1}) {
        for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{5}, bins - 1}) {
            cd want = 0;
            for (std::uint64_t j = 0; j < nperseg; ++j)
                want += w[j] * x[samples + column * step + j] *
                        std::polar(1.0, -2 * std::numbers::pi * double(k * j) / double(nperseg));
            const cd got = one[(bins + k) * columns + column];
            EXPECT_NEAR(std::abs(got - want), 0.0, 1e-9 * (1 + std::abs(want))) << column << " " << k;
        }
    }
}

TEST(OverlapAddThreads, TheInverseGivesTheSignalBackOnAnyThreads) {
    const std::uint64_t samples = 1 << 18, columns = (samples - nperseg) / step + 1;
    const std::vector<double> x = noise(2 * samples, 4);
    const std::vector<cd> rows = stft(x, samples, columns, 2);
    const std::vector<double> w = hann(nperseg);
    std::vector<double> scaled(nperseg), weights(nperseg);
    for (std::uint64_t j = 0; j < nperseg; ++j) scaled[j] = w[j] / double(nperseg), weights[j] = w[j] * w[j];
    const se::OverlapAdd<double> inverse(se::OverlapAddSettings{nperseg, step, nperseg, false, 0, scaled, weights, {}});
    const std::uint64_t bins = nperseg / 2 + 1;
    const se::StridedColumns<double> z{rows.data(), 2, bins, columns, static_cast<std::int64_t>(bins * columns),
                                       static_cast<std::int64_t>(columns), 1};
    std::vector<double> first;
    for (int use = 0; use < 2; ++use) {  // measured plans in place first, as above
        std::vector<double> out(2 * samples);
        inverse.compute(z, 0, columns, 0, out.data(), samples, nullptr, 1);
    }
    se::TransformPlan<double>::wait_for_measurements();
    for (unsigned threads : {1u, 2u, 4u}) {
        std::vector<double> out(2 * samples, -1.0);
        se::WorkerPool pool(threads);
        inverse.compute(z, 0, columns, 0, out.data(), samples, threads > 1 ? &pool : nullptr, threads);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << threads;
    }
    // Every sample that a segment covers with a non-zero window weight is the
    // signal's (the first one of each channel has weight 0 only).
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 1; i < (columns - 1) * step + nperseg; ++i)
            ASSERT_NEAR(first[c * samples + i], x[c * samples + i], 1e-9) << c << " " << i;
}
