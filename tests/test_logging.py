"""The extraction's records on Python's standard logging: the "quarrix" logger gets a WARNING for
every skipped tile and for an extraction that keeps no point, and INFO progress records only with
verbose=True; all of them on the calling thread, in tile order, before extract() returns; nothing
is printed unless the application configures logging."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading

import pytest

import quarrix
from extract_support import Rect, write_index_gdal

BOX = quarrix.BoundingBox(636000.0, 637200.0, 848900.0, 849500.0)
NOWHERE_Z = quarrix.BoundingBox(636000.0, 637200.0, 848900.0, 849500.0, -1e9, -1e8)
EVERYTHING = Rect(636000.0, 848900.0, 637200.0, 849500.0)


def quoted(path) -> str:
    """The quoted form of a plain path (no quote, backslash or control character in it)."""
    return f'"{path}"'


def missing_message(path) -> str:
    return f"Failed to open {quoted(path)}: LAS/LAZ file error: {os.strerror(2)} (os error 2)"


@pytest.fixture
def index_with_skipped_tile(autzen_tiles, tmp_path):
    """The autzen tiles with a missing tile listed second. Returns (index, locations)."""
    _, tiles = autzen_tiles
    missing = tmp_path / "missing.las"
    rows = [(str(tiles[0][0]), tiles[0][1]), (str(missing), EVERYTHING)] + \
        [(str(p), r) for p, r in tiles[1:]]
    index = write_index_gdal(tmp_path / "tiles.gpkg", rows)
    return index, [location for location, _ in rows]


def quarrix_records(caplog):
    return [r for r in caplog.records if r.name == "quarrix"]


def test_null_handler_attached_at_import():
    handlers = logging.getLogger("quarrix").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


@pytest.mark.parametrize("verbose", [False, True])
def test_skipped_tile_is_one_warning(index_with_skipped_tile, tmp_path, caplog, verbose):
    index, locations = index_with_skipped_tile
    caplog.set_level(logging.WARNING, logger="quarrix")
    stats = quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX, verbose=verbose)
    assert stats.points_written > 0
    records = quarrix_records(caplog)
    assert [(r.levelno, r.getMessage()) for r in records] == \
        [(logging.WARNING, missing_message(locations[1]))]
    assert quoted(locations[1]) in records[0].getMessage()


def test_unreadable_tile_warning(autzen_tiles, tmp_path, caplog):
    _, tiles = autzen_tiles
    truncated = tmp_path / "truncated.las"
    data = next(p for p, _ in tiles if p.suffix == ".las").read_bytes()
    truncated.write_bytes(data[: len(data) // 2])
    rows = [(str(tiles[0][0]), tiles[0][1]), (str(truncated), EVERYTHING)]
    index = write_index_gdal(tmp_path / "tiles.gpkg", rows)
    caplog.set_level(logging.WARNING, logger="quarrix")
    quarrix.extract(str(index), str(tmp_path / "cut.las"), BOX)
    messages = [r.getMessage() for r in quarrix_records(caplog)]
    assert len(messages) == 1
    assert messages[0].startswith(f"Failed to read points from {quoted(truncated)}: "
                                  "LAS/LAZ file error: ")


def test_no_point_kept_is_a_warning(autzen_tiles, tmp_path, caplog):
    index, _ = autzen_tiles
    caplog.set_level(logging.WARNING, logger="quarrix")
    stats = quarrix.extract(str(index), str(tmp_path / "cut.laz"), NOWHERE_Z)
    assert stats.points_written == 0
    assert [(r.levelno, r.getMessage()) for r in quarrix_records(caplog)] == \
        [(logging.WARNING, "No points to write!")]


def test_verbose_records_in_tile_order_on_the_calling_thread(index_with_skipped_tile, tmp_path,
                                                             caplog):
    index, locations = index_with_skipped_tile
    output = tmp_path / "cut.laz"
    caplog.set_level(logging.DEBUG, logger="quarrix")
    stats = quarrix.extract(str(index), str(output), BOX, verbose=True)
    records = quarrix_records(caplog)
    assert {r.thread for r in records} == {threading.get_ident()}

    expected = [(logging.INFO, f"Opening tile index: {quoted(index)}"),
                (logging.INFO, f"Found {len(locations)} intersecting tiles")]
    for location in locations:
        expected.append((logging.INFO, f"Processing tile: {quoted(location)}"))
        if location.endswith("missing.las"):
            expected.append((logging.WARNING, missing_message(location)))
        else:
            # "Tile {path}: {read} -> {kept} points": the counts are checked by the totals.
            expected.append((logging.INFO, None))
    expected += [(logging.INFO, f"Total: read {stats.points_read} points, "
                                f"writing {stats.points_written} points"),
                 (logging.INFO, f"Wrote output to: {quoted(output)}")]
    got = [(r.levelno, r.getMessage()) for r in records]
    assert len(got) == len(expected)
    for (level, message), (want_level, want) in zip(got, expected):
        assert level == want_level
        if want is not None:
            assert message == want
        else:
            assert message.startswith("Tile ") and message.endswith(" points")

    # Without verbose, only the warning, even with the logger at DEBUG.
    caplog.clear()
    quarrix.extract(str(index), str(output), BOX)
    assert [r.getMessage() for r in quarrix_records(caplog)] == [missing_message(locations[1])]


def test_records_follow_the_logger_level(index_with_skipped_tile, tmp_path, caplog):
    index, _ = index_with_skipped_tile
    caplog.set_level(logging.ERROR, logger="quarrix")
    quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX, verbose=True)
    assert quarrix_records(caplog) == []


def test_exception_raised_by_logging_comes_out_of_extract(index_with_skipped_tile, tmp_path,
                                                          caplog):
    index, _ = index_with_skipped_tile
    caplog.set_level(logging.WARNING, logger="quarrix")
    logger = logging.getLogger("quarrix")

    def refuse(record):
        raise RuntimeError("refused by a filter")

    logger.addFilter(refuse)
    try:
        with pytest.raises(RuntimeError, match="refused by a filter"):
            quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX)
    finally:
        logger.removeFilter(refuse)
    # The next call logs normally.
    quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX)
    assert len(quarrix_records(caplog)) == 1


CHILD = """
import logging, sys
import quarrix
if sys.argv[3] == "configured":
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
stats = quarrix.extract(sys.argv[1], sys.argv[2],
                        quarrix.BoundingBox(636000.0, 637200.0, 848900.0, 849500.0), verbose=True)
assert stats.points_written > 0
"""


@pytest.mark.parametrize("logging_setup", ["unconfigured", "configured"])
def test_nothing_printed_unless_logging_is_configured(index_with_skipped_tile, tmp_path,
                                                      logging_setup):
    """A fresh interpreter, as an application sees it (pytest's own log capture is not there):
    with no logging configuration nothing reaches stderr, not even the warning."""
    index, locations = index_with_skipped_tile
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(index), str(tmp_path / "cut.laz"), logging_setup],
        capture_output=True, text=True, env=env, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    if logging_setup == "unconfigured":
        assert done.stderr == ""
    else:
        lines = done.stderr.splitlines()
        assert f"quarrix WARNING {missing_message(locations[1])}" in lines
        assert f"quarrix INFO Found {len(locations)} intersecting tiles" in lines


def test_nothing_on_stderr_by_default(index_with_skipped_tile, tmp_path, capfd):
    index, _ = index_with_skipped_tile
    quarrix.extract(str(index), str(tmp_path / "cut.laz"), BOX, verbose=True)
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""
