// Comparison helpers shared by the engine suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

// Every element within rel times the largest magnitude of the expected array:
// bins far below the peak carry only rounding noise of that size.
inline void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::abs(v));
    for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(got[k], want[k], rel * scale + 1e-300) << "bin " << k;
}

inline void expect_close(const std::vector<std::complex<double>>& got,
                         const std::vector<std::complex<double>>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (auto v : want) scale = std::max(scale, std::abs(v));
    for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_LE(std::abs(got[k] - want[k]), rel * scale + 1e-300) << "bin " << k << ": " << got[k] << " vs " << want[k];
}
