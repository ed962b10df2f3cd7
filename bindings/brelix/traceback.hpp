// Adds a frame for a failing function of the module to the pending exception's
// traceback, so that a Python traceback shows where in the module it failed.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace vantel {

// The file name every frame of this module reports; there is no source text
// under it, so tracebacks show the file, line and function name only.
inline constexpr const char* traceback_file = "vantel\\brelix";

// `globals` is the module's dictionary. A new frame reports its code object's
// first line, so the line number goes there. Never changes the pending
// exception: if the frame cannot be made, the exception goes on without it.
inline void add_traceback(PyObject* globals, const char* function, int line) {
    if (globals == nullptr) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(traceback_file, function, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Clear();  // a failure to build the frame must not replace the real error
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace vantel
