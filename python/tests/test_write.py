"""Writing packages through the module: create and the edit of an "a" block give
the tool's bytes, and a failure or an exception leaves the package as it was."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quillo
from conftest import run, tree_files


@pytest.mark.parametrize("level, sort", [(-1, False), (0, False), (9, False), (1, True)])
def test_create_writes_the_bytes_of_the_tool(tmp_path: Path, tree: Path, tool: str,
                                             level: int, sort: bool,
                                             monkeypatch: pytest.MonkeyPatch) -> None:
    # Relative paths, as the tool is given them, so that the names are the same.
    monkeypatch.chdir(tmp_path)
    created = quillo.create("data", "module.pck", level=level, sort=sort)
    args = ["-c", "data", "-z", str(level)] + (["--sort"] if sort else []) + ["tool.pck"]
    run(tool, *args, cwd=tmp_path)
    assert (tmp_path / "module.pck").read_bytes() == (tmp_path / "tool.pck").read_bytes()
    files = tree_files(tree)
    assert created.entries == len(files)
    assert created.file_size == sum(len(data) for data in files.values())


def test_create_fails_whole(tmp_path: Path, tree: Path) -> None:
    with pytest.raises(FileNotFoundError):
        quillo.create(tmp_path / "missing", tmp_path / "x.pck")
    assert not (tmp_path / "x.pck").exists()
    # A name a package cannot hold (no code page 936 form): nothing is written.
    (tree / "\u0e01.txt").write_bytes(b"thai")
    quillo_old = tmp_path / "old.pck"
    quillo_old.write_bytes(b"kept")
    with pytest.raises(quillo.NameProblemError) as raised:
        quillo.create(tree, quillo_old)
    assert raised.value.problems[0][0].endswith("\u0e01.txt")
    assert quillo_old.read_bytes() == b"kept"
    with pytest.raises(ValueError):
        quillo.create(tree, tmp_path / "y.pck", level=10)


def copy_pair(package: Path) -> Path:
    twin = package.with_name("tool.pck")
    shutil.copyfile(package, twin)
    return twin


def test_an_edit_writes_the_bytes_of_add_and_delete(tmp_path: Path, package: Path,
                                                    tool: str) -> None:
    work = tmp_path / "work"
    (work / "textures").mkdir(parents=True)
    (work / "textures" / "A.DDS").write_bytes(b"new texture" * 100)  # replaces, new case
    (work / "more").mkdir()
    (work / "more" / "n.txt").write_bytes(b"appended\n" * 50)
    twin = copy_pair(package)
    result = run(tool, "--delete", "old", "--add", str(work), "-z", "9", str(twin), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with quillo.open(package, "a", level=9) as pck:
        pck.delete("old")
        pck.write_tree(work)
    assert package.read_bytes() == twin.read_bytes()
    # The same files through writestr and write (staged) give the same bytes again.
    shutil.copyfile(package, tmp_path / "again.pck")
    run(tool, "--add", str(work), str(twin), cwd=tmp_path)
    with quillo.open(tmp_path / "again.pck", "a") as pck:
        # The files in the order --add takes them.
        for path in quillo._quillo.files(str(work), "", False):
            name = os.path.relpath(path, work).replace(os.sep, "\\")
            if name.startswith("more"):
                pck.write(path, arcname=name)
            else:
                pck.writestr(name.replace("\\", "/"), Path(path).read_bytes())
    assert (tmp_path / "again.pck").read_bytes() == twin.read_bytes()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".quillo-stage")]


def test_an_edit_replaces_in_place_and_appends(package: Path) -> None:
    with quillo.open(package) as pck:
        before = pck.namelist()
    with quillo.open(package, "a") as pck:
        pck.writestr("CONFIGS/x.txt", b"replaced")
        pck.writestr("new\\b.txt", "text")
        pck.writestr("new/b.txt", b"last wins")
        # Reading sees the package as it was opened.
        assert pck.namelist() == before
    with quillo.open(package) as pck:
        names = pck.namelist()
        assert names[:len(before)] == [n if n != "configs\\x.txt" else "CONFIGS\\x.txt"
                                       for n in before]
        assert names[len(before):] == ["new\\b.txt"]
        assert pck.read("configs/x.txt") == b"replaced"
        assert pck.read("new/b.txt") == b"last wins"
        assert pck.test() == []


def test_an_a_block_makes_a_missing_package(tmp_path: Path, tool: str) -> None:
    path = tmp_path / "fresh.pck"
    with quillo.open(path, "a") as pck:
        assert pck.namelist() == []
        pck.writestr("a\\b.txt", b"hello")
    with quillo.open(path) as pck:
        assert pck.namelist() == ["a\\b.txt"] and pck.read("a/b.txt") == b"hello"
    # Nothing to change, nothing made.
    with quillo.open(tmp_path / "none.pck", "a"):
        pass
    assert not (tmp_path / "none.pck").exists()


def test_an_exception_in_the_block_leaves_the_package(package: Path, tmp_path: Path) -> None:
    before = package.read_bytes()
    with pytest.raises(RuntimeError):
        with quillo.open(package, "a") as pck:
            pck.writestr("x.txt", b"never")
            pck.delete("textures")
            raise RuntimeError("stop")
    assert package.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data", "game.pck"]


@pytest.mark.parametrize("change, error", [
    (lambda pck: pck.delete("nothing/**"), quillo.UnmatchedPatternError),
    (lambda pck: pck.writestr("\u0e01.txt", b"no code page 936 form"), quillo.NameProblemError),
    (lambda pck: pck.writestr("a/../b.txt", b""), quillo.NameProblemError),
    (lambda pck: pck.write("/no/such/file", arcname="f"), FileNotFoundError),
])
def test_refused_changes_write_nothing(package: Path, tmp_path: Path, change, error) -> None:
    before = package.read_bytes()
    with pytest.raises(error):
        with quillo.open(package, "a") as pck:
            pck.writestr("kept/out.txt", b"not written either")
            change(pck)
    assert package.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data", "game.pck"]


def test_a_source_that_cannot_be_read_fails_the_edit(package: Path, tmp_path: Path) -> None:
    before = package.read_bytes()
    source = tmp_path / "source.bin"
    source.write_bytes(b"soon gone")
    pck = quillo.open(package, "a")
    pck.write(source, arcname="s.bin")
    source.unlink()
    with pytest.raises(quillo.WriteError) as raised:
        pck.close()
    assert isinstance(raised.value, OSError) and raised.value.status == 7
    # Named as it was given, not by the path the edit read it through.
    assert raised.value.subject == str(source) and str(source) in str(raised.value)
    assert package.read_bytes() == before and pck.closed


def test_mode_r_refuses_changes(package: Path) -> None:
    with quillo.open(package) as pck, pytest.raises(ValueError):
        pck.writestr("a.txt", b"")
    with pytest.raises(ValueError):
        quillo.open(package, "w")


def test_ctrl_c_stays_keyboard_interrupt_after_a_write(tmp_path: Path, tree: Path) -> None:
    # The library removes its temporary files at an interruption; in Python the
    # interruption must still become KeyboardInterrupt, not end the interpreter.
    script = (
        "import os, signal, time, quillo\n"
        f"quillo.create({str(tree)!r}, {str(tmp_path / 'k.pck')!r})\n"
        "try:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    time.sleep(5)\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt')\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert result.stdout == b"KeyboardInterrupt\n" and result.returncode == 0, result
