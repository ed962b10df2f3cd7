// Process-wide state of the module: written only while the module is imported
// (under the interpreter lock), read by every call afterwards.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vantel {

struct ModuleState {
    bool interpreter_recorded = false;
    std::int64_t interpreter_id = -1;  // the interpreter that first imported us
    PyObject* module = nullptr;        // strong; set once the module body runs
    PyObject* dict = nullptr;          // borrowed from `module`
    PyObject* dtype_type = nullptr;    // numpy.dtype, fetched at import
    PyObject* dtype_default = nullptr; // numpy.float64 as found at import
};

inline ModuleState state;

// Interned names and constant objects, made by the module body.
struct Constants {
    PyObject* Nft;
    PyObject* Nout;
    PyObject* rbw;
    PyObject* rate;
    PyObject* window;
    PyObject* step;
    PyObject* threads;
    PyObject* dtype;
    PyObject* X;
    PyObject* Y;
    PyObject* numpy;
    PyObject* signal;
    PyObject* scipy;
    PyObject* ascontiguousarray;
    PyObject* zeros;
    PyObject* float64;
    PyObject* complex128;
    PyObject* mean;
    PyObject* get_window;
    PyObject* fft;
    PyObject* rfftfreq;
    PyObject* hann;
    PyObject* box;
    PyObject* int_0;
    PyObject* int_1;
    PyObject* float_half;
};

inline Constants constants{};

// A global of the module, as Python code in it would see it: the module's
// namespace first, then the builtins. Returns a new reference, or null with
// NameError (or the lookup's own error) set.
inline PyObject* module_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.dict, name);
    if (value != nullptr) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (value != nullptr) return Py_NewRef(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

}  // namespace vantel
