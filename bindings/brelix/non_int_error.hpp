// The TypeError for an __int__ that returned something other than an int, with
// the value's type named as the interpreter's own int() names it.
#pragma once

#include <Python.h>

namespace vantel {

#ifndef Py_LIMITED_API

inline void raise_non_int(PyObject* value) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value)->tp_name);
}

#else

// The limited API tells a type's __name__ and __module__, not the name the
// interpreter's messages use ("re.Pattern" for a type an extension made, plain
// "Fraction" for a class, "str" for a builtin), and no rule on the two gives it
// for every type. So the interpreter words the error itself: int() of a holder
// whose __int__ returns the value raises exactly this TypeError.
namespace detail {

struct NonIntHolder {
    PyObject_HEAD
    PyObject* value;  // owned; never an int
};

inline PyObject* holder_int(PyObject* self) { return Py_NewRef(reinterpret_cast<NonIntHolder*>(self)->value); }

inline void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<NonIntHolder*>(self)->value);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

inline PyType_Slot holder_slots[] = {
    {Py_nb_int, reinterpret_cast<void*>(holder_int)},
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {0, nullptr},
};

// Python code cannot make one (no __new__), so every holder has its value.
inline PyType_Spec holder_spec = {
    "vantel.brelix.NonIntHolder", sizeof(NonIntHolder), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, holder_slots};

inline PyObject* holder_type = nullptr;  // made at the first such error, kept for the process

}  // namespace detail

inline void raise_non_int(PyObject* value) {
    using detail::holder_type;
    if (holder_type == nullptr && (holder_type = PyType_FromSpec(&detail::holder_spec)) == nullptr) return;
    PyObject* holder = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(holder_type), 0);
    if (holder == nullptr) return;
    reinterpret_cast<detail::NonIntHolder*>(holder)->value = Py_NewRef(value);
    PyObject* never = PyNumber_Long(holder);  // null: the value is no int
    Py_XDECREF(never);
    Py_DECREF(holder);
}

#endif

}  // namespace vantel
