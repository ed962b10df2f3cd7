from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

class State:
    """Sums of a Welch estimate over the segments added so far, per channel;
    mergeable with a state of the same settings and picklable."""

    def __init__(
        self,
        *,
        kind: Literal["psd", "csd", "coherence"],
        average: Literal["mean", "median", "max", "min"],
        detrend: Literal["none", "constant", "linear"],
        scaling: Literal["density", "spectrum"],
        nperseg: int,
        noverlap: int,
        nfft: int,
        fs: float,
        onesided: bool,
        complex_samples: bool,
        window: NDArray[np.float64],
        channels: int,
        taper_weights: NDArray[np.float64] | None = None,
        omit_nonfinite: bool = False,
    ) -> None: ...
    def accumulate(
        self, x: NDArray[Any], y: NDArray[Any] | None = None, *, length: int = -1, threads: int = 1
    ) -> None: ...
    def accumulate_joined(
        self,
        held: list[NDArray[Any]],
        block: list[NDArray[Any]],
        *,
        head_start: int,
        head_stop: int,
        tail: int,
        threads: int = 1,
    ) -> None: ...
    def merge(self, later: State) -> State: ...
    def finish(
        self, *, threads: int = 1
    ) -> tuple[NDArray[np.float64] | None, NDArray[np.float64] | None, NDArray[np.complex128] | None]: ...
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...
    @property
    def settings(self) -> dict[str, Any]: ...
    @property
    def channels(self) -> int: ...
    @property
    def segments(self) -> int: ...
    @property
    def kept(self) -> NDArray[np.uint64]: ...
    @property
    def frequencies(self) -> int: ...

def segments_in(length: int, nperseg: int, noverlap: int) -> int: ...
def clear_plan_cache() -> None: ...
def cached_plans() -> int: ...

MAX_THREADS: int
MAX_TRANSFORM_LENGTH: int
def wait_for_measured_plans() -> None: ...
def simd_level() -> str: ...
def short_time(
    x: NDArray[Any],
    out: NDArray[Any],
    *,
    detrend: Literal["none", "constant", "linear"],
    nperseg: int,
    step: int,
    nfft: int,
    onesided: bool,
    mode: Literal["power", "complex"],
    window: NDArray[np.float64],
    factor: NDArray[np.float64],
    first: int = 0,
    count: int,
    column: int = 0,
    threads: int = 1,
    omit_nonfinite: bool = False,
) -> None: ...
def wavelet_bank(
    x: NDArray[Any],
    taps: NDArray[np.complex128],
    offsets: list[int],
    shifts: list[int],
    *,
    real_taps: bool,
    nfft: int,
    output: Literal["complex", "real", "power", "phase", "sums"],
    start: int = 0,
    step: int = 1,
    columns: int,
    rows: NDArray[Any] | None = None,
    power_sums: NDArray[Any] | None = None,
    unit_sums: NDArray[Any] | None = None,
    threads: int = 1,
) -> None: ...
def thomson_weights(
    power: NDArray[np.float64],
    ratios: NDArray[np.float64],
    var: NDArray[np.float64],
    *,
    max_iter: int,
    psd: NDArray[np.float64],
    weights: NDArray[np.float64] | None = None,
    threads: int = 1,
) -> int: ...
