// Adds a frame for a failing function of the module to the pending exception's
// traceback, so that a Python traceback shows where in the module it failed.
#pragma once

#include <Python.h>
#ifndef Py_LIMITED_API
#include <frameobject.h>
#endif

namespace vantel {

// The file name every frame of this module reports; there is no source text
// under it, so tracebacks show the file, line and function name only.
inline constexpr const char* traceback_file = "vantel\\brelix";

#ifndef Py_LIMITED_API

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

#else

// The limited API cannot make a frame, only run code, and a frame is what
// running code leaves behind. So the frame is that of a one-line code object
// named after the function and starting on its line, run with the module's
// dictionary as globals: it calls a C function that hands back the frame
// calling it, the one PyTraceBack_Here then adds. The frame has the file, name,
// line and globals a made frame has; it also has a column range for its line
// and, as every frame that ran, the caller's frame as f_back.
namespace detail {

// The code objects already made, by (function, line): a failure at the same
// place compiles nothing again. Kept for the process, like the module's names.
inline PyObject* traceback_code_cache = nullptr;
// The C function that the code calls: named in each run's locals only.
inline PyObject* frame_getter = nullptr;

inline PyObject* running_frame(PyObject*, PyObject*) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed; the code object's own frame
    if (frame == nullptr) Py_RETURN_NONE;
    return Py_NewRef(reinterpret_cast<PyObject*>(frame));
}

inline PyMethodDef running_frame_def = {"_frame", running_frame, METH_NOARGS, nullptr};

// compile("_frame()", traceback_file, "eval"), renamed and moved to `line`.
// New reference, or null with an exception set.
inline PyObject* traceback_code(const char* function, int line) {
    PyObject *key = nullptr, *code = nullptr, *compiled = nullptr, *replace = nullptr, *empty = nullptr,
             *changes = nullptr, *name = nullptr, *first_line = nullptr;
    if (traceback_code_cache == nullptr && (traceback_code_cache = PyDict_New()) == nullptr) return nullptr;
    key = Py_BuildValue("(si)", function, line);
    if (key == nullptr) goto done;
    code = PyDict_GetItemWithError(traceback_code_cache, key);
    if (code != nullptr) {
        Py_INCREF(code);
        goto done;
    }
    if (PyErr_Occurred()) goto done;
    compiled = Py_CompileString("_frame()", traceback_file, Py_eval_input);
    if (compiled == nullptr) goto done;
    replace = PyObject_GetAttrString(compiled, "replace");
    empty = PyTuple_New(0);
    name = PyUnicode_FromString(function);
    first_line = PyLong_FromLong(line);
    changes = PyDict_New();
    if (replace == nullptr || empty == nullptr || name == nullptr || first_line == nullptr || changes == nullptr ||
        PyDict_SetItemString(changes, "co_name", name) < 0 || PyDict_SetItemString(changes, "co_qualname", name) < 0 ||
        PyDict_SetItemString(changes, "co_firstlineno", first_line) < 0)
        goto done;
    code = PyObject_Call(replace, empty, changes);
    if (code != nullptr && PyDict_SetItem(traceback_code_cache, key, code) < 0) Py_CLEAR(code);
done:
    Py_XDECREF(changes);
    Py_XDECREF(first_line);
    Py_XDECREF(name);
    Py_XDECREF(empty);
    Py_XDECREF(replace);
    Py_XDECREF(compiled);
    Py_XDECREF(key);
    return code;
}

// The frame of that code run in `globals`, or null with an exception set. Its
// locals end empty, as a made frame's are.
inline PyObject* traceback_frame(PyObject* globals, const char* function, int line) {
    if (frame_getter == nullptr && (frame_getter = PyCFunction_New(&running_frame_def, nullptr)) == nullptr)
        return nullptr;
    PyObject* code = traceback_code(function, line);
    if (code == nullptr) return nullptr;
    PyObject* locals = PyDict_New();
    PyObject* frame = nullptr;
    if (locals != nullptr && PyDict_SetItemString(locals, "_frame", frame_getter) == 0) {
        frame = PyEval_EvalCode(code, globals, locals);
        PyDict_Clear(locals);
    }
    if (frame == Py_None) {  // ran with no frame of its own: nothing to add
        Py_CLEAR(frame);
        PyErr_SetString(PyExc_RuntimeError, "no frame");
    }
    Py_XDECREF(locals);
    Py_DECREF(code);
    return frame;
}

}  // namespace detail

// `globals` is the module's dictionary. Never changes the pending exception:
// if the frame cannot be made, the exception goes on without it.
inline void add_traceback(PyObject* globals, const char* function, int line) {
    if (globals == nullptr) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* frame = detail::traceback_frame(globals, function, line);
    PyErr_Clear();  // a failure to build the frame must not replace the real error
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
    Py_XDECREF(frame);
}

#endif

}  // namespace vantel
