"""What vantel keeps between calls, and how to give it back."""

from __future__ import annotations

from . import _engine


def clear_caches() -> None:
    """Gives back the memory of the caches: the named windows, the DPSS
    tapers and the FFT plans (with their buffers). Later calls make them
    again as needed.

    See Also
    --------
    welch, multitaper : Functions whose windows, tapers and plans are cached.

    Examples
    --------
    Results do not depend on the caches, only the time a first call takes:

    >>> import numpy as np
    >>> import vantel
    >>> x = np.random.default_rng(0).standard_normal(4096)
    >>> before = vantel.welch(x, nperseg=256)[1]
    >>> vantel.clear_caches()
    >>> bool(np.allclose(vantel.welch(x, nperseg=256)[1], before))
    True
    """
    from . import _tapers
    from ._windows import _named_window

    _named_window.clear()
    _tapers.CACHE.clear()
    _engine.clear_plan_cache()
