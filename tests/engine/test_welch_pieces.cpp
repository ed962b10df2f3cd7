// One accumulate of several pieces (a stream's update: the segments joined
// to the held samples, then the block's own) is one change of the state: the
// same state as the pieces added one by one when it succeeds, and the state
// as it was when it fails, whichever allocation fails, also after the first
// piece has gone in.
//
// Its own executable: it replaces the global operator new by one that can be
// told to fail.
#include "welch_engine_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

namespace {

// The allocation that fails: the countdown-th from when it is set; -1: none.
std::atomic<long> countdown{-1};

}  // namespace

void* operator new(std::size_t n) {
    if (countdown.load() >= 0 && countdown.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace se = spectral_engine;
namespace sw = spectral_engine::welch;

void expect_same_parts(const sw::StateParts& got, const sw::StateParts& want) {
    EXPECT_EQ(got.segments, want.segments);
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_EQ(got.xx, want.xx);
    EXPECT_EQ(got.yy, want.yy);
    EXPECT_EQ(got.xy, want.xy);
    EXPECT_EQ(got.periodograms_xx, want.periodograms_xx);
    EXPECT_EQ(got.periodograms_xy, want.periodograms_xy);
}

class Pieces : public ::testing::TestWithParam<int> {
protected:
    // Two channels of a cross spectrum with both auto spectra, 16-sample
    // segments half overlapping; piece a holds 4 segments, piece b 8.
    Pieces()
        : engine_(settings()), a_(2 * 40), b_(2 * 72), y_(2 * 72),
          va_(a_.data(), 40, 1, {2}, {40}), vb_(b_.data(), 72, 1, {2}, {72}), vy_(y_.data(), 72, 1, {2}, {72}) {
        for (std::size_t i = 0; i < a_.size(); ++i) a_[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * i;
        for (std::size_t i = 0; i < b_.size(); ++i) {
            b_[i] = std::cos(0.7 * static_cast<double>(i));
            y_[i] = b_[i] * 0.5 + std::sin(static_cast<double>(i * i % 17));
        }
    }

    sw::WelchSettings settings() const {
        general_model::Options o;
        o.nperseg = 16;
        o.noverlap = 8;
        o.nfft = 16;
        o.average = GetParam();
        o.window = general_model::hann(16);
        return fixture::settings_for(o, GetParam() == 0 ? sw::Kind::csd_with_psds : sw::Kind::csd, false);
    }

    // A state already holding the segments of piece b, so that a failure has
    // sums and rows to spoil.
    sw::WelchState started() const {
        sw::WelchState s = engine_.new_state(2);
        engine_.accumulate(s, vb_, &vy_, 72, nullptr, 1);
        return s;
    }

    std::vector<sw::Piece<double>> pieces() const { return {{&va_, &va_, 40}, {&vb_, &vy_, 72}}; }

    sw::WelchEngine<double> engine_;
    std::vector<double> a_, b_, y_;
    se::StridedSignal<double> va_, vb_, vy_;
};

TEST_P(Pieces, AddTheSegmentsOfEachPieceInTurn) {
    sw::WelchState together = started(), apart = started();
    const auto p = pieces();
    engine_.accumulate(together, std::span<const sw::Piece<double>>(p), nullptr, 1);
    engine_.accumulate(apart, va_, &va_, 40, nullptr, 1);
    engine_.accumulate(apart, vb_, &vy_, 72, nullptr, 1);
    EXPECT_EQ(together.segments(), 8u + 4u + 8u);
    expect_same_parts(together.parts(), apart.parts());
}

TEST_P(Pieces, AFailedAllocationAnywhereLeavesTheStateAsItWas) {
    const auto p = pieces();
    bool failed = true;
    for (long k = 0; failed; ++k) {
        ASSERT_LT(k, 1000) << "the call never stops allocating";
        sw::WelchState s = started();
        const sw::WelchState before = s;
        countdown = k;
        try {
            engine_.accumulate(s, std::span<const sw::Piece<double>>(p), nullptr, 1);
            failed = false;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        countdown = -1;
        if (failed) {
            expect_same_parts(s.parts(), before.parts());
        } else {
            EXPECT_EQ(s.segments(), 8u + 4u + 8u);
        }
    }
}

// mean (the one-pass coherence's three sums), median (rows), max.
INSTANTIATE_TEST_SUITE_P(Averages, Pieces, ::testing::Values(0, 1, 2));

}  // namespace
