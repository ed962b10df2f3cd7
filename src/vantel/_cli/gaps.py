"""--nan-policy raise, checked by the command as it reads: the first NaN or
infinite sample named by its channel and sample in the file, which the
estimators (seeing blocks of selected channels) cannot tell."""

import numpy as np

from vantel._cli.errors import UsageError


def check_block(block, policy, channels, first, rate, path):
    """Refuses (status 2) a block holding a non-finite sample under 'raise'.

    block: (len(channels), n) samples of the file's channels `channels`,
    beginning at sample `first` of the file. The earliest such sample is
    named, of the lowest channel among equally early ones."""
    if policy != "raise" or block.dtype.kind not in "fc" or np.isfinite(block).all():
        return
    bad = ~np.isfinite(block)
    hit = bad.any(axis=-1)
    earliest = np.where(hit, bad.argmax(axis=-1), block.shape[-1])
    row = int(np.argmin(earliest))
    sample = int(earliest[row])
    index = first + sample
    raise UsageError(f"{path}: channel {channels[row]} holds a non-finite value ({block[row, sample]}) at sample "
                     f"{index} ({index / rate:.9g} s) (--nan-policy raise)")
