// What the floor programs share around their timed loops: reading the
// signal file, the median of the runs' times and writing the result.
#pragma once

#include <algorithm>
#include <cstdio>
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
