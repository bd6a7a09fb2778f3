"""Fixtures of the quillo module's tests: the built tool, trees, packages."""

import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path
from typing import List, Tuple

import pytest

import quillo


@pytest.fixture
def tool() -> str:
    """The built console tool (QUILLO_BINARY, as ctest sets it)."""
    path = os.environ.get("QUILLO_BINARY") or shutil.which("quillo")
    if not path or not os.path.exists(path):
        pytest.skip("the quillo tool is not built (QUILLO_BINARY)")
    return path


def run(tool: str, *args: str, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([tool, *args], cwd=cwd, capture_output=True)


def make_tree(root: Path) -> Path:
    """A small tree of files: text that compresses, bytes that do not, an empty
    file, a name outside ASCII, levels."""
    (root / "textures" / "ui").mkdir(parents=True)
    (root / "configs").mkdir()
    (root / "old").mkdir()
    (root / "textures" / "a.dds").write_bytes(bytes(range(256)) * 64)
    (root / "textures" / "ui" / "button.dds").write_bytes(os.urandom(3000))
    (root / "configs" / "x.txt").write_bytes(b"speed = 3\n" * 500)
    (root / "configs" / "empty.ini").write_bytes(b"")
    (root / "old" / "gone.txt").write_bytes(b"to be deleted\n")
    (root / "old" / "gone2.bin").write_bytes(b"\0" * 70000)
    (root / "\u5730\u56fe.txt").write_bytes("\u5730\u56fe".encode("utf-8") * 30)
    return root


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    return make_tree(tmp_path / "data")


@pytest.fixture
def package(tmp_path: Path, tree: Path) -> Path:
    """A package of `tree`, made by the module."""
    path = tmp_path / "game.pck"
    quillo.create(tree, path)
    return path


def tree_files(root: Path) -> dict:
    """Entry name -> bytes of every file below root."""
    return {str(p.relative_to(root)).replace(os.sep, "\\"): p.read_bytes()
            for p in root.rglob("*") if p.is_file()}


def trailer(table_offset: int) -> bytes:
    """The 272 bytes of the trailer of a table at `table_offset`."""
    return (struct.pack("<III", 0xFDFDFEEE, 0x00020002, table_offset ^ 0x5C3E91D7) + b"\0" * 256
            + struct.pack("<I", 0xF00DBEEF))


def write_package(path: Path, entries: List[Tuple[bytes, bytes]]) -> None:
    """A package written by hand, for names and bytes no writer makes: each entry
    is (name in code page 936, data), stored as a zlib stream when that is shorter."""
    data_area = bytearray()
    table = bytearray()
    for name, data in entries:
        stream = zlib.compress(data)
        stored = stream if data and len(stream) < len(data) else data
        offset = 12 + len(data_area)
        data_area += stored
        record = name.ljust(256, b"\0")[:256] + struct.pack("<5I", 0, offset, len(data),
                                                            len(stored), 0)
        body = zlib.compress(record)
        table += struct.pack("<II", len(body) ^ 0x5C3E91D7, len(body) ^ 0x2B6F0A84) + body
    table_offset = 12 + len(data_area)
    tail = trailer(table_offset) + struct.pack("<II", len(entries), 0x00020002)
    size = 12 + len(data_area) + len(table) + len(tail)
    path.write_bytes(struct.pack("<III", 0x4DCA23EF, size, 0x56A089B7) + data_area + table + tail)
