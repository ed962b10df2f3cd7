from types import ModuleType
from typing import Any, SupportsFloat, SupportsInt

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

numpy: ModuleType
signal: ModuleType
__test__: dict[str, str]

@disjoint_base
class Brelix:
    """Welch power spectral density estimator on FFTW."""

    def __new__(
        cls,
        Nft: SupportsInt | str | None = None,
        rbw: Any = None,
        rate: SupportsFloat = 1,
        window: str | tuple[Any, ...] = "hann",
        step: SupportsFloat = 0.5,
        threads: SupportsInt | SupportsFloat = 1,
        dtype: npt.DTypeLike = np.float64,
    ) -> "Brelix": ...
    def psd(self, X: npt.ArrayLike, /) -> npt.NDArray[np.float64]:
        """Averaged one-sided power spectral density of X (Nout bins)."""
    def cross(
        self, X: npt.NDArray[np.float64], Y: npt.NDArray[np.float64]
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.complex128]]:
        """Auto spectra of X and Y and their cross spectrum X·conj(Y)."""
    @property
    def Nft(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Navg(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def f(self) -> npt.NDArray[np.float64]: ...
    @property
    def is_complex(self) -> bool: ...
    def __reduce__(self) -> Any: ...
    def __setstate__(self, state: Any, /) -> None: ...
