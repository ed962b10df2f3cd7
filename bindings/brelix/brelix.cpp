// The extension module vantel.brelix: the Brelix estimator class around the
// spectral engine.
//
// Reads top to bottom as: the instance record and its life (allocation with the
// constructor, deallocation), the constructor, the methods psd and cross, the
// pickling refusal, the properties, the type, and the module's initialisation.
// Every function that fails adds one traceback frame named after itself and
// returns through its one cleanup path. The interpreter lock is held throughout;
// only the threaded engine runs threads of its own, and they touch no Python
// object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call_arguments.hpp"
#include "conversions.hpp"
#include "error_translation.hpp"
#include "module_setup.hpp"
#include "module_state.hpp"
#include "numpy_calls.hpp"
#include "ostran_fftw.hpp"
#include "threaded_ostran.hpp"
#include "traceback.hpp"
#include "typed_view.hpp"

#include <cstdint>
#include <cstring>

using spectral_engine::Ostran;
using spectral_engine::OstranFFTW;
using spectral_engine::ThreadedOstran;
using namespace vantel;

namespace {

// Records the failing line and leaves through the function's one cleanup path,
// `done`, which every function also reaches on success.
#define FAIL()             \
    do {                   \
        line = __LINE__;   \
        goto done;         \
    } while (0)

// Every frame of ours has the module's dictionary as its globals.
void add_traceback(const char* function, int line) { vantel::add_traceback(state.dict, function, line); }

// ---------------------------------------------------------------------------
// The instance record
// ---------------------------------------------------------------------------

struct BrelixObject {
    PyObject_HEAD
    // Owned; null until the constructor has created the engine, never replaced.
    // A raw pointer because the record is zero-filled memory from tp_alloc, not
    // a constructed C++ object; deallocation deletes it.
    Ostran<double>* engine;
    double rate;  // the sample rate as the constructor converted it (for `f`)
};

BrelixObject* as_brelix(PyObject* self) { return reinterpret_cast<BrelixObject*>(self); }

int brelix_construct(BrelixObject* self, PyObject* args, PyObject* kwds);

// Allocation runs the whole construction; the inherited __init__ ignores its
// arguments. A failed construction releases the half-built instance, and with
// it any engine already stored.
PyObject* Brelix_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    if (brelix_construct(as_brelix(self), args, kwds) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void Brelix_dealloc(PyObject* self) {
    // A subclass's __del__ runs first and may resurrect the instance.
    if (Py_TYPE(self)->tp_finalize != nullptr && !PyObject_GC_IsFinalized(self) &&
        Py_TYPE(self)->tp_dealloc == Brelix_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    }
    PyObject_GC_UnTrack(self);
    // Deleting the engine must not disturb an exception being raised by the
    // caller; the temporary reference keeps the object alive meanwhile.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_SET_REFCNT(self, Py_REFCNT(self) + 1);
    BrelixObject* b = as_brelix(self);
    delete b->engine;  // releases window, buffers, plans and workers
    b->engine = nullptr;
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    PyErr_Restore(type, value, tb);
    Py_TYPE(self)->tp_free(self);
}

// The record refers to no Python object: nothing to visit, nothing to clear.
int Brelix_traverse(PyObject*, visitproc, void*) { return 0; }
int Brelix_clear(PyObject*) { return 0; }

// A view that holds no element cannot be indexed at 0.
void raise_empty_view() { PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

constexpr const char* cinit_name = "vantel.brelix.Brelix.__cinit__";

// Creates the engine from `threads` and stores it at once. Returns 0 or -1.
int create_engine(BrelixObject* self, PyObject* threads) {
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

// True when `window` asks for no window: the str "box" by exact text, anything
// else by the interpreter's inequality.
int is_box(PyObject* window) {
    if (PyUnicode_Check(window)) return PyUnicode_CompareWithASCIIString(window, "box") == 0;
    const int differs = compare(window, constants.box, Py_NE);
    return differs < 0 ? -1 : !differs;
}

int brelix_construct(BrelixObject* self, PyObject* args, PyObject* kwds) {
    PyObject* const names[7] = {constants.Nft,  constants.rbw,     constants.rate,  constants.window,
                                constants.step, constants.threads, constants.dtype};
    PyObject* values[7] = {Py_None, Py_None, constants.int_1, constants.hann, constants.float_half, constants.int_1,
                           state.dtype_default};
    PyObject *dtype = nullptr, *float64 = nullptr, *nft_obj = nullptr, *quotient = nullptr, *nstep_obj = nullptr,
             *product = nullptr, *get_window = nullptr, *nft_property = nullptr, *window = nullptr,
             *mean = nullptr, *normalised = nullptr;
    TypedView window_view;
    std::uint64_t nft = 0, nstep = 0;
    double rate = 0.0;
    bool nft_is_zero = false;
    int status = -1, line = 0, differs = 0, box = 0;

    // Arguments, positional or by keyword; all have defaults.
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > 7) {
        raise_argument_count("__cinit__", "at most", 7, npos);
        FAIL();
    }
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (kwds != nullptr && bind_keywords("__cinit__", kwds, names, 7, npos, values) < 0) FAIL();
    {
        PyObject* const Nft_arg = values[0];
        PyObject* const rbw_arg = values[1];
        PyObject* const rate_arg = values[2];
        PyObject* const window_arg = values[3];
        PyObject* const step_arg = values[4];
        PyObject* const threads_arg = values[5];
        PyObject* const dtype_arg = values[6];

        if (create_engine(self, threads_arg) < 0) FAIL();

        // Only 64-bit floats.
        dtype = PyObject_CallOneArg(state.dtype_type, dtype_arg);
        if (dtype == nullptr) FAIL();
        float64 = global_attr(constants.numpy, constants.float64);
        if (float64 == nullptr) FAIL();
        differs = compare(dtype, float64, Py_NE);
        if (differs < 0) FAIL();
        if (differs) {
            PyErr_SetString(PyExc_RuntimeError, "This Ostran only supports 64 bit floats");
            FAIL();
        }

        if (to_double(rate_arg, &rate) < 0) FAIL();
        self->rate = rate;

        // Nft = int(rate / rbw) unless given; Nstep = int(Nft * step); Python
        // arithmetic on the argument objects.
        if (Nft_arg == Py_None) {
            quotient = PyNumber_TrueDivide(rate_arg, rbw_arg);
            if (quotient == nullptr) FAIL();
            nft_obj = to_int(quotient);
        } else {
            nft_obj = to_int(Nft_arg);
        }
        if (nft_obj == nullptr) FAIL();
        product = PyNumber_Multiply(nft_obj, step_arg);
        if (product == nullptr) FAIL();
        nstep_obj = to_int(product);
        if (nstep_obj == nullptr) FAIL();

        if (to_uint64(nft_obj, &nft) < 0 || to_uint64(nstep_obj, &nstep) < 0) FAIL();
        if (to_double(rate_arg, &rate) < 0) FAIL();
        // Refuse what the engine cannot work with, naming the parameter. A zero
        // Nft is refused after the window step, so that an empty window still
        // reports its own error.
        if (nft > Ostran<double>::max_Nft) {
            PyErr_Format(PyExc_ValueError, "Nft = %llu is too large: the FFT length can be at most %llu",
                         static_cast<unsigned long long>(nft),
                         static_cast<unsigned long long>(Ostran<double>::max_Nft));
            FAIL();
        }
        nft_is_zero = (nft == 0);
        if (!nft_is_zero && nstep == 0) {
            PyErr_Format(PyExc_ValueError,
                         "step is too small: the hop int(Nft * step) is 0 for Nft = %llu, and it must be at least 1 "
                         "sample",
                         static_cast<unsigned long long>(nft));
            FAIL();
        }
        if (!nft_is_zero && call_engine([&] { self->engine->configure(nft, nstep, rate); }) < 0) FAIL();

        // The window: SciPy's, scaled to mean 1, copied by the engine.
        box = is_box(window_arg);
        if (box < 0) FAIL();
        if (!box) {
            get_window = global_attr(constants.signal, constants.get_window);
            if (get_window == nullptr) FAIL();
            nft_property = PyObject_GetAttr(reinterpret_cast<PyObject*>(self), constants.Nft);
            if (nft_property == nullptr) FAIL();
            window = PyObject_CallFunctionObjArgs(get_window, window_arg, nft_property, nullptr);
            if (window == nullptr) FAIL();
            mean = numpy_call1(constants.mean, window);
            if (mean == nullptr) FAIL();
            normalised = PyNumber_TrueDivide(window, mean);
            if (normalised == nullptr) FAIL();
            if (window_view.bind(normalised, ElementKind::Double) < 0) FAIL();
            if (window_view.length() == 0) {
                raise_empty_view();
                FAIL();
            }
            // The engine copies exactly Nft values: never let it read past the
            // window we hand it, whatever produced the window.
            if (!nft_is_zero && static_cast<std::uint64_t>(window_view.length()) != self->engine->get_Nft()) {
                PyErr_Format(PyExc_ValueError, "the window has %zd values, but Nft is %llu", window_view.length(),
                             static_cast<unsigned long long>(self->engine->get_Nft()));
                FAIL();
            }
            if (!nft_is_zero && call_engine([&] { self->engine->set_window(window_view.doubles()); }) < 0) FAIL();
            window_view.release();
        }
        if (nft_is_zero) {
            PyErr_SetString(PyExc_ValueError, "Nft is 0: the FFT length must be at least 1");
            FAIL();
        }
    }
    status = 0;

done:
    if (status < 0) add_traceback(cinit_name, line);
    window_view.release();
    Py_XDECREF(normalised);
    Py_XDECREF(mean);
    Py_XDECREF(window);
    Py_XDECREF(nft_property);
    Py_XDECREF(get_window);
    Py_XDECREF(nstep_obj);
    Py_XDECREF(product);
    Py_XDECREF(nft_obj);
    Py_XDECREF(quotient);
    Py_XDECREF(float64);
    Py_XDECREF(dtype);
    return status;
}

// ---------------------------------------------------------------------------
// Spectra
// ---------------------------------------------------------------------------

// The last check before the engine runs. Python code decides the sizes the
// method works with (len() of the argument, the Nft and Nout attributes, the
// module's numpy), and all of it can be made to disagree with the engine. The
// engine reads `count` samples from each input and writes its own Nout values
// to each result, so those are the sizes the views must have.
int check_input_view(const char* method, const char* name, const TypedView& view, Py_ssize_t count,
                     const Ostran<double>& engine) {
    if (view.length() != count) {
        PyErr_Format(PyExc_ValueError, "%s(): %s holds %zd samples after conversion, but the call counted %zd", method,
                     name, view.length(), count);
        return -1;
    }
    if (static_cast<std::uint64_t>(view.length()) < engine.get_Nft()) {
        PyErr_Format(PyExc_ValueError, "%s(): %s holds %zd samples, fewer than the FFT length Nft = %llu", method,
                     name, view.length(), static_cast<unsigned long long>(engine.get_Nft()));
        return -1;
    }
    return 0;
}

int check_result_view(const char* method, const TypedView& view, const Ostran<double>& engine) {
    if (static_cast<std::uint64_t>(view.length()) != engine.get_Nout()) {
        PyErr_Format(PyExc_ValueError, "%s(): a result array holds %zd values, but the spectrum has Nout = %llu",
                     method, view.length(), static_cast<unsigned long long>(engine.get_Nout()));
        return -1;
    }
    return 0;
}

// Refuses n samples if they hold no whole segment: n < self.Nft, compared as
// Python ints. Returns 0, or -1 with an exception set.
int require_one_segment(PyObject* self, Py_ssize_t n) {
    PyObject* nft = PyObject_GetAttr(self, constants.Nft);
    if (nft == nullptr) return -1;
    PyObject* length = PyLong_FromSsize_t(n);
    if (length == nullptr) {
        Py_DECREF(nft);
        return -1;
    }
    const int shorter = compare(length, nft, Py_LT);
    Py_DECREF(length);
    Py_DECREF(nft);
    if (shorter > 0) PyErr_SetString(PyExc_RuntimeError, "array not long enough for 1 fft");
    return shorter == 0 ? 0 : -1;
}

// numpy.zeros(self.Nout, dtype=numpy.<dtype_name>)
PyObject* zeros_like_result(PyObject* self, PyObject* dtype_name) {
    PyObject* nout = PyObject_GetAttr(self, constants.Nout);
    if (nout == nullptr) return nullptr;
    PyObject* result = numpy_zeros(nout, dtype_name);
    Py_DECREF(nout);
    return result;
}

PyObject* Brelix_psd(PyObject* self, PyObject* X) {
    constexpr const char* name = "vantel.brelix.Brelix.psd";
    PyObject *x = nullptr, *out = nullptr, *result = nullptr;
    TypedView x_view, out_view;
    Ostran<double>& engine = *as_brelix(self)->engine;
    int line = 0;

    const Py_ssize_t n = PyObject_Length(X);
    if (n < 0) FAIL();
    if (require_one_segment(self, n) < 0) FAIL();
    x = numpy_call1(constants.ascontiguousarray, X);
    if (x == nullptr) FAIL();
    out = zeros_like_result(self, constants.float64);
    if (out == nullptr) FAIL();
    if (x_view.bind(x, ElementKind::Double) < 0) FAIL();
    if (out_view.bind(out, ElementKind::Double) < 0) FAIL();
    if (x_view.length() == 0 || out_view.length() == 0) {
        raise_empty_view();
        FAIL();
    }
    if (check_input_view("psd", "X", x_view, n, engine) < 0 || check_result_view("psd", out_view, engine) < 0)
        FAIL();
    if (call_engine([&] { engine.auto_spectrum(x_view.doubles(), static_cast<std::uint64_t>(n), out_view.doubles()); }) <
        0)
        FAIL();
    result = Py_NewRef(out);

done:
    if (result == nullptr) add_traceback(name, line);
    x_view.release();
    out_view.release();
    Py_XDECREF(out);
    Py_XDECREF(x);
    return result;
}

// X and Y of cross(X, Y), by position or keyword, with the interpreter's
// messages for every other call form. Borrowed references.
int bind_cross_arguments(PyObject* args, PyObject* kwds, PyObject** X, PyObject** Y) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds != nullptr ? PyDict_GET_SIZE(kwds) : 0;
    PyObject* values[2] = {npos > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr,
                           npos > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr};
    if (nkw == 0) {
        if (npos != 2) {
            raise_argument_count("cross", "exactly", 2, npos);
            return -1;
        }
    } else {
        if (npos > 2) {
            raise_argument_count("cross", "exactly", 2, npos);
            return -1;
        }
        Py_ssize_t found = 0;
        if (npos < 1) {
            values[0] = PyDict_GetItemWithError(kwds, constants.X);
            if (values[0] == nullptr) {
                if (!PyErr_Occurred()) raise_argument_count("cross", "exactly", 2, npos);
                return -1;
            }
            ++found;
        }
        if (npos < 2) {
            values[1] = PyDict_GetItemWithError(kwds, constants.Y);
            if (values[1] == nullptr) {
                if (!PyErr_Occurred()) raise_argument_count("cross", "exactly", 2, 1);
                return -1;
            }
            ++found;
        }
        if (nkw > found) {
            PyObject* const names[2] = {constants.X, constants.Y};
            PyObject* rebound[2] = {values[0], values[1]};
            if (bind_keywords("cross", kwds, names, 2, npos, rebound) < 0) return -1;
        }
    }
    *X = values[0];
    *Y = values[1];
    return 0;
}

PyObject* Brelix_cross(PyObject* self, PyObject* args, PyObject* kwds) {
    constexpr const char* name = "vantel.brelix.Brelix.cross";
    PyObject *X = nullptr, *Y = nullptr;
    PyObject *x_dtype = nullptr, *y_dtype = nullptr, *x = nullptr, *y = nullptr;
    PyObject *out_x = nullptr, *out_y = nullptr, *out_xy = nullptr, *result = nullptr;
    TypedView x_view, y_view, out_x_view, out_y_view, out_xy_view;
    Ostran<double>& engine = *as_brelix(self)->engine;
    Py_ssize_t length_x = 0, length_y = 0, n = 0;
    int line = 0, differs = 0;

    if (bind_cross_arguments(args, kwds, &X, &Y) < 0) FAIL();
    length_x = PyObject_Length(X);
    if (length_x < 0) FAIL();
    length_y = PyObject_Length(Y);
    if (length_y < 0) FAIL();
    if (length_x != length_y) {
        PyErr_SetString(PyExc_RuntimeError, "can only do cross correlation on same length arrays");
        FAIL();
    }
    x_dtype = PyObject_GetAttr(X, constants.dtype);
    if (x_dtype == nullptr) FAIL();
    y_dtype = PyObject_GetAttr(Y, constants.dtype);
    if (y_dtype == nullptr) FAIL();
    differs = compare(x_dtype, y_dtype, Py_NE);
    if (differs < 0) FAIL();
    if (differs) {
        PyErr_SetString(PyExc_RuntimeError, "dtypes must be the same");
        FAIL();
    }
    x = numpy_call1(constants.ascontiguousarray, X);
    if (x == nullptr) FAIL();
    y = numpy_call1(constants.ascontiguousarray, Y);
    if (y == nullptr) FAIL();
    n = PyObject_Length(x);
    if (n < 0) FAIL();
    if (require_one_segment(self, n) < 0) FAIL();
    out_x = zeros_like_result(self, constants.float64);
    if (out_x == nullptr) FAIL();
    out_y = zeros_like_result(self, constants.float64);
    if (out_y == nullptr) FAIL();
    out_xy = zeros_like_result(self, constants.complex128);
    if (out_xy == nullptr) FAIL();
    if (x_view.bind(x, ElementKind::Double) < 0 || y_view.bind(y, ElementKind::Double) < 0 ||
        out_x_view.bind(out_x, ElementKind::Double) < 0 || out_y_view.bind(out_y, ElementKind::Double) < 0 ||
        out_xy_view.bind(out_xy, ElementKind::ComplexDouble) < 0)
        FAIL();
    if (x_view.length() == 0 || y_view.length() == 0 || out_x_view.length() == 0 || out_y_view.length() == 0 ||
        out_xy_view.length() == 0) {
        raise_empty_view();
        FAIL();
    }
    if (check_input_view("cross", "X", x_view, n, engine) < 0 || check_input_view("cross", "Y", y_view, n, engine) < 0 ||
        check_result_view("cross", out_x_view, engine) < 0 || check_result_view("cross", out_y_view, engine) < 0 ||
        check_result_view("cross", out_xy_view, engine) < 0)
        FAIL();
    if (call_engine([&] {
            engine.cross_spectrum(x_view.doubles(), y_view.doubles(), static_cast<std::uint64_t>(n),
                                  out_x_view.doubles(), out_y_view.doubles(), out_xy_view.complexes());
        }) < 0)
        FAIL();
    result = PyTuple_Pack(3, out_x, out_y, out_xy);
    if (result == nullptr) FAIL();

done:
    if (result == nullptr) add_traceback(name, line);
    out_xy_view.release();
    out_y_view.release();
    out_x_view.release();
    y_view.release();
    x_view.release();
    Py_XDECREF(out_xy);
    Py_XDECREF(out_y);
    Py_XDECREF(out_x);
    Py_XDECREF(y);
    Py_XDECREF(x);
    Py_XDECREF(y_dtype);
    Py_XDECREF(x_dtype);
    return result;
}

// ---------------------------------------------------------------------------
// Pickling refusal: an estimator holds FFTW state that cannot be serialised.
// ---------------------------------------------------------------------------

PyObject* refuse_pickling(const char* function) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    add_traceback(function, __LINE__);
    return nullptr;
}

PyObject* Brelix_reduce(PyObject*, PyObject*) { return refuse_pickling("vantel.brelix.Brelix.__reduce__"); }
PyObject* Brelix_setstate(PyObject*, PyObject*) { return refuse_pickling("vantel.brelix.Brelix.__setstate__"); }

// ---------------------------------------------------------------------------
// Properties: read from the engine on every access, read-only.
// ---------------------------------------------------------------------------

PyObject* count_property(PyObject* self, std::uint64_t (Ostran<double>::*getter)() const, const char* function) {
    PyObject* value = PyLong_FromUnsignedLongLong((as_brelix(self)->engine->*getter)());
    if (value == nullptr) add_traceback(function, __LINE__);
    return value;
}

PyObject* Brelix_get_Nft(PyObject* self, void*) {
    return count_property(self, &Ostran<double>::get_Nft, "vantel.brelix.Brelix.Nft.__get__");
}
PyObject* Brelix_get_Nout(PyObject* self, void*) {
    return count_property(self, &Ostran<double>::get_Nout, "vantel.brelix.Brelix.Nout.__get__");
}
PyObject* Brelix_get_Nstep(PyObject* self, void*) {
    return count_property(self, &Ostran<double>::get_Nstep, "vantel.brelix.Brelix.Nstep.__get__");
}
PyObject* Brelix_get_Navg(PyObject* self, void*) {
    return count_property(self, &Ostran<double>::get_Navg, "vantel.brelix.Brelix.Navg.__get__");
}

PyObject* Brelix_get_rate(PyObject* self, void*) {
    PyObject* value = PyFloat_FromDouble(as_brelix(self)->engine->get_rate());
    if (value == nullptr) add_traceback("vantel.brelix.Brelix.rate.__get__", __LINE__);
    return value;
}

// numpy.fft.rfftfreq(self.Nft, 1.0 / rate): the frequency of every bin.
PyObject* Brelix_get_f(PyObject* self, void*) {
    PyObject *fft = nullptr, *rfftfreq = nullptr, *nft = nullptr, *spacing = nullptr, *result = nullptr;
    const double rate = as_brelix(self)->rate;
    int line = 0;
    fft = global_attr(constants.numpy, constants.fft);
    if (fft == nullptr) FAIL();
    rfftfreq = PyObject_GetAttr(fft, constants.rfftfreq);
    if (rfftfreq == nullptr) FAIL();
    nft = PyObject_GetAttr(self, constants.Nft);
    if (nft == nullptr) FAIL();
    if (rate == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        FAIL();
    }
    spacing = PyFloat_FromDouble(1.0 / rate);
    if (spacing == nullptr) FAIL();
    result = PyObject_CallFunctionObjArgs(rfftfreq, nft, spacing, nullptr);
    if (result == nullptr) FAIL();

done:
    if (result == nullptr) add_traceback("vantel.brelix.Brelix.f.__get__", line);
    Py_XDECREF(spacing);
    Py_XDECREF(nft);
    Py_XDECREF(rfftfreq);
    Py_XDECREF(fft);
    return result;
}

// Samples are real float64 and results one-sided: never complex.
PyObject* Brelix_get_is_complex(PyObject*, void*) { Py_RETURN_FALSE; }

// ---------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------

PyMethodDef Brelix_methods[] = {
    {"psd", Brelix_psd, METH_O, nullptr},
    {"cross", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Brelix_cross)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__reduce__", Brelix_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Brelix_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No setters: assigning raises the interpreter's read-only AttributeError.
PyGetSetDef Brelix_getset[] = {
    {"Nft", Brelix_get_Nft, nullptr, nullptr, nullptr},
    {"Nout", Brelix_get_Nout, nullptr, nullptr, nullptr},
    {"Nstep", Brelix_get_Nstep, nullptr, nullptr, nullptr},
    {"Navg", Brelix_get_Navg, nullptr, nullptr, nullptr},
    {"rate", Brelix_get_rate, nullptr, nullptr, nullptr},
    {"f", Brelix_get_f, nullptr, nullptr, nullptr},
    {"is_complex", Brelix_get_is_complex, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static, subclassable, GC-tracked; no instance dict, no weak references.
PyTypeObject BrelixType = {
    .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
    .tp_name = "vantel.brelix.Brelix",
    .tp_basicsize = sizeof(BrelixObject),
    .tp_itemsize = 0,
    .tp_dealloc = Brelix_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = Brelix_traverse,
    .tp_clear = Brelix_clear,
    .tp_methods = Brelix_methods,
    .tp_getset = Brelix_getset,
    .tp_new = Brelix_new,
};

// ---------------------------------------------------------------------------
// Module initialisation
// ---------------------------------------------------------------------------


// The create slot: one interpreter per process, one module object per process.
PyObject* brelix_create(PyObject* spec, PyModuleDef*) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (!state.interpreter_recorded) {
        state.interpreter_recorded = true;
        state.interpreter_id = id;
    } else if (id != state.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (state.module != nullptr) return Py_NewRef(state.module);

    PyObject *name = nullptr, *module = nullptr, *dict = nullptr, *result = nullptr;
    struct Copy {
        const char* from;
        const char* to;
        bool none_too;
    };
    const Copy copies[] = {{"loader", "__loader__", true},
                           {"origin", "__file__", true},
                           {"parent", "__package__", true},
                           {"submodule_search_locations", "__path__", false}};
    name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) goto done;
    module = PyModule_NewObject(name);
    if (module == nullptr) goto done;
    dict = PyModule_GetDict(module);  // borrowed
    for (const Copy& c : copies) {
        PyObject* value = PyObject_GetAttrString(spec, c.from);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) goto done;
            PyErr_Clear();  // a spec attribute that is missing is skipped
            continue;
        }
        const int failed = (c.none_too || value != Py_None) ? PyDict_SetItemString(dict, c.to, value) : 0;
        Py_DECREF(value);
        if (failed < 0) goto done;
    }
    result = Py_NewRef(module);
done:
    Py_XDECREF(module);
    Py_XDECREF(name);
    return result;
}

// The exec slot: the module body, step by step; the first failure stops it.
int brelix_exec(PyObject* module) {
    int status = -1, line = 0;
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'brelix' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    {
        // Only the major digit and the first digit of the minor number are
        // compared with what we were built for.
        char built_for[32];
        PyOS_snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
        const char* running = Py_GetVersion();
        if (built_for[0] != running[0] || built_for[2] != running[2]) {
            char running3[4] = {running[0], running[1], running[2], 0};
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "compiletime version %s of module '%.100s' does not match runtime version %s",
                                 built_for, "vantel.brelix", running3) < 0) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init vantel.brelix");
                return -1;
            }
        }
    }
    state.module = Py_NewRef(module);
    state.dict = PyModule_GetDict(module);
    {
        PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
        if (builtins == nullptr || PyModule_AddObjectRef(module, "__builtins__", builtins) < 0) FAIL();
    }
    if (make_constants() < 0) FAIL();
    {
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        PyObject* existing = PyDict_GetItemString(modules, "vantel.brelix");
        if (existing == nullptr && PyDict_SetItemString(modules, "vantel.brelix", module) < 0) FAIL();
    }
    if (check_builtins() < 0) FAIL();
    if (PyType_Ready(&BrelixType) < 0) FAIL();
    if (PyModule_AddObjectRef(module, "Brelix", reinterpret_cast<PyObject*>(&BrelixType)) < 0) FAIL();
    if (check_types() < 0) FAIL();
    if (import_dependencies() < 0) FAIL();
    {
        PyObject* float64 = global_attr(constants.numpy, constants.float64);
        if (float64 == nullptr) FAIL();
        Py_XSETREF(state.dtype_default, float64);
    }
    {
        PyObject* test = PyDict_New();
        if (test == nullptr) FAIL();
        const int failed = PyDict_SetItemString(state.dict, "__test__", test);
        Py_DECREF(test);
        if (failed < 0) FAIL();
    }
    status = 0;

done:
    if (status < 0) {
        // Forget the module so that a later import starts again from the beginning.
        add_traceback("init vantel.brelix", line);
        state.dict = nullptr;
        Py_CLEAR(state.module);
    }
    return status;
}

PyModuleDef_Slot brelix_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(brelix_create)},
    {Py_mod_exec, reinterpret_cast<void*>(brelix_exec)},
    {0, nullptr},
};

PyModuleDef brelix_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brelix",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = brelix_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

#undef FAIL

}  // namespace

PyMODINIT_FUNC PyInit_brelix(void) { return PyModuleDef_Init(&brelix_module); }
