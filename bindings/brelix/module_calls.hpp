// Lookups in the module's namespace and calls into its globals `numpy` and
// `signal`, looked up at every call so that rebinding them changes what later
// calls use.
#pragma once

#include <Python.h>

#include "module_state.hpp"

namespace vantel {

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

// attribute `attr` of module global `global`, as a new reference.
inline PyObject* global_attr(PyObject* global, PyObject* attr) {
    PyObject* module = module_global(global);
    if (module == nullptr) return nullptr;
    PyObject* value = PyObject_GetAttr(module, attr);
    Py_DECREF(module);
    return value;
}

// numpy.zeros(n, dtype=numpy.<dtype_name>), both looked up at call time.
inline PyObject* numpy_zeros(PyObject* n, PyObject* dtype_name) {
    PyObject *zeros = nullptr, *dtype = nullptr, *args = nullptr, *kwargs = nullptr, *result = nullptr;
    zeros = global_attr(constants.numpy, constants.zeros);
    if (zeros == nullptr) goto done;
    dtype = global_attr(constants.numpy, dtype_name);
    if (dtype == nullptr) goto done;
    args = PyTuple_Pack(1, n);
    if (args == nullptr) goto done;
    kwargs = PyDict_New();
    if (kwargs == nullptr || PyDict_SetItem(kwargs, constants.dtype, dtype) < 0) goto done;
    result = PyObject_Call(zeros, args, kwargs);
done:
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(dtype);
    Py_XDECREF(zeros);
    return result;
}

inline PyObject* numpy_call1(PyObject* function_name, PyObject* arg) {
    PyObject* function = global_attr(constants.numpy, function_name);
    if (function == nullptr) return nullptr;
    PyObject* result = PyObject_CallFunctionObjArgs(function, arg, nullptr);
    Py_DECREF(function);
    return result;
}

}  // namespace vantel
