// The Welch state as a value: merging partial estimates, rebuilding from its
// parts, and results that do not depend on the number of threads.
#include "general_welch_model.hpp"
#include "spectra_check.hpp"
#include "welch_engine_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sw = spectral_engine::welch;
using general_model::Options;

namespace {

Options options(int average) {
    Options o;
    o.nperseg = 32;
    o.noverlap = 12;
    o.nfft = 36;
    o.average = average;
    o.window = general_model::hann(32);
    return o;
}

// The state of the segments lying wholly in samples [first, first + length).
sw::WelchState state_of(const sw::WelchEngine<double>& engine, const std::vector<double>& x,
                        const std::vector<double>& y, std::size_t first, std::size_t length, spectral_engine::WorkerPool* pool,
                        unsigned threads) {
    sw::WelchState s = engine.new_state(1);
    const spectral_engine::StridedSignal<double> vx(x.data() + first, length, 1, {}, {});
    const spectral_engine::StridedSignal<double> vy(y.data() + first, length, 1, {}, {});
    engine.accumulate(s, vx, engine.settings().kind == sw::Kind::psd ? nullptr : &vy, length, pool, threads);
    return s;
}

}  // namespace

// Each average, for a cross spectrum: the state of the first 7 segments
// merged with the state of the rest equals the state of all of them.
class StateMerge : public ::testing::TestWithParam<int> {};

TEST_P(StateMerge, MergedPartsEqualTheWhole) {
    const Options o = options(GetParam());
    const std::size_t N = 600, step = 20, split = 7;
    const auto x = fixture::samples<double>(general_model::signal(N, false, 30));
    const auto y = fixture::samples<double>(general_model::signal(N, false, 31));
    for (sw::Kind kind : {sw::Kind::psd, sw::Kind::csd}) {
        sw::WelchEngine<double> engine(fixture::settings_for(o, kind, false));
        const auto whole = state_of(engine, x, y, 0, N, nullptr, 1).finish();
        const auto first = state_of(engine, x, y, 0, (split - 1) * step + 32, nullptr, 1);
        const auto rest = state_of(engine, x, y, split * step, N - split * step, nullptr, 1);
        const sw::WelchState merged = first.merged(rest);
        EXPECT_EQ(merged.segments(), whole.segments);
        const auto r = merged.finish();
        if (kind == sw::Kind::psd) {
            expect_close(r.xx, whole.xx, 1e-14);
        } else {
            expect_close(r.xy, whole.xy, 1e-14);
        }
        // An empty state is the identity of the merge, on either side.
        const sw::WelchState empty = engine.new_state(1);
        const auto left = empty.merged(merged).finish(), right = merged.merged(empty).finish();
        if (kind == sw::Kind::psd) {
            EXPECT_EQ(left.xx, r.xx);
            EXPECT_EQ(right.xx, r.xx);
        } else {
            EXPECT_EQ(left.xy, r.xy);
            EXPECT_EQ(right.xy, r.xy);
        }
    }
}

std::string average_name(const ::testing::TestParamInfo<int>& i) {
    static const char* const names[] = {"mean", "median", "max", "min"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Averages, StateMerge, ::testing::Values(0, 1, 2, 3), average_name);

TEST(StateMerge, IncompatibleStatesAreRefused) {
    const Options o = options(0);
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::psd, false));
    Options other = o;
    other.fs = 2.0;
    sw::WelchEngine<double> engine2(fixture::settings_for(other, sw::Kind::psd, false));
    EXPECT_THROW(engine.new_state(1).merged(engine2.new_state(1)), std::invalid_argument);
    EXPECT_THROW(engine.new_state(1).merged(engine.new_state(2)), std::invalid_argument);
    // Counts no estimate can reach: refused rather than wrapped.
    sw::StateParts a = engine.new_state(1).parts(), b = a;
    a.segments = sw::max_segments;
    b.segments = 1;
    EXPECT_THROW(sw::WelchState(a).merged(sw::WelchState(b)), std::invalid_argument);
}

TEST(StateParts, RoundTripRebuildsAnEqualState) {
    for (int average : {0, 1, 2}) {
        const Options o = options(average);
        sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::csd, false));
        const auto x = fixture::samples<double>(general_model::signal(300, false, 40));
        const auto s = state_of(engine, x, x, 0, 300, nullptr, 1);
        const sw::WelchState copy{sw::StateParts(s.parts())};
        EXPECT_EQ(copy.finish().xy, s.finish().xy);
        EXPECT_EQ(copy.segments(), s.segments());
    }
}

TEST(StateParts, InconsistentPartsAreRefused) {
    const Options o = options(1);
    sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::psd, false));
    const auto x = fixture::samples<double>(general_model::signal(300, false, 41));
    const sw::StateParts good = state_of(engine, x, x, 0, 300, nullptr, 1).parts();
    auto broken = [&](auto change) {
        sw::StateParts p = good;
        change(p);
        return p;
    };
    EXPECT_NO_THROW(sw::WelchState{sw::StateParts(good)});
    EXPECT_THROW(sw::WelchState(broken([](sw::StateParts& p) { p.segments += 1; })), std::invalid_argument);
    EXPECT_THROW(sw::WelchState(broken([](sw::StateParts& p) { p.periodograms_xx.pop_back(); })), std::invalid_argument);
    EXPECT_THROW(sw::WelchState(broken([](sw::StateParts& p) { p.xx.assign(19, 0.0); })), std::invalid_argument);
    EXPECT_THROW(sw::WelchState(broken([](sw::StateParts& p) { p.channels = 2; })), std::invalid_argument);
    EXPECT_THROW(sw::WelchState(broken([](sw::StateParts& p) { p.segments = sw::max_segments + 1; })),
                 std::invalid_argument);
}

// Results for 1..5 threads agree to rounding, for one channel (split into
// runs of segments) and for several channels (split by channel); and the
// same thread count gives identical results on every call.
TEST(ThreadCount, ResultsAgreeForAnyNumberOfThreads) {
    spectral_engine::WorkerPool pool(4);
    for (int average : {0, 1, 2, 3}) {
        Options o = options(average);
        o.nperseg = 64;
        o.noverlap = 32;
        o.nfft = 64;
        o.window = general_model::hann(64);
        sw::WelchEngine<double> engine(fixture::settings_for(o, sw::Kind::csd, false));
        for (std::size_t channels : {1, 3}) {
            const std::size_t N = 1 << 16;
            std::vector<double> x(N * channels), y(N * channels);
            for (std::size_t c = 0; c < channels; ++c) {
                const auto a = fixture::samples<double>(general_model::signal(N, false, 50 + c));
                const auto b = fixture::samples<double>(general_model::signal(N, false, 60 + c));
                std::copy(a.begin(), a.end(), x.begin() + c * N);
                std::copy(b.begin(), b.end(), y.begin() + c * N);
            }
            auto run = [&](unsigned threads) {
                sw::WelchState s = engine.new_state(channels);
                const spectral_engine::StridedSignal<double> vx(x.data(), N, 1, {channels}, {static_cast<std::int64_t>(N)});
                const spectral_engine::StridedSignal<double> vy(y.data(), N, 1, {channels}, {static_cast<std::int64_t>(N)});
                engine.accumulate(s, vx, &vy, N, &pool, threads);
                return s.finish(&pool, threads).xy;
            };
            const auto one = run(1);
            for (unsigned t = 2; t <= 5; ++t) {
                const auto r = run(t);
                expect_close(r, one, 1e-12);
                EXPECT_EQ(run(t), r) << t << " threads, twice";
            }
        }
    }
}

TEST(WorkerPool, TaskFailureIsRethrownOnTheCallerAfterAllTasksEnd) {
    spectral_engine::WorkerPool pool(2);
    std::atomic<int> ran{0};
    auto task = [&](std::size_t i) {
        ++ran;
        if (i == 3) throw std::runtime_error("task 3 failed");
    };
    EXPECT_THROW(pool.run(6, task), std::runtime_error);
    EXPECT_EQ(ran.load(), 6);
    EXPECT_NO_THROW(pool.run(6, [&](std::size_t) { ++ran; }));  // the pool still works
    EXPECT_EQ(ran.load(), 12);
}

TEST(WorkerPool, ConcurrentCallersEachGetAllTheirTasksRun) {
    spectral_engine::WorkerPool pool(1);  // fewer workers than callers: callers run their own tasks
    std::vector<std::thread> callers;
    std::vector<int> sums(4, 0);
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            std::vector<int> done(50, 0);
            for (int repeat = 0; repeat < 20; ++repeat) pool.run(done.size(), [&](std::size_t i) { done[i] += 1; });
            for (int d : done) sums[c] += d;
        });
    for (auto& t : callers) t.join();
    for (int s : sums) EXPECT_EQ(s, 50 * 20);
}
