// Segments holding a NaN or an infinity: the load's finite flag, and the
// engine leaving such segments out of each channel's estimate (omit_nonfinite)
// against the direct-DFT model averaged over the segments kept.
#include "general_welch_model.hpp"
#include "spectra_check.hpp"
#include "welch/median_select.hpp"
#include "welch_engine_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sw = spectral_engine::welch;
using general_model::Options;
using spectral_engine::Detrend;

namespace {

const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};

// Loads segments of n samples (the first `count` read, every `stride`
// elements) of real or complex samples, with and without a window, for each
// detrend; a non-finite value at any sample read must clear the flag, one in
// memory past `count` (not read) must not, and the check must leave the
// loaded values as an unchecked load writes them.
template <typename T, typename S>
void check_loader(std::int64_t stride) {
    constexpr bool complex_samples = !std::is_same_v<S, T>;
    const std::uint64_t n = 37, nfft = 40;
    std::mt19937_64 g(7);
    std::normal_distribution<double> d(3.0, 1.0);
    std::vector<S> data(static_cast<std::size_t>(n * stride));
    for (auto& v : data) {
        if constexpr (complex_samples) {
            v = S(static_cast<T>(d(g)), static_cast<T>(d(g)));
        } else {
            v = static_cast<T>(d(g));
        }
    }
    std::vector<T> window(n);
    for (std::uint64_t i = 0; i < n; ++i) window[i] = static_cast<T>(0.5 - 0.5 * std::cos(6.283185307179586 * i / n));
    std::vector<S> checked(nfft), unchecked(nfft);
    for (Detrend detrend : {Detrend::none, Detrend::constant, Detrend::linear})
        for (const T* w : std::vector<const T*>{window.data(), nullptr})
            for (std::uint64_t count : {n, n - 5}) {
                const std::string where = "detrend " + std::to_string(static_cast<int>(detrend)) +
                                          (w ? " windowed" : " unwindowed") + " count " + std::to_string(count);
                auto load = [&](std::vector<S>& out) {
                    return spectral_engine::load_segment<T, S, true>(data.data(), stride, count, n, nfft, detrend, w,
                                                                     out.data());
                };
                EXPECT_TRUE(load(checked)) << where;
                spectral_engine::load_segment<T, S>(data.data(), stride, count, n, nfft, detrend, w, unchecked.data());
                EXPECT_EQ(std::memcmp(checked.data(), unchecked.data(), nfft * sizeof(S)), 0) << where;
                for (std::uint64_t at : {std::uint64_t{0}, count / 2, count - 1, n - 1})
                    for (double bad : bad_values)
                        for (int part = 0; part < (complex_samples ? 2 : 1); ++part) {
                            S& v = data[static_cast<std::size_t>(at * stride)];
                            const S kept = v;
                            reinterpret_cast<T*>(&v)[part] = static_cast<T>(bad);
                            EXPECT_EQ(load(checked), at >= count)
                                << where << ", " << bad << " at " << at << " (part " << part << ")";
                            v = kept;
                        }
            }
}

TEST(NonfiniteLoad, TheFlagSeesEverySampleReadInEveryLayout) {
    check_loader<double, double>(1);
    check_loader<double, double>(3);
    check_loader<float, float>(1);
    check_loader<float, float>(2);
    check_loader<double, std::complex<double>>(1);
    check_loader<double, std::complex<double>>(2);
    check_loader<float, std::complex<float>>(1);
    check_loader<float, std::complex<float>>(3);
}

Options small_options(int average, int detrend) {
    Options o;
    o.nperseg = 16;
    o.noverlap = 8;
    o.nfft = 18;
    o.detrend = detrend;
    o.average = average;
    o.fs = 2.0;
    o.window = general_model::hann(16);
    return o;
}

sw::WelchSettings omitting(const Options& o, sw::Kind kind) {
    sw::WelchSettings s = fixture::settings_for(o, kind, false);
    s.omit_nonfinite = true;
    return s;
}

// Which of the K segments (nperseg long, step apart) hold none of `bad`.
std::vector<bool> clean_segments(std::size_t K, std::size_t nperseg, std::size_t step,
                                 const std::vector<std::size_t>& bad) {
    std::vector<bool> keep(K, true);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t i : bad) keep[k] = keep[k] && !(k * step <= i && i < k * step + nperseg);
    return keep;
}

struct OmitCase {
    const char* name;
    int average;
    int detrend;
};

std::ostream& operator<<(std::ostream& os, const OmitCase& c) { return os << c.name; }

const OmitCase omit_cases[] = {
    {"mean_constant", 0, 1}, {"mean_none", 0, 0},  {"median_linear", 1, 2},
    {"median_none", 1, 0},   {"max_constant", 2, 1}, {"min_none", 3, 0},
};

class Omit : public ::testing::TestWithParam<OmitCase> {};

}  // namespace

// Three channels: clean, with a NaN, +inf and -inf in five of its 24 segments
// (in x for a power spectrum, in y alone for a cross spectrum), and NaN
// throughout. Each channel is its model over its own clean segments, the
// counts are those segments, and the channel that kept none is NaN.
TEST_P(Omit, EachChannelIsTheModelOverItsCleanSegments) {
    const OmitCase& c = GetParam();
    const Options o = small_options(c.average, c.detrend);
    const std::size_t N = 200, K = 24, step = 8;
    const std::vector<std::size_t> bad{50, 131, 199};
    const std::vector<bool> keep = clean_segments(K, o.nperseg, step, bad);
    for (sw::Kind kind : {sw::Kind::psd, sw::Kind::csd}) {
        const auto clean = general_model::signal(N, false, 3), other = general_model::signal(N, false, 4);
        // x holds the gaps of a power spectrum, y those of a cross spectrum.
        const bool in_y = kind == sw::Kind::csd;
        std::vector<general_model::cld> gappy = in_y ? other : clean;
        for (std::size_t j = 0; j < bad.size(); ++j) gappy[bad[j]] = bad_values[j];
        std::vector<double> x(3 * N), y(3 * N);
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const auto xs = fixture::samples<double>(ch == 1 && !in_y ? gappy : clean);
            const auto ys = fixture::samples<double>(ch == 1 && in_y ? gappy : other);
            std::copy(xs.begin(), xs.end(), x.begin() + ch * N);
            std::copy(ys.begin(), ys.end(), y.begin() + ch * N);
        }
        std::fill(x.begin() + 2 * N, x.begin() + 3 * N, std::numeric_limits<double>::quiet_NaN());
        sw::WelchEngine<double> engine(omitting(o, kind));
        sw::WelchState state = engine.new_state(3);
        const spectral_engine::StridedSignal<double> vx(x.data(), N, 1, {3}, {static_cast<std::int64_t>(N)});
        const spectral_engine::StridedSignal<double> vy(y.data(), N, 1, {3}, {static_cast<std::int64_t>(N)});
        engine.accumulate(state, vx, in_y ? &vy : nullptr, N, nullptr, 1);
        EXPECT_EQ(state.segments(), K);
        EXPECT_EQ(state.kept(), (std::vector<std::uint64_t>{K, K - 5, 0}));
        const sw::WelchResult r = state.finish();
        const std::size_t nf = o.nfft / 2 + 1;
        const auto& y_clean = in_y ? other : clean;
        const auto want_clean = general_model::spectrum(clean, y_clean, o);
        const auto want_gappy = general_model::spectrum(clean, y_clean, o, keep);
        if (kind == sw::Kind::psd) {
            const std::vector<double> c0(r.xx.begin(), r.xx.begin() + nf), c1(r.xx.begin() + nf, r.xx.begin() + 2 * nf);
            std::vector<double> m0, m1;
            for (auto v : want_clean) m0.push_back(v.real());
            for (auto v : want_gappy) m1.push_back(v.real());
            expect_close(c0, m0, 1e-13);
            expect_close(c1, m1, 1e-13);
            for (std::size_t k = 2 * nf; k < 3 * nf; ++k) EXPECT_TRUE(std::isnan(r.xx[k])) << k;
        } else {
            const std::vector<std::complex<double>> c0(r.xy.begin(), r.xy.begin() + nf),
                c1(r.xy.begin() + nf, r.xy.begin() + 2 * nf);
            expect_close(c0, want_clean, 1e-13);
            expect_close(c1, want_gappy, 1e-13);
            for (std::size_t k = 2 * nf; k < 3 * nf; ++k) EXPECT_TRUE(std::isnan(r.xy[k].real())) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Averages, Omit, ::testing::ValuesIn(omit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// NaN over the first 40 % of a long signal, ending on a segment boundary:
// the segments kept are exactly those of the rest, so omitting equals the
// estimate of the rest alone, for any number of threads (whose first runs
// then keep nothing) and when the estimate is merged from the two parts.
TEST(OmitThreads, LeadingGapEqualsTheRestAloneForAnyThreadsAndMerge) {
    spectral_engine::WorkerPool pool(4);
    const std::size_t N = 1 << 16, step = 32, gap = 819 * step;
    for (int average : {0, 1, 2, 3}) {
        Options o = small_options(average, 1);
        o.nperseg = 64;
        o.noverlap = 32;
        o.nfft = 64;
        o.window = general_model::hann(64);
        auto x = fixture::samples<double>(general_model::signal(N, false, 8));
        const std::vector<double> rest(x.begin() + gap, x.end());
        for (std::size_t i = 0; i < gap; ++i) x[i] = std::numeric_limits<double>::quiet_NaN();
        const sw::WelchEngine<double> propagating(fixture::settings_for(o, sw::Kind::psd, false));
        const sw::WelchEngine<double> omitting_engine(omitting(o, sw::Kind::psd));
        sw::WelchState alone = propagating.new_state(1);
        propagating.accumulate(alone, spectral_engine::StridedSignal<double>(rest.data(), rest.size(), 1, {}, {}),
                               nullptr, rest.size(), nullptr, 1);
        const auto want = alone.finish();
        for (unsigned threads = 1; threads <= 5; ++threads) {
            sw::WelchState s = omitting_engine.new_state(1);
            omitting_engine.accumulate(s, spectral_engine::StridedSignal<double>(x.data(), N, 1, {}, {}), nullptr, N,
                                       &pool, threads);
            EXPECT_EQ(s.kept(), std::vector<std::uint64_t>{want.segments}) << threads;
            expect_close(s.finish(&pool, threads).xx, want.xx, 1e-12);
        }
        // The gap alone, then the rest: a state that kept nothing merges as
        // the identity, whichever side it is on.
        sw::WelchState first = omitting_engine.new_state(1), second = omitting_engine.new_state(1);
        omitting_engine.accumulate(first, spectral_engine::StridedSignal<double>(x.data(), gap, 1, {}, {}), nullptr,
                                   gap, nullptr, 1);
        omitting_engine.accumulate(second, spectral_engine::StridedSignal<double>(x.data() + gap, N - gap, 1, {}, {}),
                                   nullptr, N - gap, nullptr, 1);
        EXPECT_EQ(first.kept(), std::vector<std::uint64_t>{0});
        expect_close(first.merged(second).finish().xx, want.xx, 1e-12);
        expect_close(second.merged(first).finish().xx, want.xx, 1e-12);
        EXPECT_EQ(first.merged(second).kept(), std::vector<std::uint64_t>{want.segments});
    }
}

// A state that omits nothing keeps every segment in every channel; one that
// omits keeps at most the segments it holds: parts claiming otherwise are
// refused.
TEST(OmitState, InconsistentCountsAreRefused) {
    const Options o = small_options(0, 1);
    for (bool omit : {false, true}) {
        sw::WelchSettings s = fixture::settings_for(o, sw::Kind::psd, false);
        s.omit_nonfinite = omit;
        sw::WelchEngine<double> engine(s);
        sw::WelchState state = engine.new_state(2);
        const auto x = fixture::samples<double>(general_model::signal(200, false, 1));
        engine.accumulate(state, spectral_engine::StridedSignal<double>(x.data(), 200, 1, {2}, {0}), nullptr, 200,
                          nullptr, 1);
        sw::StateParts parts = state.parts();
        EXPECT_NO_THROW(sw::WelchState{parts});
        auto refused = [&](auto change) {
            sw::StateParts p = parts;
            change(p);
            EXPECT_THROW(sw::WelchState{p}, std::invalid_argument);
        };
        refused([](sw::StateParts& p) { p.kept.pop_back(); });
        refused([](sw::StateParts& p) { p.kept[0] = p.segments + 1; });
        sw::StateParts fewer = parts;
        fewer.kept[1] -= 1;
        if (omit) {
            EXPECT_NO_THROW(sw::WelchState{fewer});
        } else {
            EXPECT_THROW(sw::WelchState{fewer}, std::invalid_argument);
        }
    }
}

// A selector that skips NaN gives the median of each column's other values
// (NaN for a column of NaN alone), on the short path and the bracketed one.
TEST(MedianSelectorSkippingNan, MedianOfTheValuesPresent) {
    std::mt19937_64 g(11);
    std::exponential_distribution<double> d;
    for (std::size_t n : {1, 2, 9, 600, 3001}) {
        const std::size_t width = 4;
        std::vector<double> table(n * width);
        for (auto& v : table) v = d(g);
        // Column 0 clean, 1 with every third value absent, 2 with its first
        // half absent (where the bracket's sample looks), 3 all absent.
        for (std::size_t m = 0; m < n; ++m) {
            if (m % 3 == 1) table[m * width + 1] = NAN;
            if (m < n / 2) table[m * width + 2] = NAN;
            table[m * width + 3] = NAN;
        }
        sw::MedianSelector select(n, true);
        double out[width];
        select.medians(table.data(), width, 1, 0, width, out);
        for (std::size_t j = 0; j < width; ++j) {
            std::vector<double> present;
            for (std::size_t m = 0; m < n; ++m)
                if (!std::isnan(table[m * width + j])) present.push_back(table[m * width + j]);
            if (present.empty()) {
                EXPECT_TRUE(std::isnan(out[j])) << n << " rows, column " << j;
                continue;
            }
            std::sort(present.begin(), present.end());
            const std::size_t k = present.size();
            const double want = k % 2 ? present[k / 2] : (present[k / 2 - 1] + present[k / 2]) / 2.0;
            EXPECT_EQ(out[j], want) << n << " rows, column " << j;
        }
    }
}
