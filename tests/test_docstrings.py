"""The Examples section of every public name runs as a doctest.

Public names: those of ``vantel.__all__``, ``vantel.dask.__all__``,
``vantel.xarray.__all__`` (with the ``DataArray.vantel`` accessor) and
``vantel.mne.__all__``, and the public methods of the public classes. Each is
one case: it fails when its docstring has no Examples section, when an
example's output differs, or when it still names a shared piece of text
(``{NAME}``) that was never filled in. ``vantel.brelix`` is left out: its docstrings are
fixed with its interface.
"""

import doctest
import importlib
import inspect
import re

import numpy as np
import pytest

# The modules whose __all__ are public.
MODULES = ["vantel", "vantel.dask", "vantel.xarray", "vantel.mne"]


# Names whose Examples section is still to be written: each of these cases
# must fail until it is, and then leaves this set.
TO_COME: set[str] = set()

# NumPy's default print options, set in full so that nothing an earlier test
# set leaks into the output. The examples print no NumPy scalar (NumPy 2
# writes np.float64(0.5) where 1.x wrote 0.5): they convert with float(),
# int() or bool().
PRINT_OPTIONS = dict(precision=8, threshold=1000, edgeitems=3, linewidth=75, suppress=False, nanstr="nan",
                     infstr="inf", sign="-", floatmode="maxprec")

EXAMPLES = re.compile(r"^Examples\n-+$", re.MULTILINE)
# A shared piece's name where the piece belongs: left so when the docstring's
# owner lacks the decorator that fills it in.
UNFILLED = re.compile(r"\{[A-Z][A-Z0-9_]*\}$", re.MULTILINE)


def _methods(qualified, cls):
    """(name, function) of each public method that vantel defines on cls or
    on the bases it takes them from (not those of SciPy's base classes)."""
    seen = set()
    for base in cls.__mro__:
        if not base.__module__.startswith("vantel"):
            continue
        for name, value in vars(base).items():
            if name.startswith("_") or name in seen:
                continue
            seen.add(name)
            if inspect.isfunction(value):
                yield f"{qualified}.{name}", getattr(cls, name)


# The modules whose optional dependencies are not installed here, with the
# reason: their names are skipped.
UNAVAILABLE = {}


def _public():
    """(name, object) of every public name of the modules that can be
    imported here."""
    for module_name in MODULES:
        try:
            module = importlib.import_module(module_name)
        except ImportError as error:
            UNAVAILABLE[module_name] = f"{module_name} cannot be imported here: {error}"
            continue
        for name in module.__all__:
            if name == "__version__":
                continue
            obj = getattr(module, name)
            yield f"{module_name}.{name}", obj
            if inspect.isclass(obj):
                yield from _methods(f"{module_name}.{name}", obj)
        if module_name == "vantel.xarray":
            accessor = module.xr.DataArray.vantel  # the class, as the accessor registered it
            yield "DataArray.vantel", accessor
            yield from _methods("DataArray.vantel", accessor)


def _module_of(name):
    """The module whose import gives the public name."""
    if name.startswith("DataArray."):
        return "vantel.xarray"
    return max((module for module in MODULES if name.startswith(f"{module}.")), key=len)


def _cases():
    for name, obj in _public():
        to_come = name in TO_COME
        marks = [pytest.mark.xfail(strict=True, reason="Examples section to come")] if to_come else []
        yield pytest.param(name, obj, marks=marks, id=name)
    for module_name, reason in UNAVAILABLE.items():
        yield pytest.param(module_name, None, marks=pytest.mark.skip(reason=reason), id=module_name)


CASES = list(_cases())


def test_names_to_come_are_public():
    public = {case.values[0] for case in CASES}
    stale = {name for name in TO_COME - public if _module_of(name) not in UNAVAILABLE}
    assert not stale, f"not public names: {sorted(stale)}"


@pytest.mark.parametrize("name, obj", CASES)
def test_examples(name, obj):
    if UNFILLED.search(inspect.getdoc(obj) or ""):
        pytest.fail(f"{name}'s docstring names pieces never filled in: {UNFILLED.findall(inspect.getdoc(obj))}",
                    pytrace=False)
    if not EXAMPLES.search(inspect.getdoc(obj) or ""):
        pytest.fail(f"{name}'s docstring has no Examples section", pytrace=False)
    # Each example imports what it uses: it runs as a reader would paste it.
    tests = doctest.DocTestFinder(recurse=False).find(obj, name, globs={})
    if not any(test.examples for test in tests):
        pytest.fail(f"{name}'s Examples section holds no example", pytrace=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    with np.printoptions(**PRINT_OPTIONS):
        for test in tests:
            runner.run(test, out=report.append)
    if runner.failures:
        pytest.fail("".join(report), pytrace=False)
