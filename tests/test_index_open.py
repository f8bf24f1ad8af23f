"""How extract() opens the GeoPackage tile index: read-only, so a mistyped path is refused at once
and creates nothing; indexes in WAL journal mode, in folders without write permission and held by
a writer are read as any other."""

from __future__ import annotations

import ctypes
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import quarrix

from extract_support import Rect, write_index_gdal


def open_failure(path: str) -> str:
    return f"Extraction failed: Failed to open GeoPackage: unable to open database file: {path}"


def box_of(rect: Rect) -> quarrix.BoundingBox:
    return quarrix.BoundingBox(rect.min_x, rect.max_x, rect.min_y, rect.max_y)


def editable_copy(index: Path, copy: Path) -> sqlite3.Connection:
    """A copy of a GDAL-written index opened for writing in autocommit mode, without GDAL's
    spatial-index triggers (they call functions only GDAL provides)."""
    shutil.copyfile(index, copy)
    db = sqlite3.connect(copy, isolation_level=None, check_same_thread=False)
    for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'").fetchall():
        db.execute(f'DROP TRIGGER "{name}"')
    return db


def everything(tiles) -> quarrix.BoundingBox:
    rects = [r for _, r in tiles]
    return quarrix.BoundingBox(min(r.min_x for r in rects), max(r.max_x for r in rects),
                               min(r.min_y for r in rects), max(r.max_y for r in rects))


# ---------------------------------------------------------------- a path naming no file


@pytest.mark.parametrize("name", ["tiles.gpkg", "no-such-folder/tiles.gpkg", "uri"])
def test_missing_index_is_refused_and_nothing_is_created(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    index = f"file:{tmp_path / 'tiles.gpkg'}" if name == "uri" else name
    with pytest.raises(ValueError) as caught:
        quarrix.extract(index, "out.las", quarrix.BoundingBox(0, 1, 0, 1))
    assert str(caught.value) == open_failure(index)
    assert list(tmp_path.iterdir()) == []


def test_empty_file_opens_and_fails_at_the_first_query(tmp_path):
    index = tmp_path / "empty.gpkg"
    index.touch()
    with pytest.raises(ValueError) as caught:
        quarrix.extract(str(index), str(tmp_path / "o.las"), quarrix.BoundingBox(0, 1, 0, 1))
    assert str(caught.value) == ("Extraction failed: Failed to query tiles: "
                                 "no such table: gpkg_contents")
    assert index.stat().st_size == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.gpkg"]


# ---------------------------------------------------------------- WAL mode and writers


def test_wal_index_whose_rows_are_only_in_the_log(autzen_tiles, tmp_path):
    """The database file names tiles that do not exist; the committed rows in the write-ahead log
    (kept there by a writer that is still open) name the real ones, and those are read."""
    index, tiles = autzen_tiles
    reference = quarrix.extract(str(index), str(tmp_path / "reference.las"), everything(tiles))

    wal_index = tmp_path / "wal.gpkg"
    writer = editable_copy(index, wal_index)
    try:
        writer.execute("UPDATE tiles SET location = location || '.missing'")
        assert writer.execute("PRAGMA journal_mode = WAL").fetchone() == ("wal",)
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("UPDATE tiles SET location = substr(location, 1, length(location) - 8)")
        assert Path(f"{wal_index}-wal").stat().st_size > 0

        stats = quarrix.extract(str(wal_index), str(tmp_path / "wal.las"), everything(tiles))
    finally:
        writer.close()
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (
        reference.tiles_processed, reference.points_read, reference.points_written)
    assert (tmp_path / "wal.las").read_bytes() == (tmp_path / "reference.las").read_bytes()


LOCK_HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
db.execute("DELETE FROM tiles WHERE fid > (SELECT min(fid) FROM tiles)")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("COMMIT")
"""


def test_index_locked_by_a_writer_is_waited_for(autzen_tiles, tmp_path):
    """A writer in another process holds the exclusive lock for a moment: the extraction waits
    (busy timeout), then reads what the writer committed (only the first tile is left)."""
    index, tiles = autzen_tiles
    locked = tmp_path / "locked.gpkg"
    editable_copy(index, locked).close()
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(locked), "0.5"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        stats = quarrix.extract(str(locked), str(tmp_path / "o.las"), everything(tiles))
    finally:
        holder.wait(timeout=60)
    assert holder.returncode == 0
    assert stats.tiles_processed == 1


# ---------------------------------------------------------------- a folder without write permission

# Capabilities by which root ignores file permissions: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
# CAP_FOWNER.
ROOT_POWERS = (1, 2, 3)
PR_CAPBSET_DROP = 24


def _drop_root_powers() -> None:
    """Run in the child before exec: removes the capabilities from the bounding set, so the
    program run keeps uid 0 but meets every permission check."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in ROOT_POWERS:
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP) failed")


def _permission_checked_run() -> dict:
    """subprocess.run arguments under which folder permissions are enforced, or skip."""
    if os.geteuid() != 0:
        return {}
    probe = tempfile.mkdtemp(prefix="quarrix-probe-")
    try:
        os.chmod(probe, 0o555)
        result = subprocess.run(
            [sys.executable, "-c", f"open({os.path.join(probe, 'x')!r}, 'w')"],
            preexec_fn=_drop_root_powers, capture_output=True, timeout=60)
        enforced = result.returncode != 0 and b"PermissionError" in result.stderr
    except (OSError, subprocess.SubprocessError):
        enforced = False
    finally:
        os.chmod(probe, 0o755)
        shutil.rmtree(probe, ignore_errors=True)
    if not enforced:
        pytest.skip("running as root and unable to drop the capabilities by which root ignores "
                    "folder permissions: the test would show nothing")
    return {"preexec_fn": _drop_root_powers}


EXTRACT_IN_CHILD = """
import sys, quarrix
index, output, a, b, c, d = sys.argv[1:]
try:
    s = quarrix.extract(index, output, quarrix.BoundingBox(float(a), float(b), float(c), float(d)))
    print("ok", s.tiles_processed, s.points_written)
except ValueError as e:
    print("error", e)
"""


@pytest.mark.parametrize("journal", ["DELETE", "WAL"])
def test_index_in_a_folder_without_write_permission(autzen_tiles, tmp_path, journal):
    """The tiles and the index sit in a folder the extracting process may read but not write.
    A WAL-mode index closed by its last writer has no log, and SQLite cannot create its
    shared-memory file there; it is read all the same. Root ignores permissions, so as root the
    extraction runs in a child process without the capabilities that let it do so."""
    run = _permission_checked_run()
    index, tiles = autzen_tiles
    folder = tmp_path / "tiles"
    folder.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    copies = [(shutil.copy(path, folder), rect) for path, rect in tiles]
    ro_index = write_index_gdal(folder / "tiles.gpkg", [(str(p), r) for p, r in copies])
    db = sqlite3.connect(ro_index)
    assert db.execute(f"PRAGMA journal_mode = {journal}").fetchone()[0] == journal.lower()
    db.close()
    assert sorted(p.name for p in folder.iterdir() if "gpkg" in p.name) == ["tiles.gpkg"]
    for p in folder.iterdir():
        p.chmod(0o444)
    folder.chmod(0o555)
    try:
        before = {p.name: p.read_bytes() for p in folder.iterdir()}
        bounds = everything(copies)
        args = [str(ro_index), str(out / "o.las"), str(bounds.min_x), str(bounds.max_x),
                str(bounds.min_y), str(bounds.max_y)]
        result = subprocess.run([sys.executable, "-c", EXTRACT_IN_CHILD, *args], **run,
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        reference = quarrix.extract(str(index), str(tmp_path / "reference.las"), bounds)
        assert result.stdout.split() == ["ok", str(len(copies)), str(reference.points_written)]
        assert (out / "o.las").read_bytes() == (tmp_path / "reference.las").read_bytes()
        # Nothing was created or changed beside the index.
        assert {p.name: p.read_bytes() for p in folder.iterdir()} == before
    finally:
        folder.chmod(0o755)
