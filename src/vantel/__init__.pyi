from typing import Any, Callable, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

_Window = str | tuple[Any, ...] | ArrayLike
_Detrend = Literal["constant", "linear"] | Literal[False] | Callable[[NDArray[Any]], NDArray[Any]]

def welch(
    x: ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    average: Literal["mean", "median", "max", "min"] = "mean",
    *,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
def csd(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    average: Literal["mean", "median", "max", "min"] = "mean",
    *,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.inexact[Any]]]: ...
def coherence(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    axis: int = -1,
    *,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...

def multitaper(
    x: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float = 4.0,
    K: int | None = None,
    low_bias: bool = True,
    adaptive: bool = False,
    max_iter: int = 150,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    nperseg: int | None = None,
    noverlap: int | None = None,
    axis: int = -1,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
def multitaper_csd(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float = 4.0,
    K: int | None = None,
    low_bias: bool = True,
    adaptive: bool = False,
    max_iter: int = 150,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    nperseg: int | None = None,
    noverlap: int | None = None,
    axis: int = -1,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.complexfloating[Any, Any]]]: ...
def multitaper_coherence(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float = 4.0,
    K: int | None = None,
    low_bias: bool = True,
    adaptive: bool = False,
    max_iter: int = 150,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    nperseg: int | None = None,
    noverlap: int | None = None,
    axis: int = -1,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...

class Welch:
    def __init__(
        self,
        fs: float = 1.0,
        window: _Window = "hann",
        nperseg: int | None = 256,
        noverlap: int | None = None,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        scaling: Literal["density", "spectrum"] = "density",
        average: Literal["mean", "median", "max", "min"] = "mean",
        *,
        threads: int | None = None,
    ) -> None: ...
    def update(self, block: ArrayLike, axis: int = -1) -> Welch: ...
    def result(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def merge(self, other: Welch) -> Welch: ...
    def reset(self) -> Welch: ...
    @property
    def count(self) -> int: ...
    @property
    def samples(self) -> int: ...

class CrossWelch:
    def __init__(
        self,
        fs: float = 1.0,
        window: _Window = "hann",
        nperseg: int | None = 256,
        noverlap: int | None = None,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        scaling: Literal["density", "spectrum"] = "density",
        average: Literal["mean", "median", "max", "min"] = "mean",
        *,
        threads: int | None = None,
    ) -> None: ...
    def update(self, x_block: ArrayLike, y_block: ArrayLike, axis: int = -1) -> CrossWelch: ...
    def result(self) -> tuple[NDArray[np.float64], NDArray[np.inexact[Any]]]: ...
    def coherence(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def psd_x(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def psd_y(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def merge(self, other: CrossWelch) -> CrossWelch: ...
    def reset(self) -> CrossWelch: ...
    @property
    def count(self) -> int: ...
    @property
    def samples(self) -> int: ...
