// The steps of constructing a Brelix, in the order the constructor runs them:
// arguments, engine, sample type, lengths, window. Each returns 0, or -1 with a
// Python exception set; each releases what it took on every path.
#pragma once

#include <Python.h>

#include <cassert>
#include <cmath>
#include <cstdint>

#include "brelix_object.hpp"
#include "call_arguments.hpp"
#include "conversions.hpp"
#include "error_translation.hpp"
#include "module_calls.hpp"
#include "module_state.hpp"
#include "ostran_fftw.hpp"
#include "threaded_ostran.hpp"
#include "typed_view.hpp"

namespace vantel {

// The constructor's arguments, borrowed from the call.
struct ConstructArguments {
    PyObject* Nft;
    PyObject* rbw;
    PyObject* rate;
    PyObject* window;
    PyObject* step;
    PyObject* threads;
    PyObject* dtype;
};

// Up to seven positional arguments, then keywords; all have defaults.
inline int bind_construct_arguments(PyObject* args, PyObject* kwds, ConstructArguments* a) {
    PyObject* const names[7] = {constants.Nft,  constants.rbw,     constants.rate,  constants.window,
                                constants.step, constants.threads, constants.dtype};
    PyObject* values[7] = {Py_None,  Py_None, constants.int_1, constants.hann, constants.float_half, constants.int_1,
                           state.dtype_default};
    const Py_ssize_t npos = PyTuple_Size(args);
    if (npos > 7) {
        raise_argument_count("__cinit__", "at most", 7, npos);
        return -1;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GetItem(args, i);
    if (kwds != nullptr && bind_keywords("__cinit__", kwds, names, 7, npos, values) < 0) return -1;
    *a = {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
    return 0;
}

// Creates the engine from `threads` and stores it at once.
inline int create_engine(BrelixObject* self, PyObject* threads) {
    using spectral_engine::OstranFFTW;
    using spectral_engine::ThreadedOstran;
    const int is_one = compare(threads, constants.int_1, Py_EQ);
    if (is_one < 0) return -1;
    if (is_one) return call_engine([&] { self->engine = new OstranFFTW<double>(); });
    const int more = compare(threads, constants.int_1, Py_GT);
    if (more < 0) return -1;
    if (more) {
        std::int32_t n = 0;
        if (to_int32(threads, &n) < 0) return -1;
        return call_engine([&] { self->engine = new ThreadedOstran<double>(n); });
    }
    PyObject* text = format_simple(threads);
    if (text == nullptr) return -1;
    PyErr_Format(PyExc_RuntimeError, "Invalid number of threads (%U)", text);
    Py_DECREF(text);
    return -1;
}

// numpy.dtype(dtype) must equal numpy.float64.
inline int require_float64(PyObject* dtype_arg) {
    PyObject* dtype = PyObject_CallFunctionObjArgs(state.dtype_type, dtype_arg, nullptr);
    if (dtype == nullptr) return -1;
    PyObject* float64 = global_attr(constants.numpy, constants.float64);
    int differs = -1;
    if (float64 != nullptr) differs = compare(dtype, float64, Py_NE);
    Py_XDECREF(float64);
    Py_DECREF(dtype);
    if (differs > 0) PyErr_SetString(PyExc_RuntimeError, "This Ostran only supports 64 bit floats");
    return differs == 0 ? 0 : -1;
}

// A float quotient a few units in the last place from an integer is that
// integer: 0.3 / 0.1 is 2.9999999999999996, and whoever asks for a 0.1 Hz
// resolution at 0.3 Hz means 3 samples, not 2. Anything farther off is left for
// int() to truncate. Returns a new reference.
inline PyObject* snap_to_integer(PyObject* quotient) {
    if (PyFloat_Check(quotient)) {
        const double q = PyFloat_AsDouble(quotient);  // cannot fail on a float
        const double nearest = std::nearbyint(q);
        const double ulp = std::nextafter(std::fabs(nearest), INFINITY) - std::fabs(nearest);
        if (std::isfinite(q) && q != nearest && std::fabs(q - nearest) <= 4 * ulp) return PyFloat_FromDouble(nearest);
    }
    return Py_NewRef(quotient);
}

// Nft = int(rate / rbw) unless given, else int(Nft); Nstep = int(Nft * step):
// Python arithmetic on the argument objects. New references in *nft, *nstep.
inline int derive_length_objects(const ConstructArguments& a, PyObject** nft, PyObject** nstep) {
    *nft = *nstep = nullptr;
    if (a.Nft == Py_None) {
        PyObject* quotient = PyNumber_TrueDivide(a.rate, a.rbw);
        if (quotient == nullptr) return -1;
        PyObject* snapped = snap_to_integer(quotient);
        Py_DECREF(quotient);
        if (snapped == nullptr) return -1;
        *nft = to_int(snapped);
        Py_DECREF(snapped);
    } else {
        *nft = to_int(a.Nft);
    }
    if (*nft == nullptr) return -1;
    PyObject* product = PyNumber_Multiply(*nft, a.step);
    if (product != nullptr) {
        *nstep = to_int(product);
        Py_DECREF(product);
    }
    if (*nstep == nullptr) {
        Py_CLEAR(*nft);
        return -1;
    }
    return 0;
}

// The sample rate, converted for the instance (the axis `f`); it must be finite
// and positive, or every density would be inf, negative, NaN or zero.
inline int convert_rate(PyObject* rate_arg, double* rate) {
    if (to_double(rate_arg, rate) < 0) return -1;
    if (!std::isfinite(*rate) || *rate <= 0.0) {
        PyErr_Format(PyExc_ValueError, "rate must be finite and positive, not %R", rate_arg);
        return -1;
    }
    return 0;
}

// The lengths as the engine takes them, and the rate converted a second time
// for it: the estimator has always converted `rate` once for the instance and
// once for the engine, so an object's float conversion runs twice. Both must
// give the same value, or `f` and the densities would belong to different rates.
struct EngineParameters {
    std::uint64_t nft;
    std::uint64_t nstep;
    double rate;
};

inline int engine_parameters(const ConstructArguments& a, double instance_rate, EngineParameters* p) {
    PyObject *nft = nullptr, *nstep = nullptr;
    int status = -1;
    if (derive_length_objects(a, &nft, &nstep) < 0) goto done;
    if (to_uint64(nft, &p->nft) < 0 || to_uint64(nstep, &p->nstep) < 0) goto done;
    if (to_double(a.rate, &p->rate) < 0) goto done;
    if (!(p->rate == instance_rate)) {
        PyErr_Format(PyExc_ValueError, "rate %R converted to two different floats; it must convert to one value",
                     a.rate);
        goto done;
    }
    status = 0;
done:
    Py_XDECREF(nstep);
    Py_XDECREF(nft);
    return status;
}

// True when `window` asks for no window: the str "box" by exact text, anything
// else by the interpreter's inequality.
inline int is_box(PyObject* window) {
    if (PyUnicode_Check(window)) return PyUnicode_CompareWithASCIIString(window, "box") == 0;
    const int differs = compare(window, constants.box, Py_NE);
    return differs < 0 ? -1 : !differs;
}

// A window whose mean is zero, or negligible beside its largest value, has no
// scaling to mean 1: dividing by the mean gives NaN or values near 1e32.
inline bool scales_to_mean_one(const TypedView& w) {
    for (Py_ssize_t j = 0; j < w.length(); ++j) {
        const double v = w.doubles()[j];
        if (!std::isfinite(v) || std::fabs(v) > 1e10) return false;
    }
    return true;
}

// signal.get_window(window, self.Nft) / numpy.mean(...), bound as a view of
// doubles in `view` and checked. `self.Nft` is read as an attribute, so a
// subclass's property is the one used.
inline int normalised_window(PyObject* self, PyObject* window_arg, TypedView& view, PyObject** holder) {
    PyObject *get_window = nullptr, *nft = nullptr, *window = nullptr, *mean = nullptr;
    int status = -1;
    *holder = nullptr;
    get_window = global_attr(constants.signal, constants.get_window);
    if (get_window == nullptr) goto done;
    nft = PyObject_GetAttr(self, constants.Nft);
    if (nft == nullptr) goto done;
    window = PyObject_CallFunctionObjArgs(get_window, window_arg, nft, nullptr);
    if (window == nullptr) goto done;
    mean = numpy_call1(constants.mean, window);
    if (mean == nullptr) goto done;
    *holder = PyNumber_TrueDivide(window, mean);
    if (*holder == nullptr) goto done;
    if (view.bind(*holder, ElementKind::Double) < 0) goto done;
    if (view.length() == 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        goto done;
    }
    if (!scales_to_mean_one(view)) {
        PyErr_Format(PyExc_ValueError,
                     "window %R cannot be scaled to a mean of 1: its mean is zero or negligible beside its largest "
                     "value, or its values are not all finite",
                     window_arg);
        goto done;
    }
    status = 0;
done:
    if (status < 0) {
        view.release();
        Py_CLEAR(*holder);
    }
    Py_XDECREF(mean);
    Py_XDECREF(window);
    Py_XDECREF(nft);
    Py_XDECREF(get_window);
    return status;
}

// Hands the engine SciPy's window scaled to mean 1, unless `window` is "box";
// the engine copies exactly Nft values, so a window of any other length is
// refused, whatever produced it. With `configured` false (Nft 0) the window is
// only built, so that its own error comes first.
inline int apply_window(BrelixObject* self, PyObject* window_arg, bool configured) {
    const int box = is_box(window_arg);
    if (box != 0) return box < 0 ? -1 : 0;
    TypedView view;
    PyObject* holder = nullptr;
    if (normalised_window(reinterpret_cast<PyObject*>(self), window_arg, view, &holder) < 0) return -1;
    int status = 0;
    const std::uint64_t nft = self->engine->get_Nft();
    if (configured && static_cast<std::uint64_t>(view.length()) != nft) {
        PyErr_Format(PyExc_ValueError, "the window has %zd values, but Nft is %llu", view.length(),
                     static_cast<unsigned long long>(nft));
        status = -1;
    } else if (configured) {
        status = call_engine([&] { self->engine->set_window(view.doubles()); });
    }
    view.release();
    Py_DECREF(holder);
    return status;
}

}  // namespace vantel
