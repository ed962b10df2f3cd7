// The last gate before the engine runs a spectrum: the call's arrays bound as
// views and checked against the engine.
//
// Python code decides the sizes and the arrays a method works with (len() of
// the argument, the Nft and Nout attributes, the module's numpy), and all of it
// can be made to disagree with the engine. The engine reads `count` samples of
// each input through aligned double loads and adds its own Nout values into
// each result, so that is what the views must give it: inputs of `count`
// samples, at least Nft of them; results of Nout values, zero-filled, aligned,
// and sharing memory with nothing else of the call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ostran.hpp"
#include "typed_view.hpp"

namespace vantel {

class SpectrumViews {
public:
    static constexpr int max_inputs = 2, max_results = 3;

    // Binds `inputs` as views of doubles and `results` as views of `kinds`, in
    // that order, and checks them. Returns 0, or -1 with an exception set.
    int bind(const char* method, const spectral_engine::Ostran<double>& engine, Py_ssize_t count,
             PyObject* const* inputs, int n_inputs, PyObject* const* results, const ElementKind* kinds,
             int n_results) {
        n_inputs_ = n_inputs;
        n_results_ = n_results;
        for (int i = 0; i < n_inputs; ++i)
            if (inputs_[i].bind(inputs[i], ElementKind::Double) < 0) return -1;
        for (int i = 0; i < n_results; ++i)
            if (results_[i].bind(results[i], kinds[i]) < 0) return -1;
        for (int i = 0; i < n_inputs; ++i)
            if (inputs_[i].length() == 0) return raise_empty();
        for (int i = 0; i < n_results; ++i)
            if (results_[i].length() == 0) return raise_empty();
        static const char* const input_names[max_inputs] = {"X", "Y"};
        for (int i = 0; i < n_inputs; ++i)
            if (check_input(method, input_names[i], inputs_[i], count, engine) < 0) return -1;
        for (int i = 0; i < n_results; ++i)
            if (check_result(method, results_[i], engine) < 0) return -1;
        if (check_no_sharing(method) < 0) return -1;
        for (int i = 0; i < n_inputs; ++i) align_input(i);
        return 0;
    }

    const double* input(int i) const { return aligned_[i] ? aligned_[i].get() : inputs_[i].doubles(); }
    const TypedView& result(int i) const { return results_[i]; }

    void release() noexcept {
        for (auto& v : results_) v.release();
        for (auto& v : inputs_) v.release();
    }

private:
    static int raise_empty() {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return -1;
    }

    static int check_input(const char* method, const char* name, const TypedView& view, Py_ssize_t count,
                           const spectral_engine::Ostran<double>& engine) {
        if (view.length() != count) {
            PyErr_Format(PyExc_ValueError, "%s(): %s holds %zd samples after conversion, but the call counted %zd",
                         method, name, view.length(), count);
            return -1;
        }
        if (static_cast<std::uint64_t>(view.length()) < engine.get_Nft()) {
            PyErr_Format(PyExc_ValueError, "%s(): %s holds %zd samples, fewer than the FFT length Nft = %llu", method,
                         name, view.length(), static_cast<unsigned long long>(engine.get_Nft()));
            return -1;
        }
        return 0;
    }

    static int check_result(const char* method, const TypedView& view, const spectral_engine::Ostran<double>& engine) {
        if (static_cast<std::uint64_t>(view.length()) != engine.get_Nout()) {
            PyErr_Format(PyExc_ValueError, "%s(): a result array holds %zd values, but the spectrum has Nout = %llu",
                         method, view.length(), static_cast<unsigned long long>(engine.get_Nout()));
            return -1;
        }
        if (reinterpret_cast<std::uintptr_t>(view.bytes()) % alignof(double) != 0) {
            PyErr_Format(PyExc_ValueError, "%s(): a result array is not aligned for its values", method);
            return -1;
        }
        // The engine adds into the results: anything but zeros would be summed in.
        const double* values = view.doubles();
        const Py_ssize_t n = view.byte_length() / Py_ssize_t(sizeof(double));
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (values[k] != 0.0) {
                PyErr_Format(PyExc_ValueError, "%s(): a result array from numpy.zeros is not zero-filled", method);
                return -1;
            }
        }
        return 0;
    }

    static bool overlap(const TypedView& a, const TypedView& b) {
        const char *a0 = a.bytes(), *b0 = b.bytes();
        return a0 < b0 + b.byte_length() && b0 < a0 + a.byte_length();
    }

    // Each result is written while the inputs are read and the other results
    // are written: one array returned twice, or a result that is an input,
    // would give garbage.
    int check_no_sharing(const char* method) const {
        for (int i = 0; i < n_results_; ++i) {
            bool shared = false;
            for (int j = i + 1; j < n_results_; ++j) shared = shared || overlap(results_[i], results_[j]);
            for (int j = 0; j < n_inputs_; ++j) shared = shared || overlap(results_[i], inputs_[j]);
            if (shared) {
                PyErr_Format(PyExc_ValueError, "%s(): result arrays share memory with each other or with an input",
                             method);
                return -1;
            }
        }
        return 0;
    }

    // Samples at an address that is not a multiple of a double's alignment
    // (a float64 view of a byte buffer at an odd offset) are copied once into
    // aligned memory, so the engine's loads stay defined behaviour.
    void align_input(int i) {
        const TypedView& v = inputs_[i];
        if (reinterpret_cast<std::uintptr_t>(v.bytes()) % alignof(double) == 0) return;
        aligned_[i] = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(v.length()));
        std::memcpy(aligned_[i].get(), v.bytes(), static_cast<std::size_t>(v.byte_length()));
    }

    TypedView inputs_[max_inputs];
    TypedView results_[max_results];
    std::unique_ptr<double[]> aligned_[max_inputs];
    int n_inputs_ = 0, n_results_ = 0;
};

}  // namespace vantel
