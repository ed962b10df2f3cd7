// Binding of call arguments, with the interpreter's wording for every error.
#pragma once

#include <Python.h>

namespace vantel {

// The TypeError of a call with the wrong number of positional arguments.
inline void raise_argument_count(const char* function, const char* bound, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound,
                 expected, expected == 1 ? "" : "s", given);
}

// Binds keyword arguments to the parameters `names` that were not filled by
// the first `npos` positional ones. Returns 0, or -1 with the interpreter's
// wording for a keyword that is not a str, unknown, or given twice.
inline int bind_keywords(const char* function, PyObject* kwds, PyObject* const* names, Py_ssize_t count, Py_ssize_t npos,
                  PyObject** values) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            return -1;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < count && index < 0; ++i) {
            if (key == names[i]) index = i;
        }
        for (Py_ssize_t i = 0; i < count && index < 0; ++i) {
            const int equal = PyUnicode_Compare(key, names[i]);
            if (equal == -1 && PyErr_Occurred()) return -1;
            if (equal == 0) index = i;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return -1;
        }
        if (index < npos) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
            return -1;
        }
        values[index] = value;
    }
    return 0;
}

}  // namespace vantel
