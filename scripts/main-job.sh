#!/usr/bin/env bash
# The main job on built-in sample data: installs what is missing, builds and installs quarrix (the
# module and the `quarrix` command), generates a few adjacent LAS/LAZ tiles with their GeoPackage
# index, cuts a box out of them with `quarrix extract` and prints the statistics. Run as root on a
# fresh Debian 12 machine. SAMPLE_DIR (default ./sample-output) chooses where the sample data and
# the output go.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py=${PYTHON:-python3}
sample=${SAMPLE_DIR:-$root/sample-output}
# A Debian-managed Python refuses pip installs outside a virtual environment unless told.
export PIP_BREAK_SYSTEM_PACKAGES=1

# Debian build packages and the Python packages of the test extra (laspy and laszip write the
# sample tiles), each only when missing.
bash scripts/install-deps.sh

echo "== build and install quarrix (the module and the command)"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
# pip puts the command in the environment's scripts folder (on PATH as a rule; Debian's own
# Python installs into /usr/local/bin instead of the folder sysconfig names).
quarrix="$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/quarrix"
[ -x "$quarrix" ] || quarrix=$(command -v quarrix)
"$quarrix" --version

echo "== generate the sample tiles in $sample"
mkdir -p "$sample"
"$py" tools/make_sample.py "$sample" --tiles-only
echo "== index them, with the box of every chunk"
"$quarrix" index "$sample/tiles" -o "$sample/tiles.gpkg" --overwrite --chunks
"$quarrix" info "$sample/tiles.gpkg"

echo "== extract a box"
# The box straddles the inner corners of the sample grid: several tiles, each cut in part. The
# progress line shows when this runs on a terminal.
"$quarrix" extract "$sample/tiles.gpkg" "$sample/extract.laz" \
  --box 500050 500250 4200050 4200150
echo "== the statistics as JSON"
"$quarrix" extract "$sample/tiles.gpkg" "$sample/extract.laz" \
  --box 500050 500250 4200050 4200150 --json --quiet
echo "== the output"
"$quarrix" info "$sample/extract.laz"
