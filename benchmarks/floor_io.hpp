// What the floor programs share around their timed loops: reading the
// signal file, the median of the runs' times and writing the result.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

// The native float64 samples of a file.
inline std::vector<double> read_samples(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::size_t length = static_cast<std::size_t>(in.tellg()) / sizeof(double);
    in.seekg(0);
    std::vector<double> x(length);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(length * sizeof(double)));
    return x;
}

// Prints the median of the runs' seconds, as the benchmarks read it.
inline void print_median(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.9f\n", seconds[seconds.size() / 2]);
}

inline void write_values(const char* path, const double* values, std::size_t count) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(double)));
}

// The command line every floor program takes: SIGNAL.f64 NFT NSTEP REPEATS
// OUT.f64. `ok` is false (after the usage line on stderr) when it is not.
struct FloorRun {
    bool ok = false;
    std::vector<double> x;
    std::size_t nft = 0, nstep = 0;
    int repeats = 0;
    const char* out = nullptr;
};

inline FloorRun floor_run(int argc, char** argv) {
    FloorRun run;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SIGNAL.f64 NFT NSTEP REPEATS OUT.f64\n", argv[0]);
        return run;
    }
    run.x = read_samples(argv[1]);
    run.nft = std::strtoull(argv[2], nullptr, 10);
    run.nstep = std::strtoull(argv[3], nullptr, 10);
    run.repeats = std::atoi(argv[4]);
    run.out = argv[5];
    run.ok = true;
    return run;
}
