"""The spectrogram's picture: one panel per channel, time across, frequency up,
the level in dB as colour over --range dB below each panel's highest (the
highest of all with --shared-scale). Drawn with matplotlib's Agg canvas, no display needed."""

import os

import numpy as np

WIDTH = 12.0  # inches
PANEL_HEIGHT = (1.8, 3.6)  # inches per panel, the least and the most
PANELS_HEIGHT = 8.0  # inches the panels share while each keeps between those
MARGINS_HEIGHT = 1.2  # inches of title and time axis
CLOCK_FROM = 600.0  # seconds: longer spans read in h:mm:ss
CLOCK_STEPS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400)
CLOCK_TICKS = 8  # about as many ticks on a clock axis
COLORMAP = "magma"


def figure_size(panels):
    height = min(max(PANELS_HEIGHT / panels, PANEL_HEIGHT[0]), PANEL_HEIGHT[1])
    return WIDTH, MARGINS_HEIGHT + panels * height


def extent(centres, width):
    """(first, last) edges of equal cells around centres: `width` apart for a
    single cell. A last pooled column of fewer segments is drawn as wide as
    the others: off by less than half a column, a pixel at most."""
    centres = np.asarray(centres, float)
    if len(centres) > 1:
        width = (centres[-1] - centres[0]) / (len(centres) - 1)
    return centres[0] - width / 2, centres[0] + width * (len(centres) - 0.5)


def clock_text(seconds, hours_shown=True):
    """h:mm:ss, or m:ss on an axis that ends within the hour."""
    sign = "-" if seconds < 0 else ""
    whole = int(round(abs(seconds)))
    hours, rest = divmod(whole, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours_shown:
        return f"{sign}{hours}:{minutes:02d}:{seconds:02d}"
    return f"{sign}{minutes}:{seconds:02d}"


def clock_step(span):
    """A step of whole seconds, minutes or hours giving about CLOCK_TICKS ticks."""
    return next((step for step in CLOCK_STEPS if span / step <= CLOCK_TICKS), CLOCK_STEPS[-1])


def time_axis(ax, time_edges):
    """The time axis of a panel spanning time_edges: seconds, or a clock
    (m:ss, h:mm:ss) with round steps once it spans CLOCK_FROM or more."""
    span = time_edges[-1] - time_edges[0]
    if span >= CLOCK_FROM:
        from matplotlib.ticker import FuncFormatter, MultipleLocator

        ax.xaxis.set_major_locator(MultipleLocator(clock_step(span)))
        hours_shown = time_edges[-1] >= 3600
        ax.xaxis.set_major_formatter(FuncFormatter(lambda seconds, _: clock_text(seconds, hours_shown)))
        ax.set_xlabel("time (h:mm:ss)" if hours_shown else "time (m:ss)")
    else:
        ax.set_xlabel("time (s)")


def say_nothing_finite(ax):
    ax.text(0.5, 0.5, "no finite level to draw: the samples hold NaN or infinite values", ha="center", va="center",
            transform=ax.transAxes, color="white")


def pool_max(values, pixels, axis):
    """Adjacent cells along `axis` taken `factor` at a time, each group by
    its highest value, for at most `pixels` cells: a one-bin tone or a
    one-column click keeps its level where a resampled image would drop it
    or blur it away. (pooled values, factor)."""
    cells = values.shape[axis]
    factor = max(1, -(-cells // max(int(pixels), 1)))
    if factor == 1:
        return values, 1
    return np.maximum.reduceat(values, np.arange(0, cells, factor), axis=axis), factor


def figure(frequency, time, power, names, title, unit, *, logf=False, level_range=80.0, offset=0.0,
           segment_seconds=1.0, dpi=100, shared_scale=False, fmin=None, fmax=None):
    """The figure, on an Agg canvas.

    power: (panels, bins, columns), drawn in dB; names: a label per panel;
    the frequency axis shows frequency - offset (a radio's centre
    frequency), the bins from fmin to fmax. Each panel has a colour scale of
    its own over `level_range` dB below its highest level (one for all with
    `shared_scale`): a quiet channel's tone stays visible beside a loud one."""
    from vantel._cli.plot import hertz_formatter, shown_bins
    from vantel._cli.report import db

    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=figure_size(len(power)), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(len(power), 1, sharex=True, squeeze=False)[:, 0]
    fig.suptitle(title, fontsize=11)
    shown = shown_bins(frequency, logf, fmin, fmax)
    axis_frequency = np.asarray(frequency, float)[shown] - offset
    step = abs(frequency[1] - frequency[0]) if len(frequency) > 1 else 1.0
    low, high = extent(axis_frequency, step)
    bottom = max(low, axis_frequency[0] / 2) if logf else low  # on a log axis the lowest cell from half its frequency
    time_edges = extent(time, segment_seconds)
    highest = [np.max(p[shown], initial=-np.inf, where=np.isfinite(p[shown])) for p in power]
    if shared_scale:
        highest = [max(highest)] * len(power)
    images = []
    for ax, name, top in zip(axes, names, highest):
        top = float(db(top)) if np.isfinite(top) else None
        # The levels are set below, once the layout gives the panels' size in pixels.
        image = ax.imshow(np.zeros((1, 1), np.float32), origin="lower", aspect="auto", cmap=COLORMAP,
                          interpolation="nearest", vmin=None if top is None else top - level_range, vmax=top)
        images.append(image)
        ax.set_ylabel(f"{name}\nfrequency (Hz)" if not offset else f"{name}\noffset (Hz)")
        if logf:
            ax.set_yscale("log")
        ax.yaxis.set_major_formatter(hertz_formatter())
        if top is None:
            say_nothing_finite(ax)
        if not shared_scale:
            fig.colorbar(image, ax=ax, label=unit, extend="min", pad=0.01, fraction=0.03)
    time_axis(axes[-1], time_edges)
    if shared_scale:
        fig.colorbar(images[0], ax=list(axes), label=unit, extend="min", pad=0.01, fraction=0.03)
    for ax in axes:  # the limits first: their ticks' labels take room in the layout
        ax.set_ylim(bottom, high)
    axes[-1].set_xlim(time_edges[0], time_edges[-1])
    fig.get_layout_engine().execute(fig)
    for ax, image, channel in zip(axes, images, power):
        # An image, not a mesh of cells: the bins and the columns are evenly
        # spaced, and a million cells as a mesh take hundreds of MB to draw.
        # Pooled by maximum to the panel's pixels, then drawn cell for pixel
        # without smoothing, which would spread a click over a second and
        # fade a tone into its neighbours. In float32, each panel's levels
        # are a quarter of what one channel's float64 power would hold.
        box = ax.get_window_extent()
        # A pixel less than the panel's: the layout settles again when drawn.
        levels, rows = pool_max(channel[shown], box.height - 1, 0)
        levels, columns = pool_max(levels, box.width - 1, 1)
        image.set_data(db(levels).astype(np.float32))
        row_height = (high - low) / len(axis_frequency)
        column_width = (time_edges[1] - time_edges[0]) / channel.shape[-1]
        # A last group of fewer cells is drawn as wide as the others, beyond the axis's end.
        image.set_extent((time_edges[0], time_edges[0] + levels.shape[1] * columns * column_width,
                          low, low + levels.shape[0] * rows * row_height))
        ax.set_ylim(bottom, high)
    axes[-1].set_xlim(time_edges[0], time_edges[-1])
    return fig


def draw(stream, args, recording, span, settings, result):
    """The picture of a spectrogram, in the format of --plot's extension."""
    from vantel._cli import report
    from vantel._cli.segments import taper_text

    pooled = f", {result.factor:,} per column" if result.factor > 1 else ""
    title = (f"{os.path.basename(recording.path)}: spectrogram, {result.segments:,} segments of "
             f"{settings.nperseg:,} samples{pooled}, {taper_text(settings)}")
    unit = f"{settings.scaling} ({report.level_unit(settings.scaling, recording.full_scale, args.units)})"
    offset = args.center_frequency if args.center_frequency and not args.logf else 0.0
    names = args.names or [f"channel {c}" for c in span.selection]
    fig = figure(result.frequency, result.time, result.power, names, title, unit,
                 logf=args.logf, level_range=args.level_range, offset=offset,
                 segment_seconds=settings.nperseg / recording.rate, dpi=args.dpi, shared_scale=args.shared_scale,
                 fmin=args.fmin, fmax=args.fmax)
    fig.savefig(stream, format=os.path.splitext(args.plot)[1][1:].lower(), dpi=args.dpi)
