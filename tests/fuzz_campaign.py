"""Property-based campaign: no argument, input or hostile Python object makes
Brelix crash or hang. Every example either gives results of the documented shape
and dtype or raises an ordinary Python exception.

Run it in a process of its own (tests/test_fuzz.py does): each example is written
to the log before it runs, so if the process dies, the last line names the
example that killed it.

    python tests/fuzz_campaign.py --examples 500 --log fuzz.log [--seed N]
"""

import argparse
import sys

import numpy as np
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import vantel.brelix
from vantel.brelix import Brelix

REAL_NUMPY = vantel.brelix.numpy
REAL_SIGNAL = vantel.brelix.signal
LOG = None

# --- constructor arguments ---------------------------------------------------

small_lengths = st.sampled_from([0, 1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 31, 32, 64, 97, 127, 128, 256, 257, 1000, 1024])
huge_lengths = st.sampled_from([2**31 - 1, 2**31, 2**40, 2**63, 2**64, 10**30])
odd_values = st.sampled_from([None, "", "256", "x", [1], (1,), {}, b"8", object(), float("nan"), float("inf"),
                              -float("inf"), True, False, 1j, np.float32(8.5), np.int64(32)])

nft_args = st.one_of(st.none(), small_lengths, huge_lengths, st.integers(-5, 300),
                     st.floats(-10, 2000, allow_nan=False), odd_values)
rbw_args = st.one_of(st.none(), st.floats(0.01, 100), st.integers(-3, 50), st.just(0), st.just(0.0), odd_values)
rate_args = st.one_of(st.integers(-5, 10_000), st.floats(-1e4, 1e4), st.just(0.0), odd_values)
window_args = st.one_of(
    st.sampled_from(["hann", "box", "hamming", "blackman", "flattop", "boxcar", "triang", "nope", "", "BOX"]),
    st.tuples(st.just("kaiser"), st.floats(-5, 50)),
    st.tuples(st.just("tukey"), st.floats(-1, 2)),
    st.tuples(st.just("gaussian"), st.floats(-1, 100)),
    st.builds(lambda n: np.ones(n), st.integers(0, 5)),
    odd_values,
)
step_args = st.one_of(st.floats(-2, 3), st.integers(-2, 3), st.sampled_from([0, 1e-9, 0.5, 1, 2, 7.5]), odd_values)
thread_args = st.one_of(st.integers(-3, 64), st.floats(-3, 64), st.booleans(), st.just(2**40), st.just(np.int64(3)),
                        odd_values)
dtype_args = st.sampled_from([np.float64, np.float32, "float64", "f8", ">f8", "<f8", float, int, complex, None, "nope",
                              np.dtype("f8"), "i8"])

constructor_kwargs = st.fixed_dictionaries(
    {},
    optional={"Nft": nft_args, "rbw": rbw_args, "rate": rate_args, "window": window_args, "step": step_args,
              "threads": thread_args, "dtype": dtype_args},
)

# Mostly-valid constructions, so that the spectrum calls get exercised too.
usable_kwargs = st.fixed_dictionaries(
    {"Nft": st.sampled_from([1, 2, 3, 8, 15, 16, 64, 100, 256])},
    optional={"step": st.sampled_from([0.25, 0.5, 1, 1.5, 3]), "threads": st.sampled_from([1, 2, 3, 8]),
              "window": st.sampled_from(["hann", "box", ("kaiser", 4.0)]), "rate": st.sampled_from([1, 2.5, 0.0])},
)

# --- inputs --------------------------------------------------------------------

DTYPES = ["f8", "f4", "f2", "c16", "c8", "i8", "i4", "i2", "u1", "u8", "?", "O", "S3", "U2", "g", "G", ">f8", ">i4",
          "M8[s]", "m8[s]"]


class LenLiar:
    def __init__(self, claimed, actual):
        self.claimed, self.actual, self.dtype = claimed, actual, np.dtype(np.float64)

    def __len__(self):
        return self.claimed

    def __array__(self, dtype=None, copy=None):
        return np.zeros(self.actual)

    def __repr__(self):
        return f"LenLiar(claimed={self.claimed}, actual={self.actual})"


class ArrayRaises:
    dtype = np.dtype(np.float64)

    def __len__(self):
        return 10_000

    def __array__(self, dtype=None, copy=None):
        raise ValueError("no array for you")

    def __repr__(self):
        return "ArrayRaises()"


class WrongShape:
    dtype = np.dtype(np.float64)

    def __init__(self, shape):
        self.shape = shape

    def __len__(self):
        return 10_000

    def __array__(self, dtype=None, copy=None):
        return np.zeros(self.shape)

    def __repr__(self):
        return f"WrongShape({self.shape})"


@st.composite
def inputs(draw, nft, nstep):
    nft = max(int(nft), 1)
    nstep = max(int(nstep), 1)
    n = draw(st.sampled_from([0, 1, nft - 1, nft, nft + 1, nft + nstep - 1, nft + nstep, 3 * nft + 5, 40 * nft]))
    n = max(min(n, 30_000), 0)
    kind = draw(st.sampled_from(["array"] * 6 + ["dtype", "2d", "0d", "strided", "readonly", "list",
                                 "intlist", "liar", "raises", "wrongshape", "empty"]))
    values = np.random.default_rng(draw(st.integers(0, 2**16))).standard_normal(n)
    if draw(st.booleans()):
        values[:: max(n // 7, 1)] = draw(st.sampled_from([np.nan, np.inf, -np.inf, 1e308, 0.0]))
    if kind == "array":
        return values
    if kind == "dtype":
        dtype = draw(st.sampled_from(DTYPES))
        try:
            return values.astype(dtype)
        except (TypeError, ValueError):
            return np.zeros(n, dtype=dtype)
    if kind == "2d":
        return np.zeros((n, draw(st.integers(0, 3))))
    if kind == "0d":
        return np.float64(1.5) if draw(st.booleans()) else np.array(2.0)
    if kind == "strided":
        return np.repeat(values, 2)[::2]
    if kind == "readonly":
        values.flags.writeable = False
        return values
    if kind == "list":
        return list(values)
    if kind == "intlist":
        return list(range(n))
    if kind == "liar":
        return LenLiar(n, draw(st.sampled_from([0, 1, n // 2, max(n - 1, 0), n + 1, 2 * n + 3])))
    if kind == "raises":
        return ArrayRaises()
    if kind == "wrongshape":
        return WrongShape(draw(st.sampled_from([(n, 2), (), (0,), (2, n)])))
    return np.zeros(0)


# --- hostile surroundings ---------------------------------------------------------


class FakeNumpy:
    """numpy, except for one function that returns arrays of the wrong length or
    dtype."""

    def __init__(self, broken, how):
        self.broken, self.how = broken, how

    def _break(self, array):
        if self.how == "short":
            return array[: max(len(array) // 2, 0)] if array.ndim else array
        if self.how == "long":
            return np.concatenate([array, array]) if array.ndim else array
        if self.how == "float32":
            return array.astype(np.float32)
        return np.zeros(0)

    def __getattr__(self, name):
        real = getattr(REAL_NUMPY, name)
        if name != self.broken:
            return real
        return lambda *args, **kwargs: self._break(np.asarray(real(*args, **kwargs)))

    def __repr__(self):
        return f"FakeNumpy({self.broken!r}, {self.how!r})"


class FakeSignal:
    def __init__(self, length):
        self.length = length

    def get_window(self, window, n):
        return np.ones(self.length(int(n)))

    def __repr__(self):
        return "FakeSignal()"


def subclass_with(name, value):
    return type("Sub", (Brelix,), {name: property(lambda self: value)})


# --- the property ------------------------------------------------------------------


def check_results(e, result, method):
    nout = Brelix.Nout.__get__(e)  # the engine's own, whatever a subclass says
    if method == "psd":
        assert isinstance(result, np.ndarray), type(result)
        assert result.shape == (nout,) and result.dtype == np.float64, (result.shape, result.dtype)
    else:
        assert isinstance(result, tuple) and len(result) == 3
        for r, dtype in zip(result, (np.float64, np.float64, np.complex128)):
            assert r.shape == (nout,) and r.dtype == dtype, (r.shape, r.dtype)


def log(line):
    LOG.write(line + "\n")
    LOG.flush()


def attempt(call):
    try:
        return True, call()
    except Exception as error:  # every ordinary exception is an acceptable answer
        return False, error


@st.composite
def scenarios(draw):
    surroundings = draw(st.sampled_from(["plain"] * 6 + ["numpy", "signal", "subclass"]))
    kwargs = draw(st.one_of(usable_kwargs, constructor_kwargs))
    cls, numpy_stand_in, signal_stand_in = Brelix, None, None
    if surroundings == "numpy":
        numpy_stand_in = FakeNumpy(draw(st.sampled_from(["zeros", "ascontiguousarray", "mean"])),
                                   draw(st.sampled_from(["short", "long", "float32", "empty"])))
    elif surroundings == "signal":
        signal_stand_in = FakeSignal(draw(st.sampled_from([lambda n: 0, lambda n: n + 1, lambda n: n // 2,
                                                           lambda n: 2 * n + 1])))
    elif surroundings == "subclass":
        cls = subclass_with(draw(st.sampled_from(["Nft", "Nout"])),
                            draw(st.sampled_from([0, 1, 2, 10**6, -1, None, "x", 2**70])))
    return cls, kwargs, numpy_stand_in, signal_stand_in


EXAMPLES_RUN = [0]
OUTCOMES = {"constructed": 0, "refused": 0, "results": 0, "raised": 0}


def run_example(data):
    cls, kwargs, numpy_stand_in, signal_stand_in = data.draw(scenarios())
    EXAMPLES_RUN[0] += 1
    log(f"#{EXAMPLES_RUN[0]} {cls.__name__}(**{kwargs!r}) numpy={numpy_stand_in!r} signal={signal_stand_in!r}")
    try:
        if numpy_stand_in is not None:
            vantel.brelix.numpy = numpy_stand_in
        if signal_stand_in is not None:
            vantel.brelix.signal = signal_stand_in
        made, e = attempt(lambda: cls(**kwargs))
        OUTCOMES["constructed" if made else "refused"] += 1
        if not made:
            return
        for prop in ("Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"):
            attempt(lambda: getattr(e, prop))
        nft, nstep = Brelix.Nft.__get__(e), Brelix.Nstep.__get__(e)
        for _ in range(2):
            method = data.draw(st.sampled_from(["psd", "cross", "cross"]))
            x = data.draw(inputs(nft, nstep))
            if method == "psd":
                log(f"    psd({x!r:.200})")
                ok, result = attempt(lambda: e.psd(x))
            else:
                y = x if data.draw(st.booleans()) else data.draw(inputs(nft, nstep))
                log(f"    cross({x!r:.120}, {y!r:.120})")
                ok, result = attempt(lambda: e.cross(x, y))
            OUTCOMES["results" if ok else "raised"] += 1
            if ok:
                check_results(e, result, method)
    finally:
        vantel.brelix.numpy = REAL_NUMPY
        vantel.brelix.signal = REAL_SIGNAL


def main(argv=None):
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=300)
    parser.add_argument("--log", default="fuzz.log")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args(argv)
    LOG = open(args.log, "w")
    np.seterr(all="ignore")

    test = settings(max_examples=args.examples, deadline=None, database=None, print_blob=True,
                    suppress_health_check=list(HealthCheck))(given(st.data())(run_example))
    if args.seed is not None:
        test = seed(args.seed)(test)
    test()
    summary = ", ".join(f"{count} {name}" for name, count in OUTCOMES.items())
    log(f"campaign finished: {EXAMPLES_RUN[0]} examples; estimators {summary} (calls)")
    print(f"fuzz campaign: {EXAMPLES_RUN[0]} examples, no crash; {summary}")
    return 0


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore")
    sys.exit(main())
