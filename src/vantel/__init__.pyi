from typing import Any, Callable, Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
__all__ = [
    "__version__", "welch", "csd", "coherence", "Welch", "CrossWelch", "clear_caches", "spectrogram", "stft",
    "istft", "Spectrogram", "ShortTimeFFT", "multitaper", "multitaper_csd", "multitaper_coherence", "Multitaper",
    "cwt", "ricker", "morlet2",
]

_Window = str | tuple[Any, ...] | ArrayLike
_Detrend = Literal["constant", "linear"] | Literal[False] | Callable[[NDArray[Any]], NDArray[Any]]
_NanPolicy = Literal["propagate", "omit", "raise"]
_Interval = tuple[NDArray[np.floating[Any]], NDArray[np.floating[Any]]]

@overload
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
    confidence: None = None,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
@overload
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
    confidence: float,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]], _Interval]: ...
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
    nan_policy: _NanPolicy = "propagate",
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
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...

def clear_caches() -> None: ...
@overload
def multitaper(
    x: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float | None = None,
    bandwidth: float | None = None,
    fmin: float | None = None,
    fmax: float | None = None,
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
    confidence: None = None,
    nan_policy: Literal["propagate", "raise", "omit"] = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
@overload
def multitaper(
    x: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float | None = None,
    bandwidth: float | None = None,
    fmin: float | None = None,
    fmax: float | None = None,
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
    confidence: float,
    nan_policy: Literal["propagate", "raise", "omit"] = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]], _Interval]: ...
def multitaper_csd(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float | None = None,
    bandwidth: float | None = None,
    fmin: float | None = None,
    fmax: float | None = None,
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
    nan_policy: Literal["propagate", "raise", "omit"] = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.complexfloating[Any, Any]]]: ...
def multitaper_coherence(
    x: ArrayLike,
    y: ArrayLike,
    fs: float = 1.0,
    *,
    NW: float | None = None,
    bandwidth: float | None = None,
    fmin: float | None = None,
    fmax: float | None = None,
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
    nan_policy: Literal["propagate", "raise", "omit"] = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...

class Welch:
    def __init__(
        self,
        fs: float = 1.0,
        window: _Window = "hann",
        nperseg: int | None = None,
        noverlap: int | None = None,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        scaling: Literal["density", "spectrum"] = "density",
        average: Literal["mean", "median", "max", "min"] = "mean",
        *,
        threads: int | None = None,
        nan_policy: _NanPolicy = "propagate",
    ) -> None: ...
    def update(self, block: ArrayLike, axis: int = -1) -> Welch: ...
    @overload
    def result(self, *, confidence: None = None) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    @overload
    def result(self, *, confidence: float) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]], _Interval]: ...
    def merge(self, other: Welch) -> Welch: ...
    def reset(self) -> Welch: ...
    @property
    def count(self) -> int | NDArray[np.int64]: ...
    @property
    def samples(self) -> int: ...

class Multitaper:
    def __init__(
        self,
        fs: float = 1.0,
        *,
        nperseg: int,
        NW: float = 4.0,
        K: int | None = None,
        low_bias: bool = True,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        noverlap: int | None = None,
        threads: int | None = None,
        nan_policy: _NanPolicy = "propagate",
    ) -> None: ...
    def update(self, block: ArrayLike, axis: int = -1) -> Multitaper: ...
    def result(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def merge(self, other: Multitaper) -> Multitaper: ...
    def reset(self) -> Multitaper: ...
    @property
    def count(self) -> int | NDArray[np.int64]: ...
    @property
    def samples(self) -> int: ...

class CrossWelch:
    def __init__(
        self,
        fs: float = 1.0,
        window: _Window = "hann",
        nperseg: int | None = None,
        noverlap: int | None = None,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        scaling: Literal["density", "spectrum"] = "density",
        average: Literal["mean", "median", "max", "min"] = "mean",
        *,
        threads: int | None = None,
        nan_policy: _NanPolicy = "propagate",
    ) -> None: ...
    def update(self, x_block: ArrayLike, y_block: ArrayLike, axis: int = -1) -> CrossWelch: ...
    def result(self) -> tuple[NDArray[np.float64], NDArray[np.inexact[Any]]]: ...
    def coherence(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def psd_x(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def psd_y(self) -> tuple[NDArray[np.float64], NDArray[np.floating[Any]]]: ...
    def merge(self, other: CrossWelch) -> CrossWelch: ...
    def reset(self) -> CrossWelch: ...
    @property
    def count(self) -> int | NDArray[np.int64]: ...
    @property
    def samples(self) -> int: ...

_Mode = Literal["psd", "complex", "magnitude", "angle", "phase"]

def spectrogram(
    x: ArrayLike,
    fs: float = 1.0,
    window: _Window = ("tukey", 0.25),
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    mode: _Mode = "psd",
    *,
    threads: int | None = None,
    nan_policy: Literal["propagate", "omit", "raise"] = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]]: ...
def stft(
    x: ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int = 256,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = False,
    return_onesided: bool = True,
    boundary: Literal["even", "odd", "constant", "zeros"] | None = "zeros",
    padded: bool = True,
    axis: int = -1,
    scaling: Literal["spectrum", "psd"] = "spectrum",
    *,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.complexfloating[Any, Any]]]: ...
def istft(
    Zxx: ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    input_onesided: bool = True,
    boundary: bool = True,
    time_axis: int = -1,
    freq_axis: int = -2,
    scaling: Literal["spectrum", "psd"] = "spectrum",
    *,
    threads: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[Any]]: ...

class Spectrogram:
    def __init__(
        self,
        fs: float = 1.0,
        window: _Window = ("tukey", 0.25),
        nperseg: int | None = None,
        noverlap: int | None = None,
        nfft: int | None = None,
        detrend: _Detrend = "constant",
        return_onesided: bool = True,
        scaling: Literal["density", "spectrum"] = "density",
        mode: _Mode = "psd",
        *,
        threads: int | None = None,
        nan_policy: Literal["propagate", "omit", "raise"] = "propagate",
    ) -> None: ...
    def update(self, block: ArrayLike, axis: int = -1) -> tuple[NDArray[np.float64], NDArray[Any]]: ...
    def reset(self) -> Spectrogram: ...
    @property
    def f(self) -> NDArray[np.float64]: ...
    @property
    def segments(self) -> int: ...
    @property
    def samples(self) -> int: ...

import scipy.signal

class ShortTimeFFT(scipy.signal.ShortTimeFFT):
    def __init__(
        self,
        win: NDArray[Any],
        hop: int,
        fs: float,
        *,
        fft_mode: Literal["twosided", "centered", "onesided", "onesided2X"] = "onesided",
        mfft: int | None = None,
        dual_win: NDArray[Any] | None = None,
        scale_to: Literal["magnitude", "psd"] | None = None,
        phase_shift: int | None = 0,
        threads: int | None = None,
    ) -> None: ...
    # SciPy's methods, run on the engine: the same arguments and results.
    def stft_detrend(
        self,
        x: ArrayLike,
        detr: Callable[..., Any] | Literal["linear", "constant"] | None,
        p0: int | None = None,
        p1: int | None = None,
        *,
        k_offset: int = 0,
        padding: Literal["zeros", "edge", "even", "odd"] = "zeros",
        axis: int = -1,
    ) -> NDArray[Any]: ...
    def spectrogram(
        self,
        x: ArrayLike,
        y: ArrayLike | None = None,
        detr: Callable[..., Any] | Literal["linear", "constant"] | None = None,
        *,
        p0: int | None = None,
        p1: int | None = None,
        k_offset: int = 0,
        padding: Literal["zeros", "edge", "even", "odd"] = "zeros",
        axis: int = -1,
    ) -> NDArray[Any]: ...
    def istft(
        self, S: ArrayLike, k0: int = 0, k1: int | None = None, *, f_axis: int = -2, t_axis: int = -1
    ) -> NDArray[Any]: ...

# The continuous wavelet transform (SciPy 1.14's, removed in 1.15).
def ricker(points: float, a: float) -> NDArray[np.float64]: ...
def morlet2(M: float, s: float, w: float = 5.0) -> NDArray[np.complex128]: ...
def cwt(
    data: ArrayLike,
    wavelet: Callable[..., ArrayLike],
    widths: ArrayLike,
    dtype: Any = None,
    *,
    threads: int | None = 1,
    **kwargs: Any,
) -> NDArray[Any]: ...
