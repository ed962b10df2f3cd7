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
// VANTEL_WISDOM=off (or 0, false, no, in any case) reads and writes nothing.
//
// The file is one line naming its body's length and checksum, then FFTW's
// text. FFTW's importer asserts, and so aborts the process, on some damaged
// numbers instead of refusing them: nothing reaches it unless the checksum
// holds. A file that fails (damaged, truncated, another build's, not a
// regular file, too large) is ignored, and whatever FFTW imported forgotten;
// the next save replaces it. Reading never blocks (a FIFO at the path is not
// read). A save writes a temporary file beside the kept one and renames it
// into place, so no reader ever sees half a file, whichever process wrote it,
// and removes temporary files that killed processes left. Neither reading nor
// writing can fail an estimate: the file only saves time.
//
// Not thread-safe by itself: wisdom is planner state, and TransformPlan calls
// this under the planner lock. Defined in libvantel_fftw.so (fftw_state.cpp).
#pragma once

#include "fftw_precision.hpp"
#include "fftw_state.hpp"

#include <string>
#include <string_view>

namespace spectral_engine {

// Whether wisdom is kept at all: not with VANTEL_WISDOM set to off, 0, false
// or no (any case).
VANTEL_FFTW_API bool wisdom_kept();

// The file that keeps precision p's wisdom on this machine; empty when wisdom
// is not kept or no cache directory is known.
VANTEL_FFTW_API std::string wisdom_path(Precision p);

template <typename T>
std::string wisdom_path() {
    return wisdom_path(precision_of<T>);
}

// The file's text for FFTW's wisdom `body`, and the body of a file's `text`
// (false when the text is not a whole file this wrote).
VANTEL_FFTW_API std::string wisdom_file_text(std::string_view body);
VANTEL_FFTW_API bool wisdom_file_body(std::string_view text, std::string& body);

// Precision T's wisdom file: read into FFTW once, written back when FFTW has
// learnt something since. The process has one (process()); tests make their
// own on a path of theirs.
template <typename T>
class VANTEL_FFTW_API KeptWisdom {
public:
    explicit KeptWisdom(std::string path) : path_(std::move(path)) {}

    // The process's, on wisdom_path() as the environment said when first used.
    static KeptWisdom& process();

    const std::string& path() const noexcept { return path_; }

    // Imports the file into FFTW, the first time only. True when FFTW took
    // it; a file refused leaves FFTW with no wisdom from it at all.
    bool load_once();

    // Writes FFTW's wisdom to the file when it differs from what the file was
    // last known to hold. True when the file now holds it.
    bool save();

private:
    std::string path_;
    std::string saved_;  // the body the file was last known to hold
    bool loaded_ = false;
    bool imported_ = false;
};

extern template class KeptWisdom<double>;
extern template class KeptWisdom<float>;

}  // namespace spectral_engine
