// The one rule of max and min hold, used wherever two values meet: in a run of
// segments, when runs of one channel are combined, and when states merge.
//
// A NaN is held once it is seen, as NumPy's max and min propagate it, so the
// result does not depend on where the NaN stood or on how the segments were
// divided among threads and chunks. On a tie the earlier value stays. A cross
// spectrum holds the complex value of largest (smallest) magnitude.
#pragma once

#include <complex>

namespace spectral_engine::welch {

inline double held(double earlier, double later, bool max) noexcept {
    if (earlier != earlier) return earlier;
    if (later != later) return later;
    return (max ? later > earlier : later < earlier) ? later : earlier;
}

inline std::complex<double> held(std::complex<double> earlier, std::complex<double> later, bool max) noexcept {
    const double a = std::norm(earlier), b = std::norm(later);
    if (a != a) return earlier;
    if (b != b) return later;
    return (max ? b > a : b < a) ? later : earlier;
}

}  // namespace spectral_engine::welch
