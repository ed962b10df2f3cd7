"""vantel: fast Welch power spectral density estimates on FFTW.

SciPy's functions, many times faster, on all cores: change the import::

    from vantel import welch, csd, coherence

The Brelix estimator lives in the extension module ``vantel.brelix``::

    from vantel.brelix import Brelix

This package module stays light on purpose: importing ``vantel`` does not load
NumPy, SciPy or the extensions; ``welch``, ``csd`` and ``coherence`` are
imported on first use.
"""

__version__ = "0.1.0"
__all__ = ["__version__", "welch", "csd", "coherence"]

_SPECTRAL = ("welch", "csd", "coherence")


def __getattr__(name):
    if name in _SPECTRAL:
        from . import _spectral

        value = getattr(_spectral, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vantel' has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_SPECTRAL))
