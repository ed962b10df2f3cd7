"""The figure: levels in dB against frequency, one line per channel, the
strongest peaks labelled without overlap, the coherence below for
``coherence``. Drawn with matplotlib's Agg canvas, no display needed."""

import numpy as np

from vantel._cli.report import COHERENT  # drawn as a line on the coherence panel

DPI = 100
SIZE = {False: (12.0, 7.0), True: (12.0, 9.0)}  # inches, without and with a coherence panel
MOST_LABELS = 12  # beyond this a figure shows labels instead of spectra
LIFT = 6.0  # pixels between a peak and its label
GAP = 3.0  # pixels kept between labels, room for their white ground
FIT_ROUNDS = 8  # raisings of the level axis to fit the labels (each more than the last overflow)


COHERENCE_COLOR = "C3"  # apart from the three spectra's C0, C1, C2


def pixel_size(with_coherence, dpi=DPI):
    width, height = SIZE[with_coherence]
    return round(width * dpi), round(height * dpi)


def place_labels(anchors, sizes, lift=LIFT, gap=GAP, span=None):
    """Lower-left corners of label boxes, each centred above its anchor
    (shifted sideways only to stay within `span`) and no two overlapping.

    Labels are placed in the order given (most important first): each starts
    `lift` pixels above its anchor and rises just above every box already
    placed that it would overlap. Boxes only rise, and one that has risen
    above a box never meets it again, so this ends. anchors: (x, y) and sizes:
    (width, height), in pixels with y upwards; span: (left, right) pixels the
    boxes must stay between (the axes), or None."""
    placed = []
    for (x, y), (width, height) in zip(anchors, sizes):
        left, bottom = x - width / 2, y + lift
        if span is not None:  # a label at either edge would be cut off there
            left = max(span[0], min(left, span[1] - width))
        moved = True
        while moved:
            moved = False
            for other_left, other_bottom, other_width, other_height in placed:
                if (left < other_left + other_width + gap and other_left < left + width + gap
                        and bottom < other_bottom + other_height + gap and other_bottom < bottom + height + gap):
                    bottom = other_bottom + other_height + gap
                    moved = True
        placed.append((left, bottom, width, height))
    return [(left, bottom) for left, bottom, _, _ in placed]


def _level_limits(curves, level_range):
    """From the lowest level drawn, but no lower than `level_range` dB below
    the highest (a codec's stop band at -240 dB would squeeze the signal into
    a sliver of the axes), to room above the highest level for the labels.
    None when no level is finite."""
    levels = np.concatenate([values for _, values in curves])
    levels = levels[np.isfinite(levels)]
    if len(levels) == 0:
        return None
    top = float(levels.max())
    bottom = min(max(float(levels.min()) - 3.0, top - level_range), top - 10.0)
    return bottom, top + 0.18 * (top - bottom)


def draw(stream, kind, *args, dpi=DPI, **kwargs):
    """Writes the figure to a binary stream in format `kind` (png, svg, pdf)."""
    figure(*args, dpi=dpi, **kwargs).savefig(stream, format=kind, dpi=dpi)


def shown_bins(frequency, logf, fmin=None, fmax=None):
    """The bins a frequency axis draws: those from fmin to fmax, above 0 Hz
    on a log axis."""
    frequency = np.asarray(frequency, float)
    shown = frequency > 0 if logf else np.ones(len(frequency), bool)
    if fmin is not None:
        shown &= frequency >= fmin
    if fmax is not None:
        shown &= frequency <= fmax
    return shown


NYQUIST_NOTE = "the Nyquist bin drawn doubled, as every bin between; the numbers keep SciPy's half"


def nyquist_doubled(levels_db, onesided, nfft):
    """The levels as drawn: a one-sided spectrum of even nfft holds the
    Nyquist bin once (SciPy's convention: it has no negative twin to fold
    in), 3 dB under a flat spectrum's other bins, which on a picture reads
    as a fall at the band's edge. Drawn doubled; (levels, whether it was)."""
    if not onesided or nfft % 2:
        return levels_db, False
    levels_db = np.array(levels_db, float)
    levels_db[-1] += 10 * np.log10(2.0)
    return levels_db, True


def figure(frequency, curves, marks, title, ylabel, logf, frequency_text, coherence=None, *, level_range=100.0,
           offset=0.0, xlabel="frequency (Hz)", dpi=DPI, fmin=None, fmax=None, caption=None):
    """The figure, on an Agg canvas.

    curves: [(legend label, level in dB)]; marks: [(curve index, bin)] in
    decreasing importance; coherence: None or its values on the same bins.
    The axis shows frequency - offset (a radio's centre frequency, which on
    the axis would leave ticks that differ only in their last digits), the
    bins from fmin to fmax; caption: a note under the axes."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    with_coherence = coherence is not None
    fig = Figure(figsize=SIZE[with_coherence], dpi=dpi)
    FigureCanvasAgg(fig)
    if with_coherence:
        ax, ax_coherence = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [2.2, 1]})
    else:
        ax, ax_coherence = fig.subplots(), None
    # Fixed margins, not a layout engine: the label placement below works in
    # pixels and needs the axes where they will stay.
    fig.subplots_adjust(left=0.08, right=0.98, top=0.88, bottom=0.08, hspace=0.08)

    axis_frequency = frequency - offset
    shown = shown_bins(frequency, logf, fmin, fmax)
    if caption:
        fig.text(0.98, 0.005, caption, ha="right", va="bottom", fontsize=7, color="0.35")
    lines = []
    for label, level in curves:
        (line,) = ax.plot(axis_frequency[shown], level[shown], lw=0.8, label=label)
        lines.append(line)
    ax.set_ylabel(ylabel)
    ax.legend(loc="lower left", bbox_to_anchor=(0.0, 1.01), ncols=min(len(curves), 6), frameon=False, fontsize=9)
    fig.suptitle(title, fontsize=11)
    (ax_coherence if with_coherence else ax).set_xlabel(xlabel)
    if with_coherence:
        ax_coherence.plot(axis_frequency[shown], coherence[shown], lw=0.8, color=COHERENCE_COLOR)
        ax_coherence.axhline(COHERENT, color="0.45", lw=0.8, ls="--", zorder=1)
        ax_coherence.set_ylim(0.0, 1.05)
        ax_coherence.set_ylabel("magnitude-squared\ncoherence")
        ax.tick_params(labelbottom=False)
    # Limits last, and autoscaling off on every axes: the labels are placed in
    # pixels, which must not move when a shared axis rescales at drawing time.
    low, high = axis_frequency[shown].min(), axis_frequency[shown].max()
    for axes in fig.axes:
        _frequency_axis(axes, logf, low, high)
        axes.set_xlim(low, high)
        axes.set_autoscale_on(False)
    limits = _level_limits([(label, level[shown]) for label, level in curves], level_range)
    if limits is None:
        ax.set_ylim(-100.0, 0.0)
        ax.text(0.5, 0.5, "no finite level to draw: the samples hold NaN or infinite values", ha="center",
                va="center", transform=ax.transAxes)
        return fig
    ax.set_ylim(*limits)
    floor = limits[0]
    marks = [(i, k) for i, k in marks if shown[k] and curves[i][1][k] >= floor][:MOST_LABELS]
    _label_peaks(fig, ax, axis_frequency, frequency, curves, marks, lines, frequency_text)
    return fig


LABELLED_DECADES = 5  # a log axis spanning more labels its decades only


PREFIXES = ((1e9, "G"), (1e6, "M"), (1e3, "k"))  # of Hz on a frequency axis


def hertz_text(value, _position=None):
    """A tick of a frequency axis in Hz (the unit is in the axis label):
    plain below a kilohertz, "0.5" and "250" (engineering notation would
    read "500m", milli of a hertz), with k, M or G beyond, "1.5k"."""
    for scale, prefix in PREFIXES:
        if abs(value) >= scale:
            return f"{value / scale:.6g}{prefix}"
    return f"{value:.6g}"


def hertz_formatter():
    from matplotlib.ticker import FuncFormatter

    return FuncFormatter(hertz_text)


def _frequency_axis(axes, logf, low, high):
    """Ticks in Hz (hertz_text), and on a log axis ticks at 2 and 5 between
    the decades, labelled while they fit: a spectrum of 20 Hz to 20 kHz
    would otherwise read only 100, 1k, 10k."""
    from matplotlib.ticker import LogLocator

    if logf:
        axes.set_xscale("log")
        axes.xaxis.set_minor_locator(LogLocator(base=10, subs=(2.0, 5.0)))
        if np.log10(high / low) <= LABELLED_DECADES:
            axes.xaxis.set_minor_formatter(hertz_formatter())
        axes.tick_params(axis="x", which="minor", labelsize=8)
        axes.grid(alpha=0.15, which="minor")
    axes.xaxis.set_major_formatter(hertz_formatter())
    axes.grid(alpha=0.3, which="major")


def _label_peaks(fig, ax, axis_frequency, frequency, curves, marks, lines, frequency_text):
    if not marks:
        return
    labels, anchors, colors = [], [], []
    for i, k in marks:
        point = (axis_frequency[k], curves[i][1][k])
        colors.append(lines[i].get_color())
        ax.plot(*point, "v", color=colors[-1], ms=5)
        # On a white ground above every line, so that a leader or a curve
        # passing behind a label does not cross out its text.
        labels.append(ax.annotate(
            frequency_text(frequency[k]), point, xytext=(0, LIFT), textcoords="offset pixels", ha="center",
            va="bottom", fontsize=8, color=colors[-1], annotation_clip=False, zorder=5,
            bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none", alpha=0.85)))
        anchors.append(ax.transData.transform(point))
    from matplotlib.text import Text

    renderer = fig.canvas.get_renderer()
    sizes = [(box.width, box.height) for box in (Text.get_window_extent(label, renderer) for label in labels)]
    box = ax.get_window_extent(renderer)
    points = [a.xy for a in labels]
    corners = place_labels(anchors, sizes, span=(box.x0, box.x1))
    # Labels stacked over close peaks can rise above the axes, where they
    # would be cut off or run into the legend: the level axis is raised until
    # they fit. Raising it lowers the peaks too, so a few rounds settle it.
    for _ in range(FIT_ROUNDS):
        tops = [bottom + height for (_, bottom), (_, height) in zip(corners, sizes)]
        highest = int(np.argmax(tops))
        if tops[highest] <= box.y1:
            break
        # The highest label's peak scaled down so that its stack ends GAP
        # pixels under the top (when the stack alone fits the axes).
        peak = anchors[highest][1] - box.y0
        stack = tops[highest] - anchors[highest][1]
        low, high = ax.get_ylim()
        room = max(box.height - stack - GAP, 0.25 * box.height)
        ax.set_ylim(low, low + (high - low) * peak / room)
        anchors = [ax.transData.transform(point) for point in points]
        corners = place_labels(anchors, sizes, span=(box.x0, box.x1))
    for label, point, color, (x, y), (width, _), (left, bottom) in zip(
            labels, (a.xy for a in labels), colors, anchors, sizes, corners):
        label.xyann = (left + width / 2 - x, bottom - y)
        # The leader from the peak to its label, drawn beneath every label.
        ax.annotate("", point, xytext=label.xyann, textcoords="offset pixels", annotation_clip=False, zorder=3,
                    arrowprops=dict(arrowstyle="-", lw=0.5, color=color, shrinkA=0, shrinkB=2))
