// The filter bank (wavelet_bank.hpp): every output against a direct
// convolution written here, in both precisions, with real and complex
// signals and taps, filters longer than the signal, decimated columns; the
// same bits on one thread and several (so that ThreadSanitizer sees the
// shared spectra block and the split over signals, groups and filters).
#include "strided_signal.hpp"
#include "wavelet_bank.hpp"
#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace se = spectral_engine;
using cd = std::complex<double>;

namespace {

// Six signals of 300 samples each, so the 700-tap filter is longer than any signal.
constexpr std::uint64_t members = 3, groups = 2, samples = 300;

// Filters of 1, 31, 64 and 700 taps (the last longer than the signal), with
// 'same' shifts (M - 1) / 2, except one shifted off centre.
se::FilterBank make_bank(bool real_taps) {
    // The fixed seed gives every call the same taps. Filter f's taps lie in [offsets[f], offsets[f
    // + 1]), so the offsets come out as 0, 1, 32, 96 and 796. The shifts come out as 0, 15, 5 and
    // 349.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> d;
    se::FilterBank bank;
    bank.offsets = {0};
    for (std::uint64_t m : {1u, 31u, 64u, 700u}) {
        for (std::uint64_t k = 0; k < m; ++k) bank.taps.emplace_back(d(rng), real_taps ? 0.0 : d(rng));
        bank.offsets.push_back(bank.taps.size());
        bank.shifts.push_back(m == 64 ? 5 : (m - 1) / 2);
    }
    bank.real_taps = real_taps;
    return bank;
}

// The signal length plus the largest reach of any filter. The refusal test shows that one point
// fewer is rejected.
std::uint64_t needed_nfft(const se::FilterBank& bank) {
    std::uint64_t reach = 0;
    for (std::uint64_t f = 0; f < bank.filters(); ++f) reach = std::max(reach, bank.reach(f));
    return samples + reach;
}

// Signals x[member][group][sample], real or complex.
template <typename S>
std::vector<S> signals(unsigned seed) {
    // Element (m, g, i) lies at (m * groups + g) * samples + i. Complex samples take two normal
    // draws each: real part, then imaginary part.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d;
    std::vector<S> x(members * groups * samples);
    for (S& v : x) {
        if constexpr (std::is_floating_point_v<S>)
            v = static_cast<S>(d(rng));
        else
            v = S(d(rng), d(rng));
    }
    return x;
}

// The oracle: sample t + shift of the full linear convolution of signal c
// with filter f, summed directly in double precision.
template <typename S>
cd direct(const std::vector<S>& x, std::uint64_t c, const se::FilterBank& bank, std::uint64_t f, std::int64_t t) {
    // For example, with 31 taps, shift 15 and t = 0, j is 15 and i runs from 15 down to -15. Only
    // taps k = 0 to 15 meet the signal, and samples outside it count as zero.
    const std::int64_t j = t + static_cast<std::int64_t>(bank.shifts[f]);
    cd sum = 0;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(bank.length(f)); ++k) {
        const std::int64_t i = j - k;
        if (i >= 0 && i < static_cast<std::int64_t>(samples))
            sum += bank.taps[bank.offsets[f] + k] * cd(x[c * samples + i]);
    }
    return sum;
}

// Only the fields for the run's output kind are filled. The rest stay empty, so equality compares
// them as equal empty vectors.
struct Outputs {
    std::vector<std::complex<double>> complex_rows;
    std::vector<double> real_rows, power_rows, phase_rows, power_sums;
    std::vector<cd> unit_sums;
};

// Runs the bank for one output kind and returns its rows widened to double.
template <typename T, typename S>
Outputs run(const std::vector<S>& x, const se::FilterBank& bank, se::BankOutput output, std::int64_t start,
            std::int64_t step, std::uint64_t columns, unsigned threads, std::uint64_t nfft) {
    // The view's strides of groups * samples and samples match the layout made by signals.
    const se::StridedSignal<S> view(x.data(), samples, 1, {members, groups},
                                    {static_cast<std::int64_t>(groups * samples), static_cast<std::int64_t>(samples)});
    const std::uint64_t F = bank.filters();
    const se::WaveletBank<T> engine(bank, se::BankSettings{nfft, output, start, step, columns});
    se::WorkerPool pool(threads);
    // One thread runs without a pool. Several threads get one, so both code paths are exercised.
    se::WorkerPool* p = threads > 1 ? &pool : nullptr;
    se::BankTargets<T> t;
    // Rows go to ((m * groups + g) * F + f) * columns + k. This is the same index check_case uses
    // for want, with c = m * groups + g.
    t.member_stride = static_cast<std::int64_t>(groups * F * columns);
    t.group_stride = static_cast<std::int64_t>(F * columns);
    t.filter_stride = static_cast<std::int64_t>(columns);
    Outputs o;
    // Sums run over members, so these arrays have only group, filter and column axes, and rows
    // stays unset.
    if (output == se::BankOutput::sums) {
        // Both arrays start at zero, so the result is the same whether compute adds into them or
        // writes over them.
        std::vector<T> ps(groups * F * columns, T(0));
        std::vector<std::complex<T>> us(groups * F * columns, std::complex<T>(0));
        t.power_sums = ps.data();
        t.unit_sums = us.data();
        t.power_group_stride = t.unit_group_stride = static_cast<std::int64_t>(F * columns);
        t.power_filter_stride = t.unit_filter_stride = static_cast<std::int64_t>(columns);
        engine.compute(view, t, p, threads);
        o.power_sums.assign(ps.begin(), ps.end());
        for (auto v : us) o.unit_sums.push_back(cd(v));
    } else if (output == se::BankOutput::complex) {
        std::vector<std::complex<T>> rows(members * groups * F * columns);
        t.rows = rows.data();
        engine.compute(view, t, p, threads);
        for (auto v : rows) o.complex_rows.push_back(cd(v));
    } else {
        std::vector<T> rows(members * groups * F * columns);
        t.rows = rows.data();
        engine.compute(view, t, p, threads);
        // Power and phase share a real row type with real output. Whichever kind is not real or
        // power lands in the phase rows.
        auto& into = output == se::BankOutput::real ? o.real_rows
                     : output == se::BankOutput::power ? o.power_rows
                                                       : o.phase_rows;
        into.assign(rows.begin(), rows.end());
    }
    return o;
}

bool operator==(const Outputs& a, const Outputs& b) {
    // Compared as bits: NaN nowhere here (no output sample is exactly zero).
    return a.complex_rows == b.complex_rows && a.real_rows == b.real_rows && a.power_rows == b.power_rows &&
           a.phase_rows == b.phase_rows && a.power_sums == b.power_sums && a.unit_sums == b.unit_sums;
}

// Relative to the largest oracle magnitude in the case: 1e-10 for double and 2e-5 for float.
template <typename T>
constexpr double tolerance = std::is_same_v<T, double> ? 1e-10 : 2e-5;

// Every output of one case against the oracle, and the same bits on 1, 2
// and 3 threads (3 does not divide the work evenly).
template <typename T, typename S>
void check_case(bool real_taps, std::uint64_t nfft_extra, std::int64_t start, std::int64_t step) {
    const se::FilterBank bank = make_bank(real_taps);
    const std::vector<S> x = signals<S>(real_taps ? 5 : 6);
    const std::uint64_t F = bank.filters(), nfft = needed_nfft(bank) + nfft_extra;
    // For example, start 0 and step 1 give 300 columns. Start 2 and step 3 give 297 / 3 + 1 = 100
    // columns, the last at t = 2 + 99 * 3 = 299, the final sample.
    const std::uint64_t columns = (samples - 1 - static_cast<std::uint64_t>(start)) / step + 1;

    // The oracle's rows, and the largest magnitude (the error's scale).
    std::vector<cd> want(members * groups * F * columns);
    double scale = 0;
    for (std::uint64_t c = 0; c < members * groups; ++c)
        for (std::uint64_t f = 0; f < F; ++f)
            for (std::uint64_t k = 0; k < columns; ++k) {
                const cd v = direct(x, c, bank, f, start + static_cast<std::int64_t>(k) * step);
                want[(c * F + f) * columns + k] = v;
                scale = std::max(scale, std::abs(v));
            }
    // The tolerance becomes an absolute bound: the relative tolerance times the largest magnitude.
    const double tol = tolerance<T> * scale;

    for (se::BankOutput output : {se::BankOutput::complex, se::BankOutput::real, se::BankOutput::power,
                                  se::BankOutput::phase, se::BankOutput::sums}) {
        SCOPED_TRACE(static_cast<int>(output));
        // The one-thread run is the reference. Two and three threads must reproduce it bit for
        // bit.
        const Outputs one = run<T>(x, bank, output, start, step, columns, 1, nfft);
        for (unsigned threads : {2u, 3u})
            EXPECT_TRUE(run<T>(x, bank, output, start, step, columns, threads, nfft) == one) << threads;

        for (std::uint64_t c = 0; c < members * groups; ++c)
            for (std::uint64_t f = 0; f < F; ++f)
                for (std::uint64_t k = 0; k < columns; ++k) {
                    const std::uint64_t i = (c * F + f) * columns + k;
                    const cd w = want[i];
                    switch (output) {
                    case se::BankOutput::complex: ASSERT_LE(std::abs(one.complex_rows[i] - w), tol) << i; break;
                    case se::BankOutput::real: ASSERT_NEAR(one.real_rows[i], w.real(), tol) << i; break;
                    case se::BankOutput::power:
                        // An amplitude error e changes |w|^2 by about 2|w|e. With |w| at most
                        // scale and e at most tol, the bound is 2 * tol * scale.
                        ASSERT_NEAR(one.power_rows[i], std::norm(w), 2 * tol * scale) << i;
                        break;
                    case se::BankOutput::phase:
                        // Only where the amplitude carries a phase worth comparing.
                        if (std::abs(w) > 1e-3 * scale) {
                            // An amplitude error tol turns the angle by about tol / |w|. remainder
                            // wraps the difference into [-pi, pi], so angles near +pi and -pi
                            // still compare as close.
                            ASSERT_NEAR(std::remainder(one.phase_rows[i] - std::arg(w), 2 * std::numbers::pi), 0.0,
                                        10 * tol / std::abs(w))
                                << i;
                        }
                        break;
                    // Sums have no member axis, so they are checked per group in the block below.
                    case se::BankOutput::sums: break;
                    }
                }
        if (output == se::BankOutput::sums) {
            for (std::uint64_t g = 0; g < groups; ++g)
                for (std::uint64_t f = 0; f < F; ++f)
                    for (std::uint64_t k = 0; k < columns; ++k) {
                        // The oracle's sums over members: power adds |w|^2, and unit adds w / |w|.
                        double power = 0;
                        cd unit = 0;
                        for (std::uint64_t m = 0; m < members; ++m) {
                            const cd w = want[((m * groups + g) * F + f) * columns + k];
                            power += std::norm(w);
                            unit += w / std::abs(w);
                        }
                        const std::uint64_t j = (g * F + f) * columns + k;
                        // Each member adds up to 2 * tol * scale of error, hence the factor of
                        // members.
                        ASSERT_NEAR(one.power_sums[j], power, 2 * members * tol * scale) << j;
                        // Unit vectors are well defined only away from zero.
                        bool near_zero = false;
                        for (std::uint64_t m = 0; m < members; ++m)
                            near_zero |= std::abs(want[((m * groups + g) * F + f) * columns + k]) < 1e-3 * scale;
                        if (!near_zero) {
                            // Each w is at least 1e-3 * scale here, so w / |w| is off by at most
                            // about tol * scale / (1e-3 * scale) = 1e3 * tolerance, per member.
                            ASSERT_LE(std::abs(one.unit_sums[j] - unit), 1e3 * members * tolerance<T>) << j;
                        }
                    }
        }
    }
}

template <typename T>
class WaveletBankTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Each typed test runs once with float and once with double.
TYPED_TEST_SUITE(WaveletBankTest, Precisions);

TYPED_TEST(WaveletBankTest, RealSignalRealTapsOnHalfSpectra) {
    check_case<TypeParam, TypeParam>(true, 0, 0, 1);
}

TYPED_TEST(WaveletBankTest, RealSignalComplexTaps) {
    check_case<TypeParam, TypeParam>(false, 0, 0, 1);
}

TYPED_TEST(WaveletBankTest, ComplexSignalRealTaps) {
    check_case<TypeParam, std::complex<TypeParam>>(true, 0, 0, 1);
}

TYPED_TEST(WaveletBankTest, ComplexSignalComplexTaps) {
    check_case<TypeParam, std::complex<TypeParam>>(false, 0, 0, 1);
}

// A longer transform than needed, odd in length, and decimated columns
// starting inside the signal.
TYPED_TEST(WaveletBankTest, DecimatedColumnsAndALongerOddTransform) {
    // Both a real signal with real taps and a complex signal with complex taps, on the same
    // decimated grid of 100 columns.
    check_case<TypeParam, TypeParam>(true, 17, 2, 3);
    check_case<TypeParam, std::complex<TypeParam>>(false, 17, 2, 3);
}

// Several blocks of shared filter spectra: many filters of a long transform
// exceed spectra_bytes, so each block transforms the signals again.
TEST(WaveletBank, SeveralSpectraBlocksGiveTheSameRowsAsOne) {
    // Each filter spectrum holds nfft / 2 + 1 = 16385 complex values.
    constexpr std::uint64_t n = 1000, nfft = 1u << 15;
    se::FilterBank bank;
    bank.offsets = {0};
    // Filter f has f + 1 cosine taps and shift f / 2, which the spot checks below recompute
    // directly.
    for (std::uint64_t f = 0; f < 40; ++f) {
        for (std::uint64_t k = 0; k <= f; ++k) bank.taps.emplace_back(std::cos(0.1 * double(k * (f + 1))), 0.0);
        bank.offsets.push_back(bank.taps.size());
        bank.shifts.push_back(f / 2);
    }
    bank.real_taps = true;
    // 40 * 16385 * 16 = 10486400 bytes. The test needs this to exceed spectra_bytes to cover more
    // than one block, so it stops if the limit is raised past it.
    ASSERT_GT(40 * (nfft / 2 + 1) * sizeof(std::complex<double>), se::WaveletBank<double>::spectra_bytes);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> d;
    std::vector<double> x(2 * n);
    for (double& v : x) v = d(rng);
    // Two members in one group. The group stride is 0 because there is only one group.
    const se::StridedSignal<double> view(x.data(), n, 1, {2, 1}, {static_cast<std::int64_t>(n), 0});
    std::vector<double> rows(2 * 40 * n), again(2 * 40 * n);
    se::BankTargets<double> t;
    // group_stride is left at its default, since there is a single group.
    t.member_stride = 40 * n;
    t.filter_stride = n;
    se::WorkerPool pool(2);
    const se::WaveletBank<double> engine(bank, se::BankSettings{nfft, se::BankOutput::real, 0, 1, n});
    t.rows = rows.data();
    // One thread without a pool, then two threads with one. The rows must match exactly across the
    // block boundaries.
    engine.compute(view, t, nullptr, 1);
    t.rows = again.data();
    engine.compute(view, t, &pool, 2);
    EXPECT_EQ(rows, again);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t f : {0u, 17u, 39u})
            for (std::uint64_t k : {0u, 1u, 500u, 999u}) {
                double want = 0;
                for (std::int64_t j = 0; j <= static_cast<std::int64_t>(f); ++j) {
                    // For example, with f = 17 and k = 0, the shift is 8, so i = 8 - j, and only
                    // taps j = 0 to 8 meet the signal.
                    const std::int64_t i = static_cast<std::int64_t>(k + f / 2) - j;
                    if (i >= 0 && i < static_cast<std::int64_t>(n)) want += std::cos(0.1 * double(j * (f + 1))) * x[c * n + i];
                }
                // Relative to the value, with 1 added so that rows near zero still get an absolute
                // margin.
                EXPECT_NEAR(rows[(c * 40 + f) * n + k], want, 1e-10 * (1 + std::abs(want))) << c << " " << f << " " << k;
            }
}

TEST(WaveletBank, RefusesWhatItCannotComputeExactly) {
    const se::FilterBank bank = make_bank(true);
    const std::vector<double> x = signals<double>(1);
    const se::StridedSignal<double> view(x.data(), samples, 1, {members, groups},
                                         {static_cast<std::int64_t>(groups * samples), static_cast<std::int64_t>(samples)});
    std::vector<double> rows(members * groups * bank.filters() * samples);
    se::BankTargets<double> t;
    t.rows = rows.data();
    // Each of the first three settings below is valid on its own except for one value, and the
    // error may come from the constructor or from compute.
    const std::uint64_t nfft = needed_nfft(bank);
    // A transform one point too short would wrap the longest filter around.
    EXPECT_THROW(se::WaveletBank<double>(bank, se::BankSettings{nfft - 1, se::BankOutput::real, 0, 1, samples})
                     .compute(view, t, nullptr, 1),
                 std::invalid_argument);
    // Columns past the signal's end.
    EXPECT_THROW(se::WaveletBank<double>(bank, se::BankSettings{nfft, se::BankOutput::real, 0, 2, samples})
                     .compute(view, t, nullptr, 1),
                 std::invalid_argument);
    // Sums with nowhere to add them.
    EXPECT_THROW(se::WaveletBank<double>(bank, se::BankSettings{nfft, se::BankOutput::sums, 0, 1, samples})
                     .compute(view, t, nullptr, 1),
                 std::invalid_argument);
    // A filter without taps.
    se::FilterBank empty = bank;
    // Setting offsets[1] to 0 leaves filter 0 with the range [0, 0), which has no taps.
    empty.offsets[1] = 0;
    // There is no compute call here, so this refusal has to happen in the constructor.
    EXPECT_THROW(se::WaveletBank<double>(empty, se::BankSettings{nfft, se::BankOutput::real, 0, 1, samples}),
                 std::invalid_argument);
}

}  // namespace
