// Medians of many columns of a row-major table, as NumPy's median gives them
// (the middle value, or the mean of the two middle values; NaN if any value
// is NaN), without sorting whole columns.
//
// A median estimate keeps every segment's periodogram: rows are segments,
// columns are bins. std::nth_element on each gathered column spends most of
// its time mispredicting branches (the row "welch average='median'" of make
// bench's Welch table measures this file). Instead, per tile of
// columns: a sample of each column brackets its middle between two values lo
// and hi; one pass over the rows counts the values below lo and copies those
// within [lo, hi] to the column's scratch, without branches; the middle is
// then selected among the few copied values. When the bracket misses (rare,
// data-dependent), the column is selected whole, so the result never depends
// on the sample.
//
// Selecting within the sample and among the copied values is the same
// problem on contiguous values (median_detail): rounds of the same bracketing
// while many values are left, then a quickselect whose partition has no
// branch to mispredict.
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
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spectral_engine::welch {

namespace median_detail {

// Moves the values of v[0, n) for which first(x) holds to the front,
// without branches; returns how many there are.
template <typename First>
std::uint64_t partition(double* v, std::uint64_t n, First first) {
    std::uint64_t front = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double x = v[i];
        v[i] = v[front];
        v[front] = x;
        front += first(x);
    }
    return front;
}

// Moves the value of rank k of v[0, n) (k < n, no NaN) to v[k], the
// smaller ones before it: std::nth_element's contract. Quickselect with a
// branch-free partition (std::nth_element mispredicts a branch for about
// every other value). Values
// equal to the pivot are set apart when they fill much of a side (a
// column of zeros), and a selection that keeps splitting badly finishes
// with std::nth_element, whose time is guaranteed.
inline void nth(double* v, std::uint64_t n, std::uint64_t k) {
    for (int rounds = 0; n > 16; ++rounds) {
        if (rounds == 64) {
            std::nth_element(v, v + k, v + n);
            return;
        }
        const std::uint64_t m = n / 2;
        const double a = v[0], b = v[m], c = v[n - 1];
        const std::uint64_t pick = a < b ? (b < c ? m : (a < c ? n - 1 : 0)) : (a < c ? 0 : (b < c ? n - 1 : m));
        std::swap(v[pick], v[n - 1]);
        const double p = v[n - 1];
        const std::uint64_t lt = partition(v, n - 1, [p](double x) { return x < p; });
        std::swap(v[lt], v[n - 1]);  // v[0, lt) < p == v[lt] <= v(lt, n)
        if (k <= lt) {
            if (k == lt) return;
            n = lt;
            continue;
        }
        std::uint64_t skip = lt + 1;
        if (n - skip > 2 * (n / 3)) {
            // Mostly not below the pivot: the values equal to it go next.
            skip += partition(v + skip, n - skip, [p](double x) { return x <= p; });
            if (k < skip) return;  // v[k] == p
        }
        v += skip;
        n -= skip;
        k -= skip;
    }
    for (std::uint64_t i = 1; i < n; ++i) {
        const double x = v[i];
        std::uint64_t j = i;
        for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

// The values of ranks lower and upper (lower <= upper < n) of v[0, n),
// which holds no NaN and is only read; work holds n values. Each round
// brackets the two ranks from a small sample (three standard deviations
// of a sample rank beyond them) and keeps the values within, behind its
// input in work: a round keeps at most half, so the rounds fit. A round
// whose bracket misses (rare) or keeps more than half leaves its input
// as it was, and selection finishes there.
inline std::pair<double, double> select_ranks(const double* v, std::uint64_t n, std::uint64_t lower,
                                              std::uint64_t upper, double* work) {
    constexpr std::uint64_t few = 192, most_sample = 256;
    const double* from = v;
    double* out = work;
    while (n > few) {
        const std::uint64_t s = std::min(most_sample, n / 8);
        double sample[most_sample];
        for (std::uint64_t i = 0; i < s; ++i) sample[i] = from[i * n / s];
        const std::uint64_t margin = 3 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(s))) / 2 + 2;
        const std::uint64_t lo_rank = lower * s / n > margin ? lower * s / n - margin : 0;
        const std::uint64_t hi_rank = std::min(s - 1, upper * s / n + margin);
        nth(sample, s, lo_rank);
        const double lo = sample[lo_rank];
        nth(sample + lo_rank, s - lo_rank, hi_rank - lo_rank);
        const double hi = sample[hi_rank];
        std::uint64_t below = 0, kept = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const double x = from[i];
            below += x < lo;
            out[kept] = x;
            kept += (x >= lo) & (x <= hi);
        }
        if (below > lower || upper >= below + kept || kept > n / 2) break;
        from = out;
        out += kept;
        n = kept;
        lower -= below;
        upper -= below;
    }
    double* rest = out;  // room for n values, past `from` when `from` is in work
    std::copy(from, from + n, rest);
    nth(rest, n, upper);
    const double u = rest[upper];
    if (lower == upper) return {u, u};
    nth(rest, upper, lower);
    return {rest[lower], u};
}

}  // namespace median_detail

class MedianSelector {
public:
    // Columns handled per pass.
    static constexpr std::uint64_t tile = 64;
    // Values sampled per column to bracket its middle.
    static constexpr std::uint64_t sample_size = 1024;

    // Scratch per column: the bracket keeps about a tenth of the values; a
    // column that keeps more than a quarter (many equal values) is selected
    // whole instead.
    static std::uint64_t capacity(std::uint64_t rows) noexcept { return std::max<std::uint64_t>(rows / 4, 1); }

    explicit MedianSelector(std::uint64_t rows, bool skip_nan = false)
        : rows_(rows), cap_(capacity(rows)), skip_nan_(skip_nan) {
        const std::uint64_t values = saturating_product(cap_, tile) + 2 * rows + sample_stride(sample_size) * tile;
        require_memory(saturating_product(values, sizeof(double)),
                       "the median's scratch for " + std::to_string(rows) + " segments");
        // Left uninitialised: every value is written before it is read, and
        // the pages a column's scratch never reaches are never touched.
        scratch_.reset(new double[cap_ * tile]);
        column_.resize(rows);
        samples_.resize(sample_stride(std::min<std::uint64_t>(rows, sample_size)) * tile);
    }

    // out[j] = median of column first + j (j < width <= tile), where value
    // (m, c) is base[m * row_stride + c * col_stride].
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
            } else if (b.sum[j] != b.sum[j]) {
                out[j] = whole_column(t, j);  // NaN, or infinities of both signs
            } else if (b.kept[j] < cap_ && b.below[j] <= lower && upper < b.below[j] + b.kept[j]) {
                const auto [l, u] = median_detail::select_ranks(&scratch_[j * cap_], b.kept[j], lower - b.below[j],
                                                 upper - b.below[j], column_.data());
                out[j] = lower == upper ? u : (l + u) / 2.0;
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
    // NaNs (when they are absent values).
    struct Brackets {
        double lo[tile], hi[tile];
        std::uint64_t below[tile], kept[tile], nans[tile];
        double sum[tile];  // without a count of NaN: NaN when the column may hold one
    };

    static constexpr std::uint64_t sample_stride(std::uint64_t s) noexcept { return s + 8; }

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
    // sample rank (sqrt(s)/2 each).
    void bracket(const Table& t, Brackets& b) {
        const std::uint64_t n = rows_, s = std::min<std::uint64_t>(n, sample_size);
        const std::uint64_t margin = 2 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(s))) + 8;
        // The sample rows are read once each, a tile's columns at a time. The
        // columns' samples lie a cache line more than a page multiple apart:
        // at a whole multiple, one row's values would all fall in one cache set.
        const std::uint64_t stride = sample_stride(s);
        for (std::uint64_t i = 0; i < s; ++i) {
            const double* row = t.row(i * n / s);
            for (std::uint64_t j = 0; j < t.width; ++j) samples_[j * stride + i] = row[j * t.col_stride];
        }
        for (std::uint64_t j = 0; j < t.width; ++j) {
            double* sample = &samples_[j * stride];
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
            std::tie(b.lo[j], b.hi[j]) =
                median_detail::select_ranks(sample, s_present, lo_rank, hi_rank, column_.data());
        }
    }

    // One pass over the rows: counts the values below each bracket and copies
    // those within it to the column's scratch, without branches. The rows are
    // taken a block at a time and the block column by column, so that each
    // column's bracket and counts stay in registers; a block's rows, a whole
    // table row apart, all fall in the same few cache sets, so a block holds
    // no more rows than a set has ways.
    void count_and_keep(const Table& t, Brackets& b) {
        if (skip_nan_) {
            count_and_keep<true>(t, b);
        } else {
            count_and_keep<false>(t, b);
        }
    }

    // Two comparisons a value: NaN is neither below lo nor at most hi, so
    // (v <= hi) - (v < lo) is 1 exactly for the values kept. NaN are counted
    // when they are absent values; otherwise a column's sum tells whether it
    // may hold one (it is NaN then, or held infinities of both signs), at the
    // cost of an addition rather than a third comparison.
    template <bool CountNan>
    void count_and_keep(const Table& t, Brackets& b) {
        constexpr std::uint64_t block = 8;
        // Rows lie beyond the hardware prefetcher's reach: each block's tile
        // is fetched to the second-level cache a few blocks ahead by hand
        // (into the first level, it would evict the block in use).
        constexpr std::uint64_t ahead = 4 * block;
        const std::uint64_t span = ((t.width - 1) * t.col_stride + 1) * sizeof(double);
        const std::uint64_t n = rows_, width = t.width, rs = t.row_stride, cap = cap_;
        for (std::uint64_t j = 0; j < width; ++j) b.sum[j] = 0.0;
        for (std::uint64_t m0 = 0; m0 < n; m0 += block) {
            const std::uint64_t rows = std::min(block, n - m0);
            if (m0 + ahead + block <= n)
                for (std::uint64_t i = 0; i < block; ++i) {
                    const char* next = reinterpret_cast<const char*>(t.row(m0 + ahead + i));
                    for (std::uint64_t c = 0; c < span; c += 64) __builtin_prefetch(next + c, 0, 2);
                }
            for (std::uint64_t j = 0; j < width; ++j) {
                const double lo = b.lo[j], hi = b.hi[j];
                std::uint64_t below = b.below[j], kept = b.kept[j], nans = b.nans[j];
                double sum = b.sum[j];
                double* keep = &scratch_[j * cap];
                const double* x = t.row(m0) + j * t.col_stride;
                for (std::uint64_t i = 0; i < rows; ++i) {
                    const double v = x[i * rs];
                    const std::uint64_t under = v < lo;
                    below += under;
                    if constexpr (CountNan) {
                        nans += v != v;
                    } else {
                        sum += v;
                    }
                    keep[std::min(kept, cap - 1)] = v;  // in bounds; overflow is caught after
                    kept += (v <= hi) - under;
                }
                b.below[j] = below;
                b.kept[j] = kept;
                b.nans[j] = nans;
                b.sum[j] = sum;
            }
        }
    }

    // The mean of the values of ranks lower and upper (lower == upper or
    // lower + 1 == upper) of v[0, n), reordering v.
    static double whole(double* v, std::uint64_t n, std::uint64_t lower, std::uint64_t upper) {
        for (std::uint64_t i = 0; i < n; ++i)
            if (v[i] != v[i]) return std::numeric_limits<double>::quiet_NaN();
        median_detail::nth(v, n, upper);
        const double u = v[upper];
        if (lower == upper) return u;
        const double l = *std::max_element(v, v + upper);
        return (l + u) / 2.0;
    }

    std::uint64_t rows_;
    std::uint64_t cap_;
    bool skip_nan_;
    std::unique_ptr<double[]> scratch_;
    std::vector<double> column_;
    std::vector<double> samples_;
};

}  // namespace spectral_engine::welch
