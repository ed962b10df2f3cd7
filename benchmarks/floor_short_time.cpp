// The short-time floor: a spectrogram's work in a bare loop on one thread —
// window while copying, one FFTW_ESTIMATE real-to-complex plan, each segment's
// scaled power written once into its column of a fresh [frequency][segment]
// array — with nothing around it. What vantel.spectrogram costs beyond this is
// the price of the binding, the engine's structure and the Python around it.
//
//   floor_short_time SIGNAL.f64 NFT NSTEP REPEATS OUT.f64
//
// SIGNAL.f64 holds native float64 samples; the periodic Hann window is made
// here, the scaling is a one-sided density at fs = 1. Prints the median
// seconds of REPEATS runs; writes the last run's spectrogram.
#include "floor_io.hpp"

#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    const FloorRun run = floor_run(argc, argv);
    if (!run.ok) return 2;
    const std::vector<double>& x = run.x;
    const std::size_t length = x.size(), nft = run.nft, nstep = run.nstep;
    const int repeats = run.repeats;
    const std::size_t nout = nft / 2 + 1;
    const std::size_t count = (length - nft) / nstep + 1;

    std::vector<double> w(nft), factor(nout);
    double energy = 0;
    for (std::size_t n = 0; n < nft; ++n) {
        w[n] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / static_cast<double>(nft));
        energy += w[n] * w[n];
    }
    for (std::size_t k = 0; k < nout; ++k) factor[k] = (k == 0 || (nft % 2 == 0 && k == nout - 1) ? 1 : 2) / energy;

    double* input = fftw_alloc_real(nft);
    fftw_complex* spectrum = fftw_alloc_complex(nout);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(nft), input, spectrum, FFTW_ESTIMATE);
    std::unique_ptr<double[]> out;
    std::vector<double> times;

    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        out.reset(new double[nout * count]);  // fresh, as a result array is
        for (std::size_t i = 0; i < count; ++i) {
            const double* segment = x.data() + i * nstep;
            for (std::size_t j = 0; j < nft; ++j) input[j] = w[j] * segment[j];
            fftw_execute(plan);
            for (std::size_t k = 0; k < nout; ++k) {
                const double re = spectrum[k][0], im = spectrum[k][1];
                out[k * count + i] = (re * re + im * im) * factor[k];
            }
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    print_median(times);
    write_values(run.out, out.get(), nout * count);
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    fftw_free(input);
    return 0;
}
