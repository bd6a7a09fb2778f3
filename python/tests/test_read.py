"""Reading packages through the module: names, data, files, tests, extraction,
threads; and the errors a reader meets."""

import io
import os
import struct
import threading
import zlib
from pathlib import Path

import pytest

import quillo
from conftest import run, trailer, tree_files, write_package


def test_names_and_infos_are_the_tables(package: Path, tree: Path, tool: str) -> None:
    listing = run(tool, "--ls", "--json", str(package), cwd=package.parent)
    assert listing.returncode == 0
    with quillo.open(package) as pck:
        names = pck.namelist()
        infos = pck.infolist()
    assert sorted(names) == sorted(tree_files(tree))
    assert [info.filename for info in infos] == names
    # The tool's listing holds the same names and sizes in the same order.
    import json
    rows = [json.loads(line) for line in listing.stdout.decode().splitlines()]
    rows = [row for row in rows if row.get("type") != "summary"]
    assert [row["name"] for row in rows] == names
    assert [row["size"] for row in rows] == [info.file_size for info in infos]
    for info in infos:
        assert info.compressed == (info.compress_size != info.file_size)
        assert info.offset >= 12


def test_read_gives_every_entry_in_any_order_and_name_form(package: Path, tree: Path) -> None:
    files = tree_files(tree)
    with quillo.open(package) as pck:
        names = pck.namelist()
        # Table order (decoded ahead), then backwards and by PckInfo (read alone).
        assert {name: pck.read(name) for name in names} == files
        assert {name: pck.read(name) for name in reversed(names)} == files
        assert {info.filename: pck.read(info) for info in pck.infolist()} == files
        # '/' for '\', ASCII letters in either case.
        for given in ("textures/A.DDS", "Textures\\a.dds", "/textures//a.dds"):
            assert pck.read(given) == files["textures\\a.dds"]
        assert pck.getinfo("CONFIGS/x.txt").filename == "configs\\x.txt"
        assert "configs/X.TXT" in pck and "configs/y.txt" not in pck
        with pytest.raises(KeyError):
            pck.read("configs/y.txt")
    # A PckInfo of another package names the entry of its name.
    with quillo.open(package) as pck:
        elsewhere = (pck.namelist().index("configs\\x.txt") + 1) % len(pck)
        other = quillo.PckInfo("configs\\x.txt", 0, 0, 0, elsewhere)
        assert pck.read(other) == files["configs\\x.txt"]


def test_open_gives_a_seekable_file(package: Path, tree: Path) -> None:
    data = (tree / "configs" / "x.txt").read_bytes()
    with quillo.open(package) as pck, pck.open("configs\\x.txt") as f:
        assert f.readable() and f.seekable()
        assert f.read(64) == data[:64]
        f.seek(-10, io.SEEK_END)
        assert f.read() == data[-10:]
        f.seek(100)
        assert f.tell() == 100 and f.read(5) == data[100:105]


def test_extractall_writes_the_tree_and_chooses_by_pattern(package: Path, tree: Path,
                                                           tmp_path: Path) -> None:
    with quillo.open(package) as pck:
        written = pck.extractall(tmp_path / "all")
        assert len(written) == len(pck.namelist())
        assert tree_files(tmp_path / "all") == tree_files(tree)
        pck.extractall(tmp_path / "some", include=["textures"], exclude=["**/ui"])
        assert list(tree_files(tmp_path / "some")) == ["textures\\a.dds"]
        target = pck.extract("CONFIGS/X.TXT", tmp_path / "one")
        assert Path(target).read_bytes() == (tree / "configs" / "x.txt").read_bytes()
        with pytest.raises(quillo.UnmatchedPatternError) as raised:
            pck.extractall(tmp_path / "none", include=["nothing/here", "textures"])
        assert raised.value.patterns == ["nothing/here"]
    # Nothing but the files: no temporary files left beside them; each made as a new
    # file is, 0666 less the umask.
    assert all(not p.name.startswith(".quillo-") for p in (tmp_path / "all").rglob("*"))
    umask = os.umask(0o022)
    os.umask(umask)
    for p in (tmp_path / "all").rglob("*"):
        if p.is_file():
            assert p.stat().st_mode & 0o777 == 0o666 & ~umask, p


def test_names_that_leave_the_folder_are_refused(tmp_path: Path) -> None:
    path = tmp_path / "evil.pck"
    write_package(path, [(b"ok.txt", b"fine"), (b"..\\..\\escape.txt", b"bad")])
    with quillo.open(path) as pck:
        assert pck.read("ok.txt") == b"fine"
        with pytest.raises(quillo.NameProblemError):
            pck.extractall(tmp_path / "out")
    # Refused before anything was written.
    assert not (tmp_path / "out").exists() and not (tmp_path / "escape.txt").exists()


def test_a_link_among_the_folders_does_not_lead_out(tmp_path: Path) -> None:
    path = tmp_path / "links.pck"
    write_package(path, [(b"sub\\x.txt", b"data")])
    (tmp_path / "out").mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "out" / "sub")
    with quillo.open(path) as pck, pytest.raises(quillo.NameProblemError):
        pck.extractall(tmp_path / "out")
    assert not (tmp_path / "elsewhere" / "x.txt").exists()


def damage(package: Path, name: str) -> None:
    """Spoils the zlib stream of one entry in the middle."""
    with quillo.open(package) as pck:
        info = pck.getinfo(name)
    assert info.compressed
    with open(package, "r+b") as f:
        f.seek(info.offset + info.compress_size // 2)
        f.write(b"\xff" * 8)


def test_a_damaged_entry_is_reported_and_the_others_read(package: Path, tree: Path,
                                                          tmp_path: Path) -> None:
    damage(package, "configs\\x.txt")
    with quillo.open(package) as pck:
        assert [info.filename for info in pck.test()] == ["configs\\x.txt"]
        assert pck.testzip() == "configs\\x.txt"
        with pytest.raises(quillo.DamagedEntryError) as raised:
            pck.read("configs/x.txt")
        assert raised.value.status == 4 and raised.value.subject == "configs\\x.txt"
        assert isinstance(raised.value, quillo.PckError)
        assert pck.read("textures/a.dds") == (tree / "textures" / "a.dds").read_bytes()
        # Read in table order too (decoded ahead): the same error, the others whole.
        files = tree_files(tree)
        for name in pck.namelist():
            if name == "configs\\x.txt":
                with pytest.raises(quillo.DamagedEntryError):
                    pck.read(name)
            else:
                assert pck.read(name) == files[name]
        with pytest.raises(quillo.DamagedEntryError):
            pck.extractall(tmp_path / "out")


def test_a_stream_that_ends_early_is_damaged(tmp_path: Path) -> None:
    # One entry whose record claims 2000 bytes of a stream that gives 1000.
    stream = zlib.compress(b"x" * 1000)
    record = b"a.txt".ljust(256, b"\0") + struct.pack("<5I", 0, 12, 2000, len(stream), 0)
    body = zlib.compress(record)
    table = struct.pack("<II", len(body) ^ 0x5C3E91D7, len(body) ^ 0x2B6F0A84) + body
    tail = trailer(12 + len(stream)) + struct.pack("<II", 1, 0x00020002)
    size = 12 + len(stream) + len(table) + len(tail)
    path = tmp_path / "short.pck"
    path.write_bytes(struct.pack("<III", 0x4DCA23EF, size, 0x56A089B7) + stream + table + tail)
    with quillo.open(path) as pck:
        assert [info.filename for info in pck.test()] == ["a.txt"]
        with pytest.raises(quillo.DamagedEntryError, match="ends after 1000 of 2000"):
            pck.read("a.txt")


@pytest.mark.parametrize("contents, error, status", [
    (None, FileNotFoundError, None),
    (b"", quillo.BadPackageError, 2),
    (b"not a package at all" * 20, quillo.BadPackageError, 2),
    ("directory", IsADirectoryError, None),
])
def test_packages_that_do_not_open(tmp_path: Path, contents, error, status) -> None:
    path = tmp_path / "x.pck"
    if contents == "directory":
        path.mkdir()
    elif contents is not None:
        path.write_bytes(contents)
    with pytest.raises(error) as raised:
        quillo.open(path)
    if status is not None:
        assert raised.value.status == status and raised.value.subject == str(path)
    else:
        assert isinstance(raised.value, OSError) and raised.value.filename == str(path)


def test_a_damaged_table_does_not_open(package: Path) -> None:
    data = bytearray(package.read_bytes())
    data[-280] ^= 0xFF  # the trailer's guard word
    package.write_bytes(data)
    with pytest.raises(quillo.BadPackageError) as raised:
        quillo.open(package)
    assert raised.value.status == 3 and raised.value.reason


def test_a_closed_package_reads_nothing(package: Path) -> None:
    pck = quillo.open(package)
    pck.close()
    assert pck.closed
    with pytest.raises(ValueError):
        pck.read("configs/x.txt")
    with pytest.raises(ValueError):
        pck.namelist()


def test_threads_read_one_package_at_once(tmp_path: Path) -> None:
    # Entries large enough that the decoding of two threads overlaps.
    root = tmp_path / "big"
    root.mkdir()
    for k in range(12):
        (root / f"f{k}.bin").write_bytes(bytes([k]) * 2_000_000 + os.urandom(1000))
    path = tmp_path / "big.pck"
    quillo.create(root, path)
    expected = tree_files(root)
    failures = []
    with quillo.open(path) as pck:
        names = pck.namelist()

        def reader(order):
            try:
                for _ in range(3):
                    for name in order:
                        if pck.read(name) != expected[name]:
                            failures.append(name)
            except Exception as error:  # pragma: no cover - reported below
                failures.append(repr(error))

        threads = [threading.Thread(target=reader, args=(names,)),
                   threading.Thread(target=reader, args=(list(reversed(names)),)),
                   threading.Thread(target=lambda: [failures.append("test")
                                                    for _ in range(2) if pck.test()])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []


def test_every_public_name_has_a_docstring() -> None:
    for name in quillo.__all__:
        item = getattr(quillo, name)
        assert item.__doc__, name
        for attribute, value in vars(item).items() if isinstance(item, type) else ():
            if not attribute.startswith("_") and callable(value):
                assert value.__doc__, f"{name}.{attribute}"
    assert "PckFile" in quillo.__doc__


@pytest.mark.parametrize("damaged", [0, 1, 3, 7])
def test_reading_in_order_and_alone_give_the_same(tmp_path: Path, damaged: int) -> None:
    # Eight entries, one spoilt: reads in table order (decoded ahead from the third)
    # and reads one by one backwards give the same bytes and the same error.
    entries = [(b"e%d.txt" % k, (b"entry %d " % k) * (100 + 5000 * k)) for k in range(8)]
    path = tmp_path / "p.pck"
    write_package(path, entries)
    damage(path, "e%d.txt" % damaged)
    for order in (range(8), reversed(range(8)), [0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7]):
        with quillo.open(path) as pck:
            for k in order:
                if k == damaged:
                    with pytest.raises(quillo.DamagedEntryError, match="e%d.txt" % k):
                        pck.read("e%d.txt" % k)
                else:
                    assert pck.read("e%d.txt" % k) == entries[k][1]


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="no /proc/self/statm")
def test_threads_that_end_give_their_decoder_back(tmp_path: Path) -> None:
    # Each short-lived thread decodes one entry alone (on itself): the decoder state
    # it made must go with it, or a program that starts threads grows without end.
    root = tmp_path / "t"
    root.mkdir()
    (root / "a.txt").write_bytes(b"some text that compresses " * 4000)
    path = tmp_path / "t.pck"
    quillo.create(root, path)
    with quillo.open(path) as pck:
        def read_once() -> None:
            pck.read("a.txt")

        def run(count: int) -> None:
            for _ in range(count):
                thread = threading.Thread(target=read_once)
                thread.start()
                thread.join()

        run(100)  # the allocator's arenas settle
        before = resident_bytes()
        run(600)
        grown = resident_bytes() - before
    assert grown < 2 << 20, f"{grown} bytes more after 600 threads"
