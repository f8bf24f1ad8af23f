"""The child process of one region's extraction (``main`` with REQUEST as its one argument).

``quarrix.extract`` keeps the interpreter that calls it busy until the extraction ends, so a Dask
worker running it in its own interpreter could not answer the scheduler meanwhile. The task runs
this module in a process of its own instead and waits for it. REQUEST is a JSON list
``[parent_pid, index, output, kind, args]``; the reply is one JSON object on the standard output:
``{"stats": {...}}`` or ``{"error": message}``. Whatever else the extraction prints goes to the
standard error.
"""

from __future__ import annotations

import json
import os
import signal
import sys

# Test hook: seconds during which the child holds its interpreter lock before extracting, to stand
# for a long region. Never set outside the test suite.
HOLD = "QUARRIX_BATCH_TEST_HOLD"


def die_with_parent(parent: int) -> None:
    """On Linux, asks the kernel to kill this process when the task's process ends, so that a
    killed worker leaves no extraction writing behind it. (The kernel watches the thread that
    started this process: the task's thread, which waits for it until it ends.)"""
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    pr_set_pdeathsig = 1
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:  # the parent ended before the request was made
        os._exit(1)


def hold(seconds: float) -> None:
    """Sleeps in C through a library handle that keeps the interpreter lock, as the extraction
    does: no other thread of this interpreter runs meanwhile."""
    import ctypes

    ctypes.PyDLL(None).usleep(ctypes.c_uint(int(seconds * 1e6)))


def extract(index: str, output: str, kind: str, args: list[float]) -> dict:
    try:
        import quarrix

        from .regions import make_geometry

        if os.environ.get(HOLD):
            hold(float(os.environ[HOLD]))
        stats = quarrix.extract(index, output, make_geometry(kind, tuple(args)))
    except Exception as err:  # every failure is the region's result, with its own message
        return {"error": str(err)}
    from .batch import STATISTICS

    return {"stats": {field: getattr(stats, field) for field in STATISTICS}}


def main() -> None:
    parent, index, output, kind, args = json.loads(sys.argv[1])
    die_with_parent(parent)
    reply = os.fdopen(os.dup(1), "w", encoding="ascii")
    os.dup2(2, 1)  # anything else printed, by Python or by the library, goes to stderr
    sys.stdout = sys.stderr
    result = extract(index, output, kind, args)
    reply.write(json.dumps(result))
    reply.close()


if __name__ == "__main__":
    main()
