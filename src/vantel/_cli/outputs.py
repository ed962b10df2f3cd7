"""Output files, whole or not at all: each is written under a temporary name
in its own directory and put in place with os.replace once everything is
written, so that an error or Ctrl-C leaves no file and no half of one."""

import os
import tempfile

from vantel._cli.errors import UsageError

NUMBER_FORMATS = (".csv", ".npz", ".npy")
# The .npz holds every array; .npy the levels alone, (channels, bins,
# columns); a CSV row per column and bin: time, frequency, each channel's level.
SPECTROGRAM_FORMATS = (".npz", ".npy", ".csv")
# A scalogram has one layout of its own (its frequencies, times and power):
# only the .npz holds it.
SCALOGRAM_FORMATS = (".npz",)
PLOT_FORMATS = (".png", ".svg", ".pdf")
STDOUT = "-"


def check_destination(path, formats, option, inputs, force=False):
    """Refuse, before any reading, a destination that cannot be written, and
    (unless `force`) an existing file the user may not write: the rename that
    puts the result in place would replace it all the same."""
    if path == STDOUT and option == "--out" and ".csv" in formats:
        return
    extension = os.path.splitext(path)[1].lower()
    if extension not in formats:
        endings = formats[0] if len(formats) == 1 else f"{', '.join(formats[:-1])} or {formats[-1]}"
        if path == STDOUT:
            what = "numbers on stdout are CSV, a table these numbers do not make"
        elif extension in NUMBER_FORMATS:
            what = f"{extension} holds one table, which these numbers do not make"
        else:
            what = f"cannot tell what to write from {extension or 'a name without extension'}"
        raise UsageError(f"{option} {path}: {what}; end the name with {endings}")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError(f"{option} {path}: there is no directory {directory}")
    if os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a directory")
    if not os.access(directory, os.W_OK):
        raise UsageError(f"{option} {path}: cannot write in {directory}")
    for source in inputs:
        if os.path.exists(path) and os.path.samefile(path, source):
            raise UsageError(f"{option} {path}: is the recording being analysed; choose another name")
    if os.path.exists(path) and not force and not may_write(path):
        raise UsageError(f"{option} {path}: is write-protected; give --force to replace it, or choose another name")


def may_write(path):
    """Whether the user may write the file: its permissions grant it, and
    (as for root, whom permissions do not stop) it is not write-protected by
    a mode without any write bit, as `rm` asks before removing such a file."""
    return os.access(path, os.W_OK) and bool(os.stat(path).st_mode & 0o222)


class PendingFiles:
    """Files opened under temporary names, put in place together on success
    and removed on any failure, KeyboardInterrupt included."""

    def __init__(self):
        self._pending = []

    def __enter__(self):
        return self

    def open(self, path):
        directory, name = os.path.split(os.path.abspath(path))
        try:
            fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
        except OSError as error:
            # The temporary name is ours, not the user's: the error names theirs.
            raise OSError(error.errno, error.strerror, path) from None
        self._pending.append((temporary, path))
        # mkstemp makes the file private; the result gets the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        return os.fdopen(fd, "wb")

    def __exit__(self, kind, error, traceback):
        if kind is None:
            for temporary, path in self._pending:
                try:
                    os.replace(temporary, path)
                except OSError as failed:
                    os.unlink(temporary)
                    raise OSError(failed.errno, failed.strerror, path) from None
        else:
            for temporary, _ in self._pending:
                try:
                    os.unlink(temporary)
                except FileNotFoundError:
                    pass
        return False


def write_csv(stream, names, table):
    """A header row of names, then one row of numbers per frequency, as many
    digits as float64 carries."""
    import numpy as np

    stream.write((",".join(names) + "\n").encode())
    np.savetxt(stream, table, fmt="%.17g", delimiter=",")


def write_numbers(pending, path, names, table, arrays, stdout):
    """`table` (rows of numbers under `names`) as CSV or .npy; `arrays` as .npz."""
    import numpy as np

    if path == STDOUT:
        write_csv(stdout, names, table)
        return
    extension = os.path.splitext(path)[1].lower()
    with pending.open(path) as f:
        if extension == ".csv":
            write_csv(f, names, table)
        elif extension == ".npy":
            np.save(f, table)
        else:
            np.savez(f, **arrays)


ROWS_PER_WRITE = 1 << 16  # CSV rows formatted at a time: the text of a whole spectrogram is never held


def write_spectrogram(pending, path, result, arrays, stdout):
    """A spectrogram as .npz (`arrays`), .npy (its levels) or CSV, stdout's
    included: a header of names, then rows of time, frequency and a level per
    channel, column after column, bins rising within each."""
    import numpy as np

    extension = ".csv" if path == STDOUT else os.path.splitext(path)[1].lower()
    if extension != ".csv":
        with pending.open(path) as f:
            if extension == ".npy":
                np.save(f, result.power)
            else:
                np.savez(f, **arrays)
        return
    channels, bins, columns = result.power.shape
    names = ["time", "frequency"] + [f"channel_{c}" for c in arrays["channels"]]
    per_write = max(1, ROWS_PER_WRITE // max(bins, 1))

    def write(stream):
        stream.write((",".join(names) + "\n").encode())
        for first in range(0, columns, per_write):
            last = min(first + per_write, columns)
            table = np.empty(((last - first) * bins, 2 + channels))
            table[:, 0] = np.repeat(result.time[first:last], bins)
            table[:, 1] = np.tile(result.frequency, last - first)
            # (channels, bins, columns) to rows of (column, bin) by channel.
            table[:, 2:] = result.power[:, :, first:last].transpose(2, 1, 0).reshape(-1, channels)
            np.savetxt(stream, table, fmt="%.17g", delimiter=",")

    if path == STDOUT:
        write(stdout)
    else:
        with pending.open(path) as f:
            write(f)
