// Process-wide state of the module: written only while the module is imported
// (under the interpreter lock), read by every call afterwards. Data only; the
// lookups and calls that use it live in module_calls.hpp.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vantel {

struct ModuleState {
    bool interpreter_recorded = false;
    std::int64_t interpreter_id = -1;  // the interpreter that first imported us
    PyObject* module = nullptr;        // strong; set while the module body runs, cleared if it fails
    PyObject* dict = nullptr;          // borrowed from `module`
    PyObject* dtype_type = nullptr;    // numpy.dtype, fetched at import
    PyObject* dtype_default = nullptr; // numpy.float64 as found at import
    PyObject* brelix_type = nullptr;   // made by the first import, kept for the process as a static type would be
    bool ready = false;                // the module body ran to its end
};

inline ModuleState state;

// Stores `value` (a new reference) in `slot` and only then releases what the
// slot held, so that the release never finds the slot holding a dead object.
inline void replace_owned(PyObject*& slot, PyObject* value) {
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

// The interned names the module uses, listed once: the X-macro declares a
// field for each and lets the module body make them all.
#define VANTEL_INTERNED_NAMES(NAME)                                                                      \
    NAME(Nft) NAME(Nout) NAME(rbw) NAME(rate) NAME(window) NAME(step) NAME(threads) NAME(dtype) NAME(X)      \
    NAME(Y) NAME(numpy) NAME(signal) NAME(scipy) NAME(ascontiguousarray) NAME(zeros) NAME(float64)           \
    NAME(complex128) NAME(mean) NAME(get_window) NAME(fft) NAME(rfftfreq) NAME(hann) NAME(box)

struct Constants {
#define VANTEL_DECLARE_NAME(name) PyObject* name;
    VANTEL_INTERNED_NAMES(VANTEL_DECLARE_NAME)
#undef VANTEL_DECLARE_NAME
    PyObject* int_0;
    PyObject* int_1;
    PyObject* float_half;
};

inline Constants constants{};

}  // namespace vantel
