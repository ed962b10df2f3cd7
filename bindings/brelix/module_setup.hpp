// The steps of the module body that prepare what later calls rely on: constant
// objects, the builtins checked, the interpreter's and NumPy's type sizes
// compared with the headers we were built with, and NumPy and SciPy imported.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include "fftw_precision.hpp"
#include "module_state.hpp"
#include "module_calls.hpp"

namespace vantel {

// A RuntimeWarning when the interpreter is not one we were built for. Under
// the full API that is another version than the headers' (only the major digit
// and the first digit of the minor number are compared); under the limited API
// a version older than the one it names, as every later one runs the module.
inline int warn_on_other_runtime() {
#ifndef Py_LIMITED_API
    constexpr int major = PY_MAJOR_VERSION, minor = PY_MINOR_VERSION;
#else
    constexpr int major = (Py_LIMITED_API >> 24) & 0xFF, minor = (Py_LIMITED_API >> 16) & 0xFF;
#endif
    char built_for[32];
    PyOS_snprintf(built_for, sizeof built_for, "%d.%d", major, minor);
    const char* running = Py_GetVersion();
#ifndef Py_LIMITED_API
    const bool other = built_for[0] != running[0] || built_for[2] != running[2];
#else
    const bool other = (Py_Version >> 16) < ((static_cast<unsigned long>(major) << 8) | minor);
#endif
    if (!other) return 0;
    char running3[4] = {running[0], running[1], running[2], 0};
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compiletime version %s of module '%.100s' does not match runtime version %s", built_for,
                         "vantel.brelix", running3) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init vantel.brelix");
        return -1;
    }
    return 0;
}

inline int make_constants() {
#define VANTEL_MAKE_NAME(name)                                                \
    if (constants.name == nullptr && (constants.name = PyUnicode_InternFromString(#name)) == nullptr) return -1;
    VANTEL_INTERNED_NAMES(VANTEL_MAKE_NAME)
#undef VANTEL_MAKE_NAME
    // Kept from an earlier, failed import where already made.
    if (constants.int_0 == nullptr && (constants.int_0 = PyLong_FromLong(0)) == nullptr) return -1;
    if (constants.int_1 == nullptr && (constants.int_1 = PyLong_FromLong(1)) == nullptr) return -1;
    if (constants.float_half == nullptr && (constants.float_half = PyFloat_FromDouble(0.5)) == nullptr) return -1;
    return 0;
}

// Every builtin the module raises must exist.
inline int check_builtins() {
    static const char* const needed[] = {"RuntimeError", "TypeError",  "ValueError",    "IndexError",
                                         "MemoryError",  "ImportError", "OverflowError", "ZeroDivisionError",
                                         "NameError",    "ArithmeticError", "OSError"};
    PyObject* builtins = PyEval_GetBuiltins();
    for (const char* name : needed) {
        PyObject* key = PyUnicode_FromString(name);
        if (key == nullptr) return -1;
        PyObject* found = PyDict_GetItemWithError(builtins, key);
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            Py_DECREF(key);
            return -1;
        }
        Py_DECREF(key);
    }
    return 0;
}

// Checks that `module_name.type_name` is a type at least as large as the
// headers we were built with say; returns the type (new reference) or null.
inline PyObject* check_type(const char* module_name, const char* type_name, Py_ssize_t expected, bool warn_if_larger) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, type_name);
    Py_DECREF(module);
    if (type == nullptr) return nullptr;
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        Py_DECREF(type);
        return nullptr;
    }
    PyObject* basicsize = PyObject_GetAttrString(type, "__basicsize__");
    const Py_ssize_t actual = basicsize == nullptr ? -1 : PyLong_AsSsize_t(basicsize);
    Py_XDECREF(basicsize);
    if (actual == -1 && PyErr_Occurred()) {
        Py_DECREF(type);
        return nullptr;
    }
    if (actual < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                     "got %zd from PyObject",
                     module_name, type_name, expected, actual);
        Py_DECREF(type);
        return nullptr;
    }
    if (actual > expected && warn_if_larger &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C header, got "
                         "%zd from PyObject",
                         module_name, type_name, expected, actual) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

// Under the limited API the interpreter's type objects are opaque, no part of
// what we were built with: one module serves interpreters whose `type` differs
// in size (904 bytes on 3.11, 920 on 3.12, 928 on 3.13), so there is nothing
// to compare it with. NumPy's headers give their sizes under both APIs.
inline int check_types() {
#ifndef Py_LIMITED_API
    PyObject* type = check_type("builtins", "type", sizeof(PyHeapTypeObject), true);
    if (type == nullptr) return -1;
    Py_DECREF(type);
#endif
    PyObject* dtype = check_type("numpy", "dtype", sizeof(PyArray_Descr), false);
    if (dtype == nullptr) return -1;
    replace_owned(state.dtype_type, dtype);
    struct NumpyType {
        const char* name;
        Py_ssize_t size;
    };
    const NumpyType others[] = {{"flatiter", sizeof(PyArrayIterObject)},
                                {"broadcast", sizeof(PyArrayMultiIterObject)},
                                {"ndarray", sizeof(PyArrayObject)},
                                {"ufunc", sizeof(PyUFuncObject)}};
    for (const NumpyType& t : others) {
        PyObject* found = check_type("numpy", t.name, t.size, false);
        if (found == nullptr) return -1;
        Py_DECREF(found);
    }
    return 0;
}

// `import name` / `from name import attr`, tried relative to our package
// first and absolute only if that raises ImportError. New reference.
inline PyObject* import_from_package_or_absolute(PyObject* name, PyObject* fromlist) {
    PyObject* module = PyImport_ImportModuleLevelObject(name, state.dict, nullptr, fromlist, 1);
    if (module != nullptr) return module;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    return PyImport_ImportModuleLevelObject(name, state.dict, nullptr, fromlist, 0);
}

inline int import_dependencies() {
    PyObject *numpy = nullptr, *fromlist = nullptr, *scipy = nullptr, *signal = nullptr;
    int status = -1;
    numpy = import_from_package_or_absolute(constants.numpy, nullptr);
    if (numpy == nullptr || PyDict_SetItem(state.dict, constants.numpy, numpy) < 0) goto done;
    fromlist = PyTuple_Pack(1, constants.signal);
    if (fromlist == nullptr) goto done;
    scipy = import_from_package_or_absolute(constants.scipy, fromlist);
    if (scipy == nullptr) goto done;
    signal = PyObject_GetAttr(scipy, constants.signal);
    if (signal == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", constants.signal);
        }
        goto done;
    }
    if (PyDict_SetItem(state.dict, constants.signal, signal) < 0) goto done;
    status = 0;
done:
    Py_XDECREF(signal);
    Py_XDECREF(scipy);
    Py_XDECREF(fromlist);
    Py_XDECREF(numpy);
    return status;
}

}  // namespace vantel
