"""The command's parser. Imports nothing heavy, so that usage errors answer at
once; the choices of --average, --detrend, --scaling and --nan-policy are the
library's own, read when they are first needed (``--help`` lists them)."""

import argparse
import math
import textwrap
from collections.abc import Sequence

from vantel._cli import segments

# Beyond these a rate is no sample rate a recording has, and its frequencies
# would print with hundreds of digits.
SLOWEST_RATE = 1e-6  # Hz: one sample in 11.6 days
FASTEST_RATE = 1e12  # Hz
DPI_RANGE = (10, 600)

DESCRIPTION = """\
Spectra and spectrograms of recordings of any size, read block by block: sound
files (WAV, FLAC, OGG, AIFF and every other format SoundFile reads), NumPy .npy
files and raw binary samples."""

INPUTS_RULE = """\
inputs: sound files carry their rate and are read in full-scale units (-1 to 1);
.npy files need --rate, and a 2-D array is frames x channels (--channels-first
for channels x frames); raw files need --dtype and --rate, with --channels
interleaved and --offset bytes of header skipped. Integer .npy and raw samples
are analysed as stored. Complex samples (IQ) give a two-sided spectrum centred
on 0 Hz, or on --center-frequency.

gaps: NaN and infinite samples spread into the estimate of their channel
(--nan-policy propagate), leave out the segments holding them (omit: each
channel averages the segments it kept, a spectrogram's columns of those
segments are blank), or end the command naming the channel and the sample of
the file where the first one is (raise)."""

# More columns than a panel has pixels at the usual resolutions: pooling
# shows in no picture, and keeps the memory of any recording to a few MB
# per channel.
DEFAULT_COLUMNS = 1600

SEGMENT_RULE = f"""\
segment length: --nperseg N, or --resolution HZ for segments of ceil(rate / HZ)
samples (bins at most HZ apart). Without either, nperseg is the largest power
of two at most 1/{segments.SEGMENTS_PER_LENGTH} of the samples analysed, kept between \
{segments.SHORTEST} and {segments.LONGEST}: at
the default half overlap that averages 255 to 511 segments, more for long
recordings (whose resolution stops at rate / {segments.LONGEST}) and fewer for those
shorter than {segments.SHORTEST * segments.SEGMENTS_PER_LENGTH:,} samples (which keep \
{segments.SHORTEST}-sample segments).

method: Welch's (--method welch: one --window per segment, the segments'
periodograms combined by --average), or Thomson's multitaper (--method
multitaper: each segment tapered by the DPSS tapers of time-half-bandwidth
--nw, their weighted average averaged over the segments; lower variance at
the same resolution, for a few times the time).

{INPUTS_RULE}

outputs: a report on stdout; --out FILE.csv|.npz|.npy the numbers (--out - for
CSV on stdout, the report then going to stderr); --plot FILE.png|.svg|.pdf the
levels in dB (dBFS for sound files). Files appear whole or not at all. Exit status 2 for bad usage or
input, 130 when interrupted."""

PSD_EXAMPLES = """\
examples:
  vantel psd concert.flac --logf --plot concert.png
  vantel psd vibration.npy --rate 25600 --resolution 0.5 --out vibration.csv
  vantel psd iq.cf32 --dtype complex64 --rate 2.4e6 --center-frequency 100.1e6"""

SPECTROGRAM_RULE = f"""\
segment length: --nperseg N, or --resolution HZ for segments of ceil(rate / HZ)
samples. Without either, nperseg is the largest power of two at most
1/{segments.SPECTROGRAM_SEGMENTS_PER_LENGTH} of the samples analysed, kept between {segments.SHORTEST} and \
{segments.SPECTROGRAM_LONGEST}. Each segment is
one column; a recording of more columns than --columns pools adjacent ones
(their mean power), so that memory stays bounded by the picture, not the
recording.

{INPUTS_RULE}

outputs: a report on stdout; --out FILE.npz the frequencies, the column times
(seconds from the start of the file) and the spectrogram [channel, frequency,
time] with the settings; --plot FILE.png|.svg|.pdf one panel per channel, the
levels in dB (dBFS for sound files) on a colour scale of --range dB. Files
appear whole or not at all. Exit status 2 for bad usage or input, 130 when
interrupted."""

SPECTROGRAM_EXAMPLES = """\
examples:
  vantel spectrogram birdsong.flac --logf --plot birdsong.png
  vantel spectrogram vibration.npy --rate 25600 --nperseg 4096 --out vibration.npz
  vantel spectrogram iq.cf32 --dtype complex64 --rate 2.4e6 --center-frequency 100.1e6 --plot fm.png"""

COHERENCE_EXAMPLES = """\
examples:
  vantel coherence stereo.wav --plot coherence.png
  vantel coherence left.wav right.wav --select 0,0 --out coherence.csv
  vantel coherence sensors.npy --rate 1000 --select 1,3 --nperseg 4096"""

MAIN_EXAMPLES = """\
examples:
  vantel psd concert.flac --logf --plot concert.png
  vantel spectrogram concert.flac --plot concert-spectrogram.png
  vantel psd --help"""

COMPLETION_EXAMPLES = """\
examples:
  source <(vantel completion bash)
  vantel completion bash > ~/.local/share/bash-completion/completions/vantel"""


class LibraryChoices(Sequence):
    """One of the library's tuples of choices (in vantel._checks, or the
    module named), imported on first use: the library loads NumPy, which a
    mistyped option need not wait for."""

    def __init__(self, name, module="_checks"):
        self.name, self.module = name, module

    def _values(self):
        import importlib

        return getattr(importlib.import_module(f"vantel.{self.module}"), self.name)

    def __getitem__(self, index):
        return self._values()[index]

    def __len__(self):
        return len(self._values())


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Descriptions and epilogs filled to the terminal's width, each run of
    plain lines as one paragraph; indented lines (commands, examples) kept as
    written."""

    def _fill_text(self, text, width, indent):
        out, paragraph = [], []

        def flush():
            if paragraph:
                out.append(textwrap.fill(" ".join(paragraph), width, initial_indent=indent,
                                         subsequent_indent=indent, break_on_hyphens=False))
                paragraph.clear()

        for line in text.splitlines():
            if line.startswith(" ") or not line.strip():
                flush()
                out.append(indent + line if line.strip() else "")
            else:
                paragraph.append(line.strip())
        flush()
        return "\n".join(out)


class Parser(argparse.ArgumentParser):
    """Usage errors in one line on stderr with status 2, like every other
    input error of the command."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _whole_number(text, least, most=None):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{text} is not a positive whole number" if least == 1 else f"{text} is negative")
    if most is not None and value > most:
        raise argparse.ArgumentTypeError(f"{text} is more than {most:,}")
    return value


def _positive_int(text):
    return _whole_number(text, 1)


def _length(text):
    return _whole_number(text, 1, segments.MOST_SAMPLES)


def _dpi(text):
    value = _whole_number(text, 1)
    if not DPI_RANGE[0] <= value <= DPI_RANGE[1]:
        raise argparse.ArgumentTypeError(f"{text} is not from {DPI_RANGE[0]} to {DPI_RANGE[1]} dots per inch")
    return value


def _count(text):
    return _whole_number(text, 0)


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text} is not a finite number")
    return value


def _positive(text):
    value = _number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not positive")
    return value


def _rate(text):
    value = _positive(text)
    if not SLOWEST_RATE <= value <= FASTEST_RATE:
        raise argparse.ArgumentTypeError(f"{text} Hz is not a sample rate from {SLOWEST_RATE:g} to {FASTEST_RATE:g} Hz")
    return value


def _not_negative(text):
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


def _fraction(text):
    value = _number(text)
    if not 0 <= value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a fraction from 0 up to (not including) 1")
    return value


def _channel_list(text):
    try:
        values = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of channel numbers") from None
    if any(v < 0 for v in values):
        raise argparse.ArgumentTypeError(f"{text}: channels are numbered from 0")
    return values


def _name_list(text):
    names = [part.strip() for part in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"{text!r}: give a name for each channel, separated by commas")
    return names


def _window(text):
    """'hann' or 'kaiser,8' (SciPy's ('kaiser', 8.0)); checked against SciPy
    once the segment length is known."""
    name, *parameters = text.split(",")
    try:
        values = tuple(float(p) for p in parameters)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: window parameters after the name must be numbers") from None
    return (name, *values) if values else name


METHODS = ("welch", "multitaper")


def add_input(parser):
    """The input options of every command: how to read the recording and
    which span of it. Returns their group."""
    source = parser.add_argument_group("input")
    source.add_argument("--rate", type=_rate, metavar="HZ",
                        help="sample rate (needed for .npy and raw files; overrides a sound file's)")
    source.add_argument("--dtype", metavar="TYPE",
                        help="raw binary samples of this NumPy type: int16, float32, complex64, '>i4', ...")
    source.add_argument("--channels", type=_positive_int, metavar="N",
                        help="interleaved channels of a raw file (1)")
    source.add_argument("--offset", type=_count, metavar="BYTES", help="bytes to skip at the start of a raw file (0)")
    source.add_argument("--channels-first", action="store_true",
                        help="a 2-D .npy array is channels x frames (frames x channels otherwise)")
    source.add_argument("--start", type=_not_negative, default=0.0, metavar="SECONDS",
                        help="start this far into the recording (0)")
    source.add_argument("--duration", type=_positive, metavar="SECONDS",
                        help="analyse this long (to the end)")
    return source


def _add_common(parser, averages=None):
    """The options every command takes; `averages` (the choices of --average)
    for the commands that average segments into one spectrum, None for the
    spectrogram, which keeps every segment's column."""
    spectrogram = averages is None
    source = add_input(parser)
    source.add_argument("--center-frequency", type=_number, metavar="HZ",
                        help="frequency of 0 Hz in complex (IQ) samples: added to the frequency axis")

    estimate = parser.add_argument_group("estimate")
    length = estimate.add_mutually_exclusive_group()
    length.add_argument("--nperseg", type=_length, metavar="N", help="samples per segment (see below)")
    length.add_argument("--resolution", type=_positive, metavar="HZ", help="segments of ceil(rate / HZ) samples")
    estimate.add_argument("--overlap", type=_fraction, default=0.5, metavar="FRACTION",
                          help="overlap of consecutive segments, noverlap = int(nperseg * FRACTION) (0.5)")
    if not spectrogram:
        estimate.add_argument("--method", choices=METHODS, default="welch",
                              help="Welch's segments under one window, or Thomson's multitaper (welch)")
        estimate.add_argument("--nw", type=_positive, metavar="NW",
                              help=f"time-half-bandwidth product of the multitaper's DPSS tapers: "
                                   f"bins 2 NW rate / nperseg wide, about 2 NW tapers ({segments.DEFAULT_NW:g})")
    # No default here: the multitaper refuses a window it was given, not hann.
    estimate.add_argument("--window", type=_window, metavar="NAME[,PARAM...]",
                          help="a window scipy.signal.get_window knows: hann, hamming, blackmanharris, "
                               "kaiser,8, tukey,0.25, ... (hann)")
    estimate.add_argument("--nfft", type=_length, metavar="N", help="FFT length, zero-padding segments (nperseg)")
    estimate.add_argument("--detrend", choices=LibraryChoices("DETRENDS"), default="constant",
                          help="removed from each segment before the window (constant)")
    if not spectrogram:
        estimate.add_argument("--average", choices=averages, default="mean",
                              help="how the segments' periodograms combine (mean)")
    estimate.add_argument("--scaling", choices=LibraryChoices("SCALINGS"), default="density",
                          help="density (units^2/Hz) or spectrum (units^2) (density)")
    estimate.add_argument("--nan-policy", choices=LibraryChoices("NAN_POLICIES", "_nan_policy"),
                          default="propagate", metavar="POLICY",
                          help="what NaN and infinite samples do: propagate, omit or raise (see gaps below) "
                               "(propagate)")
    estimate.add_argument("--threads", type=_positive_int, metavar="N", help="worker threads of the estimator")

    output = parser.add_argument_group("output")
    if spectrogram:
        output.add_argument("--out", metavar="FILE",
                            help="write the numbers: .npz, .npy (the levels only, channels x bins x columns) or "
                                 ".csv (time, frequency and a level per channel on each row; - for stdout), "
                                 "when not too large")
        output.add_argument("--plot", metavar="FILE", help="draw the levels in dB, one panel per channel: .png, "
                                                           ".svg or .pdf")
        output.add_argument("--columns", type=_count, default=DEFAULT_COLUMNS, metavar="N",
                            help="pool adjacent columns (mean power) to keep at most N, in the picture and in "
                                 f"--out; 0 keeps every segment's column ({DEFAULT_COLUMNS})")
    else:
        output.add_argument("--out", metavar="FILE", help="write the numbers: .csv, .npz or .npy; - for CSV on "
                                                          "stdout")
        output.add_argument("--plot", metavar="FILE", help="draw the levels in dB: .png, .svg or .pdf")
    output.add_argument("--force", action="store_true",
                        help="replace an --out or --plot file even if it is write-protected")
    output.add_argument("--logf", action="store_true", help="logarithmic frequency axis in the plot")
    output.add_argument("--fmin", type=_not_negative, metavar="HZ", help="lowest frequency drawn in the plot")
    output.add_argument("--fmax", type=_positive, metavar="HZ", help="highest frequency drawn in the plot")
    output.add_argument("--units", metavar="UNIT",
                        help="the samples' unit, e.g. V or Pa: levels in dB re 1 UNIT^2/Hz (units; dBFS for "
                             "sound files)")
    output.add_argument("--names", type=_name_list, metavar="LIST",
                        help="names of the channels in the plot, one per channel analysed, "
                             "e.g. Z,N,E (channel 0, channel 1, ...)")
    if spectrogram:
        add_colour_scale(output)
        output.add_argument("--shared-scale", action="store_true",
                            help="one colour scale for every panel (each panel its own otherwise)")
    else:
        output.add_argument("--range", type=_positive, default=100.0, metavar="DB", dest="level_range",
                            help="levels more than DB below the highest are neither drawn nor reported as peaks "
                                 "(100)")
        output.add_argument("--dpi", type=_dpi, default=100, metavar="N",
                            help="dots per inch of the plot: a PNG is 12 x 7 inches, 12 x 9 with coherence (100)")
        output.add_argument("--peaks", type=_count, default=5, metavar="N",
                            help="strongest peaks reported per channel (5)")
        output.add_argument("--prominence", type=_positive, default=10.0, metavar="DB",
                            help="how far a peak stands above the valleys on both sides to be reported (10)")
    add_progress(output)


def add_colour_scale(output):
    """--range and --dpi of a picture drawn on a colour scale (the spectrogram's
    and the scalogram's): a level range in dB and a PNG 12 inches wide."""
    output.add_argument("--range", type=_positive, default=80.0, metavar="DB", dest="level_range",
                        help="dynamic range of the colour scale: levels more than DB below the highest are drawn "
                             "as the lowest colour (80)")
    output.add_argument("--dpi", type=_dpi, default=100, metavar="N",
                        help="dots per inch of the plot: a PNG is 12 inches wide (100)")


def add_progress(output):
    """--progress or --quiet, which every command takes: one excludes the other."""
    shown = output.add_mutually_exclusive_group()
    shown.add_argument("--progress", action="store_true",
                       help="show progress even if stderr is no terminal (then a line every few seconds)")
    shown.add_argument("--quiet", action="store_true",
                       help="no progress and no notes on stderr (errors are still told)")


def _subcommand(commands, name, summary, description, epilog):
    return commands.add_parser(name, help=summary, description=description, epilog=epilog,
                               formatter_class=HelpFormatter)


def build_parser():
    parser = Parser(prog="vantel", description=DESCRIPTION, epilog=SEGMENT_RULE + "\n\n" + MAIN_EXAMPLES,
                    formatter_class=HelpFormatter)
    from vantel import __version__

    parser.add_argument("--version", action="version", version=f"vantel {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    psd = _subcommand(commands, "psd", "one spectrum per channel", "One spectrum per channel. " + DESCRIPTION,
                      SEGMENT_RULE + "\n\n" + PSD_EXAMPLES)
    psd.add_argument("file", metavar="FILE", help="the recording")
    psd.add_argument("--select", type=_channel_list, metavar="LIST", help="channels to analyse, e.g. 0,2 (all)")
    _add_common(psd, LibraryChoices("AVERAGES"))

    coherence = _subcommand(
        commands, "coherence", "coherence and cross spectrum of two channels, or of two files",
        "Magnitude-squared coherence |Pxy|^2 / (Pxx Pyy) and cross spectrum of two channels of FILE, or of one "
        "channel of FILE and one of FILE2 (at the same rate). " + DESCRIPTION,
        SEGMENT_RULE + "\n\n" + COHERENCE_EXAMPLES)
    coherence.add_argument("file", metavar="FILE", help="the recording (x)")
    coherence.add_argument("file2", metavar="FILE2", nargs="?", help="a second recording (y)")
    coherence.add_argument("--select", type=_channel_list, metavar="X,Y",
                           help="the two channels: of FILE (0,1), or one of FILE and one of FILE2 (0,0)")
    # Only the averages the library's coherence takes: its ratio of averaged
    # spectra is no coherence for the others.
    _add_common(coherence, LibraryChoices("COHERENCE_AVERAGES"))

    spectrogram = _subcommand(
        commands, "spectrogram", "how the spectrum of each channel changes over time",
        "A spectrogram per channel: the spectrum of each segment, in time. " + DESCRIPTION,
        SPECTROGRAM_RULE + "\n\n" + SPECTROGRAM_EXAMPLES)
    spectrogram.add_argument("file", metavar="FILE", help="the recording")
    spectrogram.add_argument("--select", type=_channel_list, metavar="LIST",
                             help="channels to analyse, e.g. 0,2 (all)")
    _add_common(spectrogram)

    from vantel._cli.scalogram_arguments import add_scalogram

    add_scalogram(commands)

    completion = _subcommand(commands, "completion", "a shell completion script for vantel",
                             "Prints a script that completes vantel's commands, options and their values in the "
                             "shell. Load it in the running shell, or save it where the shell's completion "
                             "looks.", COMPLETION_EXAMPLES)
    completion.add_argument("shell", choices=["bash"], help="the shell (bash)")
    return parser
