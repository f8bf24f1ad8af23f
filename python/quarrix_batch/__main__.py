"""The quarrix-batch command: python -m quarrix_batch INDEX REGIONS OUTDIR [--scheduler ADDRESS]
[--workers N]."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .batch import EXTENSIONS, STATISTICS, import_distributed, run

PROG = "quarrix-batch"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Cut every region of a regions file (CSV: name,geometry,args) out of the "
        "tiles of a GeoPackage index, one extraction per region as one task on a Dask cluster; "
        "each region's points go to OUTDIR/<name>.laz.")
    parser.add_argument("index", metavar="INDEX", help="the GeoPackage tile index")
    parser.add_argument("regions", metavar="REGIONS", help="the regions file (CSV)")
    parser.add_argument("outdir", metavar="OUTDIR", help="the folder of the outputs (made if missing)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://host:8786 "
                       "(default: a local cluster made for this run)")
    where.add_argument("--workers", metavar="N", type=_positive,
                       help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--ext", choices=EXTENSIONS, default=".laz",
                        help="extension of the outputs: .laz compressed, .las not (default .laz)")
    return parser


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, not {text!r}")
    return value


def _progress_line(done: int, total: int, result: dict[str, Any]) -> str:
    width = len(str(total))
    head = f"[{done:>{width}}/{total}] {result['name'] or '(no name)'}:"
    if not result["ok"]:
        return f"{head} failed: {result['error']}"
    if result["points_written"] == 0:
        return f"{head} no point kept, no file written ({result['tiles_processed']} tiles)"
    return (f"{head} {result['points_written']} points written from "
            f"{result['tiles_processed']} tiles in {result['elapsed_time']:.2f} s")


def summary_table(results: list[dict[str, Any]]) -> str:
    """The table printed at the end of a batch: one row per region, then the counts."""
    head = ("name", "status", "tiles", "points read", "points written", "seconds", "error")
    rows = []
    for r in results:
        figures = [("-" if r[f] is None else f"{r[f]:.2f}" if f == "elapsed_time" else str(r[f]))
                   for f in STATISTICS]
        rows.append((r["name"], "ok" if r["ok"] else "FAILED", *figures, r["error"] or ""))
    widths = [max(len(row[i]) for row in [head, *rows]) for i in range(len(head) - 1)]
    lines = []
    for row in [head, *rows]:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:6], widths[2:6])]
        lines.append("  ".join(cells + [row[6]]).rstrip())
    failed = sum(1 for r in results if not r["ok"])
    lines.append(f"{len(results) - failed} of {len(results)} regions done, {failed} failed")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        distributed = import_distributed()
    except ImportError as err:
        print(f"{PROG}: {err}", file=sys.stderr)
        return 1
    client = None
    try:
        if args.scheduler is not None:
            try:
                client = distributed.Client(args.scheduler)
            except (OSError, TimeoutError, ValueError) as err:
                print(f"{PROG}: cannot connect to the scheduler at {args.scheduler}: {err}",
                      file=sys.stderr)
                return 1
        def progress(result: dict[str, Any], done: int, total: int) -> None:
            print(_progress_line(done, total, result), file=sys.stderr, flush=True)

        try:
            results = run(args.index, args.regions, args.outdir, client=client,
                          workers=args.workers, ext=args.ext, progress=progress)
        except OSError as err:
            text = err.strerror or str(err)
            print(f"{PROG}: {text}: {err.filename}" if err.filename else f"{PROG}: {text}",
                  file=sys.stderr)
            return 1
        except ValueError as err:
            print(f"{PROG}: {err}", file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
    print(summary_table(results))
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
