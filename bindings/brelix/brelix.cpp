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

#include "brelix_object.hpp"
#include "call_arguments.hpp"
#include "construction.hpp"
#include "conversions.hpp"
#include "error_translation.hpp"
#include "finalizer.hpp"
#include "module_calls.hpp"
#include "module_setup.hpp"
#include "module_state.hpp"
#include "spectrum_views.hpp"
#include "traceback.hpp"


#include <cassert>
#include <cstdint>

using spectral_engine::Ostran;
using namespace vantel;

namespace {

// Records the failing line and leaves through the function's one cleanup path,
// `done`, which every function also reaches on success.
#define FAIL()             \
    do {                   \
        line = __LINE__;   \
        goto done;         \
    } while (0)

// An exception is set exactly when a function fails: checked at every exit.
#define ASSERT_FAILED_IFF_ERROR(failed) assert(bool(failed) == (PyErr_Occurred() != nullptr))

// Every frame of ours has the module's dictionary as its globals.
void add_traceback(const char* function, int line) { vantel::add_traceback(state.dict, function, line); }

// ---------------------------------------------------------------------------
// The instance record
// ---------------------------------------------------------------------------

int brelix_construct(BrelixObject* self, PyObject* args, PyObject* kwds);

// Allocation runs the whole construction; the inherited __init__ ignores its
// arguments. A failed construction marks the instance, so that one a subclass
// resurrects stays unusable, and releases it, and with it any engine already
// stored.
PyObject* Brelix_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // The type outlives a failed import of its module (it stays reachable
    // through object.__subclasses__()), but not the state the import set up.
    if (!state.ready) {
        PyErr_SetString(PyExc_ImportError,
                        "vantel.brelix did not finish initialising (its import failed): import it again first");
        return nullptr;
    }
    PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (self == nullptr) return nullptr;
    if (brelix_construct(as_brelix(self), args, kwds) < 0) {
        as_brelix(self)->stage = Stage::Failed;
        Py_DECREF(self);
        self = nullptr;
    }
    ASSERT_FAILED_IFF_ERROR(self == nullptr);
    return self;
}

void Brelix_dealloc(PyObject* self) {
    // A finaliser of a type whose own dealloc is this one runs first and may
    // resurrect the instance. A Python subclass never takes this branch: its
    // __del__ runs in the interpreter's subtype dealloc, before it calls ours.
    if (PyType_GetSlot(Py_TYPE(self), Py_tp_finalize) != nullptr && !PyObject_GC_IsFinalized(self) &&
        PyType_GetSlot(Py_TYPE(self), Py_tp_dealloc) == reinterpret_cast<void*>(Brelix_dealloc)) {
        if (call_finalizer_from_dealloc(self) < 0) return;
    }
    PyTypeObject* const type = Py_TYPE(self);  // read after the finaliser, which may have changed it
    PyObject_GC_UnTrack(self);
    // The order of destruction is the estimator's long-standing one: a pending
    // exception is set aside and the instance held by a temporary reference
    // while its engine is deleted, then the exception is restored and the
    // memory freed. Deleting the engine runs no Python code; the order is kept
    // because callers and subclasses were promised it.
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    Py_SET_REFCNT(self, Py_REFCNT(self) + 1);
    BrelixObject* b = as_brelix(self);
    delete b->engine;  // releases window, buffers, plans and workers
    b->engine = nullptr;
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    PyErr_Restore(exc_type, exc_value, exc_tb);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    // Every instance of a heap type holds a reference to it (tp_alloc took it);
    // the interpreter's subtype dealloc leaves it to us, as our type is one.
    if (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
}

// The record refers to no Python object but its type, which an instance of a
// heap type owns: the collector must see that reference.
int Brelix_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}
int Brelix_clear(PyObject*) { return 0; }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

constexpr const char* cinit_name = "vantel.brelix.Brelix.__cinit__";

// The engine takes a configuration only once its lengths pass its checks, so a
// zero Nft never reaches configure before the window step: an empty window
// from get_window reports its own error first, and only then does the engine
// refuse the zero length.
int configure_engine(BrelixObject* self, PyObject* window_arg, const EngineParameters& p) {
    Ostran<double>& engine = *self->engine;
    if (p.nft == 0) {
        if (apply_window(self, window_arg, false) < 0) return -1;
        return call_engine([&] { engine.configure(p.nft, p.nstep, p.rate); });
    }
    if (call_engine([&] { engine.configure(p.nft, p.nstep, p.rate); }) < 0) return -1;
    return apply_window(self, window_arg, true);
}

int brelix_construct(BrelixObject* self, PyObject* args, PyObject* kwds) {
    ConstructArguments a{};
    EngineParameters parameters{};
    int status = -1, line = 0;
    self->stage = Stage::Building;
    if (bind_construct_arguments(args, kwds, &a) < 0) FAIL();
    if (create_engine(self, a.threads) < 0) FAIL();
    if (require_float64(a.dtype) < 0) FAIL();
    if (convert_rate(a.rate, &self->rate) < 0) FAIL();
    if (engine_parameters(a, self->rate, &parameters) < 0) FAIL();
    if (configure_engine(self, a.window, parameters) < 0) FAIL();
    self->stage = Stage::Built;  // the very last step: usable from here on
    status = 0;
done:
    if (status < 0) add_traceback(cinit_name, line);
    ASSERT_FAILED_IFF_ERROR(status < 0);
    return status;
}

// ---------------------------------------------------------------------------
// Spectra
// ---------------------------------------------------------------------------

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
    SpectrumViews views;
    Ostran<double>* engine = engine_to_compute(self);
    Py_ssize_t n = 0;
    int line = 0;

    if (engine == nullptr) FAIL();
    n = PyObject_Length(X);
    if (n < 0) FAIL();
    if (require_one_segment(self, n) < 0) FAIL();
    x = numpy_call1(constants.ascontiguousarray, X);
    if (x == nullptr) FAIL();
    out = zeros_like_result(self, constants.float64);
    if (out == nullptr) FAIL();
    {
        const ElementKind kinds[] = {ElementKind::Double};
        if (views.bind("psd", *engine, n, &x, 1, &out, kinds, 1) < 0) FAIL();
    }
    if (call_engine([&] {
            engine->auto_spectrum(views.input(0), static_cast<std::uint64_t>(n), views.result(0).doubles());
        }) < 0)
        FAIL();
    result = Py_NewRef(out);

done:
    if (result == nullptr) add_traceback(name, line);
    views.release();
    Py_XDECREF(out);
    Py_XDECREF(x);
    ASSERT_FAILED_IFF_ERROR(result == nullptr);
    return result;
}

// X and Y of cross(X, Y), by position or keyword, with the interpreter's
// messages for every other call form. Borrowed references.
int bind_cross_arguments(PyObject* args, PyObject* kwds, PyObject** X, PyObject** Y) {
    const Py_ssize_t npos = PyTuple_Size(args);
    const Py_ssize_t nkw = kwds != nullptr ? PyDict_Size(kwds) : 0;
    PyObject* values[2] = {npos > 0 ? PyTuple_GetItem(args, 0) : nullptr,
                           npos > 1 ? PyTuple_GetItem(args, 1) : nullptr};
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
    PyObject *X = nullptr, *Y = nullptr, *x_dtype = nullptr, *y_dtype = nullptr, *result = nullptr;
    PyObject* inputs[2] = {nullptr, nullptr};   // the contiguous x and y
    PyObject* outs[3] = {nullptr, nullptr, nullptr};  // auto spectra of x and y, cross spectrum
    SpectrumViews views;
    Ostran<double>* engine = engine_to_compute(self);
    Py_ssize_t length_x = 0, length_y = 0, n = 0;
    int line = 0, differs = 0;

    if (engine == nullptr) FAIL();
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
    inputs[0] = numpy_call1(constants.ascontiguousarray, X);
    if (inputs[0] == nullptr) FAIL();
    inputs[1] = numpy_call1(constants.ascontiguousarray, Y);
    if (inputs[1] == nullptr) FAIL();
    n = PyObject_Length(inputs[0]);
    if (n < 0) FAIL();
    if (require_one_segment(self, n) < 0) FAIL();
    outs[0] = zeros_like_result(self, constants.float64);
    if (outs[0] == nullptr) FAIL();
    outs[1] = zeros_like_result(self, constants.float64);
    if (outs[1] == nullptr) FAIL();
    outs[2] = zeros_like_result(self, constants.complex128);
    if (outs[2] == nullptr) FAIL();
    {
        const ElementKind kinds[] = {ElementKind::Double, ElementKind::Double, ElementKind::ComplexDouble};
        if (views.bind("cross", *engine, n, inputs, 2, outs, kinds, 3) < 0) FAIL();
    }
    if (call_engine([&] {
            engine->cross_spectrum(views.input(0), views.input(1), static_cast<std::uint64_t>(n),
                                   views.result(0).doubles(), views.result(1).doubles(), views.result(2).complexes());
        }) < 0)
        FAIL();
    result = PyTuple_Pack(3, outs[0], outs[1], outs[2]);
    if (result == nullptr) FAIL();

done:
    if (result == nullptr) add_traceback(name, line);
    views.release();
    for (PyObject* o : outs) Py_XDECREF(o);
    for (PyObject* i : inputs) Py_XDECREF(i);
    Py_XDECREF(y_dtype);
    Py_XDECREF(x_dtype);
    ASSERT_FAILED_IFF_ERROR(result == nullptr);
    return result;
}

// ---------------------------------------------------------------------------
// Pickling refusal: an estimator holds FFTW state that cannot be serialised.
// ---------------------------------------------------------------------------

PyObject* refuse_pickling(const char* function) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    add_traceback(function, __LINE__);
    ASSERT_FAILED_IFF_ERROR(true);
    return nullptr;
}

PyObject* Brelix_reduce(PyObject*, PyObject*) { return refuse_pickling("vantel.brelix.Brelix.__reduce__"); }
PyObject* Brelix_setstate(PyObject*, PyObject*) { return refuse_pickling("vantel.brelix.Brelix.__setstate__"); }

// ---------------------------------------------------------------------------
// Properties: read from the engine on every access, read-only.
// ---------------------------------------------------------------------------

PyObject* count_property(PyObject* self, std::uint64_t (Ostran<double>::*getter)() const, const char* function) {
    const Ostran<double>* engine = engine_to_read(self);
    PyObject* value = engine == nullptr ? nullptr : PyLong_FromUnsignedLongLong((engine->*getter)());
    if (value == nullptr) add_traceback(function, __LINE__);
    ASSERT_FAILED_IFF_ERROR(value == nullptr);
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
    const Ostran<double>* engine = engine_to_read(self);
    PyObject* value = engine == nullptr ? nullptr : PyFloat_FromDouble(engine->get_rate());
    if (value == nullptr) add_traceback("vantel.brelix.Brelix.rate.__get__", __LINE__);
    ASSERT_FAILED_IFF_ERROR(value == nullptr);
    return value;
}

// numpy.fft.rfftfreq(self.Nft, 1.0 / rate): the frequency of every bin.
PyObject* Brelix_get_f(PyObject* self, void*) {
    PyObject *fft = nullptr, *rfftfreq = nullptr, *nft = nullptr, *spacing = nullptr, *result = nullptr;
    const double rate = as_brelix(self)->rate;
    int line = 0;
    if (engine_to_read(self) == nullptr) FAIL();
    fft = global_attr(constants.numpy, constants.fft);
    if (fft == nullptr) FAIL();
    rfftfreq = PyObject_GetAttr(fft, constants.rfftfreq);
    if (rfftfreq == nullptr) FAIL();
    nft = PyObject_GetAttr(self, constants.Nft);
    if (nft == nullptr) FAIL();
    if (rate == 0.0) {  // only while the constructor runs, before it has set the rate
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
    ASSERT_FAILED_IFF_ERROR(result == nullptr);
    return result;
}

// Samples are real float64 and results one-sided: never complex.
PyObject* Brelix_get_is_complex(PyObject* self, void*) {
    if (engine_to_read(self) == nullptr) {
        add_traceback("vantel.brelix.Brelix.is_complex.__get__", __LINE__);
        return nullptr;
    }
    Py_RETURN_FALSE;
}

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

PyType_Slot Brelix_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Brelix_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Brelix_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Brelix_clear)},
    {Py_tp_methods, Brelix_methods},
    {Py_tp_getset, Brelix_getset},
    {Py_tp_new, reinterpret_cast<void*>(Brelix_new)},
    {0, nullptr},
};

// Made from a spec, as the limited API requires, and otherwise as a static
// type would be: subclassable, GC-tracked, immutable; no instance dict, no weak
// references, no docstring. The dotted name gives __module__ "vantel.brelix"
// and __name__ and __qualname__ "Brelix".
PyType_Spec Brelix_spec = {
    .name = "vantel.brelix.Brelix",
    .basicsize = sizeof(BrelixObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = Brelix_slots,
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
    ASSERT_FAILED_IFF_ERROR(result == nullptr);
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
    if (warn_on_other_runtime() < 0) return -1;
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
    // Made once: a later import after a failed one finds the same type, which
    // stayed reachable (object.__subclasses__()) meanwhile.
    if (state.brelix_type == nullptr && (state.brelix_type = PyType_FromSpec(&Brelix_spec)) == nullptr) FAIL();
    if (PyModule_AddObjectRef(module, "Brelix", state.brelix_type) < 0) FAIL();
    if (check_types() < 0) FAIL();
    if (import_dependencies() < 0) FAIL();
    {
        PyObject* float64 = global_attr(constants.numpy, constants.float64);
        if (float64 == nullptr) FAIL();
        replace_owned(state.dtype_default, float64);
    }
    {
        PyObject* test = PyDict_New();
        if (test == nullptr) FAIL();
        const int failed = PyDict_SetItemString(state.dict, "__test__", test);
        Py_DECREF(test);
        if (failed < 0) FAIL();
    }
    state.ready = true;
    status = 0;

done:
    if (status < 0) {
        // Forget the module so that a later import starts again from the beginning.
        add_traceback("init vantel.brelix", line);
        state.ready = false;
        state.dict = nullptr;
        Py_CLEAR(state.module);
    }
    ASSERT_FAILED_IFF_ERROR(status < 0);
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
