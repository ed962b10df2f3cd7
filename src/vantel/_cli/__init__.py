"""The ``vantel`` command line: spectra of recordings of any size from the shell.

One job per module: ``arguments`` (the parser and its checks), ``sources``
(recordings read block by block), ``segments`` (the estimate's settings and the
default segment lengths), ``gaps`` (--nan-policy raise, in the file's channels
and samples), ``analysis`` (the streaming estimate with progress),
``spectrogram`` (its columns, pooled as they come), ``report`` (peaks and the
text on stdout), ``outputs`` (numbers written whole or not at all), ``plot``
(the spectrum's figure), ``spectrogram_plot`` (the spectrogram's picture),
``scalogram`` and ``scalogram_arguments`` (the Morlet power, streamed with halos, and its
options), ``scalogram_plot`` (its picture), ``completion`` (the shell's completion script, written from the parser),
``main`` (the order of the work and the exit statuses).
"""
