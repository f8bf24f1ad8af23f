"""quarrix_batch: a regions file cut over a Dask distributed cluster, one extraction per region.

Every output is compared byte for byte with what a single quarrix.extract call writes for the same
region; failures (malformed rows, no tile met, an output that cannot be written) are reported per
region and stop nothing; a worker killed during the batch costs nothing but its retry.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path

import pytest

import quarrix
import quarrix_batch
from quarrix_batch.regions import parse_regions

distributed = pytest.importorskip(
    "distributed", reason="dask[distributed] is not installed (the test command installs it)")
import dask  # noqa: E402  (present whenever distributed is)

INDEX = "tindex/lone-star-split.gpkg"
NO_TILE = "Extraction failed: No tiles found intersecting the extraction geometry"
# (name, geometry, args) over the four lone-star tiles, split at x = 515393, y = 4918365.
GOOD = [
    ("plot-sw", "box", "515375 515380 4918350 4918355"),
    ("plot-se", "box", "515395 515398 4918345 4918350"),
    ("plot-nw", "box", "515380 515385 4918370 4918375"),
    ("plot-ne", "box", "515395 515399 4918368 4918372"),
    ("centre", "box", "515390 515396 4918362 4918368"),
    ("centre-3d", "box", "515390 515396 4918362 4918368 2325 2330"),
    ("high-slab", "box", "515370 515400 4918345 4918380 2335 2340"),
    ("circle-1", "cylinder", "515385 4918360 3"),
    ("circle-2", "circle", "515396 4918372 2.5"),
    ("split-point", "cylinder", "515393 4918365 1.5"),
    ("circle-4", "cylinder", "515372 4918345 4"),
    ("view-ne", "frustum", "515380 4918352 2328 20 -20 70 40 2 25"),
    ("view-north", "frustum", "515390 4918345 2330 350 -30 10 30 0 40"),
    ("view-shell", "frustum", "515392 4918366 2330 90 -90 90.05 90 5 8"),
    # Tiles met, no point kept (above the scene): success, no file.
    ("above", "box", "515370 515371 4918350 4918351 2400 2410"),
]
FAILING = [
    ("nowhere", "box", "0 10 0 10", NO_TILE),
    ("blocked", "box", "515376 515378 4918356 4918358",
     "cannot write the output {outdir}/blocked.laz: Is a directory"),
    ("bad-number", "box", "515370 abc 4918350 4918351",
     "line 19: argument 2 of the box is not a number: 'abc'"),
    ("a/b", "cylinder", "515385 4918360 3", "line 20: region name 'a/b' contains a path separator"),
    ("plot-sw", "cylinder", "515385 4918360 3",
     "line 21: region name 'plot-sw' is used already on line 2"),
]


def regions_text(rows) -> str:
    return "name,geometry,args\n" + "".join(f"{n},{g},{a}\n" for n, g, a, *_ in rows)


@pytest.fixture
def deadline():
    """Fails a test that hangs (a lost task, a cluster that never answers) instead of blocking
    the suite: far beyond what a batch here takes, even on a loaded machine."""

    def expired(signum, frame):
        raise TimeoutError("the batch did not finish within 300 s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(300)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def lone_star(testdata):
    """Works in the shared test data folder for the whole module: the lone-star index stores tile
    paths relative to it, and the cluster's worker processes (restarted ones included) start in
    this process's working directory."""
    previous = os.getcwd()
    os.chdir(testdata)
    yield testdata
    os.chdir(previous)


@pytest.fixture(scope="module")
def client(lone_star):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as dask_client:
            yield dask_client


class SingleCalls(dict):
    """(name, ext) -> (bytes or None, statistics) of one quarrix.extract call for a good region,
    made the first time it is asked for."""

    def __init__(self, folder: Path):
        super().__init__()
        self.folder = folder
        self.regions = {r.name: r for r in parse_regions(regions_text(GOOD))}

    def __missing__(self, key):
        name, ext = key
        region = self.regions[name]
        output = self.folder / (name + ext)
        geometry = quarrix_batch.regions.make_geometry(region.kind, region.args)
        stats = quarrix.extract(INDEX, str(output), geometry)
        self[key] = (output.read_bytes() if output.exists() else None, stats)
        return self[key]


@pytest.fixture(scope="module")
def references(lone_star, tmp_path_factory):
    refs = SingleCalls(tmp_path_factory.mktemp("single-calls"))
    assert refs["above", ".laz"][0] is None and refs["plot-sw", ".laz"][0] is not None
    return refs


def check_outputs(results, outdir: Path, references, ext=".laz", names=None):
    """Every good region succeeded with the single call's statistics and bytes; outdir holds
    exactly their files."""
    names = names or [name for name, *_ in GOOD]
    by_name = {r["name"]: r for r in results if r["ok"]}
    for name in names:
        data, stats = references[name, ext]
        result = by_name[name]
        assert result["error"] is None
        for field in ("tiles_processed", "points_read", "points_written"):
            assert result[field] == getattr(stats, field), (name, field)
        assert isinstance(result["elapsed_time"], float) and result["elapsed_time"] > 0
        output = outdir / (name + ext)
        if data is None:
            assert result["points_written"] == 0 and not output.exists()
        else:
            assert output.read_bytes() == data, name
    return {name + ext for name in names if references[name, ext][0] is not None}


def test_batch_on_a_cluster_of_two_worker_processes(client, references, tmp_path, deadline):
    outdir = tmp_path / "out"
    outdir.mkdir()
    (outdir / "blocked.laz").mkdir()  # the output of "blocked" cannot be written
    regions = tmp_path / "regions.csv"
    regions.write_text(regions_text(GOOD + FAILING))
    seen = []

    results = quarrix_batch.run(INDEX, str(regions), str(outdir), client=client,
                                progress=lambda result, done, total: seen.append((done, total)))

    assert [r["name"] for r in results] == [row[0] for row in GOOD + FAILING]
    assert seen == [(done, 20) for done in range(1, 21)]
    files = check_outputs(results, outdir, references)
    failures = [(r["name"], r["error"]) for r in results if not r["ok"]]
    assert failures == [(name, error.format(outdir=outdir)) for name, _, _, error in FAILING]
    for result in results[len(GOOD):]:
        assert [result[f] for f in ("tiles_processed", "points_read", "points_written",
                                    "elapsed_time")] == [None] * 4
    assert sorted(os.listdir(outdir)) == sorted(files | {"blocked.laz"})
    assert os.listdir(outdir / "blocked.laz") == []


def test_cluster_made_for_the_call_and_las_outputs(lone_star, references, tmp_path, deadline):
    outdir = tmp_path / "made" / "here"  # made by the batch
    regions = tmp_path / "regions.csv"
    chosen = [GOOD[0], GOOD[8], GOOD[11], GOOD[14], FAILING[0]]
    regions.write_text(regions_text(chosen))

    results = quarrix_batch.run(INDEX, str(regions), str(outdir), workers=2, ext=".las")

    names = [row[0] for row in chosen[:-1]]
    files = check_outputs(results, outdir, references, ext=".las", names=names)
    assert [(r["name"], r["ok"], r["error"]) for r in results][-1] == ("nowhere", False, NO_TILE)
    assert sorted(os.listdir(outdir)) == sorted(files)


def test_a_worker_killed_during_the_batch(client, references, tmp_path, deadline):
    outdir = tmp_path / "out"
    regions = tmp_path / "regions.csv"
    regions.write_text(regions_text(GOOD))
    pids = client.run(os.getpid)  # address -> pid of each worker process, asked while idle
    killed = []

    def kill_a_busy_worker(result, done, total):
        # At the first finished region the other worker is cutting one: kill that process.
        if killed:
            return
        busy = [address for address, keys in client.processing().items() if keys]
        if busy:
            pid = pids[busy[0]]
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    results = quarrix_batch.run(INDEX, str(regions), str(outdir), client=client,
                                progress=kill_a_busy_worker)

    assert killed, "no worker was busy when the first region finished"
    assert all(r["ok"] for r in results), [r["error"] for r in results if not r["ok"]]
    files = check_outputs(results, outdir, references)
    assert sorted(os.listdir(outdir)) == sorted(files)


def test_a_region_longer_than_the_worker_ttl(lone_star, references, tmp_path, monkeypatch,
                                            deadline):
    # The scheduler drops a worker silent for 2 s; each extraction keeps its interpreter busy for
    # 6 s before cutting (a test hook of the extraction process standing for a long region).
    monkeypatch.setenv("QUARRIX_BATCH_TEST_HOLD", "6")
    outdir = tmp_path / "out"
    regions = tmp_path / "regions.csv"
    regions.write_text(regions_text([GOOD[0], GOOD[7]]))
    with dask.config.set({"distributed.scheduler.worker-ttl": "2s"}):
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0"
                                      ) as cluster:
            with distributed.Client(cluster) as dask_client:
                [before] = dask_client.run(os.getpid).values()
                results = quarrix_batch.run(INDEX, str(regions), str(outdir), client=dask_client)
                [after] = dask_client.run(os.getpid).values()

    assert all(r["ok"] for r in results), [r["error"] for r in results if not r["ok"]]
    assert all(r["elapsed_time"] > 0 for r in results)
    assert before == after, "the worker was restarted"
    files = check_outputs(results, outdir, references, names=[GOOD[0][0], GOOD[7][0]])
    assert sorted(os.listdir(outdir)) == sorted(files)


def _children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def _alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the kernel's parent-death "
                    "signal is Linux's")
def test_the_extraction_process_dies_with_its_task(lone_star, tmp_path, deadline):
    work = tmp_path / "work"
    work.mkdir()
    output = tmp_path / "cut.laz"
    name, kind, args = GOOD[0]
    [region] = parse_regions(regions_text([GOOD[0]]))
    task = textwrap.dedent(f"""
        from quarrix_batch.batch import extract_region
        extract_region({INDEX!r}, {name!r}, {kind!r}, {region.args!r}, {str(work)!r},
                       {str(output)!r})
    """)
    env = dict(os.environ, QUARRIX_BATCH_TEST_HOLD="60")
    parent = subprocess.Popen([sys.executable, "-c", task], env=env)
    try:
        for _ in range(200):
            children = _children(parent.pid)
            if children:
                break
            time.sleep(0.05)
        assert children, "the task started no extraction process"
        parent.kill()
        parent.wait()
        for _ in range(200):
            if not any(_alive(pid) for pid in children):
                break
            time.sleep(0.05)
        assert not any(_alive(pid) for pid in children), "the extraction outlived its task"
    finally:
        parent.kill()
        parent.wait()
    assert not output.exists()


@pytest.mark.parametrize("row, error", [
    ("p,box,1 2 3", "line 2: a box takes 4 or 6 numbers (min_x max_x min_y max_y [min_z max_z]), "
                    "found 3"),
    ("p,box,1 2 3 4 5", "line 2: a box takes 4 or 6 numbers (min_x max_x min_y max_y [min_z "
                        "max_z]), found 5"),
    ("p,cylinder,1 2", "line 2: a cylinder takes 3 numbers (center_x center_y radius), found 2"),
    ("p,frustum,1 2 3 4 5 6 7 8", "line 2: a frustum takes 9 numbers (origin_x origin_y origin_z "
                                  "phi1 theta1 phi2 theta2 min_distance max_distance), found 8"),
    ("p,sphere,1 2 3", "line 2: unknown geometry 'sphere' (expected box, cylinder or frustum)"),
    ("p,box,1 2 x 4", "line 2: argument 3 of the box is not a number: 'x'"),
    ("p,box,1 2 3 1_000", "line 2: argument 4 of the box is not a number: '1_000'"),
    ("p,box", "line 2: expected 3 fields (name,geometry,args), found 2"),
    ("p,box,1 2 3 4,extra", "line 2: expected 3 fields (name,geometry,args), found 4"),
    (",box,1 2 3 4", "line 2: the region has no name"),
    ("a/b,box,1 2 3 4", "line 2: region name 'a/b' contains a path separator"),
    ("a\\b,box,1 2 3 4", "line 2: region name 'a\\\\b' contains a path separator"),
    ("..,box,1 2 3 4", "line 2: region name '..' is not a file name"),
    (".,box,1 2 3 4", "line 2: region name '.' is not a file name"),
    ('"a\tb",box,1 2 3 4', "line 2: region name 'a\\tb' contains a control character"),
])
def test_malformed_rows(row, error):
    [region] = parse_regions(f"name,geometry,args\n{row}\n")
    assert region.error == error
    assert region.line == 2


def test_geometry_checks_are_the_constructors():
    # The classes' own refusals, with the line number in front.
    for row in ("p,cylinder,0 0 -1", "p,box,0 1 0 1 5 4", "p,frustum,0 0 0 0 0 10 10 5 1"):
        [region] = parse_regions(f"name,geometry,args\n\n{row}\n")
        kind, text = row.split(",")[1:]
        with pytest.raises(ValueError) as refused:
            quarrix_batch.regions.make_geometry(kind, tuple(float(w) for w in text.split()))
        assert region.error == f"line 3: {refused.value}"


def test_rows_in_file_order():
    text = textwrap.dedent("""\
        \ufeff name , geometry , args
        plot-17,cylinder,515385 4918360 15

        "quoted, name",BOX,  1 2  3 4
        plot-17,box,1 2 3 4
        v,frustum,1 2 3 4 5 6 7 8 9
        """)
    regions = parse_regions(text.lstrip("\ufeff"))
    assert [(r.line, r.name, r.kind, r.args, r.error) for r in regions] == [
        (2, "plot-17", "cylinder", (515385.0, 4918360.0, 15.0), None),
        (4, "quoted, name", "box", (1.0, 2.0, 3.0, 4.0), None),
        (5, "plot-17", "", (), "line 5: region name 'plot-17' is used already on line 2"),
        (6, "v", "frustum", (1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0), None),
    ]


@pytest.mark.parametrize("text, error", [
    ("", "regions file is empty (expected the header name,geometry,args)"),
    ("name,shape,args\n", "regions file, line 1: expected the header name,geometry,args, "
                          "found 'name,shape,args'"),
    ("plot-17,cylinder,515385 4918360 15\n", "regions file, line 1: expected the header "
     "name,geometry,args, found 'plot-17,cylinder,515385 4918360 15'"),
])
def test_a_file_without_the_header_is_refused(text, error):
    with pytest.raises(ValueError) as refused:
        parse_regions(text)
    assert str(refused.value) == error


def test_refused_arguments(lone_star, tmp_path):
    regions = tmp_path / "regions.csv"
    regions.write_text(regions_text(GOOD[:1]))
    for kwargs, error in [
        ({"ext": ".xyz"}, "ext must be .las or .laz (any letter case), not '.xyz'"),
        ({"workers": 0}, "workers must be a positive whole number, not 0"),
        ({"workers": 2, "client": object()}, "give either a client or a number of workers, not both"),
    ]:
        with pytest.raises(ValueError) as refused:
            quarrix_batch.run(INDEX, str(regions), str(tmp_path / "out"), **kwargs)
        assert str(refused.value) == error
    with pytest.raises(FileNotFoundError) as refused:
        quarrix_batch.run("tindex/missing.gpkg", str(regions), str(tmp_path / "out"))
    assert (refused.value.strerror, refused.value.filename) == ("tile index not found",
                                                                "tindex/missing.gpkg")
    assert not os.path.exists("tindex/missing.gpkg")
    regions.write_bytes(b"name,geometry,args\n\xff,box,1 2 3 4\n")
    with pytest.raises(ValueError, match="is not UTF-8 text"):
        quarrix_batch.run(INDEX, str(regions), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def run_command(args, cwd):
    return subprocess.run([sys.executable, "-m", "quarrix_batch", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_command_against_a_running_scheduler(client, references, tmp_path, deadline):
    outdir = tmp_path / "out"
    regions = tmp_path / "regions.csv"
    regions.write_text(regions_text([GOOD[1], FAILING[0], GOOD[9]]))

    done = run_command([INDEX, str(regions), str(outdir), "--scheduler", client.scheduler.address],
                       cwd=os.getcwd())

    assert done.returncode == 1, done.stderr  # one region failed
    progress = [line for line in done.stderr.splitlines() if line.startswith("[")]
    assert [line.split("] ")[0] for line in progress] == ["[1/3", "[2/3", "[3/3"]
    texts = sorted(line.split("] ", 1)[1] for line in progress)  # finishing order varies
    assert texts[0] == f"nowhere: failed: {NO_TILE}"
    for text, name in zip(texts[1:], ["plot-se", "split-point"]):
        stats = references[name, ".laz"][1]
        assert re.fullmatch(f"{name}: {stats.points_written} points written from "
                            f"{stats.tiles_processed} tiles in [0-9]+\\.[0-9]{{2}} s", text), text
    table = done.stdout.splitlines()
    assert table[0].split() == ["name", "status", "tiles", "points", "read", "points", "written",
                                "seconds", "error"]
    rows = [row.split() for row in table[1:4]]
    for row, name in zip(rows, ["plot-se", "nowhere", "split-point"]):
        assert row[0] == name
        if name == "nowhere":
            assert row[1:6] == ["FAILED", "-", "-", "-", "-"]
            assert " ".join(row[6:]) == NO_TILE
        else:
            stats = references[name, ".laz"][1]
            assert row[1:5] == ["ok", str(stats.tiles_processed), str(stats.points_read),
                                str(stats.points_written)]
    assert table[4:] == ["2 of 3 regions done, 1 failed"]
    assert (outdir / "plot-se.laz").read_bytes() == references["plot-se", ".laz"][0]
    assert (outdir / "split-point.laz").read_bytes() == references["split-point", ".laz"][0]
    assert sorted(os.listdir(outdir)) == ["plot-se.laz", "split-point.laz"]


@pytest.mark.parametrize("index, regions, error", [
    ("tindex/missing.gpkg", "{tmp}/regions.csv", "tile index not found: tindex/missing.gpkg"),
    (INDEX, "{tmp}/missing.csv", "No such file or directory: {tmp}/missing.csv"),
    (INDEX, "{tmp}/bad.csv", "regions file {tmp}/bad.csv, line 1: expected the header "
                             "name,geometry,args, found 'name,args'"),
])
def test_command_refuses_what_it_cannot_read(lone_star, tmp_path, index, regions, error):
    (tmp_path / "regions.csv").write_text(regions_text(GOOD[:1]))
    (tmp_path / "bad.csv").write_text("name,args\n")
    done = run_command([index, regions.format(tmp=tmp_path), str(tmp_path / "out"),
                        "--workers", "1"], cwd=os.getcwd())
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"quarrix-batch: {error.format(tmp=tmp_path)}\n"
    assert not (tmp_path / "out").exists()


def test_command_without_dask_says_what_to_install(tmp_path):
    # The package imports without Dask; the command stops with the install hint.
    code = ("import sys; sys.modules['distributed'] = sys.modules['dask.distributed'] = None;"
            "from quarrix_batch.__main__ import main; sys.exit(main(sys.argv[1:]))")
    done = subprocess.run([sys.executable, "-c", code, INDEX, "r.csv", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.strip() == ("quarrix-batch: quarrix_batch needs Dask's distributed "
                                   "scheduler, which is not installed: pip install 'quarrix[dask]'")
    assert not (tmp_path / "out").exists()


def test_command_entry_point_is_installed():
    # Beside the interpreter, or in bin/ of the folder the package was installed into with
    # pip install --target.
    candidates = [Path(quarrix_batch.__file__).parents[1] / "bin" / "quarrix-batch",
                  Path(sysconfig.get_path("scripts")) / "quarrix-batch"]
    script = next((c for c in candidates if c.is_file()), None)
    assert script is not None, f"quarrix-batch was not installed (looked at {candidates})"
    done = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: quarrix-batch [-h]")
    for option in ("--scheduler ADDRESS", "--workers N"):
        assert option in done.stdout
