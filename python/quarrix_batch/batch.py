"""Many extractions as tasks of a Dask distributed cluster: one ``quarrix.extract`` per region."""

from __future__ import annotations

import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from typing import Any, Callable

from .regions import Region, read_regions

NEEDS_DASK = ("quarrix_batch needs Dask's distributed scheduler, which is not installed: "
              "pip install 'quarrix[dask]'")
STATISTICS = ("tiles_processed", "points_read", "points_written", "elapsed_time")
EXTENSIONS = (".las", ".laz")


def import_distributed():
    """The dask.distributed module; ImportError with the install hint when it is missing."""
    try:
        import dask.distributed
    except ImportError as err:
        raise ImportError(NEEDS_DASK) from err
    return dask.distributed


def _result(name: str, error: str | None, stats=None) -> dict[str, Any]:
    result: dict[str, Any] = {"name": name, "ok": error is None}
    for field in STATISTICS:
        result[field] = None if stats is None else stats[field]
    result["error"] = error
    return result


def _run_child(index: str, written: str, kind: str, args: tuple[float, ...]) -> dict[str, Any]:
    """Runs the extraction in a child Python process and returns its reply: ``{"stats": ...}``
    or ``{"error": message}``. The child inherits this process's working directory and
    environment, and is killed by the kernel if this process dies first (Linux)."""
    request = json.dumps([os.getpid(), index, written, kind, list(args)])
    # Where this package was imported from, in case the child's own search path lacks it.
    home = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    entry = (f"import sys; sys.path.append({home!r}); "
             "from quarrix_batch._child import main; main()")
    child = subprocess.run([sys.executable, "-c", entry, request], stdin=subprocess.DEVNULL,
                           capture_output=True, check=False)
    try:
        reply = json.loads(child.stdout.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        reply = None
    if isinstance(reply, dict) and ("stats" in reply or "error" in reply):
        return reply
    status = (f"signal {-child.returncode}" if child.returncode < 0
              else f"exit status {child.returncode}")
    detail = child.stderr.decode("utf-8", "replace").strip().splitlines()
    return {"error": f"the extraction process ended without a result ({status})"
                     + (f": {detail[-1]}" if detail else "")}


def extract_region(index: str, name: str, kind: str, args: tuple[float, ...], work: str,
                   output: str) -> dict[str, Any]:
    """One region's extraction, run as a task on a worker.

    ``quarrix.extract`` keeps the interpreter that calls it busy until it ends, which would stop
    the worker from answering the scheduler (which then takes it for dead after its worker-ttl);
    so the extraction runs in a child process, the geometry made there from plain numbers, and
    this task waits for it with its interpreter free. The output is written in a folder of this
    attempt's own under ``work`` (in the output folder, so on the same file system) and renamed
    onto ``output`` once complete: an attempt cut short by a dying worker leaves nothing at
    ``output``, and a repeated attempt replaces it whole.
    """
    attempt = os.path.join(work, uuid.uuid4().hex)
    written = os.path.join(attempt, os.path.basename(output))
    try:
        try:
            os.mkdir(attempt)
            reply = _run_child(index, written, kind, args)
        except Exception as err:  # every failure is this region's result, never the batch's
            reply = {"error": str(err)}
        if "error" in reply:
            return _result(name, reply["error"].replace(written, output))
        if os.path.lexists(written):  # no file when no point was kept
            try:
                os.replace(written, output)
            except OSError as err:
                return _result(name, f"cannot write the output {output}: {err.strerror}")
        return _result(name, None, reply["stats"])
    finally:
        shutil.rmtree(attempt, ignore_errors=True)


def _killed_message(err: BaseException) -> str:
    text = str(err) or type(err).__name__
    return f"the task did not finish: {text}"


def run(index: str, regions: str, outdir: str, client=None, workers: int | None = None,
        ext: str = ".laz", *, progress: Callable[[dict[str, Any], int, int], None] | None = None
        ) -> list[dict[str, Any]]:
    """Cuts every region of the regions file ``regions`` out of the tiles of ``index``, one
    ``quarrix.extract`` per region as one task on a Dask distributed cluster, and writes each
    region's points to ``outdir/<name><ext>``.

    ``client`` is the ``dask.distributed.Client`` to run on; without one, a local cluster of
    ``workers`` processes (one thread each; each extraction uses every core through its own pool)
    is made for the call and closed after it. The index and output folder are made absolute here,
    so every worker must see them at the same path (a shared folder). A tile location stored
    relative in the index is resolved against each worker's working directory.

    Returns one dict per region, in file order: ``name``, ``ok``, ``tiles_processed``,
    ``points_read``, ``points_written``, ``elapsed_time`` (None when the region failed) and
    ``error`` (the failure's message, or None). A malformed row, a failed extraction or a task
    lost with its worker is that region's failure; the other regions still run. As with
    ``quarrix.extract``, a region that keeps no point writes no file. ``progress``, when given,
    is called as ``progress(result, done, total)`` with each region's dict as soon as that region
    is finished, the number of regions finished so far and the number of regions.

    Raises ValueError for a regions file that cannot be read as one (no ``name,geometry,args``
    header, not UTF-8), OSError when the index is not a file or the regions file or the output
    folder cannot be opened, and ImportError when dask.distributed is missing.
    """
    if client is not None and workers is not None:
        raise ValueError("give either a client or a number of workers, not both")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive whole number, not {workers!r}")
    if not isinstance(ext, str) or ext.lower() not in EXTENSIONS:
        raise ValueError(f"ext must be .las or .laz (any letter case), not {ext!r}")
    if not index.startswith("file:"):  # an SQLite URI is passed on as it is
        if not os.path.isfile(index):
            raise FileNotFoundError(errno.ENOENT, "tile index not found", index)
        index = os.path.abspath(index)
    outdir = os.path.abspath(outdir)
    rows = read_regions(regions)
    distributed = import_distributed()

    finished = 0

    def report(result: dict[str, Any]) -> dict[str, Any]:
        nonlocal finished
        finished += 1
        if progress is not None:
            progress(result, finished, len(rows))
        return result

    results: list[dict[str, Any] | None] = [None] * len(rows)
    runnable: list[tuple[int, Region]] = []
    for position, row in enumerate(rows):
        if row.error is not None:
            results[position] = report(_result(row.name, row.error))
        else:
            runnable.append((position, row))
    if not runnable:
        return [r for r in results if r is not None]

    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".quarrix-batch-", dir=outdir)
    cluster = None
    try:
        if client is None:
            # On this machine only, without a dashboard (its HTTP routes on a free port).
            cluster = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"})
            client = distributed.Client(cluster)
        batch = uuid.uuid4().hex
        futures = {}
        for position, row in runnable:
            future = client.submit(extract_region, index, row.name, row.kind, row.args, work,
                                   os.path.join(outdir, row.name + ext), pure=False,
                                   key=f"quarrix-batch-{batch}-{row.line}")
            futures[future] = position
        for future in distributed.as_completed(futures):
            position = futures[future]
            try:
                result = future.result()
            except Exception as err:  # the task was lost: its worker died too often
                result = _result(rows[position].name, _killed_message(err))
            results[position] = report(result)
    finally:
        if cluster is not None:
            client.close()
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)
    return [r for r in results if r is not None]
