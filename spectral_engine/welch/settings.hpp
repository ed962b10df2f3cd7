// WelchSettings: everything that fixes what a Welch estimate means.
//
// Words used throughout the engine (one word per quantity; the fixed
// estimators' Nft, Nstep, Nout and Navg appear only at their own interface):
//   nperseg    samples per segment (the window's length)
//   noverlap   samples shared by consecutive segments (negative: a gap)
//   step       nperseg - noverlap, the distance between segment starts
//   nfft       the transform's length (nperseg plus zero padding)
//   bins       values per segment's transform: nfft for complex samples,
//              nfft / 2 + 1 for real ones (the rest follows by symmetry)
//   frequencies  values per channel of a finished spectrum
//   tapers     windows applied to each segment in turn, their periodograms
//              averaged with taper_weights (multitaper); Welch has one
//              window and no weights
//   segments   whole segments added to an estimate
//   channels   independent signals estimated side by side
//   kept       segments of a channel that entered its estimate: all of them,
//              or with omit_nonfinite those free of NaN and infinities
//
// A state (welch_state.hpp) carries its settings, so that two partial
// estimates can only be merged when they were made the same way, and so that a
// state read back from bytes finishes to the same spectrum without any other
// input. The arguments a caller gives are checked, with messages for that
// caller, by the Python layer; the constructor here checks only the invariants
// the engine relies on, so a WelchSettings that exists describes a computable
// estimate.
#pragma once

#include "../fftw_precision.hpp"
#include "../segment_loader.hpp"
#include "../segment_pipeline.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace spectral_engine::welch {

// What is estimated: the power spectrum of x, the cross spectrum conj(X) Y of x
// and y, or the cross spectrum with both auto spectra in one pass (what a
// coherence needs).
enum class Kind : std::uint8_t { psd = 0, csd = 1, csd_with_psds = 2 };

// How the per-segment periodograms are combined: their mean (Welch), their
// median (with SciPy's bias correction), or per-bin maximum or minimum hold.
enum class Average : std::uint8_t { mean = 0, median = 1, max = 2, min = 3 };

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
    std::vector<double> window;         // tapers() rows of nperseg values
    std::vector<double> taper_weights;  // one per taper; empty for a single window (weight 1)
    // A segment holding a NaN or an infinity (in x, or in y for a cross
    // spectrum) is left out of its channel's estimate, rather than spreading
    // into it. A setting, not a call's option: the counts it keeps per
    // channel are what the estimate means.
    bool omit_nonfinite;

    WelchSettings(Kind kind_, Average average_, Detrend detrend_, Scaling scaling_, std::uint64_t nperseg_,
                  std::int64_t noverlap_, std::uint64_t nfft_, double fs_, bool onesided_, bool complex_samples_,
                  std::vector<double> window_, std::vector<double> taper_weights_ = {}, bool omit_nonfinite_ = false)
        : kind(kind_), average(average_), detrend(detrend_), scaling(scaling_), nperseg(nperseg_),
          noverlap(noverlap_), nfft(nfft_), fs(fs_), onesided(onesided_), complex_samples(complex_samples_),
          window(std::move(window_)), taper_weights(std::move(taper_weights_)), omit_nonfinite(omit_nonfinite_) {
        validate();
    }

    std::uint64_t tapers() const noexcept { return nperseg == 0 ? 0 : window.size() / nperseg; }

    std::uint64_t step() const noexcept { return static_cast<std::uint64_t>(static_cast<std::int64_t>(nperseg) - noverlap); }
    std::uint64_t bins() const noexcept { return complex_samples ? nfft : nfft / 2 + 1; }
    std::uint64_t frequencies() const noexcept { return onesided ? bins() : nfft; }
    bool has_xx() const noexcept { return kind != Kind::csd; }
    bool has_yy() const noexcept { return kind == Kind::csd_with_psds; }
    bool has_xy() const noexcept { return kind != Kind::psd; }

    std::uint64_t segments_in(std::uint64_t length) const noexcept {
        return spectral_engine::segments_in(length, nperseg, step());
    }

    // The factor each periodogram is multiplied by: 1 / (fs sum(w**2)) or
    // 1 / sum(w)**2. Tapers with weights (multitaper) are taken as they come,
    // of unit energy as DPSS tapers are meant to be (and as multitaper
    // estimators normalise them): their weighted sum of periodograms is
    // divided by the weights' sum (times fs, or the tapers' squared sums).
    double scale() const noexcept {
        if (taper_weights.empty()) return scaling == Scaling::density ? 1.0 / (fs * sum_of(0, true)) : 1.0 / square(sum_of(0, false));
        double norm = 0.0;
        for (std::uint64_t j = 0; j < tapers(); ++j)
            norm += taper_weights[j] * (scaling == Scaling::density ? fs : square(sum_of(j, false)));
        return 1.0 / norm;
    }

    bool operator==(const WelchSettings&) const = default;

private:
    static double square(double v) noexcept { return v * v; }

    // sum(w) or sum(w**2) of taper j.
    double sum_of(std::uint64_t j, bool squares) const noexcept {
        double s = 0.0;
        const double* w = &window[j * nperseg];
        for (std::uint64_t i = 0; i < nperseg; ++i) s += squares ? w[i] * w[i] : w[i];
        return s;
    }

    static void require(bool holds, const std::string& what) {
        if (!holds) throw std::invalid_argument("Welch settings: " + what);
    }

    void validate() const {
        require(static_cast<unsigned>(kind) <= 2, "kind must be psd, csd or csd with both psds");
        require(static_cast<unsigned>(average) <= 3, "average must be mean, median, max or min");
        require(static_cast<unsigned>(detrend) <= 2, "detrend must be none, constant or linear");
        require(static_cast<unsigned>(scaling) <= 1, "scaling must be density or spectrum");
        require(nperseg >= 1, "nperseg must be at least 1");
        require(nfft >= nperseg, "nfft (" + std::to_string(nfft) + ") must be at least nperseg (" + std::to_string(nperseg) + ")");
        require(nfft <= max_transform_length, "nfft must be at most " + std::to_string(max_transform_length));
        require(noverlap < static_cast<std::int64_t>(nperseg),
                "noverlap (" + std::to_string(noverlap) + ") must be less than nperseg (" + std::to_string(nperseg) + ")");
        require(noverlap >= -static_cast<std::int64_t>(max_transform_length), "noverlap is too negative");
        require(std::isfinite(fs) && fs > 0.0, "fs must be finite and positive");
        require(!window.empty() && window.size() % nperseg == 0, "the window must have rows of nperseg values");
        for (double w : window) require(std::isfinite(w), "window values must be finite");
        require(taper_weights.empty() ? tapers() == 1 : taper_weights.size() == tapers(),
                "one taper weight per taper, or none for a single window");
        double weights = 0.0;
        for (double w : taper_weights) {
            require(std::isfinite(w) && w >= 0.0, "taper weights must be finite and >= 0");
            weights += w;
        }
        require(taper_weights.empty() || weights > 0.0, "taper weights must not all be 0");
        require(tapers() == 1 || average == Average::mean, "several tapers are averaged by their weighted mean only");
        require(!(complex_samples && onesided), "complex samples have a two-sided spectrum only");
        require(kind != Kind::csd_with_psds || average == Average::mean,
                "the cross spectrum with both psds is estimated from means only");
    }
};

}  // namespace spectral_engine::welch
