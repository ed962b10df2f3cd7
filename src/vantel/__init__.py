"""vantel: fast Welch power spectral density estimates on FFTW.

The estimator lives in the extension module ``vantel.brelix``::

    from vantel.brelix import Brelix

This package module stays light on purpose: importing ``vantel`` does not load
NumPy, SciPy or the extension.
"""

__version__ = "0.1.0"
__all__ = ["__version__"]
