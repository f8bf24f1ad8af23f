"""Many quarrix extractions at once over a Dask distributed cluster: a regions file in, one
output file per region out (``quarrix_batch.run``, or the ``quarrix-batch`` command)."""

from .batch import run
from .regions import Region, parse_regions, read_regions

__all__ = ["run", "read_regions", "parse_regions", "Region"]
