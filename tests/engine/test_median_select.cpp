// MedianSelector against sorting: every path (short columns, the bracketed
// pass, the fallback when the sample misleads), ties and NaN; and the
// selection on contiguous values it is built on.
#include "welch/median_select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

double sorted_median(std::vector<double> v) {
    for (double x : v)
        if (std::isnan(x)) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Column {
    std::string name;
    std::vector<double> (*make)(std::size_t n, std::mt19937_64& g);
};

const Column columns[] = {
    {"exponential", [](std::size_t n, std::mt19937_64& g) {
         std::exponential_distribution<double> d;
         std::vector<double> v(n);
         for (auto& x : v) x = d(g);
         return v;
     }},
    {"all_equal", [](std::size_t n, std::mt19937_64&) { return std::vector<double>(n, 2.5); }},
    {"few_values", [](std::size_t n, std::mt19937_64& g) {
         std::vector<double> v(n);
         for (auto& x : v) x = static_cast<double>(g() % 3);
         return v;
     }},
    {"sorted_descending", [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - i);
         return v;
     }},
    {"sample_misleads", [](std::size_t n, std::mt19937_64&) {
         // Large exactly where an evenly spaced sample looks, small elsewhere.
         const std::size_t s = std::min<std::size_t>(n, 1024);
         std::vector<double> v(n, 1.0);
         for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 + 1e-9 * static_cast<double>(i);
         for (std::size_t i = 0; i < s; ++i) v[i * n / s] = 1e6 + static_cast<double>(i);
         return v;
     }},
    {"nan_where_sampled", [](std::size_t n, std::mt19937_64& g) {
         std::vector<double> v(n);
         std::normal_distribution<double> d;
         for (auto& x : v) x = d(g);
         v[0] = NAN;  // row 0 is always in the sample
         return v;
     }},
    {"one_nan", [](std::size_t n, std::mt19937_64& g) {
         std::vector<double> v(n);
         std::normal_distribution<double> d;
         for (auto& x : v) x = d(g);
         v[n / 3] = NAN;
         return v;
     }},
    {"nan_in_last_row", [](std::size_t n, std::mt19937_64& g) {
         // A row the bracket's sample skips once there are more rows than it takes.
         std::vector<double> v(n);
         std::exponential_distribution<double> d;
         for (auto& x : v) x = d(g);
         v[n - 1] = NAN;
         return v;
     }},
    {"infinities_of_both_signs", [](std::size_t n, std::mt19937_64& g) {
         // Their sum is NaN without a NaN among them: the median is still a number.
         std::vector<double> v(n);
         std::normal_distribution<double> d;
         for (auto& x : v) x = d(g);
         v[n / 5] = INFINITY;
         v[n - 1 - n / 7] = -INFINITY;
         return v;
     }},
};

}  // namespace

TEST(MedianSelector, EqualsTheSortedMiddleOnEveryPath) {
    std::mt19937_64 g(5);
    for (std::size_t n : {1, 2, 7, 511, 512, 513, 2000, 19531, 19532}) {
        // A table with one column of each kind, plus a second copy of the
        // table's columns at stride 2 (interleaved complex parts).
        const std::size_t width = std::size(columns);
        std::vector<double> table(n * width), interleaved(n * width * 2);
        std::vector<std::vector<double>> cols;
        for (std::size_t j = 0; j < width; ++j) {
            cols.push_back(columns[j].make(n, g));
            for (std::size_t m = 0; m < n; ++m) {
                table[m * width + j] = cols[j][m];
                interleaved[(m * width + j) * 2 + 1] = cols[j][m];
            }
        }
        spectral_engine::welch::MedianSelector select(n);
        std::vector<double> out(width), out2(width);
        select.medians(table.data(), width, 1, 0, width, out.data());
        select.medians(interleaved.data() + 1, 2 * width, 2, 0, width, out2.data());
        for (std::size_t j = 0; j < width; ++j) {
            const double want = sorted_median(cols[j]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[j])) << columns[j].name << " n=" << n;
                EXPECT_TRUE(std::isnan(out2[j]));
            } else {
                EXPECT_EQ(out[j], want) << columns[j].name << " n=" << n;
                EXPECT_EQ(out2[j], want) << columns[j].name << " n=" << n;
            }
        }
        // The input is only read.
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t m = 0; m < n; ++m) {
                if (!std::isnan(cols[j][m])) {
                    ASSERT_EQ(table[m * width + j], cols[j][m]);
                }
            }
    }
}

namespace {

// Contiguous inputs for the selection the selector is built on: shapes that
// defeat a sample or a pivot rule, and ties.
const Column contiguous[] = {
    {"exponential", columns[0].make},
    {"ascending", [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
         return v;
     }},
    {"descending", columns[3].make},
    {"all_equal", columns[1].make},
    {"few_values", columns[2].make},
    {"organ_pipe", [](std::size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(std::min(i, n - 1 - i));
         return v;
     }},
    {"sample_misleads", [](std::size_t n, std::mt19937_64&) {
         // Small exactly where each round's sample of at most 256 looks.
         std::vector<double> v(n);
         for (std::size_t i = 0; i < n; ++i) v[i] = 1e6 + static_cast<double>(i);
         const std::size_t s = std::min<std::size_t>(256, n / 8);
         for (std::size_t i = 0; i < s; ++i) v[i * n / s] = static_cast<double>(i);
         return v;
     }},
};

}  // namespace

TEST(MedianSelection, RanksEqualSorting) {
    namespace md = spectral_engine::welch::median_detail;
    std::mt19937_64 g(7);
    for (std::size_t n : {1, 2, 17, 193, 1000, 5000}) {
        for (const Column& c : contiguous) {
            const std::vector<double> v = c.make(n, g);
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            const std::pair<std::size_t, std::size_t> ranks[] = {
                {0, 0}, {n - 1, n - 1}, {(n - 1) / 2, n / 2}, {n / 10, n - 1 - n / 10}};
            for (const auto& [lower, upper] : ranks) {
                std::vector<double> work(n);
                const auto [l, u] = md::select_ranks(v.data(), n, lower, upper, work.data());
                EXPECT_EQ(l, sorted[lower]) << c.name << " n=" << n << " rank " << lower;
                EXPECT_EQ(u, sorted[upper]) << c.name << " n=" << n << " rank " << upper;
            }
            for (std::size_t k : {std::size_t{0}, n / 3, n - 1}) {
                std::vector<double> w = v;
                md::nth(w.data(), n, k);
                ASSERT_EQ(w[k], sorted[k]) << c.name << " n=" << n << " k=" << k;
                EXPECT_TRUE(std::all_of(w.begin(), w.begin() + k, [&](double x) { return x <= w[k]; }));
                EXPECT_TRUE(std::all_of(w.begin() + k, w.end(), [&](double x) { return x >= w[k]; }));
                std::sort(w.begin(), w.end());
                EXPECT_EQ(w, sorted) << "nth only reorders";
            }
        }
    }
}
