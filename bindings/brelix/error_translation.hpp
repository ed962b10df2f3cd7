// The one place where a C++ exception from the engine becomes a Python exception.
#pragma once

#include <Python.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "parameter_error.hpp"

namespace vantel {

// Call only from inside a catch handler: turns the exception in flight into a
// pending Python exception, most specific kind first. A Python exception that
// is already pending wins, and the C++ one is dropped. The engine's refusals of
// parameters are mistakes in the caller's arguments: ValueError, whatever
// standard kind they also are.
inline void translate_engine_exception() noexcept {
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const spectral_engine::BadParameter& e) {
        PyErr_SetString(PyExc_ValueError, e.message());
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Runs f, which may throw engine exceptions. Returns 0, or -1 with the
// exception turned into a pending Python exception.
template <typename F>
int call_engine(F&& f) noexcept {
    try {
        f();
        return 0;
    } catch (...) {
        translate_engine_exception();
        return -1;
    }
}

}  // namespace vantel
