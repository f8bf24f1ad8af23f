"""What an extraction may do to the files around it: it never writes over one of its inputs, and a
failed extraction never destroys an older file at the output path (the output is written under a
hidden name beside it and renamed onto it once complete)."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import quarrix
from extract_checks import read_las
from extract_support import write_index_gdal

BOX = quarrix.BoundingBox(636000.0, 637200.0, 848900.0, 849500.0)
OLDER = b"an older output that must survive"


@pytest.fixture
def own_tiles(autzen_tiles, tmp_path):
    """The autzen tiles copied into this test's folder, with an index listing them."""
    _, tiles = autzen_tiles
    folder = tmp_path / "tiles"
    folder.mkdir()
    copies = []
    for path, rect in tiles:
        copy = folder / path.name
        shutil.copyfile(path, copy)
        copies.append((copy, rect))
    index = write_index_gdal(folder / "tiles.gpkg", [(str(p), r) for p, r in copies])
    return index, [p for p, _ in copies]


def digests(paths) -> dict[str, str]:
    return {str(p): hashlib.sha256(Path(p).read_bytes()).hexdigest() for p in paths}


def listing(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


def input_message(output: str) -> str:
    return f"Extraction failed: Output file error: the output file is an input of the extraction: {output}"


# ---------------------------------------------------------------- the output is not an input


@pytest.mark.parametrize("which", ["first tile", "later tile", "link to a tile", "index",
                                   "link to the index", "relative path to a tile"])
def test_output_that_is_an_input_is_refused(own_tiles, tmp_path, monkeypatch, which):
    index, tiles = own_tiles
    inputs = [index, *tiles]
    before = digests(inputs)
    link = tmp_path / "link.las"
    if which == "link to a tile":
        link.symlink_to(tiles[3])
    if which == "link to the index":
        link.symlink_to(index)
    monkeypatch.chdir(tmp_path)
    output = {
        "first tile": str(tiles[0]),
        "later tile": str(tiles[-1]),
        "link to a tile": str(link),
        "index": str(index),
        "link to the index": str(link),
        "relative path to a tile": os.path.relpath(tiles[2], tmp_path),
    }[which]
    names = listing(index.parent)

    with pytest.raises(ValueError) as raised:
        quarrix.extract(str(index), output, BOX)

    assert str(raised.value) == input_message(output)
    assert digests(inputs) == before
    assert listing(index.parent) == names
    # The index and the tiles still serve a normal extraction.
    assert quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX).points_written > 0


# ---------------------------------------------------------------- failed writes


CHILD = """
import json, resource, signal, sys
import quarrix
# A file size limit for this process only; EFBIG instead of the signal that would kill it.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), int(sys.argv[3])))
try:
    stats = quarrix.extract(sys.argv[1], sys.argv[2],
                            quarrix.BoundingBox(636000.0, 637200.0, 848900.0, 849500.0))
    print(json.dumps({"written": stats.points_written}))
except ValueError as error:
    print(json.dumps({"error": str(error)}))
"""


def run_with_file_size_limit(index: Path, output: Path, limit: int) -> dict:
    """Runs one extraction in a fresh interpreter whose files may not grow beyond `limit`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", CHILD, str(index), str(output), str(limit)],
                          capture_output=True, text=True, env=env, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", ["cut.las", "cut.laz"])
@pytest.mark.parametrize("older_file", [True, False], ids=["older file", "no older file"])
def test_write_failing_midway_keeps_the_older_file(own_tiles, tmp_path, name, older_file):
    index, _ = own_tiles
    folder = tmp_path / "out"
    folder.mkdir()
    output = folder / name
    if older_file:
        output.write_bytes(OLDER)

    outcome = run_with_file_size_limit(index, output, 64 * 1024)

    assert outcome == {"error": "Extraction failed: Output file error: "
                                f"{os.strerror(27)} (os error 27)"}
    if older_file:
        assert output.read_bytes() == OLDER
        assert listing(folder) == [name]
    else:
        assert listing(folder) == []


def test_same_limit_large_enough_writes_the_file(own_tiles, tmp_path):
    """The limit of the test above is what makes it fail: with room, the same child succeeds."""
    index, _ = own_tiles
    output = tmp_path / "cut.laz"
    output.write_bytes(OLDER)
    outcome = run_with_file_size_limit(index, output, 1 << 30)
    assert outcome["written"] > 0
    assert len(read_las(output).points) == outcome["written"]
    assert listing(tmp_path) == ["cut.laz", "tiles"]


def test_older_file_replaced_only_by_the_complete_output(own_tiles, tmp_path):
    index, tiles = own_tiles
    output = tmp_path / "cut.laz"
    output.write_bytes(OLDER)
    stats = quarrix.extract(str(index), str(output), BOX)
    assert len(read_las(output).points) == stats.points_written
    assert listing(tmp_path) == ["cut.laz", "tiles"]


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full on this system")
def test_full_device_output_fails_in_place(own_tiles):
    index, _ = own_tiles
    with pytest.raises(ValueError) as raised:
        quarrix.extract(str(index), "/dev/full", BOX)
    assert str(raised.value) == \
        f"Extraction failed: Output file error: {os.strerror(28)} (os error 28)"
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


@pytest.mark.skipif(not Path("/dev/null").exists(), reason="no /dev/null on this system")
def test_null_device_output_still_works(own_tiles):
    index, _ = own_tiles
    stats = quarrix.extract(str(index), "/dev/null", BOX)
    assert stats.points_written > 0
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.mark.parametrize("umask, older_mode, expected", [
    (0o022, None, 0o644),
    (0o027, None, 0o640),
    (0o000, None, 0o666),
    (0o022, 0o600, 0o600),
    (0o000, 0o640, 0o640),
], ids=["new 022", "new 027", "new 000", "replaced private", "replaced group-readable"])
def test_output_permissions(own_tiles, tmp_path, umask, older_mode, expected):
    """A new file is 0666 less the umask, like any file a program creates; a replaced file keeps
    its permission bits."""
    index, _ = own_tiles
    output = tmp_path / "cut.las"
    if older_mode is not None:
        output.write_bytes(OLDER)
        output.chmod(older_mode)
    previous = os.umask(umask)
    try:
        quarrix.extract(str(index), str(output), BOX)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(output.stat().st_mode) == expected


def test_symbolic_link_output_replaces_its_target(own_tiles, tmp_path):
    index, _ = own_tiles
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "cut.las"
    target.write_bytes(OLDER)
    link = tmp_path / "cut-link.las"
    link.symlink_to(target)
    stats = quarrix.extract(str(index), str(link), BOX)
    assert link.is_symlink()
    assert len(read_las(target).points) == stats.points_written
    assert listing(tmp_path / "data") == ["cut.las"]


def test_unwritable_folder_fails_and_keeps_the_older_file(own_tiles, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root may write into any folder")
    index, _ = own_tiles
    folder = tmp_path / "locked"
    folder.mkdir()
    output = folder / "cut.las"
    output.write_bytes(OLDER)
    folder.chmod(0o555)
    try:
        with pytest.raises(ValueError) as raised:
            quarrix.extract(str(index), str(output), BOX)
    finally:
        folder.chmod(0o755)
    assert str(raised.value) == \
        f"Extraction failed: Output file error: {os.strerror(13)} (os error 13)"
    assert output.read_bytes() == OLDER
    assert listing(folder) == ["cut.las"]
