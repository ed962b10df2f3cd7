// The wavelet floor: a Morlet transform's power in a bare loop on one thread —
// per signal one real-to-complex transform, per wavelet the product with
// that wavelet's spectrum (computed beforehand, untimed) and one
// complex-to-complex inverse, whose first n samples' |z|^2 are written once
// into a fresh [signal][wavelet][sample] array — with nothing around it.
// FFTW_MEASURE plans, made before the timing; built for this processor
// (-march=native), as the engine's loops are built for its SIMD level. What
// vantel.mne.tfr_array_morlet(output='power') costs beyond this is the price
// of the binding, the engine's structure and the Python around it.
//
//   floor_wavelets SIGNALS.f64 SIGNALS SPECTRA.c128 WAVELETS NFFT REPEATS OUT.f64
//
// SIGNALS.f64 holds SIGNALS signals of equal length, one after the other;
// SPECTRA.c128 holds WAVELETS whole spectra of NFFT points, each of the
// wavelet's taps rotated by its shift and divided by NFFT (so the inverse
// needs no scaling). Prints the median seconds of REPEATS runs; writes the
// last run's power.
#include "floor_io.hpp"

#include <fftw3.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s SIGNALS.f64 SIGNALS SPECTRA.c128 WAVELETS NFFT REPEATS OUT.f64\n", argv[0]);
        return 2;
    }
    const std::vector<double> x = read_samples(argv[1]);
    const std::size_t signals = std::strtoull(argv[2], nullptr, 10);
    const std::vector<double> spectra_values = read_samples(argv[3]);
    const std::size_t wavelets = std::strtoull(argv[4], nullptr, 10);
    const std::size_t nfft = std::strtoull(argv[5], nullptr, 10);
    const int repeats = std::atoi(argv[6]);
    const std::size_t n = x.size() / signals, half = nfft / 2 + 1;
    const auto* spectra = reinterpret_cast<const std::complex<double>*>(spectra_values.data());

    double* input = fftw_alloc_real(nfft);
    auto* X = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(half));
    auto* W = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(nfft));
    auto* z = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(nfft));
    fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(nfft), input, reinterpret_cast<fftw_complex*>(X),
                                             FFTW_MEASURE);
    fftw_plan inverse = fftw_plan_dft_1d(static_cast<int>(nfft), reinterpret_cast<fftw_complex*>(W),
                                         reinterpret_cast<fftw_complex*>(z), FFTW_BACKWARD, FFTW_MEASURE);
    std::unique_ptr<double[]> out;
    std::vector<double> times;

    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        out.reset(new double[signals * wavelets * n]);  // fresh, as a result array is
        for (std::size_t c = 0; c < signals; ++c) {
            for (std::size_t j = 0; j < n; ++j) input[j] = x[c * n + j];
            for (std::size_t j = n; j < nfft; ++j) input[j] = 0;
            fftw_execute(forward);
            for (std::size_t f = 0; f < wavelets; ++f) {
                // On the parts: std::complex's operator* tests each product
                // for NaN, which keeps the loops scalar. The upper half of a
                // real signal's spectrum mirrors the lower.
                const double* h = reinterpret_cast<const double*>(spectra + f * nfft);
                const double* xs = reinterpret_cast<const double*>(X);
                double* w = reinterpret_cast<double*>(W);
                for (std::size_t k = 0; k < half; ++k) {
                    w[2 * k] = h[2 * k] * xs[2 * k] - h[2 * k + 1] * xs[2 * k + 1];
                    w[2 * k + 1] = h[2 * k] * xs[2 * k + 1] + h[2 * k + 1] * xs[2 * k];
                }
                for (std::size_t k = half; k < nfft; ++k) {
                    const std::size_t m = nfft - k;  // X[k] = conj(X[m])
                    w[2 * k] = h[2 * k] * xs[2 * m] + h[2 * k + 1] * xs[2 * m + 1];
                    w[2 * k + 1] = -h[2 * k] * xs[2 * m + 1] + h[2 * k + 1] * xs[2 * m];
                }
                fftw_execute(inverse);
                double* row = out.get() + (c * wavelets + f) * n;
                for (std::size_t j = 0; j < n; ++j) row[j] = std::norm(z[j]);
            }
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    print_median(times);
    write_values(argv[7], out.get(), signals * wavelets * n);
    fftw_destroy_plan(inverse);
    fftw_destroy_plan(forward);
    fftw_free(z);
    fftw_free(W);
    fftw_free(X);
    fftw_free(input);
    return 0;
}
