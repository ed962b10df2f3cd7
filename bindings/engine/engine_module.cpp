// The extension module vantel._engine: the general engine's state, bound.
//
// This file only binds: conversions live in state_conversions.hpp, the
// state's calls in state_calls.hpp and accumulate_call.hpp, the short-time
// ones in short_time_call.hpp. C++ exceptions become Python ones by
// nanobind's table (std::invalid_argument -> ValueError, std::bad_alloc and
// the engine's MemoryLimitError -> MemoryError).
#include "accumulate_call.hpp"
#include "short_time_call.hpp"
#include "shared_state.hpp"
#include "state_calls.hpp"
#include "state_conversions.hpp"
#include "thomson_call.hpp"
#include "thread_count.hpp"
#include "wavelet_call.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <new>
#include <shared_mutex>

namespace nb = nanobind;
namespace sw = spectral_engine::welch;
using namespace welch_binding;

namespace {

// The state: construction, the engine call, merging, finishing, pickling.
void bind_state(nb::module_& m) {
    // Python's State wraps a SharedState, which holds the WelchState with a shared_mutex and
    // cannot be copied. For unpickling, nanobind passes __setstate__ an object that has not been
    // constructed yet. The SharedState is therefore built in place with placement new; it is not
    // assigned.
    nb::class_<SharedState>(m, "State",
                            "Sums of a Welch estimate over the segments added so far, per channel; "
                            "mergeable with a state of the same settings and picklable.")
        .def("__init__", &make_state, nb::kw_only(), nb::arg("kind"), nb::arg("average"), nb::arg("detrend"),
             nb::arg("scaling"), nb::arg("nperseg"), nb::arg("noverlap"), nb::arg("nfft"), nb::arg("fs"),
             nb::arg("onesided"), nb::arg("complex_samples"), nb::arg("window"), nb::arg("channels"),
             nb::arg("taper_weights") = nb::none(), nb::arg("omit_nonfinite") = false,
             "A new state. `window` is one window of nperseg values, or rows of tapers (multitaper), whose "
             "periodograms are averaged with `taper_weights` (one per taper). With `omit_nonfinite`, a segment "
             "holding a NaN or an infinity (in x or y) is left out of its channel's estimate.")
        .def(
            "accumulate",
            [](SharedState& self, const AnyArray& x, std::optional<AnyArray> y, std::int64_t length,
               std::int64_t threads) { accumulate(self, x, y ? &*y : nullptr, length, threads); },
            nb::arg("x"), nb::arg("y") = nb::none(), nb::kw_only(), nb::arg("length") = -1, nb::arg("threads") = 1,
            "Adds every whole segment of x (and y) along their last axis; the other axes are the channels.")
        .def("accumulate_joined", &accumulate_joined, nb::arg("held"), nb::arg("block"), nb::kw_only(),
             nb::arg("head_start"), nb::arg("head_stop"), nb::arg("tail"), nb::arg("threads") = 1,
             "Adds, as one change, the whole segments of each input's held samples followed by its block's samples "
             "head_start .. head_stop - 1, then those of its block from sample `tail` on: a stream's update in one "
             "engine call. `held` and `block` list one array per input (x, or x and y), samples last.")
        .def("merge", &merged, nb::arg("later"), nb::rv_policy::take_ownership,
             "A new state: this one's segments followed by later's.")
        .def("finish", &finish, nb::kw_only(), nb::arg("threads") = 1,
             "(Pxx, Pyy, Pxy) of shape (channels, frequencies), scaled and averaged; None where not estimated.")
        .def("__getstate__",
             [](const SharedState& self) {
                 // Held in shared mode, so several threads may pickle or read at once. An
                 // accumulate, which takes the lock exclusively, cannot change the sums while
                 // state_to_dict walks them.
                 std::shared_lock<std::shared_mutex> reading(self.lock);
                 return state_to_dict(self.state);
             })
        .def("__setstate__",
             [](SharedState& self, const nb::dict& d) { new (&self) SharedState(state_from_dict(d)); })
        .def_prop_ro("settings",
                     [](const SharedState& s) {
                         // The settings dict is built under the same shared lock as the other
                         // readers.
                         std::shared_lock<std::shared_mutex> reading(s.lock);
                         return settings_dict(s.state.settings());
                     })
        .def_prop_ro("channels", [](const SharedState& s) { return s.state.channels(); })
        .def_prop_ro("segments",
                     [](const SharedState& s) {
                         // The segment count grows with each accumulate, so it is read under the
                         // shared lock to give one consistent value.
                         std::shared_lock<std::shared_mutex> reading(s.lock);
                         return s.state.segments();
                     })
        .def_prop_ro("kept",
                     [](const SharedState& s) {
                         // kept() is called twice, once for the data and once for the shape. Both
                         // calls happen inside one lock hold, so the length given matches the
                         // vector being read.
                         std::shared_lock<std::shared_mutex> reading(s.lock);
                         return to_numpy(s.state.kept(), {s.state.kept().size()});
                     },
                     "Segments each channel's estimate kept (uint64, one per channel): all of them unless the "
                     "state omits non-finite segments.")
        .def_prop_ro("frequencies", [](const SharedState& s) { return s.state.settings().frequencies(); });
}

// The free functions: segment counts, the short-time rows, the plan cache.
void bind_functions(nb::module_& m) {
    // Counts segments without a State, using the same segments_in the engine uses. Segments start
    // nperseg - noverlap samples apart.
    m.def(
        "segments_in",
        [](std::uint64_t length, std::uint64_t nperseg, std::int64_t noverlap) {
            // This check comes before any unsigned conversion. noverlap may be negative, which
            // leaves gaps between segments, and noverlap < nperseg keeps the step at 1 or more.
            // For example, nperseg 256 and noverlap -64 give a step of 320, while noverlap 256 is
            // refused.
            if (nperseg < 1 || noverlap >= static_cast<std::int64_t>(nperseg))
                throw std::invalid_argument("segments_in needs nperseg >= 1 and noverlap < nperseg");
            // The step is computed in signed arithmetic and only then made unsigned. After the
            // check it is at least 1, so it is never zero or wrapped.
            return spectral_engine::segments_in(length, nperseg, static_cast<std::uint64_t>(static_cast<std::int64_t>(nperseg) - noverlap));
        },
        nb::arg("length"), nb::arg("nperseg"), nb::arg("noverlap"),
        "Whole segments of nperseg samples, nperseg - noverlap apart, in length samples.");

    // The whole call's parameters are gathered into a ShortTimeCall. Checks on dtype and shape,
    // and the release of the interpreter lock, happen later in short_time.
    m.def(
        "short_time",
        [](const AnyArray& x, RowsArray out, const std::string& detrend, std::uint64_t nperseg, std::uint64_t step,
           std::uint64_t nfft, bool onesided, const std::string& mode,
           nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> window,
           nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> factor, std::uint64_t first,
           std::uint64_t count, std::uint64_t column, std::int64_t threads, bool omit_nonfinite,
           std::optional<nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>> rotation) {
            // Whether the samples are complex comes from x's dtype, not from the caller. This
            // keeps the settings in step with the sample type short_time dispatches on.
            const bool complex_samples = x.dtype() == nb::dtype<std::complex<float>>() ||
                                         x.dtype() == nb::dtype<std::complex<double>>();
            // The window, factor and rotation arrays are copied into vectors the settings own.
            // With no rotation, the rotation vector is empty.
            ShortTimeCall call{
                spectral_engine::ShortTimeSettings{
                    parse<spectral_engine::Detrend>(detrend, detrend_names, "detrend"), nperseg, step, nfft,
                    complex_samples, onesided, parse<spectral_engine::RowMode>(mode, row_mode_names, "mode"),
                    std::vector<double>(window.data(), window.data() + window.size()),
                    std::vector<double>(factor.data(), factor.data() + factor.size()), omit_nonfinite,
                    rotation ? std::vector<std::complex<double>>(rotation->data(), rotation->data() + rotation->size())
                             : std::vector<std::complex<double>>{}},
                first, count, column, checked_threads(threads)};
            // Dispatches on x's dtype and the mode's output type, checks out's shape against x and
            // the settings, then runs the chosen build's function with the interpreter lock
            // released.
            short_time(call, x, out);
        },
        nb::arg("x"), nb::arg("out"), nb::kw_only(), nb::arg("detrend"), nb::arg("nperseg"), nb::arg("step"),
        nb::arg("nfft"), nb::arg("onesided"), nb::arg("mode"), nb::arg("window"), nb::arg("factor"),
        nb::arg("first") = 0, nb::arg("count"), nb::arg("column") = 0, nb::arg("threads") = 1,
        nb::arg("omit_nonfinite") = false, nb::arg("rotation") = nb::none(),
        "Writes the transforms of segments first .. first + count - 1 of x (signal on the last axis) into columns "
        "column .. of out (channels + (frequencies, columns)): 'power' |X|**2 * factor or 'complex' X * factor "
        "per frequency (times rotation, complex128 per frequency, for complex rows). With omit_nonfinite, a segment "
        "holding a NaN or an infinity gets a NaN column.");

    // The window, weights and factor arrive as std::vector, converted from Python sequences by
    // nanobind. The call takes them by value.
    m.def(
        "overlap_add",
        [](const AnyArray& z, RowsArray out, std::uint64_t nperseg, std::uint64_t step, std::uint64_t nfft,
           bool complex_samples, std::uint64_t roll, std::vector<double> window, std::vector<double> weights,
           std::vector<double> factor, std::uint64_t first, std::uint64_t last, std::int64_t offset,
           std::int64_t threads) {
            // The converted vectors are moved into the settings rather than copied again.
            OverlapAddCall call{spectral_engine::OverlapAddSettings{nperseg, step, nfft, complex_samples, roll,
                                                                     std::move(window), std::move(weights),
                                                                     std::move(factor)},
                                first, last, offset, checked_threads(threads)};
            // Returns the number of output samples whose summed weights are at or below 1e-10. It
            // comes from the engine's compute.
            return overlap_add(call, z, out);
        },
        nb::arg("z"), nb::arg("out"), nb::kw_only(), nb::arg("nperseg"), nb::arg("step"), nb::arg("nfft"),
        nb::arg("complex_samples"), nb::arg("roll") = 0, nb::arg("window"), nb::arg("weights"), nb::arg("factor"),
        nb::arg("first"), nb::arg("last"), nb::arg("offset"), nb::arg("threads") = 1,
        "Inverts columns first .. last - 1 of z (channels, bins, columns) and overlap-adds them, windowed, into out "
        "(channels, samples), column k from sample k * step - offset; with weights, divides each sample by its "
        "columns' summed weights. Returns the samples whose sum is at or below 1e-10.");

    // Both precisions share one process-wide cache, so clearing it from here also clears plans
    // made by the per-level libraries.
    m.def(
        "clear_plan_cache",
        [] {
            // The process's one cache: every library's plans, the fixed
            // estimators' included.
            spectral_engine::TransformPlan<double>::clear_cache();
            // Float plans are cleared separately from double ones, because each TransformPlan
            // precision keeps its own cache.
            spectral_engine::TransformPlan<float>::clear_cache();
        },
        "Forgets the cached FFT plans of both precisions (plans in use live on with their users).");

    // The thread limit used by checked_threads is exported, so callers can check a thread count
    // before calling.
    m.attr("MAX_THREADS") = max_threads;
    // The longest transform the engine accepts is exported, for callers to check against.
    m.attr("MAX_TRANSFORM_LENGTH") = spectral_engine::max_transform_length;

    // Adds the counts from both precision caches.
    m.def(
        "cached_plans",
        [] {
            return spectral_engine::TransformPlan<double>::cached_plans() +
                   spectral_engine::TransformPlan<float>::cached_plans();
        },
        "How many FFT plans the process's cache holds, in both precisions: every library's, the fixed "
        "estimators' included.");

    // The first call to engine_entry() makes the one choice for the process, which may load an AVX
    // library. Later calls return the same table.
    m.def(
        "simd_level", [] { return std::string(engine_entry().level); },
        "The instruction set the engine's per-segment work runs with: 'baseline', 'avx2' or 'avx512'.");

    // Lets tests compare results to the bit: once no measurement is running, later calls keep
    // using the plans they have.
    m.def(
        "wait_for_measured_plans",
        [] {
            // Releases the interpreter lock, so other Python threads keep running while this
            // thread waits for background measurements.
            nb::gil_scoped_release released;
            // Waits on double plans first, then on float plans.
            spectral_engine::TransformPlan<double>::wait_for_measurements();
            spectral_engine::TransformPlan<float>::wait_for_measurements();
        },
        "Returns once no plan is being measured in the background: calls that follow run on the plans they "
        "will keep (for comparisons of results to the bit).");
}

}  // namespace

// Defines the vantel._engine module. The bind functions each add their own part of it.
NB_MODULE(_engine, m) {
    m.doc() = "The general engine: the mergeable, picklable Welch state (vantel._engine.State), the short-time "
              "rows, the overlap-add and the process's FFT plan cache.";
    // Registers the State class before the free functions.
    bind_state(m);
    bind_functions(m);
    // The wavelet and Thomson bindings, which live in their own headers, are added to the same
    // module.
    bind_wavelets(m);
    bind_thomson(m);
}
