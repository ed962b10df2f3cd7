// A finaliser run from a dealloc, as the interpreter runs one: the instance is
// resurrected for the call, and one that its finaliser made reachable again
// stays alive.
#pragma once

#include <Python.h>

namespace vantel {

// Returns 0 when the instance may be destroyed, -1 when its finaliser
// resurrected it and the dealloc must stop.
inline int call_finalizer_from_dealloc(PyObject* self) {
#ifndef Py_LIMITED_API
    return PyObject_CallFinalizerFromDealloc(self);
#else
    // The interpreter's own steps, with the limited API's means. One is beyond
    // them: marking the instance finalised, a flag of the collector's. So an
    // instance resurrected here has its finaliser run again when it dies
    // again, where the interpreter runs it once. Only a C subtype with a
    // finaliser and our dealloc comes here; a Python subclass's __del__ runs
    // in the interpreter's subtype dealloc.
    const auto finalize = reinterpret_cast<destructor>(PyType_GetSlot(Py_TYPE(self), Py_tp_finalize));
    Py_SET_REFCNT(self, 1);
    finalize(self);
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    return Py_REFCNT(self) == 0 ? 0 : -1;
#endif
}

}  // namespace vantel
