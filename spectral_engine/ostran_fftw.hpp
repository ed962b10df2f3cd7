// OstranFFTW<T>: one worker of the fixed estimators. It cuts its input into
// segments of Nft samples that start Nstep samples apart and runs them through
// the engine's one pipeline (segment_pipeline.hpp): each is weighted by the
// window while it is copied into an FFTW buffer, transformed by the process's
// shared real-to-complex plan of that length, and its squared magnitudes (and,
// for two inputs, its cross products), scaled, are added into the caller's
// arrays by this estimator's own sink.
//
// Buffers are made once per configuration and reused for every segment and
// call; a spectrum call allocates nothing (except the second output buffer,
// made on the first cross spectrum). The plan is FFTW_ESTIMATE, from the shared
// cache, so every estimator of a length uses the same plan and gives the same
// bits; it is fetched (and, the first time, made) in setup, on the owner's
// thread; the spectrum operations merely execute it, which FFTW allows from
// several threads at once.
#pragma once

#include "ostran.hpp"
#include "segment_pipeline.hpp"
#include "transform_plan.hpp"

#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace spectral_engine {

template <typename T>
class OstranFFTW : public Ostran<T> {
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
    }

    // Memory one worker may need for a transform of length nft: its three
    // buffers (about 24 bytes per sample) plus FFTW's plan data, which for
    // large prime lengths was measured at up to 40 bytes per sample.
    static std::uint64_t bytes_needed(std::uint64_t nft) noexcept { return saturating_product(nft, 64); }
    // The second output buffer of a cross spectrum (8 bytes per sample) and
    // room for the allocator.
    static std::uint64_t cross_bytes_needed(std::uint64_t nft) noexcept { return saturating_product(nft, 48); }

    // Any failure here (memory, planning) leaves the worker without buffers and
    // plan, so that no spectrum runs with resources of another size.
    void setup() override {
        // Rebuilding for a new size also forgets the window: it was sized for
        // the old Nft, so the owner must give it again.
        if (input || plan) this->clear();
        const std::uint64_t n = this->Nft;
        require_memory(bytes_needed(n), "an FFT of length Nft = " + std::to_string(n));
        FftwBuffer<T> new_input = fftw_alloc<T>(n);
        FftwBuffer<std::complex<T>> new_spectrum = fftw_alloc<std::complex<T>>(this->Nout);
        plan = TransformPlan<T>::shared(n, false, PlanPolicy::estimate);
        input = std::move(new_input);
        spectrum = std::move(new_spectrum);
    }

    void setup_cross() override {
        if (spectrum2) return;
        require_set_up();
        // Made long after construction was admitted, when the process may hold
        // much more.
        require_memory(cross_bytes_needed(this->Nft),
                       "a second FFT buffer of length Nft = " + std::to_string(this->Nft));
        spectrum2 = fftw_alloc<std::complex<T>>(this->Nout);
    }

    void auto_spectrum(const T* x, std::uint64_t length, T* out) override {
        require_set_up();
        const std::uint64_t count = this->count_segments(length);
        // An input shorter than Nft holds no whole segment: Navg becomes 0 and
        // the result is left untouched (there is nothing to average or halve).
        this->Navg = count;
        if (count == 0) return;
        const T scale = segment_scale(count);
        const std::uint64_t bins = this->Nout;
        run_segments(segments_of(x, length), nullptr, *plan, buffers(), 0, count,
                     [&](std::uint64_t, std::uint64_t, const std::complex<T>* X, const std::complex<T>*) {
                         for (std::uint64_t k = 0; k < bins; ++k) {
                             const T re = X[k].real(), im = X[k].imag();
                             out[k] = (re * re + im * im) * scale + out[k];
                         }
                     });
        out[0] *= T(0.5);
    }

    void cross_spectrum(const T* x, const T* y, std::uint64_t length, T* out_x, T* out_y,
                        std::complex<T>* out_xy) override {
        if (!spectrum2) this->setup_cross();
        const std::uint64_t count = this->count_segments(length);
        this->Navg = count;  // 0 for an input shorter than Nft, as in auto_spectrum
        if (count == 0) return;
        const T scale = segment_scale(count);
        const std::uint64_t bins = this->Nout;
        T* xy = reinterpret_cast<T*>(out_xy);  // real, imaginary, real, ...
        const Segments<T, T> ys = segments_of(y, length);
        run_segments(segments_of(x, length), &ys, *plan, buffers(), 0, count,
                     [&](std::uint64_t, std::uint64_t, const std::complex<T>* X, const std::complex<T>* Y) {
                         for (std::uint64_t k = 0; k < bins; ++k) {
                             const T xr = X[k].real(), xi = X[k].imag();
                             const T yr = Y[k].real(), yi = Y[k].imag();
                             out_x[k] = (xr * xr + xi * xi) * scale + out_x[k];
                             out_y[k] = (yr * yr + yi * yi) * scale + out_y[k];
                             xy[2 * k] = (xr * yr + xi * yi) * scale + xy[2 * k];
                             xy[2 * k + 1] = (xi * yr - xr * yi) * scale + xy[2 * k + 1];
                         }
                     });
        out_x[0] *= T(0.5);
        out_y[0] *= T(0.5);
        xy[0] *= T(0.5);
        xy[1] *= T(0.5);
    }

    // True once configure has built the buffers and fetched the plan: a
    // spectrum call needs them. The threaded estimator checks its workers with
    // this before it starts any thread.
    bool is_set_up() const noexcept { return plan != nullptr; }
    bool is_cross_ready() const noexcept { return spectrum2 != nullptr; }

private:
    void require_set_up() const {
        if (!plan) throw std::logic_error("OstranFFTW: configure must succeed before a spectrum is computed");
    }

    // The input's segments: contiguous, not detrended, weighted by the window
    // (or not at all) while they are copied.
    Segments<T, T> segments_of(const T* x, std::uint64_t length) const noexcept {
        return Segments<T, T>{x, 1, length, this->Nft, this->Nstep, this->Nft, Detrend::none, this->window};
    }

    TransformBuffers<T, T> buffers() const noexcept { return {input.get(), spectrum.get(), spectrum2.get()}; }

    // 2 / (Navg · Nft · rate), with the integer product formed first.
    T segment_scale(std::uint64_t count) const noexcept {
        const T d = static_cast<T>(count * this->Nft);
        return T(2.0) / (d * this->rate);
    }

    std::shared_ptr<const TransformPlan<T>> plan;  // the shared plan for Nft points
    FftwBuffer<T> input;                            // Nft values: the current (windowed) segment
    FftwBuffer<std::complex<T>> spectrum;           // Nout values: transform of the (first) input
    FftwBuffer<std::complex<T>> spectrum2;          // Nout values: transform of the second input
};

}  // namespace spectral_engine
