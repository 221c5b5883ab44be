"""What a user of the portable wheel waits for and stores: the wheel's size, its size installed,
the time from `pip install` of the wheel to the first page read, and the first page of a fresh
process against RapidOCR's on the same page.

    python bench/wheel_bench.py WHEEL [--page PAGE] [--rounds N]

The wheel installs into a fresh venv from the set-up's wheelhouse (.deps/wheelhouse: its
requirements, so no time goes to the network). RapidOCR runs from the benchmark venv that
scripts/setup_bench.sh makes (.deps/bench-venv); without it that comparison is left out. Each
round runs both first-page processes one after the other, so load on the machine hits both.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEPS = Path(os.environ.get("NORVA_DEPS_DIR") or REPO / ".deps")

NORVA_FIRST_PAGE = """
import sys, numpy, PIL.Image, _norvaocr
m = _norvaocr.default_models()
p = _norvaocr.Pipeline()
assert p.init(det=m["det"], rec=m["rec"], dict=m["dict"], cls=m["cls"])
page = numpy.ascontiguousarray(numpy.asarray(PIL.Image.open(sys.argv[1]).convert("RGB"))[:, :, ::-1])
print(len(p.run(page)))
"""
RAPID_FIRST_PAGE = """
import sys
from rapidocr import RapidOCR
print(len(RapidOCR()(sys.argv[1]).txts or ()))
"""


def timed(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{r.stderr[-2000:]}")
    return elapsed, r.stdout.strip()


def tree_mb(paths):
    return sum(f.stat().st_size for p in paths for f in ([p] if p.is_file() else p.rglob("*")) if f.is_file()) / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("wheel", type=Path)
    ap.add_argument("--page", type=Path, default=REPO / "examples" / "manual_table.png")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    wheel = args.wheel.resolve()
    print(f"wheel: {wheel.name}, {wheel.stat().st_size / 1e6:.1f} MB")

    with tempfile.TemporaryDirectory() as tmp:
        venv = Path(tmp) / "venv"
        subprocess.run([Path(sys.base_prefix) / "bin" / "python3", "-m", "venv", venv], check=True)
        install, _ = timed([venv / "bin" / "python", "-m", "pip", "install", "-q", "--no-index",
                            "--find-links", DEPS / "wheelhouse", wheel])
        first_cli, out = timed([venv / "bin" / "norvaocr", args.page])
        print(f"pip install: {install:.1f} s; then the first page through the command: {first_cli:.1f} s "
              f"({len(out.splitlines())} lines); install to first page: {install + first_cli:.1f} s")

        site = next((venv / "lib").glob("python3.*")) / "site-packages"
        ours = [p for p in site.iterdir() if p.name.startswith(("_norvaocr", "norvaocr"))]
        print(f"installed: {tree_mb(ours):.1f} MB for the wheel itself, {tree_mb([site]):.1f} MB with its "
              "requirements (site-packages)")

        rapid = DEPS / "bench-venv" / "bin" / "python"
        norva_t, rapid_t = [], []
        for _ in range(args.rounds):
            norva_t.append(timed([venv / "bin" / "python", "-c", NORVA_FIRST_PAGE, args.page])[0])
            if rapid.exists():
                rapid_t.append(timed([rapid, "-c", RAPID_FIRST_PAGE, args.page])[0])
        line = f"first page of a fresh process (median of {args.rounds}): norvaocr {statistics.median(norva_t):.2f} s"
        if rapid_t:
            ratio = statistics.median(rapid_t) / statistics.median(norva_t)
            line += f", RapidOCR {statistics.median(rapid_t):.2f} s (RapidOCR / norvaocr = {ratio:.2f})"
        else:
            line += f"; RapidOCR not measured (no {rapid}: run scripts/setup_bench.sh)"
        print(line)


if __name__ == "__main__":
    main()
