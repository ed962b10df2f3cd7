"""vantel.mne as a module: every public function of the stub exists with
MNE's signature (the same parameters, defaults and kinds as MNE 1.13's), and
the examples of the docstrings run as written."""

import doctest
import inspect
import warnings

import pytest

import vantel.mne

mne_tf = pytest.importorskip("mne.time_frequency")


@pytest.mark.parametrize("name", vantel.mne.__all__)
def test_signature_is_mnes(name):
    ours = inspect.signature(getattr(vantel.mne, name))
    theirs = inspect.signature(getattr(mne_tf, name))
    assert list(ours.parameters) == list(theirs.parameters)
    for p, q in zip(ours.parameters.values(), theirs.parameters.values()):
        assert p.kind == q.kind, name
        assert p.default == q.default or (p.default is q.default), (name, p.name)


def test_docstring_examples_run():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        failed, attempted = doctest.testmod(vantel.mne)
    assert attempted > 20 and failed == 0
