"""The scalogram command's parser: the inputs every command reads, the Morlet
wavelets' frequencies and cycles, decimation and pooling, the outputs.
Imports nothing heavy, like the rest of the parser."""

import argparse

from vantel._cli.arguments import (DEFAULT_COLUMNS, INPUTS_RULE, _channel_list, _count, _number, _positive,
                                   _positive_int, _subcommand, add_colour_scale, add_input, add_progress)

DEFAULT_FREQUENCIES = 40
DEFAULT_CYCLES = 7.0  # MNE's default n_cycles
# Without --freqs: from rate / LOWEST_DIVISOR to rate / HIGHEST_DIVISOR,
# an octave below Nyquist down to where a 7-cycle wavelet is a few
# thousand samples long.
LOWEST_DIVISOR, HIGHEST_DIVISOR = 500.0, 4.0

RULE = f"""\
wavelets: MNE's Morlet wavelets (mne.time_frequency.tfr_array_morlet with
zero_mean=True), one per frequency of --freqs LO:HI[:N] ({DEFAULT_FREQUENCIES} frequencies from LO to HI Hz,
evenly spaced, or geometrically with --log; without --freqs, from rate/{LOWEST_DIVISOR:g} to
rate/{HIGHEST_DIVISOR:g}), each of --cycles cycles ({DEFAULT_CYCLES:g}). The power |z|^2 of the
convolution is computed at every --decim-th sample (1), read block by block
with halos of the longest wavelet either side, so that the result equals the
transform of the whole recording at once. Adjacent kept samples are pooled
(their mean power) into at most --columns columns.

{INPUTS_RULE}

outputs: a report on stdout; --out FILE.npz the frequencies, the column times
(seconds from the start of the file) and the scalogram [channel, frequency,
time] with the settings; --plot FILE.png|.svg|.pdf one panel per channel, the
power in dB (dBFS for sound files) on a colour scale of --range dB, on a
logarithmic frequency axis with --log. Files appear whole or not at all.
Exit status 2 for bad usage or input, 130 when interrupted."""

EXAMPLES = """\
examples:
  vantel scalogram birdsong.flac --freqs 500:8000:60 --log --plot birdsong.png
  vantel scalogram eeg.npy --rate 500 --freqs 4:100 --log --cycles 5 --decim 5 --out eeg.npz"""


def _frequencies(text):
    """LO:HI[:N] as (LO, HI, N): frequencies in Hz, LO <= HI, N of them."""
    parts = text.split(":")
    if len(parts) not in (2, 3):
        raise argparse.ArgumentTypeError(f"{text!r} is not LO:HI or LO:HI:N")
    low, high = (_positive(part) for part in parts[:2])
    count = _positive_int(parts[2]) if len(parts) == 3 else DEFAULT_FREQUENCIES
    if low > high or (low == high and count > 1):
        raise argparse.ArgumentTypeError(f"{text}: LO must be below HI (or equal to it with N = 1)")
    return low, high, count


def add_scalogram(commands):
    scalogram = _subcommand(
        commands, "scalogram", "Morlet wavelet power of each channel over time",
        "A scalogram per channel: the power of the recording's convolution with Morlet wavelets, in time.",
        RULE + "\n\n" + EXAMPLES)
    scalogram.add_argument("file", metavar="FILE", help="the recording")
    scalogram.add_argument("--select", type=_channel_list, metavar="LIST", help="channels to analyse, e.g. 0,2 (all)")

    add_input(scalogram)  # the inputs of every command

    estimate = scalogram.add_argument_group("estimate")
    estimate.add_argument("--freqs", type=_frequencies, metavar="LO:HI[:N]",
                          help=f"the wavelets' frequencies in Hz, N of them ({DEFAULT_FREQUENCIES})")
    estimate.add_argument("--log", action="store_true",
                          help="geometrically spaced frequencies, drawn on a logarithmic axis")
    estimate.add_argument("--cycles", type=_cycles, default=DEFAULT_CYCLES, metavar="N",
                          help=f"cycles of each wavelet: longer is finer in frequency, coarser in time "
                               f"({DEFAULT_CYCLES:g})")
    estimate.add_argument("--decim", type=_positive_int, default=1, metavar="N",
                          help="compute every N-th sample's power only (1)")
    estimate.add_argument("--threads", type=_positive_int, metavar="N", help="worker threads of the transform (1)")

    output = scalogram.add_argument_group("output")
    output.add_argument("--out", metavar="FILE", help="write the numbers: .npz")
    output.add_argument("--plot", metavar="FILE", help="draw the power in dB, one panel per channel: .png, .svg "
                                                      "or .pdf")
    output.add_argument("--columns", type=_count, default=DEFAULT_COLUMNS, metavar="N",
                        help="pool adjacent kept samples (mean power) to keep at most N columns, in the picture "
                             f"and in --out; 0 keeps every one ({DEFAULT_COLUMNS})")
    output.add_argument("--force", action="store_true",
                        help="replace an --out or --plot file even if it is write-protected")
    add_colour_scale(output)  # drawn as the spectrogram is
    add_progress(output)


def _cycles(text):
    value = _number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of cycles")
    return value
