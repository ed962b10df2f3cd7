// The Brelix instance record and the rule for when an instance may be used.
#pragma once

#include <Python.h>

#include "ostran.hpp"

namespace vantel {

// Where an instance is in its life. Python code can reach an instance before
// its construction ends (a subclass property that the constructor reads, an
// argument whose __eq__ walks gc.get_objects()) and after a construction failed
// (a subclass __del__ that resurrects it). Only a finished construction makes
// an instance usable; the zero that tp_alloc writes is Unbuilt.
enum class Stage : int { Unbuilt = 0, Building, Built, Failed };

struct BrelixObject {
    PyObject_HEAD
    // Owned; null until the constructor has created the engine, never replaced.
    // A raw pointer because the record is zero-filled memory from tp_alloc, not
    // a constructed C++ object; deallocation deletes it.
    spectral_engine::Ostran<double>* engine;
    double rate;  // the sample rate as the constructor converted it (for `f`)
    Stage stage;
};

inline BrelixObject* as_brelix(PyObject* self) { return reinterpret_cast<BrelixObject*>(self); }

namespace detail {
inline spectral_engine::Ostran<double>* refuse_unconstructed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "this Brelix estimator was not constructed: its construction failed or has not finished");
    return nullptr;
}
}  // namespace detail

// The engine for a property, or null with RuntimeError. Properties only read
// parameters of an existing engine, so they also work while the constructor
// runs (it reads self.Nft itself), but never on a failed instance.
inline spectral_engine::Ostran<double>* engine_to_read(PyObject* self) {
    BrelixObject* b = as_brelix(self);
    const bool readable = b->engine != nullptr && (b->stage == Stage::Building || b->stage == Stage::Built);
    return readable ? b->engine : detail::refuse_unconstructed();
}

// The engine for a spectrum, or null with RuntimeError: only a finished
// construction has set the window that every spectrum needs.
inline spectral_engine::Ostran<double>* engine_to_compute(PyObject* self) {
    BrelixObject* b = as_brelix(self);
    return b->stage == Stage::Built ? b->engine : detail::refuse_unconstructed();
}

}  // namespace vantel
