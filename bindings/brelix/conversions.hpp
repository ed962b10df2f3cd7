// Conversions and comparisons with the interpreter's own semantics and messages.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_state.hpp"
#include "non_int_error.hpp"

namespace vantel {

// Truth of `a op b` by the interpreter's rich comparison: 1, 0, or -1 on error.
inline int compare(PyObject* a, PyObject* b, int op) {
    PyObject* r = PyObject_RichCompare(a, b, op);
    if (r == nullptr) return -1;
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

// Python's int(): an int unchanged, a float truncated toward zero, a str parsed.
inline PyObject* to_int(PyObject* v) { return PyNumber_Long(v); }

// An int-like value as a signed 32-bit count, through its integer conversion
// (so a float truncates toward zero).
inline int to_int32(PyObject* v, std::int32_t* out) {
    PyObject* as_int = nullptr;
    if (PyLong_Check(v)) {
        as_int = Py_NewRef(v);
    } else {
        const auto nb_int = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(v), Py_nb_int));
        if (nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        as_int = nb_int(v);
        if (as_int == nullptr) return -1;
        if (!PyLong_Check(as_int)) {
            raise_non_int(as_int);
            Py_DECREF(as_int);
            return -1;
        }
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    Py_DECREF(as_int);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (overflow != 0 || value > INT32_MAX || value < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<std::int32_t>(value);
    return 0;
}

// A Python int as an unsigned 64-bit count; negative values have a message of
// their own.
inline int to_uint64(PyObject* v, std::uint64_t* out) {
    const int negative = compare(v, constants.int_0, Py_LT);
    if (negative < 0) return -1;
    if (negative) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return -1;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(v);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

inline int to_double(PyObject* v, double* out) {
    const double value = PyFloat_AsDouble(v);  // a float's own value, else its __float__ or __index__
    if (value == -1.0 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

// The text of a value as an f-string would show it: a str itself, str() of an
// exact int or float, format(v, "") for anything else.
inline PyObject* format_simple(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Py_NewRef(v);
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return PyObject_Str(v);
    return PyObject_Format(v, nullptr);
}

}  // namespace vantel
