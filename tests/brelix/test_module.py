"""The module and the class: namespace, import rules, the type's behaviour,
pickling refusal, properties and traceback frames."""

import copy
import pickle
import sys
import traceback
import weakref

import numpy as np
import pytest
import scipy.signal

import vantel.brelix
from vantel.brelix import Brelix


def test_namespace():
    public = {name for name in vars(vantel.brelix) if not name.startswith("__")}
    assert public == {"Brelix", "numpy", "signal"}
    assert vantel.brelix.numpy is np
    assert vantel.brelix.signal is scipy.signal
    assert vantel.brelix.__test__ == {}
    assert vantel.brelix.__doc__ is None
    assert vantel.brelix.__name__ == "vantel.brelix"
    assert vantel.brelix.__package__ == "vantel"
    assert Brelix.__module__ == "vantel.brelix"
    assert Brelix.__name__ == "Brelix"
    assert Brelix.__doc__ is None


def test_package_import_is_light(run_python):
    run_python(
        """
        import sys, vantel
        assert "numpy" not in sys.modules and "vantel.brelix" not in sys.modules, sorted(sys.modules)
        """
    )


def test_reimport_gives_the_same_module_and_class(run_python):
    run_python(
        """
        import sys, importlib
        import vantel.brelix as first
        cls = first.Brelix
        del sys.modules["vantel.brelix"]
        import vantel.brelix as second
        assert second is first and second.Brelix is cls
        assert importlib.reload(first) is first
        assert first.Brelix(64).Nft == 64
        """
    )


def test_second_interpreter_is_refused(run_python):
    out = run_python(
        """
        import sys
        import vantel.brelix
        # An interpreter sharing the main one's lock: an isolated one (the
        # default from 3.12) is refused by CPython itself, before the
        # module's own check runs, as the module does not declare support
        # for an interpreter lock of its own.
        try:
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=False) if sys.version_info >= (3, 12) else interpreters.create()
        code = (
            "try:\\n"
            "    import vantel.brelix\\n"
            "except ImportError as e:\\n"
            "    assert str(e) == 'Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.', str(e)\\n"
            "else:\\n"
            "    raise AssertionError('imported')\\n"
        )
        result = interpreters.run_string(interp, code)
        assert result is None, result
        print("refused")
        """
    )
    assert "refused" in out


def test_instances_have_no_dict_and_no_weakref():
    e = Brelix(64)
    with pytest.raises(AttributeError):
        e.extra = 1
    assert not hasattr(e, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(e)


@pytest.mark.parametrize(
    "change",
    [lambda: setattr(Brelix, "extra", 1), lambda: setattr(Brelix, "psd", None), lambda: delattr(Brelix, "psd"),
     lambda: setattr(Brelix, "__module__", "elsewhere"), lambda: setattr(Brelix, "__name__", "Other")],
    ids=["new attribute", "method replaced", "method deleted", "__module__", "__name__"],
)
def test_the_type_cannot_be_changed(change):
    with pytest.raises(TypeError, match="immutable type 'vantel.brelix.Brelix'"):
        change()
    assert (Brelix.__module__, Brelix.__name__, Brelix.__qualname__) == ("vantel.brelix", "Brelix", "Brelix")
    assert Brelix(64).psd(np.zeros(64)).shape == (33,)


def test_instances_hold_and_release_their_type():
    class Sub(Brelix):
        pass

    def churn():
        for cls in (Brelix, Sub):
            made = [cls(64) for _ in range(50)]
            del made
            for _ in range(50):
                with pytest.raises(RuntimeError):
                    cls(64, threads=0)

    churn()
    before = sys.getrefcount(Brelix), sys.getrefcount(Sub)
    kept = [Brelix(64), Sub(64)]
    assert (sys.getrefcount(Brelix), sys.getrefcount(Sub)) == (before[0] + 1, before[1] + 1)
    del kept
    churn()
    assert (sys.getrefcount(Brelix), sys.getrefcount(Sub)) == before


def test_a_subclass_in_a_cycle_with_its_instance_is_collected():
    import gc

    def make():
        class Sub(Brelix):
            pass

        Sub.kept = Sub(64)  # type -> instance -> type: only the collector can free both
        return weakref.ref(Sub)

    gone = make()
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("name", ["Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"])
def test_properties_are_read_only(name):
    e = Brelix(64)
    before = getattr(e, name)
    with pytest.raises(AttributeError):
        setattr(e, name, 5)
    with pytest.raises(AttributeError):
        delattr(e, name)
    assert np.array_equal(getattr(e, name), before)


@pytest.mark.parametrize(
    "refuse",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda e: e.__reduce__(), lambda e: e.__setstate__(None),
     lambda e: e.__reduce_ex__(2)],
)
def test_pickling_and_copying_refused(refuse):
    for e in (Brelix(64), Brelix(64, threads=2)):
        with pytest.raises(TypeError) as info:
            refuse(e)
        assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_pickling_names_in_type_dict():
    assert "__reduce__" in Brelix.__dict__ and "__setstate__" in Brelix.__dict__
    assert "__getstate__" not in Brelix.__dict__


def test_python_subclass():
    class Sub(Brelix):
        def peak(self, x):
            return self.f[np.argmax(self.psd(x))]

    e = Sub(Nft=256, rate=1000.0, threads=2)
    n = np.arange(10_000)
    assert e.peak(np.sin(2 * np.pi * 125.0 * n / 1000.0)) == pytest.approx(125.0)
    assert isinstance(e, Brelix) and e.Navg == 77
    e.note = "subclasses get a dict"
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        pickle.dumps(e)


def test_subclass_finaliser_runs(run_python):
    run_python(
        """
        import gc
        from vantel.brelix import Brelix
        seen = []
        class Sub(Brelix):
            def __del__(self):
                seen.append(self.Nft)
        Sub(128); Sub(64, threads=2)
        gc.collect()
        assert seen == [128, 64], seen
        """
    )


def test_instances_take_part_in_gc():
    import gc

    e = Brelix(64)
    assert gc.is_tracked(e)


@pytest.mark.parametrize(
    "nft, rate, expected",
    [
        (256, 1000.0, np.arange(129) * 1000.0 / 256),
        (255, 255.0, np.arange(128) * 1.0),
        (8, 1, np.array([0.0, 0.125, 0.25, 0.375, 0.5])),
        (1, 1, np.array([0.0])),
    ],
)
def test_frequency_axis(nft, rate, expected):
    e = Brelix(nft, rate=rate, step=1, window="box")
    f = e.f
    assert f.dtype == np.float64 and len(f) == e.Nout == nft // 2 + 1
    np.testing.assert_allclose(f, expected, rtol=1e-15)
    assert e.f is not f


@pytest.mark.parametrize("rate", [0.0, -0.0, 0, -1, float("nan"), float("inf"), -float("inf")])
def test_impossible_rates_are_refused(rate):
    # A zero rate gave a spectrum of inf, a negative one negative densities.
    with pytest.raises(ValueError, match="^rate must be finite and positive"):
        Brelix(256, rate=rate)


def test_property_values_and_types():
    e = Brelix(100, rate=3, threads=2)
    assert [type(getattr(e, n)) for n in ("Nft", "Nout", "Nstep", "Navg", "rate")] == [int, int, int, int, float]
    assert e.is_complex is False
    assert e.Navg == 0
    e.psd(np.zeros(1000))
    assert e.Navg == 19
    e.cross(np.zeros(300), np.zeros(300))
    assert e.Navg == 5


def _f_without_numpy_fft():
    import vantel.brelix

    e = Brelix(64)
    saved, vantel.brelix.numpy = vantel.brelix.numpy, object()  # f looks numpy.fft up at each call
    try:
        return e.f
    finally:
        vantel.brelix.numpy = saved


def _frames(exc):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: Brelix(256, threads=0), "vantel.brelix.Brelix.__cinit__"),
        (lambda: Brelix(64).psd(np.zeros(10)), "vantel.brelix.Brelix.psd"),
        (lambda: Brelix(64).cross(np.zeros(10), np.zeros(11)), "vantel.brelix.Brelix.cross"),
        (_f_without_numpy_fft, "vantel.brelix.Brelix.f.__get__"),
        (lambda: Brelix(64).__reduce__(), "vantel.brelix.Brelix.__reduce__"),
    ],
)
def test_failing_functions_add_their_traceback_frame(call, name):
    with pytest.raises(Exception) as info:
        call()
    frames = _frames(info.value)
    assert frames[-1] == ("vantel\\brelix", name)
    assert frames.count(("vantel\\brelix", name)) == 1
    assert isinstance(traceback.extract_tb(info.value.__traceback__)[-1].lineno, int)


def _module_frame(call):
    with pytest.raises(Exception) as info:
        call()
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_filename != "vantel\\brelix":
        tb = tb.tb_next
    return tb


def test_traceback_frames_run_in_the_module_at_the_failing_line():
    by_threads = [_module_frame(lambda: Brelix(256, threads=0)) for _ in range(3)]
    by_dtype = _module_frame(lambda: Brelix(256, dtype=np.float32))
    for tb in by_threads + [by_dtype]:
        assert tb.tb_frame.f_globals is vars(vantel.brelix)
        assert tb.tb_frame.f_code.co_name == "vantel.brelix.Brelix.__cinit__"
        assert tb.tb_lineno > 0
    # One place in the source, one line; another place, another line.
    assert len({tb.tb_lineno for tb in by_threads}) == 1
    assert by_dtype.tb_lineno != by_threads[0].tb_lineno


def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    class CountingNumpy:
        def __init__(self):
            self.calls = []

        def __getattr__(self, name):
            self.calls.append(name)
            return getattr(np, name)

    counting = CountingNumpy()
    monkeypatch.setattr(vantel.brelix, "numpy", counting)
    e = Brelix(64)
    e.psd(np.zeros(64))
    e.f
    assert counting.calls[:2] == ["float64", "mean"]
    assert counting.calls[2:] == ["ascontiguousarray", "zeros", "float64", "fft"]

    monkeypatch.delattr(vantel.brelix, "numpy")
    with pytest.raises(NameError, match="^name 'numpy' is not defined$"):
        e.f
