// The general engine against the direct-DFT model: precisions, real and
// complex samples, detrends, zero padding, one- and two-sided output, scalings,
// averages, cross spectra and the one-pass coherence.
#include "general_welch_model.hpp"
#include "spectra_check.hpp"
#include "welch_engine_fixture.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace sw = spectral_engine::welch;
using general_model::Options;

namespace {

struct Case {
    // Used as the parameter's printed name and as the generated test name.
    const char* name;
    std::size_t length, nperseg;
    // Signed, so a negative value can be given, as in the gaps case.
    long noverlap;
    std::size_t nfft;
    // Integer codes passed unchanged to the model's Options, as is average below.
    int detrend;
    bool onesided, density;
    int average;
};

// Lets googletest print a case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// gaps_between_segments takes noverlap -5 with nperseg 8, so segments start 13 samples apart. The
// zero-padding cases take nfft above nperseg, and nperseg_one reduces each segment to a single
// sample.
const Case cases[] = {
    {"default_hann_constant", 200, 16, 8, 16, 1, true, true, 0},
    {"no_detrend_spectrum", 200, 16, 8, 16, 0, true, false, 0},
    {"linear_odd_nperseg", 211, 15, 7, 15, 2, true, true, 0},
    {"zero_padding_even", 150, 12, 6, 20, 1, true, true, 0},
    {"zero_padding_odd", 150, 12, 3, 19, 2, true, true, 0},
    {"two_sided_real", 120, 10, 5, 10, 1, false, true, 0},
    {"gaps_between_segments", 130, 8, -5, 8, 1, true, true, 0},
    {"no_overlap_single_segment", 16, 16, 0, 16, 1, true, true, 0},
    {"nperseg_one", 9, 1, 0, 1, 0, true, true, 0},
    {"median_odd_count", 120, 16, 8, 16, 1, true, true, 1},
    {"median_even_count", 136, 16, 8, 16, 1, true, true, 1},
    {"max_hold", 200, 16, 8, 18, 2, true, true, 2},
    {"min_hold", 200, 16, 8, 16, 1, false, false, 3},
};

class GeneralEngine : public ::testing::TestWithParam<Case> {
protected:
    Options options() const {
        const Case& c = GetParam();
        Options o;
        o.nperseg = c.nperseg;
        o.noverlap = c.noverlap;
        o.nfft = c.nfft;
        o.detrend = c.detrend;
        o.onesided = c.onesided;
        o.density = c.density;
        o.average = c.average;
        // A sample rate of 3.5, not 1, so that any scaling by fs shows up in the values.
        o.fs = 3.5;
        // The window length always equals nperseg. A 15-point window for 16-point segments is
        // refused, as tested further down.
        o.window = general_model::hann(c.nperseg);
        return o;
    }
};

}  // namespace

TEST_P(GeneralEngine, RealPowerSpectrumMatchesModelInBothPrecisions) {
    const Options o = options();
    const auto x = general_model::signal(GetParam().length, false, 1);
    const auto want = general_model::spectrum(x, x, o);
    const auto d = fixture::run<double, double>(o, sw::Kind::psd, x, {});
    expect_close(fixture::as_complex(d.xx), want, 1e-12);
    // The same double-precision model checks the float engine, with the looser tolerance of 2e-5.
    const auto f = fixture::run<float, float>(o, sw::Kind::psd, x, {});
    expect_close(fixture::as_complex(f.xx), want, 2e-5);
}

TEST_P(GeneralEngine, ComplexPowerSpectrumIsTwoSidedInFftOrder) {
    Options o = options();
    // Complex samples are run two-sided only, since the settings test shows that complex samples
    // with one-sided output are refused.
    o.onesided = false;
    const auto x = general_model::signal(GetParam().length, true, 2);
    const auto want = general_model::spectrum(x, x, o);
    const auto d = fixture::run<double, std::complex<double>>(o, sw::Kind::psd, x, {});
    expect_close(fixture::as_complex(d.xx), want, 1e-12);
    const auto f = fixture::run<float, std::complex<float>>(o, sw::Kind::psd, x, {});
    expect_close(fixture::as_complex(f.xx), want, 2e-5);
}

TEST_P(GeneralEngine, CrossSpectrumIsConjXTimesYWithShorterSignalZeroPadded) {
    const Options o = options();
    const auto x = general_model::signal(GetParam().length, false, 3);
    auto y = general_model::signal(GetParam().length, false, 4);
    // y loses a fifth of its samples, 200 to 160 in the default case, so the engine must zero-pad
    // it to x's length the way the model does.
    y.resize(y.size() - y.size() / 5);  // y is zero-padded to x's length
    const auto want = general_model::spectrum(x, y, o);
    const auto d = fixture::run<double, double>(o, sw::Kind::csd, x, y);
    expect_close(d.xy, want, 1e-12);
    // The second half repeats the check with complex float signals, which must be two-sided.
    Options oc = o;
    oc.onesided = false;
    const auto xc = general_model::signal(GetParam().length, true, 5);
    const auto yc = general_model::signal(GetParam().length, true, 6);
    const auto f = fixture::run<float, std::complex<float>>(oc, sw::Kind::csd, xc, yc);
    expect_close(f.xy, general_model::spectrum(xc, yc, oc), 2e-5);
}

// Names each test instance after its case, such as default_hann_constant.
INSTANTIATE_TEST_SUITE_P(Cases, GeneralEngine, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(GeneralEngineCoherence, OnePassGivesAllThreeSpectra) {
    Options o;
    o.nperseg = 32;
    o.noverlap = 16;
    o.nfft = 40;
    o.detrend = 2;
    o.window = general_model::hann(32);
    const auto x = general_model::signal(500, false, 7), y = general_model::signal(500, false, 8);
    // One call yields xx, yy and xy together. nfft 40 over nperseg 32 also adds zero padding, and
    // detrend 2 is used.
    const auto r = fixture::run<double, double>(o, sw::Kind::csd_with_psds, x, y);
    expect_close(fixture::as_complex(r.xx), general_model::spectrum(x, x, o), 1e-12);
    expect_close(fixture::as_complex(r.yy), general_model::spectrum(y, y, o), 1e-12);
    expect_close(r.xy, general_model::spectrum(x, y, o), 1e-12);
}

TEST(GeneralEngineStrides, ChannelsAndSamplesAreReadInPlaceAlongAnyAxis) {
    // A 3 x 200 x 2 array read along its middle axis: six channels, samples
    // 2 elements apart, channels at offsets of 400 and 1 elements.
    Options o;
    o.nperseg = 20;
    o.noverlap = 10;
    o.nfft = 20;
    o.window = general_model::hann(20);
    const std::size_t A = 3, N = 200, B = 2;
    // Element (a, i, b) lies at a * N * B + i * B + b. Sample i of channel (a, b) therefore sits
    // two elements after sample i - 1.
    std::vector<double> data(A * N * B);
    std::vector<std::vector<general_model::cld>> channel(A * B);
    for (std::size_t a = 0; a < A; ++a)
        for (std::size_t b = 0; b < B; ++b) {
            channel[a * B + b] = general_model::signal(N, false, static_cast<unsigned>(10 + a * B + b));
            for (std::size_t i = 0; i < N; ++i)
                data[a * N * B + i * B + b] = static_cast<double>(channel[a * B + b][i].real());
        }
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::psd, false));
    // One state slot for each of the six channels, in the order c = a * B + b.
    sw::WelchState state = engine.new_state(A * B);
    const spectral_engine::StridedSignal<double> view(data.data(), N, B, {A, B}, {static_cast<std::int64_t>(N * B), 1});
    engine.accumulate(state, view, nullptr, N, nullptr, 1);
    const auto r = state.finish();
    const std::size_t nf = r.frequencies;
    for (std::size_t c = 0; c < A * B; ++c) {
        // Channel c's bins lie at [c * nf, (c + 1) * nf) in the flat result.
        const std::vector<double> got(r.xx.begin() + c * nf, r.xx.begin() + (c + 1) * nf);
        expect_close(fixture::as_complex(got), general_model::spectrum(channel[c], channel[c], o), 1e-12);
    }
}

TEST(GeneralEngineStrides, BroadcastAndReversedViews) {
    // y broadcast over x's two channels (stride 0), and x read backwards.
    Options o;
    o.nperseg = 16;
    o.noverlap = 8;
    o.nfft = 16;
    o.window = general_model::hann(16);
    const auto a = general_model::signal(100, false, 20), b = general_model::signal(100, false, 21);
    const auto yv = general_model::signal(100, false, 22);
    std::vector<double> xdata(200), ydata(100);
    for (std::size_t i = 0; i < 100; ++i) {
        xdata[99 - i] = static_cast<double>(a[i].real());  // channel 0 reversed
        xdata[199 - i] = static_cast<double>(b[i].real());  // channel 1 reversed
        ydata[i] = static_cast<double>(yv[i].real());
    }
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::csd, false));
    sw::WelchState state = engine.new_state(2);
    // The base pointer is xdata + 99 and the stride is -1, so sample i reads xdata[99 - i] = a[i].
    // Channel 1 starts 100 elements later and reads xdata[199 - i] = b[i].
    const spectral_engine::StridedSignal<double> x(xdata.data() + 99, 100, -1, {2}, {100});
    // A channel stride of 0 gives both channels the same 100 samples of y.
    const spectral_engine::StridedSignal<double> y(ydata.data(), 100, 1, {2}, {0});
    engine.accumulate(state, x, &y, 100, nullptr, 1);
    const auto r = state.finish();
    const std::size_t nf = r.frequencies;
    // Cross spectra are laid out channel after channel, so channel 0 pairs a with y and channel 1
    // pairs b with y.
    expect_close(std::vector<std::complex<double>>(r.xy.begin(), r.xy.begin() + nf), general_model::spectrum(a, yv, o), 1e-12);
    expect_close(std::vector<std::complex<double>>(r.xy.begin() + nf, r.xy.end()), general_model::spectrum(b, yv, o), 1e-12);
}

TEST(GeneralEngineSettings, InvalidSettingsAreRefusedAtConstruction) {
    const auto w = general_model::hann(16);
    auto make = [&](std::uint64_t nperseg, std::int64_t noverlap, std::uint64_t nfft, double fs, bool onesided,
                    bool complex_samples, std::vector<double> window, sw::Kind kind, sw::Average avg) {
        return sw::WelchSettings(kind, avg, spectral_engine::Detrend::constant, sw::Scaling::density, nperseg, noverlap, nfft, fs,
                                 onesided, complex_samples, std::move(window));
    };
    const auto psd = sw::Kind::psd;
    const auto mean = sw::Average::mean;
    // The one accepted setting. Each refusal below changes a single argument from it.
    EXPECT_NO_THROW(make(16, 8, 16, 1.0, true, false, w, psd, mean));
    EXPECT_THROW(make(0, 0, 16, 1.0, true, false, {}, psd, mean), std::invalid_argument);
    // An overlap equal to nperseg would leave a step of zero between segments.
    EXPECT_THROW(make(16, 16, 16, 1.0, true, false, w, psd, mean), std::invalid_argument);
    EXPECT_THROW(make(16, 8, 15, 1.0, true, false, w, psd, mean), std::invalid_argument);
    EXPECT_THROW(make(16, 8, 16, 0.0, true, false, w, psd, mean), std::invalid_argument);
    EXPECT_THROW(make(16, 8, 16, INFINITY, true, false, w, psd, mean), std::invalid_argument);
    EXPECT_THROW(make(16, 8, 16, 1.0, true, false, general_model::hann(15), psd, mean), std::invalid_argument);
    // Complex samples cannot be given one-sided output.
    EXPECT_THROW(make(16, 8, 16, 1.0, true, true, w, psd, mean), std::invalid_argument);
    // csd_with_psds cannot be combined with median averaging.
    EXPECT_THROW(make(16, 8, 16, 1.0, true, false, w, sw::Kind::csd_with_psds, sw::Average::median), std::invalid_argument);
    auto nan_window = w;
    nan_window[3] = NAN;
    EXPECT_THROW(make(16, 8, 16, 1.0, true, false, nan_window, psd, mean), std::invalid_argument);
}

TEST(GeneralEngineSettings, MismatchedCallsAreRefused) {
    Options o;
    o.window = general_model::hann(16);
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::psd, false));
    std::vector<double> data(64, 1.0);
    const spectral_engine::StridedSignal<double> one(data.data(), 64, 1, {}, {});
    sw::WelchState two_channels = engine.new_state(2);
    // The state has two channels, but the view has none beyond a single signal.
    EXPECT_THROW(engine.accumulate(two_channels, one, nullptr, 64, nullptr, 1), std::invalid_argument);
    sw::WelchState state = engine.new_state(1);
    // A second signal given to a psd engine is refused.
    EXPECT_THROW(engine.accumulate(state, one, &one, 64, nullptr, 1), std::invalid_argument);
    // A length of 32 does not match the view's 64 samples.
    EXPECT_THROW(engine.accumulate(state, one, nullptr, 32, nullptr, 1), std::invalid_argument);
    Options other = o;
    other.nfft = 32;
    sw::WelchEngine<double> engine32(fixture::settings_for(other, sw::Kind::psd, false));
    sw::WelchState foreign = engine32.new_state(1);
    // A state made by an engine with another nfft is refused.
    EXPECT_THROW(engine.accumulate(foreign, one, nullptr, 64, nullptr, 1), std::invalid_argument);
    // None of the refused calls may leave a partial segment in the state.
    EXPECT_EQ(state.segments(), 0u);
}

TEST(GeneralEngineSettings, StateWithoutSegmentsFinishesToNan) {
    Options o;
    o.window = general_model::hann(16);
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::psd, false));
    sw::WelchState state = engine.new_state(1);
    std::vector<double> data(10, 1.0);  // shorter than one segment
    engine.accumulate(state, spectral_engine::StridedSignal<double>(data.data(), 10, 1, {}, {}), nullptr, 10, nullptr, 1);
    const auto r = state.finish();
    EXPECT_EQ(r.segments, 0u);
    ASSERT_EQ(r.xx.size(), 9u);
    // With no segment, every bin comes out NaN rather than zero, so an empty average is told apart
    // from a silent signal.
    for (double v : r.xx) EXPECT_TRUE(std::isnan(v));
}

TEST(GeneralEngineCoherence, SignalsOfVeryDifferentSizeKeepTheirPrecision) {
    // Two real signals share one complex transform; a signal a million times
    // smaller than the other must not carry the larger one's rounding.
    Options o;
    o.nperseg = 64;
    o.noverlap = 32;
    o.nfft = 64;
    o.detrend = 1;
    o.window = general_model::hann(64);
    const auto x = general_model::signal(2000, false, 70);
    auto y = general_model::signal(2000, false, 71);
    // y is scaled down by a million, which puts its spectrum 1e-12 below x's.
    for (auto& v : y) v *= 1e-6L;
    const auto r = fixture::run<double, double>(o, sw::Kind::csd_with_psds, x, y);
    expect_close(fixture::as_complex(r.xx), general_model::spectrum(x, x, o), 1e-12);
    expect_close(fixture::as_complex(r.yy), general_model::spectrum(y, y, o), 1e-12);
    expect_close(r.xy, general_model::spectrum(x, y, o), 1e-12);
    // The order is swapped for float, so the small signal is now the first input and must keep its
    // precision in that position as well.
    const auto f = fixture::run<float, float>(o, sw::Kind::csd_with_psds, y, x);
    expect_close(fixture::as_complex(f.xx), general_model::spectrum(y, y, o), 2e-5);
    expect_close(fixture::as_complex(f.yy), general_model::spectrum(x, x, o), 2e-5);
}

TEST(TransformPlanCache, EstimatedFirstMeasuredWhenTheLengthComesBack) {
    using Plan = spectral_engine::TransformPlan<double>;
    constexpr auto policy = spectral_engine::PlanPolicy::measure_on_return;
    const auto first = Plan::shared(720, false, policy);  // 720 = 2^4 3^2 5: worth measuring
    // The first request for a length gets an estimated plan.
    EXPECT_FALSE(first->measured());
    // The second use starts the measurement in the background and goes on
    // with the estimated plan; the measured one serves the calls after it.
    EXPECT_EQ(Plan::shared(720, false, policy), first);
    // Blocks until the background measurement started by the second request has finished.
    Plan::wait_for_measurements();
    const auto measured = Plan::shared(720, false, policy);
    EXPECT_TRUE(measured->measured());
    EXPECT_EQ(Plan::shared(720, false, policy), measured);  // kept from then on
    EXPECT_FALSE(first->measured());                        // the first plan lives on with its users
    for (std::uint64_t n : {4099u, 32768u}) {             // a large prime factor; longer than the limit
        Plan::shared(n, false, policy);
        // A second use would start a measurement if the length qualified. After waiting, neither
        // length may have a measured plan.
        Plan::shared(n, false, policy);
        Plan::wait_for_measurements();
        EXPECT_FALSE(Plan::shared(n, false, policy)->measured()) << n;
    }
    // The fixed estimators' policy never measures: every estimator of a
    // length gets the same plan, and so the same bits.
    const auto fixed = Plan::shared(720, false, spectral_engine::PlanPolicy::estimate);
    EXPECT_FALSE(fixed->measured());
    EXPECT_EQ(Plan::shared(720, false, spectral_engine::PlanPolicy::estimate), fixed);
}

TEST(TransformPlanCache, HoldsBoundedBytesLeastRecentlyUsedOut) {
    using Plan = spectral_engine::TransformPlan<double>;
    constexpr auto policy = spectral_engine::PlanPolicy::estimate;
    // Starts from an empty cache, so that the counts below see only this test's plans.
    Plan::clear_cache();
    const auto small = Plan::shared(1000, false, policy);
    // Counted at 64 bytes a point, a plan of 2^20 points alone fills the bound:
    // the older plan leaves the cache, and lives on with its user.
    const auto large = Plan::shared(std::uint64_t{1} << 20, false, policy);
    // Only the large plan stays cached.
    EXPECT_EQ(Plan::cached_plans(), 1u);
    EXPECT_EQ(Plan::shared(std::uint64_t{1} << 20, false, policy), large);
    // The evicted small plan must still run, since shared ownership keeps it alive for its holder.
    auto in = spectral_engine::fftw_alloc<double>(1000);
    auto out = spectral_engine::fftw_alloc<std::complex<double>>(501);
    std::fill(in.get(), in.get() + 1000, 1.0);
    small->execute(in.get(), out.get());
    // A real input of length 1000 yields 1000 / 2 + 1 = 501 complex bins. With all inputs at 1.0,
    // the unnormalised DC bin is their sum, 1000.
    EXPECT_NEAR(out[0].real(), 1000.0, 1e-9);
    Plan::clear_cache();
    // Clearing must empty the cache, whatever plans are still held outside it.
    EXPECT_EQ(Plan::cached_plans(), 0u);
}
