// The single worker: parameters, spectra against a direct-DFT model, and the
// lifecycle of its window, buffers and plans.
#include "ostran_fftw.hpp"
#include "spectra_check.hpp"
#include "welch_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

using spectral_engine::Ostran;
using spectral_engine::OstranFFTW;
using cvec = std::vector<std::complex<double>>;
using dvec = std::vector<double>;

namespace {

struct Result {
    dvec xx, yy;
    cvec xy;
};

// Allocates each output at get_Nout() and zero-fills it before the call, because the estimator
// adds into its outputs rather than overwriting them. Passes x.size() as the length of both
// inputs, so y must be at least as long as x.
Result run_cross(Ostran<double>& e, const dvec& x, const dvec& y) {
    Result r{dvec(e.get_Nout(), 0.0), dvec(e.get_Nout(), 0.0), cvec(e.get_Nout())};
    e.cross_spectrum(x.data(), y.data(), x.size(), r.xx.data(), r.yy.data(), r.xy.data());
    return r;
}

// Same as run_cross for the auto spectrum: a zero-filled buffer of Nout, since the call
// accumulates into it.
dvec run_auto(Ostran<double>& e, const dvec& x) {
    dvec out(e.get_Nout(), 0.0);
    e.auto_spectrum(x.data(), x.size(), out.data());
    return out;
}

}  // namespace

// A default-constructed estimator has every size at zero, a rate of 1 and no window until
// configure and set_window are called.
TEST(OstranParameters, NewEstimatorHasDefaults) {
    OstranFFTW<double> e;
    EXPECT_EQ(e.get_Nft(), 0u);
    EXPECT_EQ(e.get_Nout(), 0u);
    EXPECT_EQ(e.get_Nstep(), 0u);
    EXPECT_EQ(e.get_Navg(), 0u);
    EXPECT_EQ(e.get_rate(), 1.0);
    EXPECT_EQ(e.window_values(), nullptr);
}

// Nout is Nft / 2 + 1 in integer arithmetic: 256 gives 128 + 1 = 129, 255 gives 127 + 1 = 128, 2
// gives 2 and 1 gives 0 + 1 = 1.
TEST(OstranParameters, ConfigureStoresAndDerivesNout) {
    struct Case { std::uint64_t nft, nout; };
    for (Case c : {Case{256, 129}, Case{255, 128}, Case{2, 2}, Case{1, 1}}) {
        OstranFFTW<double> e;
        e.configure(c.nft, 128, 500.0);
        EXPECT_EQ(e.get_Nft(), c.nft);
        EXPECT_EQ(e.get_Nout(), c.nout);
        EXPECT_EQ(e.get_Nstep(), 128u);
        EXPECT_EQ(e.get_rate(), 500.0);
    }
}

// Navg is set by spectrum calls, not by configure. Here 20 samples with Nft 8 and Nstep 4 give
// segments starting at 0, 4, 8 and 12, so Navg is 4, and the later configure leaves that 4 in
// place.
TEST(OstranParameters, ConfigureKeepsNavgOfLastCall) {
    OstranFFTW<double> e;
    e.configure(8, 4, 1.0);
    run_auto(e, dvec(20, 1.0));
    ASSERT_EQ(e.get_Navg(), 4u);
    e.configure(16, 8, 2.0);
    EXPECT_EQ(e.get_Navg(), 4u);
}

// Zero Nft or Nstep gives invalid_argument, and an Nft of 2^31 or the largest uint64 gives
// length_error. Each refusal leaves the earlier 8, 4 and 3.0 in force, and the next spectrum still
// matches the model.
TEST(OstranParameters, UnworkableParametersAreRefusedAndChangeNothing) {
    OstranFFTW<double> e;
    e.configure(8, 4, 3.0);
    EXPECT_THROW(e.configure(0, 4, 1.0), std::invalid_argument);
    EXPECT_THROW(e.configure(8, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(e.configure(std::uint64_t(1) << 31, 1, 1.0), std::length_error);
    EXPECT_THROW(e.configure(~std::uint64_t(0), 1, 1.0), std::length_error);
    EXPECT_EQ(e.get_Nft(), 8u);
    EXPECT_EQ(e.get_Nstep(), 4u);
    EXPECT_EQ(e.get_rate(), 3.0);
    // Still usable with its old configuration.
    const dvec x = welch_model::noise(20, 1);
    expect_close(run_auto(e, x), welch_model::welch(x, x, 8, 4, 3.0).xx, 1e-12);
}

// Before configure, both spectrum calls throw logic_error without writing to out, so out[0] keeps
// its 0.
TEST(OstranFFTWSpectra, SpectrumCallBeforeConfigureThrows) {
    OstranFFTW<double> e;
    dvec x(16, 1.0), out(1, 0.0);
    EXPECT_THROW(e.auto_spectrum(x.data(), x.size(), out.data()), std::logic_error);
    cvec xy(1);
    EXPECT_THROW(e.cross_spectrum(x.data(), x.data(), x.size(), out.data(), out.data(), xy.data()), std::logic_error);
    EXPECT_EQ(out[0], 0.0);
}

// The numbers, against the direct-DFT model, over lengths and hops that make
// segments overlap, touch and leave gaps, with and without a window.
struct ModelCase {
    std::size_t nft, step, length;
    double rate;
};

// Lets GoogleTest print a failing ModelCase as readable fields instead of raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << "Nft " << c.nft << ", Nstep " << c.step << ", length " << c.length << ", rate " << c.rate;
}

// Each test instance gets one ModelCase paired with a flag that says whether a window is applied.
class OstranFFTWModel : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

TEST_P(OstranFFTWModel, AutoAndCrossMatchTheModel) {
    const auto [c, windowed] = GetParam();
    const dvec x = welch_model::noise(c.length, 7);
    const dvec y = welch_model::noise(c.length, 11);
    // An empty vector tells the model to use no window.
    const dvec w = windowed ? welch_model::mean_one_window(c.nft) : dvec{};
    const auto model = welch_model::welch(x, y, c.nft, c.step, c.rate, w);

    // Held through the base interface, so every call below goes through Ostran's virtual methods.
    std::unique_ptr<Ostran<double>> e = std::make_unique<OstranFFTW<double>>();
    e->configure(c.nft, c.step, c.rate);
    // The window is set after configure, because configure drops any window set earlier.
    if (windowed) e->set_window(w.data());

    expect_close(run_auto(*e, x), model.xx, 1e-12);
    EXPECT_EQ(e->get_Navg(), model.navg);

    // The same estimator is reused for the cross call; Navg is checked again because each call
    // sets it anew.
    const Result r = run_cross(*e, x, y);
    expect_close(r.xx, model.xx, 1e-12);
    expect_close(r.yy, model.yy, 1e-12);
    expect_close(r.xy, model.xy, 1e-12);
    EXPECT_EQ(e->get_Navg(), model.navg);
}

// The segment count is (length - Nft) / Nstep + 1 when length is at least Nft. For example, 20, 8,
// 10 gives 12 / 10 + 1 = 2; 95 gives 31 / 32 + 1 = 1 but 96 gives 2; and 1000, 100, 37 gives 900 /
// 37 + 1 = 25.
INSTANTIATE_TEST_SUITE_P(
    Table, OstranFFTWModel,
    ::testing::Combine(::testing::Values(ModelCase{8, 4, 20, 1.0},     // overlapping, Navg 4
                                         ModelCase{8, 10, 20, 1.0},    // gaps, Navg 2
                                         ModelCase{8, 8, 64, 2.5},     // touching
                                         ModelCase{7, 3, 40, 1.0},     // odd Nft
                                         ModelCase{15, 4, 61, 100.0},  // odd Nft, odd length
                                         ModelCase{1, 1, 5, 1.0},      // Nft 1
                                         ModelCase{2, 1, 9, 3.0},      // Nft 2
                                         ModelCase{64, 32, 64, 1.0},   // exactly one segment
                                         ModelCase{64, 32, 95, 1.0},   // Nft + Nstep - 1: still one
                                         ModelCase{64, 32, 96, 1.0},   // Nft + Nstep: two
                                         ModelCase{100, 37, 1000, 44100.0}),
                       ::testing::Bool()));

// 40 samples with Nft 16 and Nstep 8 make four segments. The expected values are 9 · 16 / 4 = 36
// for the constant, 2 · 4 · 16 / 4 = 32 in the Nyquist bin, and 2.25 · 16 / 8 = 4.5 for the
// cosine.
TEST(OstranFFTWSpectra, ClosedFormsWithoutWindow) {
    const std::size_t nft = 16;
    const double rate = 4.0;
    OstranFFTW<double> e;
    e.configure(nft, 8, rate);

    // A constant c: c^2 Nft / rate in bin 0, nothing elsewhere.
    dvec out = run_auto(e, dvec(40, 3.0));
    EXPECT_NEAR(out[0], 9.0 * nft / rate, 1e-12);
    for (std::size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(out[k], 0.0, 1e-12);

    // Alternating +A, -A: 2 A^2 Nft / rate in the Nyquist bin, which is not halved.
    dvec alt(40);
    // Even samples are +2 and odd samples are -2, so each segment holds only the Nyquist
    // frequency.
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2 ? -2.0 : 2.0);
    out = run_auto(e, alt);
    EXPECT_NEAR(out[nft / 2], 2 * 4.0 * nft / rate, 1e-12);
    // Only the bins below Nyquist are checked for zero; the Nyquist bin itself is checked above.
    for (std::size_t k = 0; k < nft / 2; ++k) EXPECT_NEAR(out[k], 0.0, 1e-12);

    // A cosine of amplitude A at bin m: A^2 Nft / (2 rate).
    dvec cosine(40);
    // Three cycles per Nft samples, so each segment holds whole periods and all the power lands in
    // bin 3 with no leakage.
    for (std::size_t i = 0; i < cosine.size(); ++i) cosine[i] = 1.5 * std::cos(6.283185307179586 * 3 * i / nft);
    out = run_auto(e, cosine);
    EXPECT_NEAR(out[3], 1.5 * 1.5 * nft / (2 * rate), 1e-12);
}

// Exact equality: multiplying by ones must not change a single bit of the result.
TEST(OstranFFTWSpectra, WindowOfOnesEqualsNoWindow) {
    const dvec x = welch_model::noise(100, 3);
    OstranFFTW<double> plain, ones;
    plain.configure(16, 5, 1.0);
    ones.configure(16, 5, 1.0);
    const dvec w(16, 1.0);
    ones.set_window(w.data());
    EXPECT_EQ(run_auto(plain, x), run_auto(ones, x));
}

// The first call runs 50 samples, (50 - 10) / 5 + 1 = 9 segments, and the second call adds the
// first 30 samples, (30 - 10) / 5 + 1 = 5 segments, into the same buffer. get_Navg reports 5, not
// 14.
TEST(OstranFFTWSpectra, CallsAddIntoTheResultAndOnlyBinZeroIsHalvedAgain) {
    const dvec x = welch_model::noise(50, 5);
    OstranFFTW<double> e;
    e.configure(10, 5, 1.0);
    const dvec once = run_auto(e, x);
    dvec twice(e.get_Nout(), 0.0);
    e.auto_spectrum(x.data(), x.size(), twice.data());
    e.auto_spectrum(x.data(), 30, twice.data());
    const dvec first30 = run_auto(e, dvec(x.begin(), x.begin() + 30));
    EXPECT_EQ(e.get_Navg(), 5u);  // the last call's count, not a total
    // The second halving also halves what the first call left in bin 0.
    EXPECT_NEAR(twice[0], once[0] * 0.5 + first30[0], 1e-12);
    for (std::size_t k = 1; k < once.size(); ++k) EXPECT_NEAR(twice[k], once[k] + first30[k], 1e-12);
}

// With Nft 16 and Nstep 8, 32 samples give (32 - 16) / 8 + 1 = 3 segments. This first run makes
// Navg non-zero, so the reset to 0 below can be seen.
TEST(OstranFFTWSpectra, InputShorterThanNftIsLeftAlone) {
    OstranFFTW<double> e;
    e.configure(16, 8, 1.0);
    run_auto(e, dvec(32, 1.0));
    ASSERT_EQ(e.get_Navg(), 3u);
    // Exactly 15 samples: the sanitizer build catches any read past them.
    auto short_input = std::make_unique<double[]>(15);
    // The outputs are prefilled with 7 so that any write by the short-input calls would show.
    dvec out(e.get_Nout(), 7.0), out_y(e.get_Nout(), 7.0);
    cvec xy(e.get_Nout(), {7.0, 7.0});
    e.auto_spectrum(short_input.get(), 15, out.data());
    // Input shorter than Nft sets Navg to 0 and returns without touching any output.
    EXPECT_EQ(e.get_Navg(), 0u);
    e.cross_spectrum(short_input.get(), short_input.get(), 15, out.data(), out_y.data(), xy.data());
    EXPECT_EQ(e.get_Navg(), 0u);
    for (double v : out) EXPECT_EQ(v, 7.0);
    for (double v : out_y) EXPECT_EQ(v, 7.0);
    for (auto v : xy) EXPECT_EQ(v, std::complex<double>(7.0, 7.0));
    // And the worker still works.
    const dvec x = welch_model::noise(40, 2);
    expect_close(run_auto(e, x), welch_model::welch(x, x, 16, 8, 1.0).xx, 1e-12);
}

// Cross spectra of x with itself, and of x, y against y, x, with a window, checked against one
// another rather than against the model.
TEST(OstranFFTWSpectra, CrossSymmetries) {
    const dvec x = welch_model::noise(200, 21), y = welch_model::noise(200, 22);
    OstranFFTW<double> e;
    e.configure(32, 12, 1.0);
    const auto w = welch_model::mean_one_window(32);
    e.set_window(w.data());

    const Result same = run_cross(e, x, x);
    expect_close(same.yy, same.xx, 1e-14);
    // The largest auto-spectrum value scales the absolute tolerance, so small bins are not held to
    // a tighter relative bound than large ones.
    double peak = 0;
    for (double v : same.xx) peak = std::max(peak, v);
    for (std::size_t k = 0; k < same.xx.size(); ++k) {
        EXPECT_NEAR(same.xy[k].real(), same.xx[k], 1e-14 * peak);
        EXPECT_NEAR(same.xy[k].imag(), 0.0, 1e-14 * peak);
    }
    const Result ab = run_cross(e, x, y), ba = run_cross(e, y, x);
    // Swapping the inputs swaps the two auto spectra and conjugates the cross spectrum.
    expect_close(ab.xx, ba.yy, 1e-14);
    expect_close(ab.yy, ba.xx, 1e-14);
    cvec conj_ba;
    for (auto v : ba.xy) conj_ba.push_back(std::conj(v));
    expect_close(ab.xy, conj_ba, 1e-14);
}

// An auto call alone never builds the cross plan; the first cross call builds it. A configure with
// a new Nft drops it, and setup_cross builds it without running a spectrum.
TEST(OstranFFTWLifecycle, SecondPlanIsMadeByTheFirstCrossOnly) {
    OstranFFTW<double> e;
    e.configure(16, 8, 1.0);
    run_auto(e, dvec(64, 1.0));
    EXPECT_FALSE(e.is_cross_ready());
    run_cross(e, dvec(64, 1.0), dvec(64, 2.0));
    EXPECT_TRUE(e.is_cross_ready());
    e.configure(32, 8, 1.0);  // a new size drops it again
    EXPECT_FALSE(e.is_cross_ready());
    e.setup_cross();
    EXPECT_TRUE(e.is_cross_ready());
}

// set_window keeps its own copy: the pointer differs from the caller's, and zeroing the caller's
// array afterwards leaves the results unchanged.
TEST(OstranFFTWLifecycle, SetWindowCopiesTheCallersValues) {
    const dvec x = welch_model::noise(64, 9);
    dvec w = welch_model::mean_one_window(16);
    OstranFFTW<double> e;
    e.configure(16, 8, 1.0);
    e.set_window(w.data());
    EXPECT_TRUE(e.owns_window());
    EXPECT_NE(e.window_values(), w.data());
    const dvec before = run_auto(e, x);
    std::fill(w.begin(), w.end(), 0.0);
    EXPECT_EQ(run_auto(e, x), before);
}

// set_window(nullptr) frees the copy and returns to the unwindowed estimator, and a second null
// call is harmless.
TEST(OstranFFTWLifecycle, NullWindowDropsTheCopy) {
    const dvec x = welch_model::noise(64, 9);
    const dvec w = welch_model::mean_one_window(16);
    OstranFFTW<double> e, plain;
    e.configure(16, 8, 1.0);
    plain.configure(16, 8, 1.0);
    e.set_window(w.data());
    e.set_window(nullptr);
    EXPECT_FALSE(e.owns_window());
    EXPECT_EQ(e.window_values(), nullptr);
    e.set_window(nullptr);
    EXPECT_EQ(run_auto(e, x), run_auto(plain, x));
}

TEST(OstranFFTWLifecycle, LentWindowIsNeverReleased) {
    // The lender's array lives in a std::vector: if the estimator ever passed
    // it to fftw_free, the sanitizer build would report a bad free.
    const dvec x = welch_model::noise(64, 4);
    // The window is kept in a std::vector so that a wrong release of it is a bad free.
    dvec lent = welch_model::mean_one_window(16);
    {
        auto e = std::unique_ptr<Ostran<double>>(new OstranFFTW<double>());
        e->configure(16, 8, 1.0);
        e->set_window(lent.data());
        e->use_window(lent.data());  // releases the copy, borrows ours
        EXPECT_FALSE(e->owns_window());
        EXPECT_EQ(e->window_values(), lent.data());
        const dvec with_lent = run_auto(*e, x);
        // Going back to a copy of the same values reproduces the borrowed-window result exactly.
        e->set_window(lent.data());  // back to a copy: same values
        EXPECT_EQ(run_auto(*e, x), with_lent);
        // Borrowing, dropping with null, borrowing again, clearing while borrowing, then
        // reconfiguring and borrowing once more before destruction: none of these steps may free
        // the lent array.
        e->use_window(lent.data());
        e->use_window(nullptr);
        e->use_window(lent.data());
        e->clear();
        e->configure(16, 8, 1.0);
        e->use_window(lent.data());
    }  // destroyed through the interface while borrowing
    // The estimator also never writes into a borrowed window.
    EXPECT_EQ(lent, welch_model::mean_one_window(16));
}

// configure drops the window even when it is called again with the same parameters, so the result
// equals the unwindowed one.
TEST(OstranFFTWLifecycle, SecondConfigureDropsTheWindow) {
    const dvec x = welch_model::noise(64, 8);
    const dvec w = welch_model::mean_one_window(16);
    OstranFFTW<double> e, plain;
    e.configure(16, 8, 1.0);
    e.set_window(w.data());
    e.configure(16, 8, 1.0);
    plain.configure(16, 8, 1.0);
    EXPECT_EQ(e.window_values(), nullptr);
    EXPECT_EQ(run_auto(e, x), run_auto(plain, x));
}

// clear on a never-configured estimator, and clear called twice, are both harmless. clear keeps
// Nft and rate but drops the window and plans, so spectrum calls throw logic_error until configure
// runs again, after which the window must be set again.
TEST(OstranFFTWLifecycle, ClearReleasesOnceAndConfigureRestores) {
    const dvec x = welch_model::noise(64, 8);
    const dvec w = welch_model::mean_one_window(16);
    OstranFFTW<double> never_configured;
    never_configured.clear();
    never_configured.clear();

    OstranFFTW<double> e;
    e.configure(16, 8, 2.0);
    e.set_window(w.data());
    run_cross(e, x, x);
    e.clear();
    e.clear();
    EXPECT_EQ(e.get_Nft(), 16u);  // parameters survive clear
    EXPECT_EQ(e.get_rate(), 2.0);
    EXPECT_EQ(e.window_values(), nullptr);
    dvec out(e.get_Nout(), 0.0);
    EXPECT_THROW(e.auto_spectrum(x.data(), x.size(), out.data()), std::logic_error);

    e.configure(16, 8, 2.0);
    e.set_window(w.data());
    const auto model = welch_model::welch(x, x, 16, 8, 2.0, w);
    expect_close(run_auto(e, x), model.xx, 1e-12);
    expect_close(run_cross(e, x, x).xy, model.xy, 1e-12);
    e.clear();  // then destroyed: nothing released twice
}

// One estimator in each state is destroyed through a base-class pointer at the end of the scope.
TEST(OstranFFTWLifecycle, DestroyedThroughTheInterfaceInEveryState) {
    const dvec w = welch_model::mean_one_window(8);
    std::unique_ptr<Ostran<double>> fresh(new OstranFFTW<double>());
    std::unique_ptr<Ostran<double>> configured(new OstranFFTW<double>());
    configured->configure(8, 4, 1.0);
    std::unique_ptr<Ostran<double>> cross_ready(new OstranFFTW<double>());
    cross_ready->configure(8, 4, 1.0);
    cross_ready->set_window(w.data());
    cross_ready->setup_cross();
    SUCCEED();  // the sanitizer build reports any leak or double release at exit
}

// Unlike the refusals in the parameters test, bad_alloc leaves the estimator unconfigured rather
// than on its old settings. The next spectrum throws logic_error, and only a fresh configure
// restores it. out has 9 entries, the Nout for Nft 16.
TEST(OstranFFTWLifecycle, MoreMemoryThanTheMachineHasIsRefusedAndLeavesItUnconfigured) {
    OstranFFTW<double> e;
    e.configure(16, 8, 1.0);
    // The largest length FFTW takes is prime: planning it would need far more
    // memory than any test machine has.
    EXPECT_THROW(e.configure(Ostran<double>::max_Nft, 1, 1.0), std::bad_alloc);
    dvec x(64, 1.0), out(9, 0.0);
    EXPECT_THROW(e.auto_spectrum(x.data(), x.size(), out.data()), std::logic_error);
    e.configure(16, 8, 1.0);
    EXPECT_NO_THROW(e.auto_spectrum(x.data(), x.size(), out.data()));
}
