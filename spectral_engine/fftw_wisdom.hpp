// Measured plans kept between processes: FFTW's wisdom, one file per
// precision, in the user's cache directory.
//
// Measuring a plan costs 0.1 to 0.6 s; FFTW's wisdom remembers what was
// measured, and a process that imports it gets the measured plan at once.
// The file lives in $XDG_CACHE_HOME/vantel (~/.cache/vantel without it), and
// its name carries FFTW's version, the precision and a key of the processor
// (its model and instruction sets), so that wisdom is only ever read by the
// FFTW and the machine that measured it: FFTW would accept wisdom from
// another processor and keep choosing codelets measured elsewhere.
// VANTEL_WISDOM=off reads and writes nothing.
//
// A file FFTW refuses (corrupt, truncated, another build's) is ignored, and
// whatever it imported forgotten; the next save replaces it. A save writes a
// temporary file beside the kept one and renames it into place, so no reader
// ever sees half a file, whichever process wrote it. Neither reading nor
// writing can fail an estimate: the file only saves time.
//
// Not thread-safe by itself: wisdom is planner state, and TransformPlan calls
// this under its planner lock.
#pragma once

#include "fftw_precision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace spectral_engine {

namespace wisdom_detail {

inline std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The user's cache directory for vantel: $XDG_CACHE_HOME/vantel, or
// ~/.cache/vantel when it is unset or relative (as the XDG convention says);
// empty when neither is known.
inline std::string cache_directory() {
    std::string base = environment("XDG_CACHE_HOME");
    if (base.empty() || base[0] != '/') {
        const std::string home = environment("HOME");
        if (home.empty()) return "";
        base = home + "/.cache";
    }
    return base + "/vantel";
}

inline std::uint64_t fnv1a(std::string_view text) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    return h;
}

// What FFTW's choice of codelets depends on: the processor's vendor, model and
// instruction sets, from the first processor in /proc/cpuinfo; where there is
// none, what the compiler can ask the processor.
inline std::string machine_description() {
    std::ifstream info("/proc/cpuinfo");
    std::string line, described;
    while (std::getline(info, line)) {
        if (line.empty()) {
            if (!described.empty()) break;  // the first processor is enough
            continue;
        }
        for (const char* field : {"vendor_id", "model name", "flags", "CPU implementer", "CPU part", "Features"})
            if (line.rfind(field, 0) == 0) described += line + '\n';
    }
#if defined(__x86_64__) || defined(__i386__)
    if (described.empty()) {
        described = "x86";
        if (__builtin_cpu_supports("avx")) described += " avx";
        if (__builtin_cpu_supports("avx2")) described += " avx2";
        if (__builtin_cpu_supports("fma")) described += " fma";
        if (__builtin_cpu_supports("avx512f")) described += " avx512f";
    }
#endif
    return described;
}

inline std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// FFTW's version string as a file name's part: letters, digits, '.', '-'.
inline std::string file_name_part(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '.' || ch == '-';
        out += plain ? ch : '_';
    }
    return out;
}

// Creates `directory` and its missing parents (only the user may enter the
// ones made here). Failure shows when the file is written.
inline void make_directories(const std::string& directory) {
    for (std::size_t slash = directory.find('/', 1); ; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (slash == std::string::npos) return;
    }
}

// Writes `text` to `path` through a temporary file in the same directory
// renamed into place. False when anything failed (nothing is left behind).
inline bool write_atomically(const std::string& path, std::string_view text) {
    static std::atomic<unsigned> serial{0};
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// A wisdom file larger than this is not one FFTW wrote for us.
inline constexpr std::streamoff largest_file = std::streamoff{16} << 20;

inline bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > largest_file) return false;
    in.seekg(0);
    text.assign(static_cast<std::size_t>(size), '\0');
    return static_cast<bool>(in.read(text.data(), size));
}

}  // namespace wisdom_detail

// Whether wisdom is kept at all: not with VANTEL_WISDOM=off (or 0).
inline bool wisdom_kept() {
    const std::string v = wisdom_detail::environment("VANTEL_WISDOM");
    return !(v == "off" || v == "OFF" || v == "0");
}

// The file that keeps precision T's wisdom on this machine; empty when wisdom
// is not kept or no cache directory is known.
template <typename T>
std::string wisdom_path() {
    if (!wisdom_kept()) return "";
    const std::string directory = wisdom_detail::cache_directory();
    if (directory.empty()) return "";
    return directory + "/" + wisdom_detail::file_name_part(Fftw<T>::version()) + "-" + Fftw<T>::name() + "-" +
           wisdom_detail::hex(wisdom_detail::fnv1a(wisdom_detail::machine_description())) + ".wisdom";
}

// Precision T's wisdom file: read into FFTW once, written back when FFTW has
// learnt something since. The process has one (process()); tests make their
// own on a path of theirs.
template <typename T>
class KeptWisdom {
public:
    explicit KeptWisdom(std::string path) : path_(std::move(path)) {}

    // The process's, on wisdom_path() as the environment said when first used.
    static KeptWisdom& process() {
        static KeptWisdom* kept = new KeptWisdom(wisdom_path<T>());  // never destroyed: a planner thread may outlive exit's destructors
        return *kept;
    }

    const std::string& path() const noexcept { return path_; }

    // Imports the file into FFTW, the first time only. True when FFTW took
    // it; a file it refuses leaves FFTW with no wisdom from it at all.
    bool load_once() {
        if (loaded_) return imported_;
        loaded_ = true;
        std::string text;
        if (path_.empty() || !wisdom_detail::read_file(path_, text)) return false;
        imported_ = Fftw<T>::import_wisdom(text.c_str());
        if (imported_) {
            saved_ = std::move(text);
        } else {
            Fftw<T>::forget_wisdom();  // a refused file may have been taken in part
        }
        return imported_;
    }

    // Writes FFTW's wisdom to the file when it differs from what the file was
    // last known to hold. True when the file now holds it.
    bool save() {
        if (path_.empty()) return false;
        const auto text = Fftw<T>::export_wisdom();
        if (!text) return false;
        if (saved_ == text.get()) return true;
        wisdom_detail::make_directories(path_.substr(0, path_.rfind('/')));
        if (!wisdom_detail::write_atomically(path_, text.get())) return false;
        saved_ = text.get();
        return true;
    }

private:
    std::string path_;
    std::string saved_;
    bool loaded_ = false;
    bool imported_ = false;
};

}  // namespace spectral_engine
