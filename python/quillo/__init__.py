"""Read, create and edit .pck packages, with the interface of zipfile.

    import quillo
    with quillo.open("game.pck") as pck:              # a PckFile; mode "r" or "a"
        pck.namelist()                                # names in table order
        for info in pck.infolist():                   # PckInfo: filename, file_size,
            ...                                       #   compress_size, offset, compressed
        data = pck.read("textures/a.dds")             # '/' or '\\', ASCII letters in any case
        with pck.open("configs\\\\x.txt") as f:         # a readable, seekable binary file
            head = f.read(64)
        pck.extract("a.txt", "out")
        pck.extractall("out", include=["textures"], exclude=["*.tmp"])
        damaged = pck.test()                          # the PckInfo of each damaged entry
    quillo.create("data", "game.pck", level=-1, sort=False)   # the bytes of `quillo -c`
    with quillo.open("game.pck", "a", level=-1) as pck:       # one edit when the block ends
        pck.writestr("new\\\\b.txt", b"...")            # replaces in place or appends
        pck.write("local/file.bin", arcname="x\\\\file.bin")
        pck.write_tree("work")                        # every file below work/, as --add
        pck.delete("old/**")                          # the patterns of --delete

Entry names use '\\' between levels; everywhere a name is given, '/' means '\\' too,
and ASCII letters match in either case. Patterns (include, exclude, delete) are
those of the tool: '*' within a level, '**' across levels, '?' one character, and a
pattern that names a folder takes everything below it.

The work runs in the library, outside the GIL: decoding, encoding and file work
in one thread leave the others running, and several threads may read one PckFile.
Errors: a missing package raises FileNotFoundError, other system errors OSError; a
file that is not a package, or a damaged entry, raises a PckError (BadPackageError,
DamagedEntryError), which carries the library's status number and reason.
"""

import io
import os
import secrets
import shutil
import tempfile
from typing import (IO, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from . import _errors, _quillo
from ._errors import (BadPackageError, DamagedEntryError, NameProblemError, PckError,
                      UnmatchedPatternError, WriteError)

__all__ = [
    "open",
    "create",
    "PckFile",
    "PckInfo",
    "Created",
    "PckError",
    "BadPackageError",
    "DamagedEntryError",
    "NameProblemError",
    "UnmatchedPatternError",
    "WriteError",
]

StrPath = Union[str, "os.PathLike[str]"]

_ASCII_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}
_ASCII_LOWER[ord("/")] = ord("\\")


def _folded(name: str) -> str:
    """A name as the library compares names: '/' as '\\', ASCII letters lower."""
    if name.isascii():
        return name.lower().replace("/", "\\")
    return name.translate(_ASCII_LOWER)


def _entry_name(name: str) -> str:
    """A name as a package holds it: '\\' between levels, none at the ends."""
    return "\\".join(part for part in name.replace("/", "\\").split("\\") if part)


class PckInfo:
    """One entry of a package, as its table record describes it.

    ``filename`` is the entry name ('\\' between levels), ``file_size`` the size of
    its data, ``compress_size`` the bytes stored for it, ``offset`` where they lie
    in the package, ``compressed`` whether they are a zlib stream (else the data
    is stored plain).
    """

    __slots__ = ("filename", "file_size", "compress_size", "offset", "_index")

    def __init__(self, filename: str, file_size: int, compress_size: int, offset: int,
                 index: int = -1) -> None:
        self.filename = filename
        self.file_size = file_size
        self.compress_size = compress_size
        self.offset = offset
        self._index = index

    @property
    def compressed(self) -> bool:
        """True when the stored bytes are a zlib stream, False when plain."""
        return self.compress_size != self.file_size

    def is_dir(self) -> bool:
        """Always False: a package holds files only (as zipfile.ZipInfo.is_dir)."""
        return False

    def __repr__(self) -> str:
        return (f"<PckInfo filename={self.filename!r} file_size={self.file_size} "
                f"compress_size={self.compress_size} offset={self.offset}>")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PckInfo):
            return NotImplemented
        return (self.filename, self.file_size, self.compress_size, self.offset) == (
            other.filename, other.file_size, other.compress_size, other.offset)

    def __hash__(self) -> int:
        return hash((self.filename, self.file_size, self.compress_size, self.offset))


def _fspath(path: StrPath) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("paths are given as str or os.PathLike[str]")
    return text


def _check_level(level: int) -> int:
    if not isinstance(level, int) or isinstance(level, bool) or not -1 <= level <= 9:
        raise ValueError(f"level must be an integer from -1 to 9, not {level!r}")
    return level


class PckFile:
    """A package opened for reading ("r") or for reading and one edit ("a").

    In mode "a" the package need not exist yet. writestr(), write(), write_tree()
    and delete() gather changes; close() (the end of a ``with`` block) makes them
    one edit of the package, which is replaced whole or not at all. An exception
    that leaves the ``with`` block drops the changes: the package stays as it was.
    Reading in mode "a" reads the package as it was when opened.
    """

    def __init__(self, file: StrPath, mode: str = "r", level: int = -1) -> None:
        if mode not in ("r", "a"):
            raise ValueError(f'mode must be "r" or "a", not {mode!r}')
        self.filename = _fspath(file)
        self.mode = mode
        self.level = _check_level(level)
        self._package: Optional[_quillo.Package] = None
        self._infos: List[PckInfo] = []
        self._names: Optional[Dict[str, int]] = None  # folded name -> index, when asked
        self._closed = False
        # Changes of mode "a": the staging folder, and the files to add by folded name.
        self._stage: Optional[str] = None
        self._adds: Dict[str, Tuple[str, str]] = {}  # folded name -> (name, path)
        self._tree: Optional[Tuple[str, List[str]]] = None  # write_tree alone: (base, files)
        self._deletions: List[str] = []
        if mode == "a" and not os.path.lexists(self.filename):
            return
        self._package = _quillo.Package(self.filename)
        self._infos = [PckInfo(name, size, stored, offset, index) for index, (
            name, size, stored, offset) in enumerate(self._package.entries())]

    @property
    def _by_name(self) -> Dict[str, int]:
        """The first entry of each folded name, made at the first lookup by name."""
        if self._names is None:
            names: Dict[str, int] = {}
            for info in self._infos:
                names.setdefault(_folded(info.filename), info._index)
            self._names = names
        return self._names

    # --- context manager ---------------------------------------------------------

    def __enter__(self) -> "PckFile":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is None:
            self.close()
        else:
            self._discard()

    def __del__(self) -> None:
        # An object dropped without close() writes nothing.
        try:
            self._discard()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"mode={self.mode!r}"
        return f"<quillo.PckFile filename={self.filename!r} {state}>"

    # --- reading -------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on a closed package")

    def namelist(self) -> List[str]:
        """The entry names in table order ('\\' between levels), as --ls lists them."""
        self._check_open()
        return [info.filename for info in self._infos]

    def infolist(self) -> List[PckInfo]:
        """A PckInfo for each entry, in table order."""
        self._check_open()
        return list(self._infos)

    def getinfo(self, name: str) -> PckInfo:
        """The PckInfo of the entry `name` ('/' or '\\', ASCII letters in either case);
        KeyError when there is none."""
        self._check_open()
        index = self._by_name.get(_folded(_entry_name(name)))
        if index is None:
            raise KeyError(f"there is no entry named {name!r} in the package")
        return self._infos[index]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and _folded(_entry_name(name)) in self._by_name

    def __iter__(self) -> Iterator[PckInfo]:
        return iter(self.infolist())

    def __len__(self) -> int:
        return len(self._infos)

    def _info(self, member: Union[str, PckInfo]) -> PckInfo:
        """The PckInfo of this package that `member` names (a PckInfo of another
        package names the entry of its name)."""
        if isinstance(member, PckInfo):
            index = member._index
            if 0 <= index < len(self._infos) and self._infos[index] is member:
                return member
            return self.getinfo(member.filename)
        return self.getinfo(member)

    def read(self, name: Union[str, PckInfo]) -> bytes:
        """The data of an entry, by name or PckInfo. A damaged entry (one that cannot
        be decoded, or whose data ends early) raises DamagedEntryError. Reading the
        entries in table order decodes the next ones ahead, on the library's threads."""
        if self._closed or self._package is None:
            self._check_open()
            raise KeyError(f"there is no entry named {name!r} in the package")
        if type(name) is PckInfo and 0 <= name._index < len(self._infos) and \
                self._infos[name._index] is name:  # one of ours: the common case, kept short
            return self._package.read(name._index)
        return self._package.read(self._info(name)._index)

    def open(self, name: Union[str, PckInfo], mode: str = "r") -> IO[bytes]:
        """A readable, seekable binary file object of the entry's data (mode "r")."""
        if mode != "r":
            raise ValueError('entries are opened for reading only (mode "r")')
        return io.BytesIO(self.read(name))

    def _chosen(self, members: Optional[Iterable[Union[str, PckInfo]]],
                include: Optional[Sequence[str]],
                exclude: Optional[Sequence[str]]) -> List[int]:
        self._check_open()
        if members is not None:
            chosen = [self._info(member)._index for member in members]
            if not include and not exclude:
                return chosen
            allowed = set(self._select(include, exclude))
            return [index for index in chosen if index in allowed]
        return self._select(include, exclude)

    def _select(self, include: Optional[Sequence[str]],
                exclude: Optional[Sequence[str]]) -> List[int]:
        if isinstance(include, str) or isinstance(exclude, str):
            raise TypeError("include and exclude are lists of patterns")
        if self._package is None:
            return []
        if not include and not exclude:
            return list(range(len(self._infos)))
        chosen, unmatched = self._package.select(list(include or ()), list(exclude or ()))
        if unmatched:
            raise UnmatchedPatternError(_errors.FILE_NOT_FOUND, unmatched[0], "matches no entry",
                                        unmatched)
        return chosen

    def test(self, include: Optional[Sequence[str]] = None,
             exclude: Optional[Sequence[str]] = None) -> List[PckInfo]:
        """Decodes every entry (or those the patterns take) as --test does, and
        returns the PckInfo of each damaged one; an empty list when all read whole."""
        chosen = self._chosen(None, include, exclude)
        if not chosen:
            return []
        assert self._package is not None
        return [self._infos[index] for index, data, damage in self._package.stream(chosen)
                if damage is not None]

    def testzip(self) -> Optional[str]:
        """The name of the first damaged entry, or None (as zipfile's testzip)."""
        damaged = self.test()
        return damaged[0].filename if damaged else None

    def extract(self, member: Union[str, PckInfo], path: Optional[StrPath] = None) -> str:
        """Writes one entry below the folder `path` (the current one by default),
        its levels becoming folders; returns the path of the file written."""
        info = self._info(member)
        return self._extract([info._index], path)[0]

    def extractall(self, path: Optional[StrPath] = None,
                   members: Optional[Iterable[Union[str, PckInfo]]] = None,
                   include: Optional[Sequence[str]] = None,
                   exclude: Optional[Sequence[str]] = None) -> List[str]:
        """Writes every entry (or `members`, or those the patterns take) below the
        folder `path`; returns the paths written. A name that would leave the folder
        (absolute, "..") is refused with NameProblemError before anything is written;
        a damaged entry raises DamagedEntryError (the entries before it are written).
        Each file is written beside its place and renamed into it when whole."""
        return self._extract(self._chosen(members, include, exclude), path)

    def _extract(self, chosen: List[int], path: Optional[StrPath]) -> List[str]:
        root = _fspath(path) if path is not None else os.getcwd()
        bad = [self._infos[k].filename for k in chosen
               if not _quillo.stays_below_root(self._infos[k].filename)]
        if bad:
            raise NameProblemError(_errors.FILE_OPERATION_ERROR, bad[0],
                                   "would be written outside the folder",
                                   [(name, "would be written outside the folder") for name in bad])
        if not chosen:
            return []
        written: List[str] = []
        made = set()
        real_root = os.path.realpath(root)
        assert self._package is not None
        for index, data, damage in self._package.stream(chosen):
            info = self._infos[index]
            if damage is not None:
                raise DamagedEntryError(_errors.ZLIB_ERROR, info.filename, damage)
            target = os.path.join(root, *info.filename.split("\\"))
            folder = os.path.dirname(target)
            if folder not in made:
                os.makedirs(folder, exist_ok=True)
                # A link among the folders must not lead the file out of the root.
                real = os.path.realpath(folder)
                if real != real_root and not real.startswith(real_root + os.sep):
                    raise NameProblemError(_errors.FILE_OPERATION_ERROR, info.filename,
                                           "a link among its folders leads outside the folder",
                                           [])
                made.add(folder)
            # Made as a new file is (0666 less the umask), under a name of its own.
            temporary = os.path.join(folder, f".quillo-{secrets.token_hex(8)}.tmp")
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            try:
                with os.fdopen(handle, "wb") as out:
                    out.write(data)
                os.replace(temporary, target)
            except BaseException:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
                raise
            written.append(target)
        return written

    # --- changes (mode "a") ------------------------------------------------------------

    def _check_writable(self) -> None:
        self._check_open()
        if self.mode != "a":
            raise ValueError('the package was opened for reading; open it with mode "a"')

    def _staged(self, name: str) -> str:
        """The staging path of an entry name, made ready (its folders made, whatever
        was staged for that name removed)."""
        parts = name.split("\\")
        if any(part in (".", "..") for part in parts):
            raise NameProblemError(_errors.FILE_OPERATION_ERROR, name,
                                   "a level named '.' or '..'", [(name, "a level named '.' or '..'")])
        problem = _quillo.name_problem(name)
        if problem:
            raise NameProblemError(_errors.FILE_OPERATION_ERROR, name, problem, [(name, problem)])
        if self._stage is None:
            folder = os.path.dirname(os.path.abspath(self.filename))
            self._stage = tempfile.mkdtemp(dir=folder, prefix=".quillo-stage-")
        self._unstage(_folded(name))
        path = os.path.join(self._stage, *parts)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            raise NameProblemError(_errors.FILE_OPERATION_ERROR, name,
                                   "a file of the edit is one of its folders",
                                   [(name, "a file of the edit is one of its folders")]) from None
        if os.path.isdir(path):
            raise NameProblemError(_errors.FILE_OPERATION_ERROR, name,
                                   "a folder of the edit's files", [(name, "a folder of the edit's files")])
        return path

    def _unstage(self, folded: str) -> None:
        old = self._adds.pop(folded, None)
        if old is not None:
            os.unlink(old[1])

    def _to_stage(self) -> None:
        """Puts the files of write_tree into the staging folder (links to them)."""
        if self._tree is None:
            return
        base, files = self._tree
        self._tree = None
        for path in files:
            name = path[len(base):].replace(os.sep, "\\")
            staged = self._staged(name)
            os.symlink(os.path.abspath(path), staged)
            self._adds[_folded(name)] = (name, staged)

    def writestr(self, arcname: Union[str, PckInfo], data: Union[bytes, str]) -> None:
        """Adds the entry `arcname` with `data` (str is written as UTF-8): it replaces
        the entry of that name in its place (names compared as everywhere), or is
        appended. Written when the package is closed."""
        self._check_writable()
        name = _entry_name(arcname.filename if isinstance(arcname, PckInfo) else arcname)
        if isinstance(data, str):
            data = data.encode("utf-8")
        self._to_stage()
        path = self._staged(name)
        with io.open(path, "wb") as out:
            out.write(data)
        self._adds[_folded(name)] = (name, path)

    def write(self, filename: StrPath, arcname: Optional[str] = None) -> None:
        """Adds the file `filename` as the entry `arcname` (by default its path as
        given, without leading separators), as writestr does; the file is read when
        the package is closed."""
        self._check_writable()
        source = _fspath(filename)
        if not os.path.isfile(source):
            raise FileNotFoundError(2, "no such file", source) if not os.path.lexists(
                source) else IsADirectoryError(21, "not a regular file", source)
        name = _entry_name(arcname if arcname is not None else source.replace(os.sep, "\\"))
        self._to_stage()
        path = self._staged(name)
        os.symlink(os.path.abspath(source), path)
        self._adds[_folded(name)] = (name, path)

    def write_tree(self, directory: StrPath, sort: bool = False) -> None:
        """Adds every file below `directory`, each named by its path below it, as
        --add does (in the order -c finds them; with sort, in the order of --sort).
        One write_tree alone gives the package `quillo --add DIRECTORY` gives."""
        self._check_writable()
        folder = _fspath(directory)
        files = _quillo.files(folder, self.filename, sort)
        base = folder if folder.endswith(os.sep) else (folder or ".") + os.sep
        if self._tree is None and not self._adds:
            self._tree = (base, files)
            return
        self._to_stage()
        self._tree = (base, files)
        self._to_stage()

    def delete(self, pattern: str) -> None:
        """Drops, when the package is closed, the entries that `pattern` takes (the
        patterns of --delete), before the files added take their places. A pattern
        that takes no entry of the package ends the edit with UnmatchedPatternError."""
        self._check_writable()
        if not isinstance(pattern, str):
            raise TypeError("a pattern is a str")
        self._deletions.append(pattern)

    # --- closing ---------------------------------------------------------------------

    def _discard(self) -> None:
        if self._package is not None:
            self._package.close()
        self._closed = True
        self._tree = None
        self._adds.clear()
        self._deletions = []
        if self._stage is not None:
            shutil.rmtree(self._stage, ignore_errors=True)
            self._stage = None

    def close(self) -> None:
        """Closes the package; in mode "a", first makes the changes one edit."""
        if self._closed:
            return
        try:
            if self.mode == "a" and (self._adds or self._tree or self._deletions):
                if self._package is not None:
                    self._package.close()
                if self._tree is not None and not self._adds:
                    base, files = self._tree
                else:
                    self._to_stage()
                    assert self._stage is not None
                    base = self._stage + os.sep
                    files = [path for _, path in self._adds.values()]
                try:
                    _quillo.edit(self.filename, base, files, self._deletions, self.level)
                except PckError as error:
                    self._name_source(error)
                    raise
        finally:
            self._discard()

    def _name_source(self, error: PckError) -> None:
        """A failure that names a staged file names what it stands for: the file given
        to write() or write_tree(), or the entry name given to writestr()."""
        stage = self._stage
        if stage is None or not error.subject.startswith(stage + os.sep):
            return
        if os.path.islink(error.subject):
            error.subject = os.readlink(error.subject)
        else:
            error.subject = error.subject[len(stage) + 1:].replace(os.sep, "\\")
        error.args = (str(error),)
        if isinstance(error, OSError):
            error.filename = error.subject

    @property
    def closed(self) -> bool:
        """True once the package is closed."""
        return self._closed


def open(file: StrPath, mode: str = "r", level: int = -1) -> PckFile:  # noqa: A001
    """Opens the package `file`: mode "r" reads it, mode "a" reads it and gathers
    changes that close() makes one edit (the package may be missing then). `level`
    (-1..9, -1 zlib's default) encodes the data added and the table."""
    return PckFile(file, mode, level)


class Created(NamedTuple):
    """What create() wrote: the number of entries, the bytes of their data and the
    bytes stored for them."""

    entries: int
    file_size: int
    compress_size: int


def create(directory: StrPath, file: StrPath, level: int = -1, sort: bool = False) -> Created:
    """Writes the package `file` of every file below `directory`: the bytes that
    `quillo -c DIRECTORY FILE` (with -z LEVEL; with sort, --sort) writes. A package
    already there is replaced whole, or left as it was on failure. A file below
    `directory` that cannot be taken, or whose name a package cannot hold, raises
    before anything is written (OSError, NameProblemError)."""
    path = _fspath(file)
    return Created(*_quillo.create(_fspath(directory), path, _check_level(level), bool(sort)))

