"""The regions file of a batch: CSV with the header ``name,geometry,args``, one region a row.

``geometry`` is ``box``, ``cylinder`` (or ``circle``) or ``frustum``; ``args`` holds the numbers
of that quarrix class's constructor separated by spaces, for example::

    name,geometry,args
    plot-17,cylinder,515385 4918360 15
    block-a,box,515370 515380 4918350 4918360
    view-1,frustum,515385 4918360 10 0 -10 90 10 1 30

A row that cannot be used becomes that region's failure, with its line number; the other rows
still run. Only a file that cannot be read as a regions file at all (missing, not UTF-8, wrong
header) is refused as a whole.
"""

from __future__ import annotations

import csv
import io
from dataclasses import dataclass

import quarrix

HEADER = ("name", "geometry", "args")


@dataclass(frozen=True)
class Shape:
    """One geometry kind of the regions file and the quarrix class that it names."""

    kind: str
    build: type
    counts: tuple[int, ...]
    arguments: str


SHAPES = {
    "box": Shape("box", quarrix.BoundingBox, (4, 6), "min_x max_x min_y max_y [min_z max_z]"),
    "cylinder": Shape("cylinder", quarrix.Cylinder, (3,), "center_x center_y radius"),
    "frustum": Shape(
        "frustum",
        quarrix.Frustum,
        (9,),
        "origin_x origin_y origin_z phi1 theta1 phi2 theta2 min_distance max_distance",
    ),
}
# The command line's name for the vertical cylinder.
SHAPES["circle"] = SHAPES["cylinder"]


@dataclass(frozen=True)
class Region:
    """One data row of the regions file: its line number, the region's name and either the
    geometry (kind and constructor arguments) or what is wrong with the row."""

    line: int
    name: str
    kind: str = ""
    args: tuple[float, ...] = ()
    error: str | None = None


def make_geometry(kind: str, args: tuple[float, ...]):
    """The quarrix geometry of a region; raises ValueError with the constructor's message."""
    return SHAPES[kind].build(*args)


def _parse_numbers(shape: Shape, text: str) -> tuple[float, ...]:
    words = text.split()
    if len(words) not in shape.counts:
        wanted = " or ".join(str(c) for c in shape.counts)
        raise ValueError(f"a {shape.kind} takes {wanted} numbers ({shape.arguments}), "
                         f"found {len(words)}")
    numbers = []
    for position, word in enumerate(words, 1):
        try:
            if "_" in word:  # float() would take 1_000; a coordinate file never means it
                raise ValueError(word)
            numbers.append(float(word))
        except ValueError:
            raise ValueError(
                f"argument {position} of the {shape.kind} is not a number: {word!r}") from None
    return tuple(numbers)


def _check_name(name: str) -> None:
    if not name:
        raise ValueError("the region has no name")
    if "/" in name or "\\" in name:
        raise ValueError(f"region name {name!r} contains a path separator")
    if name in (".", ".."):
        raise ValueError(f"region name {name!r} is not a file name")
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        raise ValueError(f"region name {name!r} contains a control character")


def _parse_row(fields: list[str]) -> tuple[str, tuple[float, ...]]:
    if len(fields) != len(HEADER):
        raise ValueError(f"expected {len(HEADER)} fields ({','.join(HEADER)}), found {len(fields)}")
    name, kind, text = fields
    _check_name(name)
    shape = SHAPES.get(kind.lower())
    if shape is None:
        raise ValueError(f"unknown geometry {kind!r} (expected box, cylinder or frustum)")
    args = _parse_numbers(shape, text)
    make_geometry(shape.kind, args)  # the constructor's own checks, with its message
    return shape.kind, args


def parse_regions(text: str, source: str = "regions file") -> list[Region]:
    """The regions of a regions file's text, in file order. Raises ValueError when the header is
    not ``name,geometry,args``."""
    reader = csv.reader(io.StringIO(text, newline=""), skipinitialspace=True)
    try:
        header = next(reader)
    except StopIteration:
        raise ValueError(f"{source} is empty (expected the header {','.join(HEADER)})") from None
    except csv.Error as err:
        raise ValueError(f"{source}, line 1: {err}") from None
    if tuple(field.strip() for field in header) != HEADER:
        raise ValueError(f"{source}, line 1: expected the header {','.join(HEADER)}, "
                         f"found {','.join(header)!r}")
    regions: list[Region] = []
    first_line_of: dict[str, int] = {}
    while True:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error as err:
            regions.append(Region(reader.line_num, "", error=f"line {reader.line_num}: {err}"))
            continue
        line = reader.line_num
        fields = [field.strip() for field in row]
        if not any(fields):
            continue  # blank line
        name = fields[0]
        try:
            kind, args = _parse_row(fields)
            if name in first_line_of:
                raise ValueError(
                    f"region name {name!r} is used already on line {first_line_of[name]}")
        except ValueError as err:
            regions.append(Region(line, name, error=f"line {line}: {err}"))
            continue
        first_line_of[name] = line
        regions.append(Region(line, name, kind, args))
    return regions


def read_regions(path: str) -> list[Region]:
    """The regions of the regions file at ``path``, in file order (see parse_regions)."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as err:
        raise ValueError(f"regions file {path} is not UTF-8 text: {err}") from None
    return parse_regions(text, f"regions file {path}")
