"""``vantel`` and ``python -m vantel``: spectra and spectrograms of recordings from the shell.

    vantel psd FILE [options]          one spectrum per channel
    vantel coherence FILE [options]    coherence and cross spectrum of two channels, or of two files
    vantel spectrogram FILE [options]  how the spectrum of each channel changes over time
    vantel completion bash             a bash completion script

``vantel --help`` and ``vantel psd --help`` tell the rest.
"""

import sys

from vantel._cli.main import main

if __name__ == "__main__":
    sys.exit(main())
