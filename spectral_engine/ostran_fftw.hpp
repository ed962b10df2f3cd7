// OstranFFTW<T>: one worker of the spectral engine. It cuts its input into
// segments of Nft samples that start Nstep samples apart, weights each by the
// window while copying it into an FFTW buffer, transforms it with a real-to-complex
// plan, and adds the scaled squared magnitudes (and, for two inputs, the scaled
// cross products) into the caller's arrays.
//
// Buffers and plans are made once per configuration and reused for every segment
// and call; a spectrum call allocates nothing (except the second plan, made on the
// first cross spectrum). FFTW's planner is not thread-safe, so setup, setup_cross
// and clear run on the owner's thread only; the spectrum operations merely execute
// existing plans, which FFTW allows from several threads at once.
#pragma once

#include "ostran.hpp"

#include <fftw3.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace spectral_engine {

template <typename T>
class OstranFFTW : public Ostran<T> {
    static_assert(std::is_same_v<T, double>, "OstranFFTW uses FFTW's double-precision interface");

public:
    OstranFFTW() = default;
    // Members release themselves; the base drops an owned window.
    ~OstranFFTW() override = default;

    void clear() override {
        Ostran<T>::clear();
        input.reset();
        spectrum.reset();
        spectrum2.reset();
        plan.reset();
        plan2.reset();
    }

    // Memory one worker may need for a transform of length nft: its three
    // buffers (about 24 bytes per sample)
    // plus FFTW's plan data, which for large prime lengths was measured at up to
    // 40 bytes per sample.
    static std::uint64_t bytes_needed(std::uint64_t nft) noexcept { return saturating_product(nft, 64); }
    // The second plan of a cross spectrum: its output buffer (8 bytes per
    // sample) and FFTW's plan data.
    static std::uint64_t cross_bytes_needed(std::uint64_t nft) noexcept { return saturating_product(nft, 48); }

    // Any failure here (memory, planning) leaves the worker without buffers and
    // plan, so that no spectrum runs with resources of another size.
    void setup() override {
        // Rebuilding for a new size also forgets the window: it was sized for
        // the old Nft, so the owner must give it again.
        if (input) this->clear();
        require_memory(bytes_needed(this->Nft), "an FFT of length Nft = " + std::to_string(this->Nft));
        input = fftw_alloc<T>(this->Nft);
        spectrum = fftw_alloc<std::complex<T>>(this->Nout);
        plan = make_plan(spectrum.get());
    }

    void setup_cross() override {
        if (spectrum2) return;
        require_set_up();
        // The second plan is made long after construction was admitted, when the
        // process may hold much more; FFTW aborts if its planner runs out.
        require_memory(cross_bytes_needed(this->Nft),
                       "a second FFT plan of length Nft = " + std::to_string(this->Nft));
        FftwBuffer<std::complex<T>> second = fftw_alloc<std::complex<T>>(this->Nout);
        plan2 = make_plan(second.get());
        spectrum2 = std::move(second);
    }

    void auto_spectrum(const T* x, std::uint64_t length, T* out) override {
        require_set_up();
        const std::uint64_t count = this->count_segments(length);
        // An input shorter than Nft holds no whole segment: Navg becomes 0 and
        // the result is left untouched (there is nothing to average or halve).
        this->Navg = count;
        if (count == 0) return;
        const T scale = segment_scale(count);
        const std::uint64_t Nout = this->Nout;
        const std::complex<T>* X = spectrum.get();
        for (std::uint64_t i = 0; i < count; ++i) {
            load_segment(x + i * this->Nstep);
            fftw_execute(plan.get());
            for (std::uint64_t k = 0; k < Nout; ++k) {
                const T re = X[k].real(), im = X[k].imag();
                out[k] = (re * re + im * im) * scale + out[k];
            }
        }
        out[0] *= T(0.5);
    }

    void cross_spectrum(const T* x, const T* y, std::uint64_t length, T* out_x, T* out_y,
                        std::complex<T>* out_xy) override {
        if (!spectrum2) this->setup_cross();
        const std::uint64_t count = this->count_segments(length);
        this->Navg = count;  // 0 for an input shorter than Nft, as in auto_spectrum
        if (count == 0) return;
        const T scale = segment_scale(count);
        const std::uint64_t Nout = this->Nout;
        const std::complex<T>* X = spectrum.get();
        const std::complex<T>* Y = spectrum2.get();
        T* xy = reinterpret_cast<T*>(out_xy);  // real, imaginary, real, ...
        for (std::uint64_t i = 0; i < count; ++i) {
            load_segment(x + i * this->Nstep);
            fftw_execute(plan.get());
            load_segment(y + i * this->Nstep);
            fftw_execute(plan2.get());
            for (std::uint64_t k = 0; k < Nout; ++k) {
                const T xr = X[k].real(), xi = X[k].imag();
                const T yr = Y[k].real(), yi = Y[k].imag();
                out_x[k] = (xr * xr + xi * xi) * scale + out_x[k];
                out_y[k] = (yr * yr + yi * yi) * scale + out_y[k];
                xy[2 * k] = (xr * yr + xi * yi) * scale + xy[2 * k];
                xy[2 * k + 1] = (xi * yr - xr * yi) * scale + xy[2 * k + 1];
            }
        }
        out_x[0] *= T(0.5);
        out_y[0] *= T(0.5);
        xy[0] *= T(0.5);
        xy[1] *= T(0.5);
    }

    // True once configure has built the buffers and the plan: a spectrum call
    // needs them. The threaded estimator checks its workers with this before it
    // starts any thread.
    bool is_set_up() const noexcept { return plan != nullptr; }
    bool is_cross_ready() const noexcept { return plan2 != nullptr; }

private:
    void require_set_up() const {
        if (!plan) throw std::logic_error("OstranFFTW: configure must succeed before a spectrum is computed");
    }

    FftwPlan make_plan(std::complex<T>* out) const {
        // FFTW_ESTIMATE: no trial transforms, so planning is cheap and leaves the
        // buffers alone. The size fits in int: configure refuses anything longer.
        FftwPlan p(fftw_plan_dft_r2c_1d(static_cast<int>(this->Nft), input.get(), as_fftw(out), FFTW_ESTIMATE));
        if (!p) throw std::runtime_error("OstranFFTW: FFTW could not plan a transform of length " +
                                         std::to_string(this->Nft));
        return p;
    }

    // 2 / (Navg · Nft · rate), with the integer product formed first.
    T segment_scale(std::uint64_t count) const noexcept {
        const T d = static_cast<T>(count * this->Nft);
        return T(2.0) / (d * this->rate);
    }

    // Windowing happens while copying, in one pass over the segment.
    void load_segment(const T* segment) noexcept {
        T* in = input.get();
        const std::uint64_t n = this->Nft;
        if (const T* w = this->window) {
            for (std::uint64_t j = 0; j < n; ++j) in[j] = w[j] * segment[j];
        } else {
            std::copy(segment, segment + n, in);
        }
    }

    FftwPlan plan;                              // input -> spectrum
    FftwPlan plan2;                             // input -> spectrum2, made for cross spectra
    FftwBuffer<T> input;                        // Nft values: the current (windowed) segment
    FftwBuffer<std::complex<T>> spectrum;       // Nout values: transform of the (first) input
    FftwBuffer<std::complex<T>> spectrum2;      // Nout values: transform of the second input
};

}  // namespace spectral_engine
