// WelchSettings: everything that fixes what a Welch estimate means, checked once.
//
// A state (welch_state.hpp) carries its settings, so that two partial estimates
// can only be merged when they were made the same way, and so that a state read
// back from bytes finishes to the same spectrum without any other input. The
// constructor validates; a WelchSettings that exists describes a computable
// estimate.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace spectral_engine::welch {

// Whole segments of nperseg samples, step apart, in `length` samples:
// SciPy's (length - noverlap) // step, 0 for a signal shorter than a segment.
// Counted in 64 bits, so no length is too long to count.
inline std::uint64_t segments_in(std::uint64_t length, std::uint64_t nperseg, std::uint64_t step) noexcept {
    return length < nperseg || step == 0 ? 0 : (length - nperseg) / step + 1;
}

// What is estimated: the power spectrum of x, the cross spectrum conj(X) Y of x
// and y, or all three of Pxx, Pyy and Pxy in one pass (for the coherence).
enum class Kind : std::uint8_t { psd = 0, csd = 1, coherence = 2 };

// How the per-segment periodograms are combined: their mean (Welch), their
// median (with SciPy's bias correction), or per-bin maximum or minimum hold.
enum class Average : std::uint8_t { mean = 0, median = 1, max = 2, min = 3 };

// What is removed from each segment before the window: nothing, its mean, or
// its least-squares line.
enum class Detrend : std::uint8_t { none = 0, constant = 1, linear = 2 };

// density: V**2/Hz, divided by fs * sum(w**2); spectrum: V**2, divided by sum(w)**2.
enum class Scaling : std::uint8_t { density = 0, spectrum = 1 };

struct WelchSettings {
    Kind kind;
    Average average;
    Detrend detrend;
    Scaling scaling;
    std::uint64_t nperseg;
    std::int64_t noverlap;  // may be negative: gaps between segments, as SciPy allows
    std::uint64_t nfft;
    double fs;
    bool onesided;         // output bins 0..nfft/2 (doubled) rather than all nfft in FFT order
    bool complex_samples;  // complex input: c2c transforms, always two-sided
    std::vector<double> window;

    WelchSettings(Kind kind_, Average average_, Detrend detrend_, Scaling scaling_, std::uint64_t nperseg_,
                  std::int64_t noverlap_, std::uint64_t nfft_, double fs_, bool onesided_, bool complex_samples_,
                  std::vector<double> window_)
        : kind(kind_), average(average_), detrend(detrend_), scaling(scaling_), nperseg(nperseg_),
          noverlap(noverlap_), nfft(nfft_), fs(fs_), onesided(onesided_), complex_samples(complex_samples_),
          window(std::move(window_)) {
        validate();
    }

    // Distance between the starts of consecutive segments.
    std::uint64_t step() const noexcept { return static_cast<std::uint64_t>(static_cast<std::int64_t>(nperseg) - noverlap); }
    // Bins each segment's transform yields: all nfft for complex samples, the
    // non-negative half for real ones (the rest follows by symmetry).
    std::uint64_t bins() const noexcept { return complex_samples ? nfft : nfft / 2 + 1; }
    // Bins of the finished spectrum.
    std::uint64_t frequencies() const noexcept { return onesided ? bins() : nfft; }
    bool has_xx() const noexcept { return kind != Kind::csd; }
    bool has_yy() const noexcept { return kind == Kind::coherence; }
    bool has_xy() const noexcept { return kind != Kind::psd; }

    // Whole segments in `length` samples: SciPy's (length - noverlap) // step.
    std::uint64_t segments_in(std::uint64_t length) const noexcept {
        return welch::segments_in(length, nperseg, step());
    }

    // The factor each periodogram is multiplied by.
    double scale() const noexcept {
        double s = 0.0;
        if (scaling == Scaling::density) {
            for (double w : window) s += w * w;
            return 1.0 / (fs * s);
        }
        for (double w : window) s += w;
        return 1.0 / (s * s);
    }

    bool operator==(const WelchSettings&) const = default;

private:
    void validate() const {
        if (static_cast<unsigned>(kind) > 2) throw std::invalid_argument("kind must be psd, csd or coherence");
        if (static_cast<unsigned>(average) > 3)
            throw std::invalid_argument("average must be mean, median, max or min");
        if (static_cast<unsigned>(detrend) > 2) throw std::invalid_argument("detrend must be none, constant or linear");
        if (static_cast<unsigned>(scaling) > 1) throw std::invalid_argument("scaling must be density or spectrum");
        if (nperseg < 1) throw std::invalid_argument("nperseg must be at least 1");
        // FFTW takes transform lengths as int.
        if (nfft < nperseg) throw std::invalid_argument("nfft=" + std::to_string(nfft) + " must be greater than or equal to nperseg=" + std::to_string(nperseg));
        if (nfft > static_cast<std::uint64_t>(INT_MAX)) throw std::invalid_argument("nfft must be at most " + std::to_string(INT_MAX));
        if (noverlap >= static_cast<std::int64_t>(nperseg))
            throw std::invalid_argument("noverlap=" + std::to_string(noverlap) + " must be less than nperseg=" + std::to_string(nperseg));
        if (noverlap < -static_cast<std::int64_t>(INT_MAX)) throw std::invalid_argument("noverlap is too negative");
        if (!(std::isfinite(fs) && fs > 0.0)) throw std::invalid_argument("fs must be finite and positive");
        if (window.size() != nperseg)
            throw std::invalid_argument("nperseg=" + std::to_string(nperseg) + " does not equal len(window)=" + std::to_string(window.size()));
        for (double w : window)
            if (!std::isfinite(w)) throw std::invalid_argument("window values must be finite");
        if (complex_samples && onesided) throw std::invalid_argument("complex samples have a two-sided spectrum only");
        if (kind == Kind::coherence && average != Average::mean)
            throw std::invalid_argument("coherence is estimated from mean spectra only");
    }
};

}  // namespace spectral_engine::welch
