"""Recordings read block by block, whatever their size: sound files through
SoundFile, NumPy .npy files through memory maps of one block at a time, raw
binary samples with ``readinto`` into one reused buffer.

Every kind yields the same blocks: the selected channels as rows of a
C-contiguous float64 (complex128 for complex samples) array, at most about
BLOCK_BYTES of them, so that memory stays bounded by the block size."""

import os

import numpy as np

from vantel._cli.errors import UsageError

BLOCK_BYTES = 8 << 20
NPY_MAGIC = b"\x93NUMPY"
SOUND_FILE_HINT = "for raw binary samples give --dtype and --rate; for NumPy arrays use a .npy file"


class Recording:
    """What the command needs to know of a recording before reading it."""

    path = ""
    description = ""  # the format, for the report
    rate = 0.0
    frames = 0  # samples per channel
    channels = 1
    is_complex = False
    full_scale = False  # samples in full-scale units (-1 to 1): levels in dBFS
    units = None  # the samples' unit as the user named it (--units), for the levels' unit
    note = ""  # what the user should know of the file before trusting its numbers (stderr)

    @property
    def sample_type(self):
        return np.complex128 if self.is_complex else np.float64

    def block_frames(self):
        """Frames per block: what fits BLOCK_BYTES with every channel read."""
        return max(1, BLOCK_BYTES // (np.dtype(self.sample_type).itemsize * self.channels))

    def blocks(self, selection, start, count, size):
        """Frames start .. start + count of the selected channels, as arrays
        (len(selection), n): `size` frames each but the last."""
        raise NotImplementedError

    def _rows(self, frames, selection):
        # One strided pass per channel: the conversion is the only copy.
        out = np.empty((len(selection), len(frames)), self.sample_type)
        for row, channel in enumerate(selection):
            convert(out[row], frames[:, channel])
        return out


def convert(out, samples):
    """samples into out's type. Values beyond float64 (float128, complex256
    samples, or bytes read as them) become infinite or NaN, which the
    estimate reports as such: NumPy's warning about the cast would only add
    lines of source to stderr."""
    with np.errstate(over="ignore", invalid="ignore"):
        out[...] = samples


def open_recording(path, args):
    """The recording at path, described by the command's input options, or a
    UsageError saying what is wrong with it."""
    recording = _open(path, args)
    recording.units = getattr(args, "units", None)
    return recording


def _open(path, args):
    if not os.path.exists(path):
        raise UsageError(f"{path}: no such file")
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a directory, not a recording")
    if not os.path.isfile(path):
        # A pipe or a device: opening one may wait forever for a writer, and
        # nothing in it can be sought or measured.
        raise UsageError(f"{path}: not a regular file (a pipe or a device); save the samples to a file first")
    try:
        with open(path, "rb") as f:
            head = f.read(len(NPY_MAGIC))
    except OSError as error:
        raise UsageError(f"{path}: cannot be read ({error.strerror or error})") from None
    if args.dtype is not None:
        if args.channels_first:
            raise UsageError("--channels-first describes .npy files; raw files interleave their --channels")
        return RawRecording(path, args.dtype, args.channels or 1, args.offset or 0, args.rate)
    for option in ("channels", "offset"):
        if getattr(args, option) is not None:
            raise UsageError(f"--{option} describes raw binary files: give their --dtype too")
    if head == NPY_MAGIC:
        return NpyRecording(path, args.rate, args.channels_first)
    if path.lower().endswith(".npy"):
        raise UsageError(f"{path}: not a NumPy .npy file (it does not start as one); write it with numpy.save")
    if args.channels_first:
        raise UsageError("--channels-first describes .npy files")
    return SoundRecording(path, args.rate)


class SoundRecording(Recording):
    full_scale = True

    def __init__(self, path, rate):
        import soundfile

        try:
            with soundfile.SoundFile(path) as f:
                self.frames, self.channels = f.frames, f.channels
                self.rate = float(rate or f.samplerate)
                self.description = f"{f.format_info}, {f.subtype_info}"
                seekable = f.seekable()
        except (soundfile.SoundFileError, RuntimeError, TypeError, ValueError) as error:
            reason = str(error).split(": ", 1)[-1].rstrip(".") if str(error) else type(error).__name__
            raise UsageError(f"{path}: not a sound file SoundFile can read ({reason}); {SOUND_FILE_HINT}") from None
        if not seekable:
            raise UsageError(f"{path}: SoundFile cannot seek in it; convert it to WAV or FLAC first")
        if rate:
            self.description += f", read at --rate {rate:g} Hz"
        self.path = path
        promised = wav_data_bytes(path)
        if promised is not None and promised[0] > promised[1]:
            wanted, held, frame_bytes = promised
            self.note = (f"{path}: holds {held:,} bytes of samples where its header promises {wanted:,} "
                         f"({self.frames:,} of {wanted // frame_bytes:,} frames): it was cut short; the "
                         f"{self.frames:,} frames found are analysed")


    def blocks(self, selection, start, count, size):
        import soundfile

        buffer = np.empty((size, self.channels), np.float64)
        try:
            with soundfile.SoundFile(self.path) as f:
                f.seek(start)
                while count > 0:
                    frames = f.read(min(size, count), dtype="float64", always_2d=True, out=buffer[: min(size, count)])
                    if len(frames) == 0:
                        # Its header promised more: it was cut while being read.
                        # An estimate of the part read would pass for the whole.
                        raise UsageError(f"{self.path}: ended {count:,} frames early: it shrank while being read")
                    count -= len(frames)
                    yield self._rows(frames, selection)
        except (soundfile.SoundFileError, RuntimeError) as error:
            raise UsageError(f"{self.path}: reading failed ({error})") from None


def wav_data_bytes(path):
    """(bytes of samples a RIFF WAV's header promises, bytes the file holds
    after the data chunk's start, bytes per frame), or None for any other
    file or a header that promises nothing checkable (a stream's 0 or
    0xFFFFFFFF). libsndfile reads what is there without a word: a recording
    cut off in transfer would pass for a shorter one."""
    import struct

    size = os.path.getsize(path)
    frame_bytes = None
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            return None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                return None
            name, length = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if name == b"fmt ":
                fmt = f.read(length + (length & 1))
                if len(fmt) < 14:
                    return None
                frame_bytes = struct.unpack("<H", fmt[12:14])[0]  # nBlockAlign
            elif name == b"data":
                if length in (0, 0xFFFFFFFF) or not frame_bytes:
                    return None
                return length, size - f.tell(), frame_bytes
            else:
                f.seek(length + (length & 1), os.SEEK_CUR)


# A .npy array whose second axis is this many times its first is probably
# channels x frames (see NpyRecording.layout_hint).
ROWS_PER_CHANNEL_HINT = 8


class NpyRecording(Recording):
    """A .npy file mapped one block at a time, at the block's offset in the
    file: neither memory nor address space grows with the file."""

    def __init__(self, path, rate, channels_first):
        if rate is None:
            raise UsageError(f"{path}: a .npy file carries no sample rate: give --rate")
        shape, fortran_order, dtype, self.data_offset = self._header(path)
        if len(shape) not in (1, 2):
            raise UsageError(f"{path}: a {len(shape)}-D array; give a 1-D array or a 2-D array of frames x channels")
        if dtype.kind not in "iufc":
            raise UsageError(f"{path}: holds {dtype} values, not numbers to analyse")
        self.path, self.rate, self.dtype = path, float(rate), dtype
        self.time_axis = 1 if (channels_first and len(shape) == 2) else 0
        self.frames = shape[self.time_axis]
        self.channels = 1 if len(shape) == 1 else shape[1 - self.time_axis]
        if self.channels == 0:
            raise UsageError(f"{path}: an array of shape {shape} holds no channels")
        # Whether the frames follow one another in the file (a block is one
        # run of bytes) or each channel is a run of its own.
        self.frames_outermost = len(shape) == 1 or (self.time_axis == 0) != fortran_order
        self.data_bytes = self.frames * self.channels * dtype.itemsize
        self._check_size()
        self.is_complex = dtype.kind == "c"
        self.description = f"NumPy .npy, {dtype}"
        if len(shape) == 2:
            self.description += ", channels x frames" if self.time_axis == 1 else ", frames x channels"
        # A 2-D array far wider than it is long is more likely channels x
        # frames than thousands of channels: said when it is too short to analyse.
        self.layout_hint = ""
        if len(shape) == 2 and self.time_axis == 0 and shape[0] * ROWS_PER_CHANNEL_HINT <= shape[1]:
            self.layout_hint = (f"{path} is a {shape[0]:,} x {shape[1]:,} array, read as {shape[0]:,} frames of "
                                f"{shape[1]:,} channels; if its rows are channels, give --channels-first")

    @staticmethod
    def _header(path):
        """(shape, fortran_order, dtype, offset of the data) from the header."""
        try:
            with open(path, "rb") as f:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(f)
                elif version == (2, 0):
                    shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(f)
                else:  # 3.0 only adds UTF-8 names of record fields: no samples
                    raise ValueError(f"format version {version[0]}.{version[1]} holds no array of numbers")
                return shape, fortran_order, dtype, f.tell()
        except OSError as error:
            raise UsageError(f"{path}: cannot be read ({error.strerror or error})") from None
        except (ValueError, TypeError, SyntaxError) as error:
            raise UsageError(f"{path}: not a NumPy array NumPy can read ({error}); write it with numpy.save") from None

    def _check_size(self):
        size = os.path.getsize(self.path)
        if size < self.data_offset + self.data_bytes:
            raise UsageError(f"{self.path}: holds {size - self.data_offset:,} bytes of samples where its header "
                             f"promises {self.data_bytes:,}: it was cut short")

    def _map(self, offset, shape):
        try:
            return np.memmap(self.path, self.dtype, "r", self.data_offset + offset * self.dtype.itemsize, shape)
        except (OSError, ValueError) as error:
            raise UsageError(f"{self.path}: cannot be mapped into memory ({error})") from None

    def blocks(self, selection, start, count, size):
        for first in range(start, start + count, size):
            n = min(size, start + count - first)
            # Shrunk under a map, the file would end the process with SIGBUS.
            if os.path.getsize(self.path) < self.data_offset + self.data_bytes:
                raise UsageError(f"{self.path}: shrank while being read")
            # Maps of this block alone, dropped after the copy: the pages read
            # stay out of the resident size and the address space.
            if self.frames_outermost:
                rows = self._rows(self._map(first * self.channels, (n, self.channels)), selection)
            else:  # each channel a run of its own in the file
                rows = np.empty((len(selection), n), self.sample_type)
                for row, channel in enumerate(selection):
                    convert(rows[row], self._map(channel * self.frames + first, (n,)))
            yield rows


class RawRecording(Recording):
    def __init__(self, path, dtype, channels, offset, rate):
        try:
            self.dtype = np.dtype(dtype)
        except (TypeError, ValueError, SyntaxError):  # ',' gets as far as a parser of record types
            raise UsageError(f"--dtype {dtype}: not a NumPy type; give int16, int32, float32, float64, "
                             "complex64, ... ('>i2' for big-endian)") from None
        if self.dtype.kind not in "iufc" or self.dtype.itemsize == 0:
            raise UsageError(f"--dtype {dtype}: {self.dtype} samples are no numbers to analyse; "
                             "give int16, float32, complex64, ...")
        if rate is None:
            raise UsageError(f"{path}: raw samples carry no sample rate: give --rate")
        size = os.path.getsize(path)
        if offset > size:
            raise UsageError(f"{path}: --offset {offset:,} is beyond the end of the file ({size:,} bytes)")
        self.frame_bytes = self.dtype.itemsize * channels
        data = size - offset
        if data % self.frame_bytes:
            raise UsageError(f"{path}: {data:,} bytes after the offset are not a whole number of frames of "
                             f"{self.frame_bytes} bytes ({channels} x {self.dtype}); check --dtype, --channels "
                             "and --offset")
        self.path, self.rate, self.offset, self.channels = path, float(rate), offset, channels
        self.frames = data // self.frame_bytes
        self.is_complex = self.dtype.kind == "c"
        self.description = f"raw {self.dtype}" + (f" after {offset:,} bytes" if offset else "")

    def blocks(self, selection, start, count, size):
        buffer = np.empty((size, self.channels), self.dtype)
        raw = buffer.reshape(-1).view(np.uint8)
        with open(self.path, "rb", buffering=0) as f:
            f.seek(self.offset + start * self.frame_bytes)
            while count > 0:
                n = min(size, count)
                wanted = n * self.frame_bytes
                got = 0
                while got < wanted:
                    read = f.readinto(raw[got:wanted])
                    if not read:
                        raise UsageError(f"{self.path}: ended {wanted - got:,} bytes early: it shrank while "
                                         "being read")
                    got += read
                count -= n
                yield self._rows(buffer[:n], selection)
