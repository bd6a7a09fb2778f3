"""The exceptions of quillo, and how the library's failures become them."""

import errno
import os
from typing import List, Sequence, Tuple

from . import _quillo

__all__ = [
    "PckError",
    "BadPackageError",
    "DamagedEntryError",
    "NameProblemError",
    "UnmatchedPatternError",
    "WriteError",
]

# The PckStatus numbers (include/quillo/status.h).
FILE_OPEN_ERROR = 1
NOT_SUPPORTED = 2
GUARD_BYTE_ERROR = 3
ZLIB_ERROR = 4
FILE_NOT_FOUND = 5
FILE_OPERATION_ERROR = 7


class PckError(Exception):
    """A package or an entry that the library refuses.

    ``status`` is the library's PckStatus number (``status_message`` its fixed
    message, such as "zlib error"), ``subject`` the package path or entry name
    it concerns and ``reason`` what is wrong, in words.
    """

    def __init__(self, status: int, subject: str, reason: str) -> None:
        self.status = status
        self.subject = subject
        self.reason = reason
        super().__init__(self._text())

    @property
    def status_message(self) -> str:
        """The fixed message of ``status`` ("guard byte error", ...)."""
        return _quillo.status_message(self.status)

    def _text(self) -> str:
        reason = self.reason or self.status_message
        return f"{self.subject}: {reason}" if self.subject else reason

    def __str__(self) -> str:
        return self._text()


class BadPackageError(PckError):
    """The file is not a package, or its table is damaged: it cannot be opened."""


class DamagedEntryError(PckError):
    """An entry whose stored bytes cannot be read or decoded whole."""


class NameProblemError(PckError, ValueError):
    """Names a package cannot take: ``problems`` lists (path or name, reason) pairs.

    Raised for names a package cannot hold (no code page 936 form, too long) and
    for two files that would become one entry; nothing has been written.
    """

    def __init__(self, status: int, subject: str, reason: str,
                 problems: Sequence[Tuple[str, str]] = ()) -> None:
        self.problems: List[Tuple[str, str]] = list(problems)
        super().__init__(status, subject, reason)


class UnmatchedPatternError(PckError, LookupError):
    """A deletion pattern that matches no entry: ``patterns`` lists every such
    pattern; nothing has been written."""

    def __init__(self, status: int, subject: str, reason: str,
                 patterns: Sequence[str] = ()) -> None:
        self.patterns: List[str] = list(patterns)
        super().__init__(status, subject, reason)


class WriteError(PckError, OSError):
    """A package that could not be written (a file that cannot be read, a full
    disk, a rename that fails); the package at the path is left as it was. As an
    OSError, ``filename`` is the subject and ``strerror`` the reason."""

    def __init__(self, status: int, subject: str, reason: str) -> None:
        super().__init__(status, subject, reason)
        self.filename = subject
        self.strerror = reason


def _pairs(items: Sequence[str]) -> List[Tuple[str, str]]:
    return [(items[k], items[k + 1]) for k in range(0, len(items) - 1, 2)]


def _system_error(path: str, reason: str) -> OSError:
    """The OSError subclass that a missing or unreadable path gives."""
    if not os.path.lexists(path):
        return FileNotFoundError(errno.ENOENT, reason or os.strerror(errno.ENOENT), path)
    if os.path.isdir(path):
        return IsADirectoryError(errno.EISDIR, reason or os.strerror(errno.EISDIR), path)
    if not os.access(path, os.R_OK):
        return PermissionError(errno.EACCES, reason or os.strerror(errno.EACCES), path)
    return OSError(errno.EIO, reason or "cannot be opened", path)


def from_library(kind: str, status: int, subject: str, reason: str,
                 items: Sequence[str]) -> BaseException:
    """The exception for a failure of the extension (called by it)."""
    if kind == "open":
        if status == FILE_OPEN_ERROR:
            return _system_error(subject, reason)
        if status in (NOT_SUPPORTED, GUARD_BYTE_ERROR, ZLIB_ERROR):
            return BadPackageError(status, subject, reason)
        return PckError(status, subject, reason)
    if kind == "read":
        return DamagedEntryError(status, subject, reason)
    if kind == "search-root":
        return _system_error(subject, reason)
    if kind == "search":
        return OSError(errno.EIO, reason, subject)
    if kind == "names":
        pairs = _pairs(items)
        more = f" (and {len(pairs) - 1} more)" if len(pairs) > 1 else ""
        return NameProblemError(status, subject, reason + more, pairs)
    if kind == "clash":
        pairs = _pairs(items)
        return NameProblemError(status, pairs[0][1] if pairs else subject,
                                f"the same entry name as {pairs[0][0]}" if pairs else reason,
                                [(second, f"the same entry name as {first}")
                                 for first, second in pairs])
    if kind == "unmatched":
        return UnmatchedPatternError(status, subject, "matches no entry", items)
    return WriteError(status, subject, reason)


for _class in (PckError, BadPackageError, DamagedEntryError, NameProblemError,
               UnmatchedPatternError, WriteError):
    _class.__module__ = "quillo"
