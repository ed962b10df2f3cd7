"""The order of the work and the exit statuses.

Everything that can be refused is refused before the first block is read:
destinations, inputs, the span, the settings. Status 0 when done, 2 for bad
usage or input (one line on stderr), 130 on Ctrl-C and 143 on SIGTERM (no
output left behind), 1 when the system refuses (a full disk)."""

import os
import signal
import sys

from vantel._cli.arguments import build_parser
from vantel._cli.errors import UsageError


def main(argv=None):
    args = build_parser().parse_args(argv)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        # As an exception, so that pending output files are removed on the way out.
        signal.signal(signal.SIGTERM, _terminated)
    try:
        return _run(args)
    except UsageError as error:
        _message(f"vantel {args.command}: {error}")
        return 2
    except KeyboardInterrupt:
        _message("vantel: interrupted")
        return 130
    except BrokenPipeError:
        # The reader of stdout has gone (`vantel ... | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        _message(f"vantel {args.command}: {error}")
        return 1


def _terminated(signum, frame):
    raise SystemExit(128 + signum)


def _message(text):
    print(text, file=sys.stderr, flush=True)


def _run(args):
    from vantel._cli import outputs

    files = [args.file] + ([args.file2] if getattr(args, "file2", None) else [])
    if args.out:
        outputs.check_destination(args.out, outputs.NUMBER_FORMATS, "--out", files)
    if args.plot:
        outputs.check_destination(args.plot, outputs.PLOT_FORMATS, "--plot", files)
        _check_matplotlib()
        if args.out and os.path.abspath(args.out) == os.path.abspath(args.plot):
            raise UsageError("--out and --plot name the same file")

    from vantel._cli import analysis, report, segments, sources

    recordings = [sources.open_recording(path, args) for path in files]
    spans = _spans(args, recordings)
    rate = recordings[0].rate
    settings = segments.settings_from(args, rate, spans[0].count)
    is_complex = any(recording.is_complex for recording in recordings)
    if args.center_frequency is not None and not is_complex:
        raise UsageError("--center-frequency is for complex (IQ) samples, whose spectrum is two-sided; "
                         f"{files[0]} holds real samples")
    _check_median_memory(args, settings, spans, is_complex)
    show_progress = args.progress or (not args.quiet and sys.stderr.isatty())

    if args.command == "psd":
        result = analysis.estimate_psd(recordings[0], spans[0], settings, show_progress, args.center_frequency)
        lines = report.psd_report(recordings[0], spans[0], settings, result, args.peaks)
        names = ["frequency"] + [f"channel_{c}" for c in spans[0].selection]
        table = _columns(result.frequency, *result.psd)
        arrays = dict(frequency=result.frequency, psd=result.psd, channels=spans[0].selection)
    else:
        result = analysis.estimate_coherence(list(zip(recordings, spans)), settings, show_progress,
                                             args.center_frequency)
        lines = report.coherence_report(recordings, spans, settings, result, args.peaks)
        names = ["frequency", "coherence", "psd_x", "psd_y", "csd_real", "csd_imag"]
        table = _columns(result.frequency, result.coherence, result.psd_x, result.psd_y, result.csd.real,
                         result.csd.imag)
        arrays = dict(frequency=result.frequency, coherence=result.coherence, csd=result.csd, psd_x=result.psd_x,
                      psd_y=result.psd_y, channels=[spans[0].selection[0], spans[-1].selection[-1]])
    arrays.update(rate=rate, nperseg=settings.nperseg, noverlap=settings.noverlap, nfft=settings.nfft,
                  segments=result.segments, window=segments.window_text(settings.window),
                  detrend=str(settings.detrend or "none"), scaling=settings.scaling, average=settings.average)

    with outputs.PendingFiles() as pending:
        if args.out:
            outputs.write_numbers(pending, args.out, names, table, arrays, sys.stdout.buffer)
        if args.plot:
            with pending.open(args.plot) as stream:
                _draw(stream, args, files, spans, settings, result)
    # With the numbers on stdout, the report goes to stderr.
    report_stream = sys.stderr if args.out == outputs.STDOUT else sys.stdout
    if not (args.quiet and report_stream is sys.stderr):
        print("\n".join(lines), file=report_stream, flush=True)
    if not args.quiet:
        for path in (args.out, args.plot):
            if path and path != outputs.STDOUT:
                _message(f"vantel: wrote {path}")
    return 0


def _check_matplotlib():
    import importlib.util

    if importlib.util.find_spec("matplotlib") is None:
        raise UsageError("--plot needs matplotlib, which is not installed: pip install 'vantel[plot]'")


def _spans(args, recordings):
    """The channels and frames to analyse in each recording."""
    from vantel._cli.analysis import Span

    first = recordings[0]
    if args.command == "psd":
        selection = args.select or list(range(first.channels))
    elif len(recordings) == 1:
        if first.channels < 2 and not args.select:
            raise UsageError(f"{first.path} has one channel: coherence needs two channels of one file, "
                             "or a second file")
        selection = args.select or [0, 1]
    else:
        selection = args.select or [0, 0]
        if recordings[1].rate != first.rate:
            raise UsageError(f"{first.path} is at {first.rate:g} Hz and {recordings[1].path} at "
                             f"{recordings[1].rate:g} Hz: coherence needs one rate")
    if args.command == "coherence" and len(selection) != 2:
        raise UsageError(f"--select {','.join(map(str, selection))}: coherence takes two channels, x and y")
    per_recording = [selection] if len(recordings) == 1 else [[selection[0]], [selection[1]]]
    if len(recordings) == 1 and len(set(selection)) != len(selection):
        # Of two files, 0,0 is channel 0 of each; of one, a channel named twice.
        raise UsageError(f"--select {','.join(map(str, selection))} names a channel twice")
    for recording, chosen in zip(recordings, per_recording):
        for channel in chosen:
            if channel >= recording.channels:
                raise UsageError(f"--select {channel}: {recording.path} has {recording.channels} channel"
                                 f"{'s' if recording.channels != 1 else ''}, numbered from 0")

    for recording in recordings:
        if recording.frames == 0:
            raise UsageError(f"{recording.path}: holds no samples")
    start = round(args.start * first.rate)
    frames = min(recording.frames for recording in recordings)
    if start >= frames:
        raise UsageError(f"--start {args.start:g} s is at or beyond the end of the recording "
                         f"({frames / first.rate:.6g} s)")
    count = frames - start
    if args.duration is not None:
        count = min(count, round(args.duration * first.rate))
    return [Span(chosen, start, count) for chosen in per_recording]


def _check_median_memory(args, settings, spans, is_complex):
    """The median needs every segment's periodogram until the end: refuse,
    before reading, one that would take more than half the memory available,
    rather than be killed by the system hours into a large file."""
    if settings.average != "median":
        return
    step = settings.nperseg - settings.noverlap
    segments = (spans[0].count - settings.nperseg) // step + 1
    bins = settings.nfft if is_complex else settings.nfft // 2 + 1
    # float64 per bin and channel; the cross spectrum adds a complex128 one.
    per_bin = 8 * len(spans[0].selection) if args.command == "psd" else 8 + 8 + 16
    needed = segments * bins * per_bin
    try:
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return
    if needed > available / 2:
        raise UsageError(f"--average median keeps all {segments:,} periodograms: {needed / 2**30:,.1f} GiB here, "
                         f"more than half the {available / 2**30:,.1f} GiB available; analyse less with --duration, "
                         "use longer segments, or --average mean")


def _columns(*columns):
    import numpy as np

    return np.column_stack(columns)


def _draw(stream, args, files, spans, settings, result):
    import numpy as np

    from vantel._cli import plot, report
    from vantel._cli.segments import window_text

    step = report.bin_step(result.frequency)
    unit = report.level_unit(settings.scaling)
    if args.command == "psd":
        curves = [(f"channel {c}", report.db(p)) for c, p in zip(spans[0].selection, result.psd)]
        coherence = None
        label_curves = range(len(curves))
    else:
        x, y = spans[0].selection[0], spans[-1].selection[-1]
        curves = [(f"x: channel {x}", report.db(result.psd_x)), (f"y: channel {y}", report.db(result.psd_y)),
                  ("|Pxy|", report.db(result.csd))]
        coherence = result.coherence
        label_curves = [0, 1]
    found = [(i, k) for i in label_curves for k in report.strongest_peaks(curves[i][1], args.peaks)]
    found.sort(key=lambda mark: -curves[mark[0]][1][mark[1]])
    title = (f"{', '.join(os.path.basename(f) for f in files)}: {args.command}, {result.segments:,} segments of "
             f"{settings.nperseg:,} samples, {window_text(settings.window)} window, {settings.average}")
    plot.draw(stream, os.path.splitext(args.plot)[1][1:].lower(), np.asarray(result.frequency), curves, found,
              title, f"{settings.scaling} (dB re 1 {unit})", args.logf,
              lambda value: report.frequency_text(value, step), coherence)
