// Medians of many columns of a row-major table, as NumPy's median gives them
// (the middle value, or the mean of the two middle values; NaN if any value
// is NaN), without sorting whole columns.
//
// A median estimate keeps every segment's periodogram: rows are segments,
// columns are bins. std::nth_element on each gathered column spent most of the
// time mispredicting branches (9 ns a value here). Instead, per tile of
// columns: a sorted sample of each column brackets its middle between two
// values lo and hi; one pass over the rows, reading each row's tile of columns
// contiguously, counts the values below lo and copies those within [lo, hi]
// to the column's scratch, without branches; the middle is then selected
// among the few copied values. When the bracket misses (rare, data-dependent),
// the column is selected whole, so the result never depends on the sample.
//
// A selector made to skip NaN takes them for absent values instead (a
// segment that a channel left out): each column's median is then that of its
// other values, NaN only when it has none.
#pragma once

#include "../memory_admission.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace spectral_engine::welch {

class MedianSelector {
public:
    // Columns handled per pass.
    static constexpr std::uint64_t tile = 32;
    // Values sampled per column to bracket its middle.
    static constexpr std::uint64_t sample_size = 2048;

    // Scratch per column: the bracket keeps about a tenth of the values; a
    // column that keeps more than a quarter (many equal values) is selected
    // whole instead.
    static std::uint64_t capacity(std::uint64_t rows) noexcept { return std::max<std::uint64_t>(rows / 4, 1); }

    explicit MedianSelector(std::uint64_t rows, bool skip_nan = false)
        : rows_(rows), cap_(capacity(rows)), skip_nan_(skip_nan) {
        require_memory(saturating_product(saturating_product(cap_, tile) + 2 * rows + sample_size * tile, sizeof(double)),
                       "the median's scratch for " + std::to_string(rows) + " segments");
        scratch_.resize(cap_ * tile);
        column_.resize(rows);
        samples_.resize(std::min<std::uint64_t>(rows, sample_size) * tile);
    }

    // out[j] = median of column first + j (j < width), where value (m, c) is
    // base[m * row_stride + c * col_stride].
    void medians(const double* base, std::uint64_t row_stride, std::uint64_t col_stride, std::uint64_t first,
                 std::uint64_t width, double* out) {
        const Table t{base, row_stride, col_stride, first, width};
        const std::uint64_t n = rows_;
        if (n == 0) {
            for (std::uint64_t j = 0; j < width; ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (n < 512) {
            for (std::uint64_t j = 0; j < width; ++j) out[j] = whole_column(t, j);
            return;
        }
        Brackets b;
        bracket(t, b);
        count_and_keep(t, b);
        for (std::uint64_t j = 0; j < width; ++j) {
            // The middle ranks (equal for an odd count) among the values present.
            const std::uint64_t present = skip_nan_ ? n - b.nans[j] : n;
            const std::uint64_t upper = present / 2, lower = present == 0 ? 0 : (present - 1) / 2;
            if (present == 0 || (b.nans[j] != 0 && !skip_nan_)) {
                out[j] = std::numeric_limits<double>::quiet_NaN();
            } else if (b.kept[j] < cap_ && b.below[j] <= lower && upper < b.below[j] + b.kept[j]) {
                out[j] = whole(&scratch_[j * cap_], b.kept[j], lower - b.below[j], upper - b.below[j]);
            } else {
                out[j] = whole_column(t, j);
            }
        }
    }

private:
    // A tile of columns of the table.
    struct Table {
        const double* base;
        std::uint64_t row_stride, col_stride, first, width;
        double at(std::uint64_t m, std::uint64_t j) const noexcept { return base[m * row_stride + (first + j) * col_stride]; }
        const double* row(std::uint64_t m) const noexcept { return base + m * row_stride + first * col_stride; }
    };

    // Per column of the tile: the bracket [lo, hi] of its middle, and what one
    // pass over the rows found: values below lo, values kept in the bracket,
    // NaNs.
    struct Brackets {
        double lo[tile], hi[tile];
        std::uint64_t below[tile], kept[tile], nans[tile];
    };

    // Column j's median, selected from the whole column (its values present,
    // when NaN are absent ones).
    double whole_column(const Table& t, std::uint64_t j) {
        std::uint64_t present = 0;
        for (std::uint64_t m = 0; m < rows_; ++m) {
            const double v = t.at(m, j);
            column_[present] = v;
            present += !(skip_nan_ && v != v);
        }
        if (present == 0) return std::numeric_limits<double>::quiet_NaN();
        return whole(column_.data(), present, (present - 1) / 2, present / 2);
    }

    // Brackets from an evenly spaced sample of each column: the sample's ranks
    // mid -+ margin, where margin is four standard deviations of a middle
    // sample rank (sqrt(s)/2 each), found by selection, not sorting.
    void bracket(const Table& t, Brackets& b) {
        const std::uint64_t n = rows_, s = std::min<std::uint64_t>(n, sample_size);
        const std::uint64_t margin = 2 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(s))) + 8;
        // The sample rows are read once each, a tile's columns at a time.
        for (std::uint64_t i = 0; i < s; ++i) {
            const double* row = t.row(i * n / s);
            for (std::uint64_t j = 0; j < t.width; ++j) samples_[j * s + i] = row[j * t.col_stride];
        }
        for (std::uint64_t j = 0; j < t.width; ++j) {
            double* sample = &samples_[j * s];
            std::uint64_t s_present = s;  // the sample's values present, moved to its front
            if (skip_nan_) {
                s_present = 0;
                for (std::uint64_t i = 0; i < s; ++i) {
                    sample[s_present] = sample[i];
                    s_present += sample[i] == sample[i];
                }
            }
            bool nan = s_present == 0;
            for (std::uint64_t i = 0; i < s_present; ++i) nan |= sample[i] != sample[i];
            b.below[j] = b.kept[j] = b.nans[j] = 0;
            if (nan) {  // the median is NaN (or, all sampled values absent, found whole)
                b.lo[j] = b.hi[j] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const std::uint64_t mid = s_present == s ? (n / 2) * s / n : s_present / 2;
            const std::uint64_t lo_rank = mid > margin ? mid - margin : 0;
            const std::uint64_t hi_rank = std::min(s_present - 1, mid + margin);
            std::nth_element(sample, sample + lo_rank, sample + s_present);
            b.lo[j] = sample[lo_rank];
            std::nth_element(sample + lo_rank, sample + hi_rank, sample + s_present);
            b.hi[j] = sample[hi_rank];
        }
    }

    // One pass over the rows, reading each row's tile contiguously: counts the
    // values below each bracket and copies those within it to the column's
    // scratch, without branches.
    void count_and_keep(const Table& t, Brackets& b) {
        // Rows lie a whole table row apart, beyond the hardware prefetcher's
        // reach: each row's tile is fetched a few rows ahead by hand.
        constexpr std::uint64_t ahead = 16;
        const std::uint64_t span = ((t.width - 1) * t.col_stride + 1) * sizeof(double), width = t.width;
        // Local copies: the compiler keeps them where the loop wants them.
        double lo[tile], hi[tile];
        std::uint64_t below[tile] = {}, kept[tile] = {}, nans[tile] = {};
        std::copy(b.lo, b.lo + width, lo);
        std::copy(b.hi, b.hi + width, hi);
        for (std::uint64_t m = 0; m < rows_; ++m) {
            const double* row = t.row(m);
            if (m + ahead < rows_) {
                const char* next = reinterpret_cast<const char*>(row + ahead * t.row_stride);
                for (std::uint64_t c = 0; c < span; c += 64) __builtin_prefetch(next + c);
            }
            for (std::uint64_t j = 0; j < width; ++j) {
                const double x = row[j * t.col_stride];
                below[j] += x < lo[j];
                nans[j] += x != x;
                scratch_[j * cap_ + std::min(kept[j], cap_ - 1)] = x;  // in bounds; overflow is caught after
                kept[j] += (x >= lo[j]) & (x <= hi[j]);
            }
        }
        std::copy(below, below + width, b.below);
        std::copy(kept, kept + width, b.kept);
        std::copy(nans, nans + width, b.nans);
    }

    // The mean of the values of ranks lower and upper (lower == upper or
    // lower + 1 == upper) of v[0, n), reordering v.
    static double whole(double* v, std::uint64_t n, std::uint64_t lower, std::uint64_t upper) {
        for (std::uint64_t i = 0; i < n; ++i)
            if (v[i] != v[i]) return std::numeric_limits<double>::quiet_NaN();
        std::nth_element(v, v + upper, v + n);
        const double u = v[upper];
        if (lower == upper) return u;
        const double l = *std::max_element(v, v + upper);
        return (l + u) / 2.0;
    }

    std::uint64_t rows_;
    std::uint64_t cap_;
    bool skip_nan_;
    std::vector<double> scratch_;
    std::vector<double> column_;
    std::vector<double> samples_;
};

}  // namespace spectral_engine::welch
