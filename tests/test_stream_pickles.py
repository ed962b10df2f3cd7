"""A saved streaming estimator is refused when its settings could not have
made what it holds: the block feeder's one check, for every estimator."""

import numpy as np
import pytest

import vantel


def _fed(estimator):
    update = estimator.update
    x = np.random.default_rng(0).standard_normal((2, 1234))
    update(x, x) if isinstance(estimator, vantel.CrossWelch) else update(x)
    return estimator


ESTIMATORS = {
    "Spectrogram": lambda: vantel.Spectrogram(nperseg=100, noverlap=30),
    "Welch": lambda: vantel.Welch(nperseg=100, noverlap=30),
    "CrossWelch": lambda: vantel.CrossWelch(nperseg=100, noverlap=30),
    "Multitaper": lambda: vantel.Multitaper(nperseg=100, noverlap=30),
}


def _pending(saved):
    return saved["pending"] if isinstance(saved["pending"], np.ndarray) else saved["pending"][0]


def _with_pending(saved, block):
    return block if isinstance(saved["pending"], np.ndarray) else [block] * len(saved["pending"])


# (what is changed, how): each a state these settings could not have made
TAMPERINGS = {
    "pending longer than nperseg": lambda s: {"pending": _with_pending(s, np.zeros((2, 150)))},
    "pending of other length": lambda s: {"pending": _with_pending(s, np.zeros((2, 5)))},
    "pending of another dtype": lambda s: {"pending": _with_pending(s, _pending(s).astype(np.float32))},
    "pending of other channels": lambda s: {"pending": _with_pending(s, np.zeros((3, _pending(s).shape[-1])))},
    "negative skip": lambda s: {"skip": -5},
    "a gap where there is none": lambda s: {"skip": 3},
    "negative samples": lambda s: {"samples": -1234},
    "other samples": lambda s: {"samples": 1300},
}


@pytest.mark.parametrize("tampering", TAMPERINGS)
@pytest.mark.parametrize("name", ESTIMATORS)
def test_a_tampered_state_is_refused(name, tampering):
    saved = _fed(ESTIMATORS[name]()).__getstate__()
    saved.update(TAMPERINGS[tampering](saved))
    with pytest.raises(ValueError, match="saved"):
        ESTIMATORS[name]().__setstate__(saved)


@pytest.mark.parametrize("segments", [-1, 0, 16, 1000])
def test_a_spectrogram_with_another_count_of_segments_is_refused(segments):
    saved = _fed(ESTIMATORS["Spectrogram"]()).__getstate__()
    assert saved["segments"] == (1234 - 100) // 70 + 1 != segments
    saved["segments"] = segments
    with pytest.raises(ValueError, match="saved count of segments"):
        vantel.Spectrogram(nperseg=100, noverlap=30).__setstate__(saved)


@pytest.mark.parametrize("layout", [
    (np.dtype(np.int64), np.dtype(np.complex128), (2,), 0),
    (np.dtype(np.float64), np.dtype(np.float64), (2,), 0),
    (np.dtype(np.float64), np.dtype(np.complex128), (-2,), 0),
    (np.dtype(np.float64), np.dtype(np.complex128), (2,), 5),
])
def test_a_spectrogram_with_an_impossible_layout_is_refused(layout):
    saved = _fed(ESTIMATORS["Spectrogram"]()).__getstate__()
    saved["layout"] = layout
    with pytest.raises(ValueError, match="saved"):
        vantel.Spectrogram(nperseg=100, noverlap=30).__setstate__(saved)


@pytest.mark.parametrize("noverlap, n", [(-50, 1234), (-50, 1190), (30, 99), (30, 0)])
def test_what_a_stream_holds_after_any_samples_is_accepted(noverlap, n):
    # Gaps between segments (noverlap < 0), a signal shorter than a segment, none.
    x = np.random.default_rng(1).standard_normal(n)
    for make in (lambda: vantel.Spectrogram(nperseg=100, noverlap=noverlap),
                 lambda: vantel.Welch(nperseg=100, noverlap=noverlap)):
        stream = make()
        for part in np.array_split(x, 3):
            stream.update(part)
        restored = make()
        restored.__setstate__(stream.__getstate__())
        assert restored.samples == n
