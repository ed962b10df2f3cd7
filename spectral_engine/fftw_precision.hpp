// FFTW's two precisions behind one name: Fftw<double> calls fftw_*, Fftw<float>
// calls fftwf_*. The engine is written once against this table, so a precision
// is a template argument and never a second copy of the code.
//
// Also the one place for what FFTW imposes on every caller: the longest
// transform it takes (lengths are int), the owner of a plan (a unique_ptr whose
// deleter calls the matching destroy function under the planner lock), and its
// wisdom (the measured plans it remembers), per precision.
#pragma once

#include "fftw_state.hpp"

#include <fftw3.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace spectral_engine {

// FFTW takes transform lengths as int.
inline constexpr std::uint64_t max_transform_length = static_cast<std::uint64_t>(INT_MAX);

template <typename T>
struct Fftw;

// FFTW's exported wisdom is a string the caller frees with fftw_free, as its
// manual asks (one allocator for both precisions).
struct FreeText {
    void operator()(char* p) const noexcept { fftw_free(p); }
};

template <>
struct Fftw<double> {
    using plan_t = fftw_plan;
    using complex_t = fftw_complex;
    struct Destroy {
        // Destroying a plan takes FFTW's planner: under our lock, like planning.
        void operator()(plan_t p) const noexcept {
            std::lock_guard<std::mutex> planning(planner_lock<double>());
            fftw_destroy_plan(p);
        }
    };
    static plan_t plan_r2c(int n, double* in, std::complex<double>* out, unsigned flags) {
        return fftw_plan_dft_r2c_1d(n, in, cast(out), flags);
    }
    static plan_t plan_c2c(int n, std::complex<double>* in, std::complex<double>* out, unsigned flags) {
        return fftw_plan_dft_1d(n, cast(in), cast(out), FFTW_FORWARD, flags);
    }
    static void execute_r2c(plan_t p, double* in, std::complex<double>* out) noexcept {
        fftw_execute_dft_r2c(p, in, cast(out));
    }
    // The inverse directions (unnormalised, as FFTW's backward transforms are).
    static plan_t plan_c2r(int n, std::complex<double>* in, double* out, unsigned flags) {
        return fftw_plan_dft_c2r_1d(n, cast(in), out, flags);
    }
    static plan_t plan_c2c_backward(int n, std::complex<double>* in, std::complex<double>* out, unsigned flags) {
        return fftw_plan_dft_1d(n, cast(in), cast(out), FFTW_BACKWARD, flags);
    }
    static void execute_c2r(plan_t p, std::complex<double>* in, double* out) noexcept {
        fftw_execute_dft_c2r(p, cast(in), out);
    }
    static void execute_c2c(plan_t p, std::complex<double>* in, std::complex<double>* out) noexcept {
        fftw_execute_dft(p, cast(in), cast(out));
    }
    static complex_t* cast(std::complex<double>* p) noexcept { return reinterpret_cast<complex_t*>(p); }
    static const char* version() noexcept { return fftw_version; }
    static const char* name() noexcept { return "double"; }
    static bool import_wisdom(const char* text) noexcept { return fftw_import_wisdom_from_string(text) != 0; }
    static std::unique_ptr<char, FreeText> export_wisdom() noexcept {
        return std::unique_ptr<char, FreeText>(fftw_export_wisdom_to_string());
    }
    static void forget_wisdom() noexcept { fftw_forget_wisdom(); }
};

template <>
struct Fftw<float> {
    using plan_t = fftwf_plan;
    using complex_t = fftwf_complex;
    struct Destroy {
        void operator()(plan_t p) const noexcept {
            std::lock_guard<std::mutex> planning(planner_lock<float>());
            fftwf_destroy_plan(p);
        }
    };
    static plan_t plan_r2c(int n, float* in, std::complex<float>* out, unsigned flags) {
        return fftwf_plan_dft_r2c_1d(n, in, cast(out), flags);
    }
    static plan_t plan_c2c(int n, std::complex<float>* in, std::complex<float>* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, cast(in), cast(out), FFTW_FORWARD, flags);
    }
    static void execute_r2c(plan_t p, float* in, std::complex<float>* out) noexcept {
        fftwf_execute_dft_r2c(p, in, cast(out));
    }
    // The inverse directions (unnormalised, as FFTW's backward transforms are).
    static plan_t plan_c2r(int n, std::complex<float>* in, float* out, unsigned flags) {
        return fftwf_plan_dft_c2r_1d(n, cast(in), out, flags);
    }
    static plan_t plan_c2c_backward(int n, std::complex<float>* in, std::complex<float>* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, cast(in), cast(out), FFTW_BACKWARD, flags);
    }
    static void execute_c2r(plan_t p, std::complex<float>* in, float* out) noexcept {
        fftwf_execute_dft_c2r(p, cast(in), out);
    }
    static void execute_c2c(plan_t p, std::complex<float>* in, std::complex<float>* out) noexcept {
        fftwf_execute_dft(p, cast(in), cast(out));
    }
    static complex_t* cast(std::complex<float>* p) noexcept { return reinterpret_cast<complex_t*>(p); }
    static const char* version() noexcept { return fftwf_version; }
    static const char* name() noexcept { return "float"; }
    static bool import_wisdom(const char* text) noexcept { return fftwf_import_wisdom_from_string(text) != 0; }
    static std::unique_ptr<char, FreeText> export_wisdom() noexcept {
        return std::unique_ptr<char, FreeText>(fftwf_export_wisdom_to_string());
    }
    static void forget_wisdom() noexcept { fftwf_forget_wisdom(); }
};

// The owner of one plan of either precision.
template <typename T>
using PlanOwner = std::unique_ptr<std::remove_pointer_t<typename Fftw<T>::plan_t>, typename Fftw<T>::Destroy>;

}  // namespace spectral_engine
