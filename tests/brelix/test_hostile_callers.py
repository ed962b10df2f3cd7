"""Callers that try to break an estimator: instances reached before or after a
failed construction, a type left over from a failed import, memory limits below
the machine's, misaligned samples, impossible rates and windows. Whatever they
do, the interpreter survives and nothing returns a wrong spectrum silently."""

import gc
import resource
import sys

import numpy as np
import pytest

from process_memory import address_space_bytes
from vantel.brelix import Brelix
from welch_model import assert_close, spectra

PROPERTIES = ("Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex")
UNCONSTRUCTED = "not constructed"


def every_use_is_refused(e):
    uses = {name: (lambda name=name: getattr(e, name)) for name in PROPERTIES}
    uses["psd"] = lambda: e.psd(np.zeros(4096))
    uses["cross"] = lambda: e.cross(np.zeros(4096), np.zeros(4096))
    for name, use in uses.items():
        try:
            use()
        except RuntimeError as error:
            assert UNCONSTRUCTED in str(error), (name, str(error))
        else:
            raise AssertionError(f"{name} worked on an unconstructed instance")


def resurrect_after_failure(kwargs):
    kept = []

    class Resurrecting(Brelix):
        def __del__(self):
            kept.append(self)

    try:
        Resurrecting(**kwargs)
    except Exception:
        pass
    else:
        raise AssertionError("construction should have failed")
    gc.collect()
    assert len(kept) == 1
    every_use_is_refused(kept[0])


def reach_through_gc_during_engine_choice():
    seen = []

    class Sneaky:
        def __eq__(self, other):
            for o in gc.get_objects():
                if isinstance(o, Brelix):  # the instance being built, before its engine exists
                    seen.append(o)
                    every_use_is_refused(o)
            return False

    try:
        Brelix(256, threads=Sneaky())
    except TypeError:  # Sneaky cannot be compared with >
        pass
    assert seen
    every_use_is_refused(seen[0])


def keep_instance_from_a_property_read_during_construction():
    kept = []

    class Peeking(Brelix):
        @property
        def Nft(self):
            kept.append(self)
            # The engine is configured but the window is not set yet: no
            # spectrum may be computed now.
            for use in (lambda: self.psd(np.zeros(4096)), lambda: self.cross(np.zeros(4096), np.zeros(4096))):
                try:
                    use()
                except RuntimeError as error:
                    assert UNCONSTRUCTED in str(error)
                else:
                    raise AssertionError("a spectrum was computed before the window was set")
            return Brelix.Nft.__get__(self)

    try:
        Peeking(256, window="no such window")
    except ValueError:
        pass
    assert kept
    every_use_is_refused(kept[0])


@pytest.mark.parametrize(
    "way_in, args",
    [
        (resurrect_after_failure, (dict(Nft=256, threads=0),)),  # fails before the engine exists
        (resurrect_after_failure, (dict(Nft=256, bogus=1),)),  # fails at argument binding
        (resurrect_after_failure, (dict(Nft=256, dtype="float32"),)),  # fails after the engine exists
        (resurrect_after_failure, (dict(Nft=256, window="no such window"),)),  # fails at the window
        (reach_through_gc_during_engine_choice, ()),
        (keep_instance_from_a_property_read_during_construction, ()),
    ],
    ids=["threads=0", "unknown keyword", "float32", "unknown window", "gc during threads ==", "Nft property"],
)
def test_unconstructed_instances_refuse_every_use(run_function, way_in, args):
    run_function(way_in, *args)


def test_type_of_a_failed_import_refuses_construction(run_python):
    run_python(
        """
        import sys
        sys.modules["scipy"] = None  # the module's import of scipy.signal now fails
        try:
            import vantel.brelix
        except ImportError:
            pass
        else:
            raise AssertionError("the import should have failed")
        leftover = [c for c in object.__subclasses__() if c.__qualname__ == "Brelix"]
        assert leftover
        try:
            leftover[0](256)
        except ImportError as error:
            assert "did not finish initialising" in str(error)
        else:
            raise AssertionError("the type of a failed import constructed an instance")
        del sys.modules["scipy"]
        from vantel.brelix import Brelix  # a later import succeeds, and so does the type
        assert Brelix(256).Nft == 256
        """
    )


def under_address_space_limit(gib):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (gib * 2**30, hard))
    for kwargs in (dict(Nft=100000007), dict(Nft=256, threads=10**6)):
        try:
            Brelix(**kwargs)
        except MemoryError:
            pass
        else:
            raise AssertionError(f"{kwargs} constructed under a {gib} GiB address-space limit")
    # Constructs and computes psd; the second plan of cross must not abort FFTW.
    n = 40000003
    e = Brelix(Nft=n, window="box")
    x = np.zeros(n)
    e.psd(x)
    try:
        e.cross(x, x)
    except MemoryError:
        pass
    print("alive", address_space_bytes() < gib * 2**30)


@pytest.mark.measures_process
def test_memory_limits_below_the_machines_give_memory_errors(run_function):
    assert "alive True" in run_function(under_address_space_limit, 4, timeout=600)


@pytest.mark.parametrize("threads", [1, 3])
def test_misaligned_samples_are_read_soundly(threads):
    n, nft = 5000, 256
    raw = np.zeros(8 * n + 1, np.uint8)[1:]
    x = raw.view(np.float64)
    x[:] = np.random.default_rng(0).standard_normal(n)
    y = np.random.default_rng(1).standard_normal(n)  # aligned
    assert x.ctypes.data % 8 != 0
    e = Brelix(nft, threads=threads)
    sxx, syy, sxy, _ = spectra(x.copy(), y, nft, nft // 2, 1.0)
    assert_close(e.psd(x), sxx)
    for got, want in zip(e.cross(x, y), (sxx, syy, sxy)):
        assert_close(got, want)


def test_rate_that_converts_to_two_values_is_refused():
    class Drifting:
        calls = 0

        def __float__(self):
            Drifting.calls += 1
            return 100.0 * Drifting.calls

    with pytest.raises(ValueError, match="rate .* converted to two different floats"):
        Brelix(256, rate=Drifting())

    class Steady:
        def __float__(self):
            return 250.0

    assert Brelix(256, rate=Steady()).rate == 250.0


class _ZeroMeanSignal:
    @staticmethod
    def get_window(window, n):
        return np.tile([1.0, -1.0], n // 2)


class _NanSignal:
    @staticmethod
    def get_window(window, n):
        return np.full(n, np.nan)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy's warnings on dividing by a zero mean
@pytest.mark.parametrize(
    "window, signal",
    [
        (("general_cosine", [0, 1]), None),  # mean 0 up to rounding: values near 3.5e32
        ("hann", _ZeroMeanSignal),  # mean exactly 0
        ("hann", _NanSignal),
    ],
    ids=["cosine with zero mean", "exact zero mean", "nan"],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_windows_without_a_scaling_to_mean_one_are_refused(monkeypatch, window, signal, threads):
    import vantel.brelix

    if signal is not None:
        monkeypatch.setattr(vantel.brelix, "signal", signal)
    with pytest.raises(ValueError, match=r"^window .* cannot be scaled to a mean of 1"):
        Brelix(256, window=window, threads=threads)


@pytest.mark.parametrize(
    "rbw, rate, nft",
    [
        (0.1, 0.3, 3),  # 0.3 / 0.1 is 2.9999999999999996
        (0.1, 0.7, 7),  # 6.999999999999999
        (0.1, 1, 10),
        (3, 10, 3),  # 3.33...: truncated as always
        (3, 1000, 333),
        (0.7, 2.0, 2),  # 2.857...
    ],
)
def test_nft_from_a_resolution(rbw, rate, nft):
    assert Brelix(rbw=rbw, rate=rate, window="box").Nft == nft
