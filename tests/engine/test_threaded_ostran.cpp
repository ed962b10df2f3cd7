// The threaded estimator: the division of segments among workers, results equal
// to a single worker's, the window reaching every worker, and failure to start a
// thread reported as an exception.
#include "threaded_ostran.hpp"
#include "spectra_check.hpp"
#include "welch_model.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <complex>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>
#include <vector>

using spectral_engine::Ostran;
using spectral_engine::OstranFFTW;
using spectral_engine::ThreadedOstran;
using spectral_engine::divide_segments;
using cvec = std::vector<std::complex<double>>;
using dvec = std::vector<double>;

namespace {

// Holds each output array of both operations together with the Navg read after each call, so one
// comparison covers both the values and the segment counts.
struct Result {
    dvec xx, yy, auto_x;
    cvec xy;
    std::uint64_t navg_auto = 0, navg_cross = 0;
};

// Both operations of one estimator on the same inputs, into zeroed arrays.
Result run_both(Ostran<double>& e, const dvec& x, const dvec& y) {
    // Navg is read straight after each call because the estimator reports it for the call just
    // made. x.size() is passed as the length of both inputs, so every caller gives y as many
    // samples as x.
    const std::size_t n = e.get_Nout();
    Result r{dvec(n, 0.0), dvec(n, 0.0), dvec(n, 0.0), cvec(n)};
    e.auto_spectrum(x.data(), x.size(), r.auto_x.data());
    r.navg_auto = e.get_Navg();
    e.cross_spectrum(x.data(), y.data(), x.size(), r.xx.data(), r.yy.data(), r.xy.data());
    r.navg_cross = e.get_Navg();
    return r;
}

// Builds the reference from one OstranFFTW estimator set up in the same order as the threaded one:
// configure, then the window. An empty w skips set_window, so the default argument compares
// against the estimator's unwindowed state.
Result single_worker(const dvec& x, const dvec& y, std::size_t nft, std::size_t step, double rate,
                     const dvec& w = {}) {
    OstranFFTW<double> e;
    e.configure(nft, step, rate);
    if (!w.empty()) e.set_window(w.data());
    return run_both(e, x, y);
}

}  // namespace

// Nft 256 and step 128 fit 10 segments in (10 - 1) * 128 + 256 = 1408 samples. Each share starts
// at its first segment times the step: 0, 4 * 128 = 512, 6 * 128 = 768 and 8 * 128 = 1024. Its
// length is (segments - 1) * 128 + 256: 640 for 4 segments and 384 for 2.
TEST(ThreadedOstranDivision, WorkedExample) {
    const auto shares = divide_segments(10, 4, 256, 128);  // 1408 samples hold 10 segments
    const std::uint64_t segments[] = {4, 2, 2, 2}, first[] = {0, 512, 768, 1024}, length[] = {640, 384, 384, 384};
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(shares[j].segments, segments[j]) << j;
        EXPECT_EQ(shares[j].first_sample, first[j]) << j;
        EXPECT_EQ(shares[j].length, length[j]) << j;
    }
    // Three segments span (3 - 1) * 128 + 256 = 512 samples, all in worker 0's share.
    const auto few = divide_segments(3, 4, 256, 128);  // fewer segments than workers: worker 0 takes all
    EXPECT_EQ(few[0].segments, 3u);
    EXPECT_EQ(few[0].length, 512u);
    for (std::size_t j = 1; j < 4; ++j) EXPECT_EQ(few[j].segments, 0u);
}

// Every split of the segments gives a single worker's result.
struct SplitCase {
    // Signed, so that the constructor's refusal of zero and negative counts can be reached with
    // the same type.
    std::int32_t workers;
    std::size_t nft, step, length;
};

// Lets googletest print a case as readable text in failure messages instead of raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.workers << " workers, Nft " << c.nft << ", Nstep " << c.step << ", length " << c.length;
}

// The bool chooses whether both estimators get the same mean-one window, so each split is checked
// with and without one.
class ThreadedOstranSplits : public ::testing::TestWithParam<std::tuple<SplitCase, bool>> {};

TEST_P(ThreadedOstranSplits, EqualsASingleWorker) {
    const auto [c, windowed] = GetParam();
    // Different seeds make x and y differ, so the cross spectrum is not just the auto spectrum
    // again.
    const dvec x = welch_model::noise(c.length, 31), y = welch_model::noise(c.length, 32);
    const dvec w = windowed ? welch_model::mean_one_window(c.nft) : dvec{};
    const Result want = single_worker(x, y, c.nft, c.step, 8000.0, w);

    // Held through the Ostran base so that configure, set_window and both spectra are reached
    // through the base interface.
    std::unique_ptr<Ostran<double>> e(new ThreadedOstran<double>(c.workers));
    e->configure(c.nft, c.step, 8000.0);
    if (windowed) e->set_window(w.data());
    const Result got = run_both(*e, x, y);

    // Segment counts must match exactly, while the arrays are held only to a relative 1e-12,
    // unlike the one-worker test, which compares bits.
    EXPECT_EQ(got.navg_auto, want.navg_auto);
    EXPECT_EQ(got.navg_cross, want.navg_cross);
    expect_close(got.auto_x, want.auto_x, 1e-12);
    expect_close(got.xx, want.xx, 1e-12);
    expect_close(got.yy, want.yy, 1e-12);
    expect_close(got.xy, want.xy, 1e-12);
}

// Traced with segments = (length - Nft) / step + 1: 1500 gives (1244 / 128) + 1 = 10, so samples
// 1408 to 1499 are never read. Step 40 over Nft 33 leaves 7-sample gaps, giving 25 segments in
// 1000. Nft 1 gives 50 one-sample segments for 7 workers. 64 workers share (200 - 8) / 3 + 1 = 65
// segments. Combined with Bool, every case runs windowed and unwindowed.
INSTANTIATE_TEST_SUITE_P(Table, ThreadedOstranSplits,
                         ::testing::Combine(::testing::Values(SplitCase{4, 256, 128, 1408},  // shares 4, 2, 2, 2
                                                              SplitCase{4, 256, 128, 1500},  // tail not read
                                                              SplitCase{3, 16, 8, 8 * 11 + 8},  // 12 segments: divisible
                                                              SplitCase{4, 256, 128, 512},   // 3 segments < 4 workers
                                                              SplitCase{5, 32, 16, 32},      // one segment
                                                              SplitCase{2, 33, 40, 1000},    // gaps, odd Nft
                                                              SplitCase{7, 1, 1, 50},        // Nft 1
                                                              SplitCase{64, 8, 3, 200}),
                                            ::testing::Bool()));

// With one worker, the comparison is exact equality of whole vectors. A step of 30, which does not
// divide Nft 100, and a rate of 3.0 keep the case away from round numbers.
TEST(ThreadedOstran, OneWorkerIsBitForBitASingleWorker) {
    const dvec x = welch_model::noise(3000, 41), y = welch_model::noise(3000, 42);
    const dvec w = welch_model::mean_one_window(100);
    ThreadedOstran<double> e(1);
    e.configure(100, 30, 3.0);
    e.set_window(w.data());
    const Result got = run_both(e, x, y), want = single_worker(x, y, 100, 30, 3.0, w);
    EXPECT_EQ(got.auto_x, want.auto_x);
    EXPECT_EQ(got.xx, want.xx);
    EXPECT_EQ(got.yy, want.yy);
    EXPECT_EQ(got.xy, want.xy);
}

// Both runs use the same estimator, so anything left over from the first call, such as sums or
// counts, would make the second run differ bit for bit.
TEST(ThreadedOstran, RepeatedCallsAreIdentical) {
    const dvec x = welch_model::noise(5000, 43), y = welch_model::noise(5000, 44);
    ThreadedOstran<double> e(3);
    e.configure(128, 64, 1.0);
    const Result a = run_both(e, x, y), b = run_both(e, x, y);
    EXPECT_EQ(a.auto_x, b.auto_x);
    EXPECT_EQ(a.xx, b.xx);
    EXPECT_EQ(a.xy, b.xy);
}

TEST(ThreadedOstran, InputShorterThanNftIsLeftAlone) {
    ThreadedOstran<double> e(3);
    e.configure(64, 32, 1.0);
    auto short_input = std::make_unique<double[]>(63);
    dvec out(e.get_Nout(), 5.0);
    e.auto_spectrum(short_input.get(), 63, out.data());
    EXPECT_EQ(e.get_Navg(), 0u);
    for (double v : out) EXPECT_EQ(v, 5.0);
}

// set_window keeps an owned copy in the estimator. Each worker must point at that same copy,
// without owning it, so there is one buffer to free.
TEST(ThreadedOstranWindow, TheCopyIsLentToEveryWorker) {
    const dvec w = welch_model::mean_one_window(32);
    ThreadedOstran<double> e(3);
    e.configure(32, 16, 1.0);
    e.set_window(w.data());
    ASSERT_TRUE(e.owns_window());
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(e.worker(j).window_values(), e.window_values());
        EXPECT_FALSE(e.worker(j).owns_window());
    }
    // Clearing the window on the estimator must also clear it on every worker. Otherwise the
    // workers would keep pointing at the freed copy.
    e.set_window(nullptr);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(e.worker(j).window_values(), nullptr);

    // A window lent to the estimator reaches the workers too, never the freed copy.
    e.set_window(w.data());
    dvec lent = w;
    e.use_window(lent.data());
    EXPECT_FALSE(e.owns_window());
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(e.worker(j).window_values(), lent.data());
    const dvec x = welch_model::noise(400, 3);
    // lent holds the same values as w, so the result must equal a single worker's run with w.
    expect_close(run_both(e, x, x).auto_x, single_worker(x, x, 32, 16, 1.0, w).auto_x, 1e-12);
}

// clear is called twice, so a second clear on an already cleared estimator must do no harm. Until
// configure is called again, a spectrum request must throw logic_error rather than use freed
// workers.
TEST(ThreadedOstranLifecycle, ClearThenConfigureAndSetWindowRestoreWorkingOrder) {
    const dvec x = welch_model::noise(1000, 51), y = welch_model::noise(1000, 52);
    const dvec w = welch_model::mean_one_window(64);
    ThreadedOstran<double> e(4);
    e.configure(64, 32, 2.0);
    e.set_window(w.data());
    run_both(e, x, y);
    e.clear();
    e.clear();
    EXPECT_EQ(e.window_values(), nullptr);
    dvec out(e.get_Nout(), 0.0);
    EXPECT_THROW(e.auto_spectrum(x.data(), x.size(), out.data()), std::logic_error);

    e.configure(64, 32, 2.0);
    e.set_window(w.data());
    const Result got = run_both(e, x, y), want = single_worker(x, y, 64, 32, 2.0, w);
    expect_close(got.auto_x, want.auto_x, 1e-12);
    expect_close(got.xy, want.xy, 1e-12);
}

// The second configuration changes both Nft and the step. If any worker kept its 64-point setup,
// Navg or the bins would differ from a fresh estimator of Nft 100.
TEST(ThreadedOstranLifecycle, ReconfigureRebuildsEveryWorker) {
    const dvec x = welch_model::noise(1000, 53);
    ThreadedOstran<double> e(2);
    e.configure(64, 32, 1.0);
    run_both(e, x, x);
    e.configure(100, 25, 1.0);  // workers forget the window; none was set
    const Result got = run_both(e, x, x), want = single_worker(x, x, 100, 25, 1.0);
    EXPECT_EQ(got.navg_auto, want.navg_auto);
    expect_close(got.auto_x, want.auto_x, 1e-12);
    expect_close(got.xy, want.xy, 1e-12);
}

// Zero and negative worker counts are both refused when the estimator is constructed.
TEST(ThreadedOstranLifecycle, RefusesZeroWorkers) {
    EXPECT_THROW(ThreadedOstran<double>(0), std::invalid_argument);
    EXPECT_THROW(ThreadedOstran<double>(-3), std::invalid_argument);
}

// With the address space capped, thread stacks cannot be mapped: the spectrum
// call must throw std::system_error (EAGAIN) after joining the threads it did
// start, and work again once the cap is lifted. Runs in a child process, since
// the cap applies to the whole process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTEL_UNDER_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, whereas GCC defines the __SANITIZE_ macros
// checked above. Both paths set the same flag.
#define VANTEL_UNDER_SANITIZER 1
#endif
#endif

#ifndef VANTEL_UNDER_SANITIZER
namespace {

// The first field of /proc/self/statm is the process's total virtual size in pages. Multiplying it
// by the page size gives bytes, the same measure RLIMIT_AS caps. If the read fails, pages stays 0.
rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Exit codes of the child: 0 all as expected, others name the step that failed.
int thread_start_failure_child() {
    // 64 workers over 64 * 40 = 2560 samples with Nft 64 and step 32 make (2560 - 64) / 32 + 1 =
    // 79 segments, so every worker has a segment and needs a thread.
    const dvec x = welch_model::noise(64 * 40, 61);
    ThreadedOstran<double> e(64);
    e.configure(64, 32, 1.0);
    e.setup_cross();
    dvec out(e.get_Nout(), 0.0), out_y(e.get_Nout(), 0.0);
    cvec xy(e.get_Nout());
    // Touch the cross plans and the allocator's arenas before capping.
    e.cross_spectrum(x.data(), x.data(), x.size(), out.data(), out_y.data(), xy.data());

    rlimit original{};
    getrlimit(RLIMIT_AS, &original);
    rlimit capped = original;
    // The cap is the current size plus 16 << 20 = 16777216 bytes, measured after the warm-up call
    // so that buffers already mapped are not counted against it.
    capped.rlim_cur = address_space_in_use() + (16u << 20);  // room for a couple of stacks, not 64
    // Code 10 means the cap could not be set, so nothing after it would have been tested.
    if (setrlimit(RLIMIT_AS, &capped) != 0) return 10;
    int failures = 0;
    // Operation 0 is the auto spectrum and operation 1 the cross spectrum. Each must fail with
    // EAGAIN. Any other exception type ends the child with code 11.
    for (int op = 0; op < 2; ++op) {
        try {
            std::fill(out.begin(), out.end(), 0.0);
            if (op == 0)
                e.auto_spectrum(x.data(), x.size(), out.data());
            else
                e.cross_spectrum(x.data(), x.data(), x.size(), out.data(), out_y.data(), xy.data());
        } catch (const std::system_error& err) {
            if (err.code() == std::errc::resource_unavailable_try_again) ++failures;
        } catch (...) {
            return 11;
        }
    }
    // The original limit is restored before the count is checked, so the recovery step below
    // always runs uncapped.
    if (setrlimit(RLIMIT_AS, &original) != 0) return 12;
    // Both operations must have failed with EAGAIN. An operation that did not fail, or that failed
    // with another error code, leaves the count short.
    if (failures != 2) return 13;

    // The same estimator must work again once the cap is lifted, matching a fresh single worker. A
    // thread or state left behind by the failed calls would show up here.
    dvec again(e.get_Nout(), 0.0);
    e.auto_spectrum(x.data(), x.size(), again.data());
    OstranFFTW<double> single;
    single.configure(64, 32, 1.0);
    dvec want(single.get_Nout(), 0.0);
    single.auto_spectrum(x.data(), x.size(), want.data());
    for (std::size_t k = 0; k < want.size(); ++k)
        if (std::abs(again[k] - want[k]) > 1e-12 * std::abs(want[k]) + 1e-300) return 14;
    return 0;
}

}  // namespace
#endif

TEST(ThreadedOstranFailure, ThreadThatCannotStartIsAnExceptionNotACrash) {
#ifdef VANTEL_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
#else
    // The cap applies to the whole process, so the child takes it alone. _exit leaves without
    // running the child's copy of googletest's exit handlers or static destructors.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) _exit(thread_start_failure_child());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // If the child did not exit normally, it was killed by a signal, and WTERMSIG names which one.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(ThreadedOstranFailure, MoreMemoryThanTheMachineHasIsRefused) {
    // The largest int32 worker count cannot be allocated, and the failure must surface as
    // bad_alloc.
    EXPECT_THROW(ThreadedOstran<double>(std::numeric_limits<std::int32_t>::max()), std::bad_alloc);
    ThreadedOstran<double> e(4);
    e.configure(64, 32, 1.0);
    EXPECT_THROW(e.configure(std::uint64_t(1) << 30, 1, 1.0), std::bad_alloc);  // 4 x 64 GiB
    // Left unconfigured, not with workers of the old size.
    dvec x(256, 1.0), out(33, 0.0);
    // x has 256 samples, more than Nft 64. The throw therefore comes from the unconfigured state,
    // not from the quiet return for short input seen above.
    EXPECT_THROW(e.auto_spectrum(x.data(), x.size(), out.data()), std::logic_error);
    // A successful configure after the failed one must bring the estimator back into use.
    e.configure(64, 32, 1.0);
    EXPECT_NO_THROW(e.auto_spectrum(x.data(), x.size(), out.data()));
}
