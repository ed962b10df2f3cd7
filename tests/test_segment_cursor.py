"""The segment cursor: a signal fed in blocks of any sizes yields, run by run,
exactly the segments of the whole signal, each once and in order, and holds
less than a segment between blocks."""

import numpy as np
import pytest

from vantel._segment_cursor import SegmentCursor

N = 120


def segments(signal, nperseg, step):
    """The whole segments of a signal: samples k * step to k * step + nperseg."""
    count = (len(signal) - nperseg) // step + 1 if len(signal) >= nperseg else 0
    return [signal[k * step:k * step + nperseg] for k in range(count)]


def block_sizes(pattern, nperseg, step):
    if pattern == "one sample at a time":
        return [1] * N
    if pattern == "the whole signal":
        return [N]
    if pattern == "empty blocks between":
        return [0, 50, 0, 0, 70, 0]
    if pattern == "a sample short of a segment":
        return [nperseg - 1, 1] * (N // nperseg) + [N % nperseg]
    if pattern == "a step at a time":
        return [step] * (N // step) + [N % step]
    if pattern == "random":
        rng = np.random.default_rng(nperseg * 100 + step)
        sizes = []
        while sum(sizes) < N:
            sizes.append(int(min(rng.integers(0, 2 * nperseg + 2), N - sum(sizes))))
        return sizes
    raise ValueError(pattern)


def fed(x, y, nperseg, step, sizes):
    """The segments of each run the cursor yields for x and y fed in blocks."""
    cursor, held, got = SegmentCursor(nperseg, step), [x[:0], y[:0]], []
    edges = np.cumsum([0] + sizes)
    for a, b in zip(edges[:-1], edges[1:]):
        runs, held, cursor = cursor.split(held, [x[a:b], y[a:b]])
        for run_x, run_y in runs:
            assert run_x.shape == run_y.shape
            np.testing.assert_array_equal(run_y, -run_x)  # x and y cut alike
            got += segments(run_x, nperseg, step)
        assert cursor.held == held[0].shape[-1] == held[1].shape[-1] < nperseg
        assert cursor.held == 0 or cursor.skip == 0
    return got


PATTERNS = ["one sample at a time", "the whole signal", "empty blocks between", "a sample short of a segment",
            "a step at a time", "random"]
# (nperseg, step): overlapping, back to back, with gaps between, and the smallest.
SPACINGS = [(8, 4), (8, 3), (8, 1), (8, 8), (8, 11), (5, 13), (1, 1), (1, 3), (16, 16)]


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("nperseg, step", SPACINGS)
def test_blocks_of_any_size_yield_the_whole_signals_segments(nperseg, step, pattern):
    x = np.arange(1.0, N + 1)  # every sample its own value: a segment says where it came from
    got = fed(x, -x, nperseg, step, block_sizes(pattern, nperseg, step))
    want = segments(x, nperseg, step)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize(
    "cursor, n, passed, held, skip",
    [(SegmentCursor(8, 11, skip=5), 3, 3, 0, 2),  # the block ends in the gap
     (SegmentCursor(8, 11, skip=5), 5, 5, 0, 0),  # and exactly at its end
     (SegmentCursor(8, 11, skip=5), 14, 5, 0, 2),  # a segment, then the next gap begins
     (SegmentCursor(8, 4, held=6), 0, 0, 6, 0)],  # nothing to do
)
def test_gaps_and_empty_blocks(cursor, n, passed, held, skip):
    cut = cursor.cut(n)
    assert (cut.passed, cut.after.held, cut.after.skip) == (passed, held, skip)


def test_what_it_holds_is_a_copy_of_the_block():
    block = np.arange(10.0)
    _, held, _ = SegmentCursor(8, 4).split([block[:0]], [block])
    block[:] = -1  # a caller refilling its buffer for the next block
    np.testing.assert_array_equal(held[0], [4.0, 5.0, 6.0, 7.0, 8.0, 9.0])  # from the second segment on
