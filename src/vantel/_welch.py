"""The engine module's name before it bound more than Welch's state.

Pickles of streaming estimators written by earlier versions name their
engine states ``vantel._welch.State``; this keeps them loadable."""
from ._engine import State

__all__ = ["State"]
