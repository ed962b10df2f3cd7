// Ostran<T>: the estimator interface of the spectral engine and the parameters
// every estimator shares (FFT length, hop, sample rate, segment count, window).
//
// The Python binding holds every estimator through an Ostran<double> pointer and
// speaks to it only through the virtual operations below, in this order. The
// base stores parameters and the window; the FFT work and the spectra belong to
// the derived estimators (OstranFFTW on one thread, ThreadedOstran on several).
//
// Failures are reported by exceptions only: std::bad_alloc when memory runs out,
// std::invalid_argument / std::length_error for parameters no estimator can work
// with, std::logic_error for a spectrum asked of an estimator that is not set up.
#pragma once

#include "fftw_memory.hpp"
#include "fftw_precision.hpp"
#include "memory_admission.hpp"
#include "parameter_error.hpp"
#include "segment_pipeline.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace spectral_engine {

template <typename T>
class Ostran {
public:
    Ostran() = default;
    // An estimator owns FFTW memory (and, derived, plans and workers): a copy
    // would release them twice.
    Ostran(const Ostran&) = delete;
    Ostran& operator=(const Ostran&) = delete;
    virtual ~Ostran() = default;  // the owned window copy goes with its owner

    // Drops the window (releasing our own copy); derived estimators also release
    // their FFT resources. Parameters stay as they are.
    virtual void clear() { clear_window(); }

    // Stores the parameters, derives Nout, then lets the derived estimator build
    // its resources for the new size. Refuses, before changing anything,
    // parameters that no estimator can work with: a zero-length transform, one
    // beyond FFTW's int-sized lengths, and a hop of zero (the segment count
    // divides by it).
    virtual void configure(std::uint64_t new_Nft, std::uint64_t new_Nstep, double new_rate) {
        if (new_Nft == 0) throw ParameterError<std::invalid_argument>("Nft is 0: the FFT length must be at least 1");
        if (new_Nft > max_Nft)
            throw ParameterError<std::length_error>("Nft = " + std::to_string(new_Nft) +
                                                    " is too large: the FFT length can be at most " +
                                                    std::to_string(max_Nft));
        if (new_Nstep == 0)
            throw ParameterError<std::invalid_argument>("step is too small: the hop Nstep is 0 for Nft = " +
                                                        std::to_string(new_Nft) +
                                                        ", and it must be at least 1 sample");
        Nft = new_Nft;
        Nout = (new_Nft >> 1) + 1;
        Nstep = new_Nstep;
        rate = new_rate;
        setup();
    }

    virtual void setup() = 0;
    virtual void setup_cross() {}

    virtual std::uint64_t get_Nft() const { return Nft; }
    virtual std::uint64_t get_Nout() const { return Nout; }
    virtual std::uint64_t get_Nstep() const { return Nstep; }
    virtual std::uint64_t get_Navg() const { return Navg; }
    virtual double get_rate() const { return rate; }

    // Makes the estimator's own copy of Nft window values (null: no window).
    // The copy is made before the old window is let go, so a failed allocation
    // (std::bad_alloc) leaves the estimator with the window it had.
    virtual void set_window(const T* w) {
        if (w == nullptr) {
            clear_window();
            return;
        }
        FftwBuffer<T> copy = fftw_alloc<T>(Nft);
        std::copy(w, w + Nft, copy.get());
        owned_window = std::move(copy);
        window = owned_window.get();
    }

    // Borrows a window without copying (null: no window). The lender keeps it
    // alive while the estimator may use it; the estimator never releases it.
    virtual void use_window(T* w) {
        owned_window.reset();
        window = w;
    }

    // Adds the averaged one-sided auto spectrum of `length` samples at x into the
    // Nout values at out, and sets Navg.
    virtual void auto_spectrum(const T* x, std::uint64_t length, T* out) = 0;

    // Adds the auto spectra of x and y into out_x and out_y and their cross
    // spectrum X·conj(Y) into out_xy (Nout values each), and sets Navg.
    virtual void cross_spectrum(const T* x, const T* y, std::uint64_t length, T* out_x, T* out_y,
                                std::complex<T>* out_xy) = 0;

    bool owns_window() const noexcept { return owned_window != nullptr; }
    const T* window_values() const noexcept { return window; }

    static constexpr std::uint64_t max_Nft = max_transform_length;

protected:
    void clear_window() noexcept {
        owned_window.reset();
        window = nullptr;
    }

    // Number of whole segments of Nft samples, Nstep apart, in `length` samples
    // (0 for an input shorter than Nft).
    std::uint64_t count_segments(std::uint64_t length) const noexcept { return segments_in(length, Nft, Nstep); }

    std::uint64_t Nft = 0;
    std::uint64_t Nout = 0;
    std::uint64_t Nstep = 0;
    std::uint64_t Navg = 0;
    double rate = 1.0;
    T* window = nullptr;         // the window in use: our copy, a lent array, or none
    FftwBuffer<T> owned_window;  // set exactly while `window` points at our own copy
};

}  // namespace spectral_engine
