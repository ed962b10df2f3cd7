// The floor: exactly the estimator's work for one auto spectrum, in a bare loop
// on one thread — window while copying, one FFTW_ESTIMATE real-to-complex plan,
// scaled accumulation, bin 0 halved — with nothing around it. What psd costs
// beyond this is the price of the binding and the engine's structure.
//
//   floor SIGNAL.f64 NFT NSTEP REPEATS OUT.f64
//
// SIGNAL.f64 holds native float64 samples; the Hann window scaled to mean 1 is
// made here. Prints the median seconds of REPEATS runs; writes the spectrum.
#include "floor_io.hpp"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const FloorRun run = floor_run(argc, argv);
    if (!run.ok) return 2;
    const std::vector<double>& x = run.x;
    const std::size_t length = x.size(), nft = run.nft, nstep = run.nstep;
    const int repeats = run.repeats;
    const std::size_t nout = nft / 2 + 1;

    // Periodic Hann, as scipy.signal.get_window("hann", nft), scaled to mean 1.
    std::vector<double> w(nft);
    double sum = 0;
    for (std::size_t n = 0; n < nft; ++n) sum += (w[n] = 0.5 - 0.5 * std::cos(2 * M_PI * n / nft));
    for (double& v : w) v *= nft / sum;

    double* input = fftw_alloc_real(nft);
    fftw_complex* spectrum = fftw_alloc_complex(nout);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(nft), input, spectrum, FFTW_ESTIMATE);
    std::vector<double> out(nout);
    std::vector<double> times;

    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::fill(out.begin(), out.end(), 0.0);
        const std::size_t count = (length - nft) / nstep + 1;
        const double scale = 2.0 / (static_cast<double>(count * nft) * 1.0);
        for (std::size_t i = 0; i < count; ++i) {
            const double* segment = x.data() + i * nstep;
            for (std::size_t j = 0; j < nft; ++j) input[j] = w[j] * segment[j];
            fftw_execute(plan);
            for (std::size_t k = 0; k < nout; ++k) {
                const double re = spectrum[k][0], im = spectrum[k][1];
                out[k] = (re * re + im * im) * scale + out[k];
            }
        }
        out[0] *= 0.5;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    print_median(times);
    write_values(run.out, out.data(), nout);
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    fftw_free(input);
    return 0;
}
