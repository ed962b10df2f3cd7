"""A least-recently-used cache bounded by the bytes of its values, shared by
threads and safe across fork.

Values are made outside the lock (making a DPSS set takes seconds), so two
threads may make the same one; the first stored is kept, and both are equal.
A value larger than the whole bound is made and handed out, never kept. The
lock is made anew in a forked child: a thread of the parent may have held it
at the fork, and the child has no such thread to release it."""

from __future__ import annotations

import os
import threading
import weakref
from collections import OrderedDict
from typing import Any, Callable, Hashable


class BytesLRU:
    def __init__(self, max_bytes: int, size: Callable[[Any], int]):
        self.max_bytes = max_bytes
        self._size = size  # a value's bytes
        self._entries: OrderedDict[Hashable, Any] = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()
        _fresh_locks_after_fork.add(self)

    def get(self, key: Hashable, make: Callable[[], Any]) -> Any:
        """The value kept under `key`, else make()'s (kept if it fits)."""
        with self._lock:
            if key in self._entries:
                self._entries.move_to_end(key)
                return self._entries[key]
        value = make()
        size = self._size(value)
        if size > self.max_bytes:
            return value
        with self._lock:
            if key not in self._entries:
                self._entries[key] = value
                self._bytes += size
                while self._bytes > self.max_bytes:
                    self._bytes -= self._size(self._entries.popitem(last=False)[1])
            return self._entries[key]

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    def keys(self) -> list:
        with self._lock:
            return list(self._entries)

    @property
    def nbytes(self) -> int:
        return self._bytes

    def __len__(self) -> int:
        return len(self._entries)


class KeptValues:
    """A cache of values made by key on a BytesLRU, as its owner sees it: its
    keys, its bytes and their bound, its length, and clear(). A subclass says
    how a key's value is made."""

    def __init__(self, max_bytes: int, size: Callable[[Any], int]):
        self._kept = BytesLRU(max_bytes, size)

    def clear(self) -> None:
        self._kept.clear()

    def keys(self) -> list:
        return self._kept.keys()

    @property
    def max_bytes(self) -> int:
        return self._kept.max_bytes

    @property
    def nbytes(self) -> int:
        return self._kept.nbytes

    def __len__(self) -> int:
        return len(self._kept)


_fresh_locks_after_fork: weakref.WeakSet[BytesLRU] = weakref.WeakSet()


def _renew_locks() -> None:
    for cache in list(_fresh_locks_after_fork):
        cache._lock = threading.Lock()


os.register_at_fork(after_in_child=_renew_locks)
