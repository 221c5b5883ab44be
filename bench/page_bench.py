#!/usr/bin/env python3
"""End-to-end page benchmark: norvaocr against its peers on the same pages and cores.

    .deps/venv/bin/python bench/page_bench.py [--pages DIR] [--degraded DIR] [--modes 1 4 4x1]
        [--repeat 1] [--engines norva:v6 norva:v6-tiny rapidocr:v6 tesseract] [--json FILE]
        [--cores N] [--load K] [--sweep NAME=V1,V2,... ...]

An engine is ENGINE[:MODELS][+NAME=VALUE...]: ENGINE is norva, rapidocr or tesseract; MODELS
names a model set of MODEL_SETS (norva and rapidocr; default v6; v6-cls, norva only, adds the
line angle classifier, as for norva:v6-cls+CLS_ALL_BOXES=1); each +NAME=VALUE is set in
the environment of that engine's child (for example norva:v6+DET_UNCLIP=2.0).
A mode is a thread count T (one engine, T threads inside it) or PxT (P engines, each in a
thread of its own with T threads inside). T may be "d": no thread count is set, so norvaocr
runs at its own defaults, as a user who sets nothing gets them ("d" is one engine, "4xd" four
engines in four threads); RapidOCR then gets one thread per core of the mode, since its
runtime's default pool would pin threads to every core of the machine. Tesseract runs one process per thread, as its users run it: T
processes at once for mode T, P x T for mode PxT (P for mode Pxd).
Every (engine, mode) runs in a child process of its own, pinned to that many cores (a "d"
mode to --cores, or to every core of this process), so peak
resident memory is per engine (for Tesseract: the largest of its processes). Shared cores:
--cores N pins every mode to the same N cores instead (mode 4x4 on 4 cores runs 16 threads
on 4), and --load K runs K busy processes on those cores beside each engine, as other work
on a shared machine would. norvaocr runs in
the project venv (the installed _norvaocr module, or the one PYTHONPATH names, which reaches
the norvaocr children only; the header names the module used); RapidOCR in .deps/bench-venv (pinned rapidocr
and onnxruntime) on the same model files and detector input size; Tesseract 5 from Debian.
Reports pages/s, p50 and p95 page time, the share of page time inside ONNX Runtime, peak
RSS, the character error rate and the word F1 against the pages' known text, and ratios
against RapidOCR and Tesseract, all from one run. The degraded page set (bench/degrade_pages.py:
100 dpi, tilted, noisy, JPEG) is read beside the clean one, once per engine in the first mode,
for its CER and word F1.
--sweep replaces the speed run with an accuracy sweep: every combination of the given
settings (for example DET_UNCLIP=1.6,2.0,2.5) on each norvaocr engine, on both page sets,
beside the peers, in the first mode; accuracy is deterministic, so any mode serves.
Prepare with scripts/setup_bench.sh.
"""
import argparse
import json
import os
import queue
import resource
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
# Detector, recognizer, dictionary, and for norvaocr optionally the line angle classifier.
MODEL_SETS = {
    "v6": ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"),
    "v6-cls": ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt", "ppocrv5_cls.onnx"),
    "v6-tiny": ("ppocrv6_tiny_det.onnx", "ppocrv6_tiny_rec.onnx", "ppocrv6_tiny_dict.txt"),
    # scripts/quantize_models.py: the v6 models with int8 weights and activations
    "v6-int8": ("ppocrv6_int8_det.onnx", "ppocrv6_int8_rec.onnx", "ppocrv6_dict.txt"),
    "v4": ("ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"),
}
ENGINE_PYTHON = {"norva": DEPS / "venv/bin/python", "rapidocr": DEPS / "bench-venv/bin/python",
                 "tesseract": DEPS / "venv/bin/python"}
# Every detector sees the page at 1280 pixels on its longer side: the norvaocr defaults
# ("min" 64, capped at 1280) give that for A4 pages; RapidOCR is told so explicitly.
DET_MAX_SIDE = 1280


# The instruction sets that decide how fast the models run, as /proc/cpuinfo names them.
CPU_FLAGS = ("sse4_2", "avx", "avx2", "fma", "f16c", "avx_vnni", "avx512f", "avx512bw", "avx512_vnni",
             "avx512_bf16", "amx_int8")


def cpu_line(path="/proc/cpuinfo"):
    """The CPU's model and which of CPU_FLAGS it has (and which it lacks), for the figures' header."""
    model, flags = "unknown CPU", set()
    try:
        with open(path) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.strip() == "model name":
                    model = value.strip()
                elif name.strip() == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    have = [f for f in CPU_FLAGS if f in flags]
    lacks = [f for f in CPU_FLAGS if f not in flags]
    return f"CPU: {model}, {os.cpu_count()} CPUs; has {' '.join(have) or '-'}; lacks {' '.join(lacks) or '-'}"


def parse_mode(mode: str):
    """'4' -> (1 engine, 4 threads); '4x1' -> (4 engines, 1 thread each); a thread count of
    'd' gives None: the engines' own defaults ('d' -> (1, None), '4xd' -> (4, None))."""
    p, t = mode.split("x", 1) if "x" in mode else ("1", mode)
    return int(p), (None if t == "d" else int(t))


def mode_cores(mode: str, cores: int) -> int:
    """The cores a mode is pinned to: --cores when given, else P x T; a 'd' mode takes every
    core of this process."""
    pipelines, threads = parse_mode(mode)
    if cores:
        return cores
    return len(os.sched_getaffinity(0)) if threads is None else pipelines * threads


# ---------------------------------------------------------------- child processes

def load_pages(pages_dir: Path):
    import cv2

    paths = sorted(pages_dir.glob("page_*.png"))
    return [(p.stem, p, cv2.imread(str(p), cv2.IMREAD_COLOR)) for p in paths]


def core_set(cores: int):
    return sorted(os.sched_getaffinity(0))[:cores]


def pin_cores(cores: int) -> None:
    os.sched_setaffinity(0, core_set(cores))
    import cv2

    cv2.setNumThreads(cores)


class NorvaEngine:
    def __init__(self, models: str, threads):
        import _norvaocr

        det, rec, dictionary, *cls = (str(MODELS / f) for f in MODEL_SETS[models])
        self.mod = _norvaocr
        self.p = _norvaocr.Pipeline()
        if not self.p.init(det, rec, dictionary, cls=cls[0] if cls else ""):
            raise SystemExit(f"norvaocr: init failed on model set {models}")

    def run(self, name, path, img):
        items = self.p.run(img)
        return [(it.text, [list(pt) for pt in it.box]) for it in items]

    def reset_ort_time(self) -> None:
        self.mod.profile_dump()

    def ort_seconds(self):
        """Model-run time of the detector and recognizer (PROFILE_STAGES accumulators, summed
        over the pipelines of the process)."""
        prof = json.loads(self.mod.profile_dump())
        return sum(prof[k]["ms"] for k in ("det_infer", "rec_infer") if k in prof) / 1000.0


class RapidEngine:
    ort_time = 0.0  # time inside ONNX Runtime, at its public run call, over all instances
    _lock = threading.Lock()
    _patched = False

    def __init__(self, models: str, threads):
        import onnxruntime as ort

        with RapidEngine._lock:
            if not RapidEngine._patched:
                original = ort.InferenceSession.run

                def timed_run(session, *args, **kwargs):
                    t0 = time.perf_counter()
                    try:
                        return original(session, *args, **kwargs)
                    finally:
                        with RapidEngine._lock:
                            RapidEngine.ort_time += time.perf_counter() - t0

                ort.InferenceSession.run = timed_run
                RapidEngine._patched = True
        from rapidocr import RapidOCR

        if len(MODEL_SETS[models]) != 3:
            raise SystemExit(f"rapidocr: model set {models} has a classifier, which this engine runs without")
        det, rec, dictionary = (str(MODELS / f) for f in MODEL_SETS[models])
        params = {
            "Global.use_cls": False,
            "Global.log_level": "error",
            "Det.model_path": det,
            "Det.limit_type": "max",
            "Det.limit_side_len": DET_MAX_SIDE,
            "Rec.model_path": rec,
            "Rec.rec_keys_path": dictionary,
        }
        if threads is None:
            # Left unset, ONNX Runtime sizes its pool by the machine and pins each thread to a
            # core of its own, out of the cores this process was given: one per given core.
            threads = len(os.sched_getaffinity(0))
        params["EngineConfig.onnxruntime.intra_op_num_threads"] = threads
        params["EngineConfig.onnxruntime.inter_op_num_threads"] = 1
        self.ocr = RapidOCR(params=params)

    def run(self, name, path, img):
        r = self.ocr(img, use_cls=False)
        if r.boxes is None or r.txts is None:
            return []
        return [(t, [[int(round(x)), int(round(y))] for x, y in box])
                for t, box in zip(r.txts, r.boxes)]

    def reset_ort_time(self) -> None:
        RapidEngine.ort_time = 0.0

    def ort_seconds(self) -> float:
        return RapidEngine.ort_time


class TesseractEngine:
    """One tesseract process per page, single-threaded inside; lines from its TSV output."""

    peak_kb = 0

    def __init__(self, models: str, threads):
        self.env = dict(os.environ, OMP_THREAD_LIMIT="1")

    def run(self, name, path, img):
        proc = subprocess.run(["tesseract", str(path), "stdout", "--psm", "3", "-l", "eng", "tsv"],
                              capture_output=True, text=True, env=self.env, check=True)
        lines = {}
        for row in proc.stdout.splitlines()[1:]:
            f = row.split("\t")
            if len(f) < 12 or f[0] != "5" or not f[11].strip():
                continue
            key = (f[1], f[2], f[3], f[4])  # page, block, paragraph, line
            x, y, w, h = (int(v) for v in f[6:10])
            words = lines.setdefault(key, [])
            words.append((x, y, x + w, y + h, f[11]))
        out = []
        for words in lines.values():
            x0 = min(w[0] for w in words)
            y0 = min(w[1] for w in words)
            x1 = max(w[2] for w in words)
            y1 = max(w[3] for w in words)
            out.append((" ".join(w[4] for w in words), [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]))
        return out

    def reset_ort_time(self) -> None:
        pass

    def ort_seconds(self):
        return None


ENGINES = {"norva": NorvaEngine, "rapidocr": RapidEngine, "tesseract": TesseractEngine}


def worker(engine_name: str, models: str, mode: str, pages_dir: Path, repeat: int, cores: int) -> None:
    pipelines, threads = parse_mode(mode)
    if threads is not None:
        os.environ["ORT_NUM_THREADS"] = str(threads)
    os.environ["PROFILE_STAGES"] = "1"
    pin_cores(mode_cores(mode, cores))
    pages = load_pages(pages_dir)
    # Tesseract: one process per thread, so P x T processes at once.
    workers = pipelines * (threads or 1) if engine_name == "tesseract" else pipelines
    engines = [ENGINES[engine_name](models, threads) for _ in range(workers)]
    for e in engines:
        e.run(*pages[0])  # warm-up: lazy state and first-run allocations
    engines[0].reset_ort_time()
    work = queue.Queue()
    for _ in range(repeat):
        for page in pages:
            work.put(page)
    times, outputs, errors = [], {}, []

    def serve(engine):
        try:
            while True:
                try:
                    name, path, img = work.get_nowait()
                except queue.Empty:
                    return
                t0 = time.perf_counter()
                out = engine.run(name, path, img)
                times.append(time.perf_counter() - t0)
                outputs[name] = out
        except Exception as e:  # noqa: BLE001 - reported by the parent
            errors.append(repr(e))

    t_all = time.perf_counter()
    if workers == 1:
        serve(engines[0])
    else:
        threads_ = [threading.Thread(target=serve, args=(e,)) for e in engines]
        for t in threads_:
            t.start()
        for t in threads_:
            t.join()
    wall = time.perf_counter() - t_all
    if errors:
        raise SystemExit(f"{engine_name}: {errors[0]}")
    self_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    child_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    json.dump({
        "module": engines[0].mod.__file__ if engine_name == "norva" else None,
        "times": times,
        "wall": wall,
        "ort": engines[0].ort_seconds(),
        "peak_rss_mb": (child_kb if engine_name == "tesseract" else self_kb) / 1024.0,
        "outputs": outputs,
    }, sys.stdout)


# ---------------------------------------------------------------- accuracy

def edit_distance(a: str, b: str) -> int:
    if len(a) < len(b):
        a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def truth_quad(line):
    """The line's corners (top-left, top-right, bottom-right, bottom-left): "quad" on pages
    that were turned, else the corners of its upright "box"."""
    if "quad" in line:
        return line["quad"]
    x0, y0, x1, y1 = line["box"]
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def near_quad(quad, x: float, y: float, slack: float) -> bool:
    """True when (x, y) lies inside the quad or within `slack` pixels of every edge's inner
    side (for an upright box: the box grown by `slack` on each side)."""
    for (ax, ay), (bx, by) in zip(quad, quad[1:] + quad[:1]):
        ex, ey = bx - ax, by - ay
        length = (ex * ex + ey * ey) ** 0.5
        if length > 0 and (ex * (y - ay) - ey * (x - ax)) / length < -slack:
            return False
    return True


def page_errors(truth_lines, predicted):
    """Each predicted line goes to the truth line containing its centre (read left to right);
    lines outside every truth line count as inserted characters."""
    def norm(s):
        return " ".join(s.split())

    quads = [truth_quad(t) for t in truth_lines]
    assigned = [[] for _ in truth_lines]
    extra = 0
    for text, box in predicted:
        cx = sum(p[0] for p in box) / 4.0
        cy = sum(p[1] for p in box) / 4.0
        hit = next((i for i, q in enumerate(quads) if near_quad(q, cx, cy, 4.0)), None)
        if hit is None:
            extra += len(norm(text))
        else:
            assigned[hit].append((min(p[0] for p in box), text))
    errors, chars = extra, 0
    for t, got in zip(truth_lines, assigned):
        want = norm(t["text"])
        have = norm(" ".join(text for _, text in sorted(got)))
        errors += edit_distance(want, have)
        chars += len(want)
    return errors, chars


def page_words(truth_lines, predicted):
    """True positives, predicted and true word counts (bags of words of the page)."""
    want = Counter(w for t in truth_lines for w in t["text"].split())
    have = Counter(w for text, _ in predicted for w in text.split())
    return sum((want & have).values()), sum(have.values()), sum(want.values())


def accuracy(outputs, pages_dir: Path):
    errors = chars = tp = n_pred = n_true = 0
    for name, predicted in outputs.items():
        truth = json.loads((pages_dir / f"{name}.json").read_text())["lines"]
        e, c = page_errors(truth, predicted)
        errors += e
        chars += c
        t, p, w = page_words(truth, predicted)
        tp, n_pred, n_true = tp + t, n_pred + p, n_true + w
    precision = tp / max(n_pred, 1)
    recall = tp / max(n_true, 1)
    f1 = 2 * precision * recall / max(precision + recall, 1e-12)
    return errors / max(chars, 1), f1


# ---------------------------------------------------------------- parent

class CompetingLoad:
    """`count` busy processes pinned to `cores` while the block runs: work from outside the
    engine that wants the same cores."""

    def __init__(self, count: int, cores):
        self.count, self.cores, self.procs = count, cores, []

    def __enter__(self):
        for _ in range(self.count):
            proc = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.procs.append(proc)
            os.sched_setaffinity(proc.pid, self.cores)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self.procs = []


def run_child(spec: str, mode: str, pages_dir: Path, repeat: int, cores: int = 0, load: int = 0):
    head, *settings = spec.split("+")
    engine, _, models = head.partition(":")
    models = models or "v6"
    if engine not in ENGINES or (engine != "tesseract" and models not in MODEL_SETS):
        raise SystemExit(f"[page_bench] unknown engine {spec!r}: engines {list(ENGINES)}, models {list(MODEL_SETS)}")
    py = ENGINE_PYTHON[engine]
    if not py.exists():
        print(f"[page_bench] {engine}: {py} missing (run scripts/setup_bench.sh), skipped", file=sys.stderr)
        return None
    env = dict(os.environ)
    if engine != "norva":  # a module path of the project means nothing to the peers' venv
        env.pop("PYTHONPATH", None)
    if parse_mode(mode)[1] is None:  # defaults: only the engine's own settings set threads
        env.pop("ORT_NUM_THREADS", None)
    env.update(kv.split("=", 1) for kv in settings)
    cmd = [str(py), __file__, "--worker", engine, "--models", models, "--modes", mode,
           "--pages", str(pages_dir), "--repeat", str(repeat), "--cores", str(cores)]
    with CompetingLoad(load, core_set(mode_cores(mode, cores))):
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"[page_bench] {spec} mode {mode} failed:\n{proc.stderr[-3000:]}", file=sys.stderr)
        return None
    # Engines may print status lines to standard output before the JSON.
    return json.loads(proc.stdout[proc.stdout.index('{"module"'):])


def percentile(sorted_values, q: float) -> float:
    return sorted_values[min(len(sorted_values) - 1, int(round(q * (len(sorted_values) - 1))))]


def summarize(res, pages_dir: Path):
    times = sorted(res["times"])
    cer, f1 = accuracy(res["outputs"], pages_dir)
    busy = sum(times)
    return {
        "pages_s": len(times) / res["wall"],
        "p50_ms": 1000.0 * percentile(times, 0.50),
        "p95_ms": 1000.0 * percentile(times, 0.95),
        "ort_share": res["ort"] / busy if res["ort"] is not None else None,
        "peak_mb": res["peak_rss_mb"],
        "cer": cer,
        "word_f1": f1,
    }


METRICS = [("pages/s", "pages_s", "{:.2f}"), ("p50 ms", "p50_ms", "{:.0f}"),
           ("p95 ms", "p95_ms", "{:.0f}"), ("in ORT", "ort_share", "{:.0%}"),
           ("peak RSS MB", "peak_mb", "{:.0f}"), ("CER", "cer", "{:.4f}"),
           ("word F1", "word_f1", "{:.4f}")]


ACCURACY_METRICS = [m for m in METRICS if m[1] in ("cer", "word_f1")]


def print_table(rows, engines, modes, baseline, metrics=METRICS):
    width = max(12, *(len(e) for e in engines))
    hdr = f"{'mode':>5} {'metric':<12}" + "".join(f" {e:>{width}}" for e in engines)
    if baseline:  # ratio columns: one per other engine, in the order of the engine columns
        hdr += "".join(f" {'r' + str(i + 1):>9}" for i, e in enumerate(e for e in engines if e != baseline))
    print(hdr)
    print("-" * len(hdr))
    for mode in modes:
        for label, key, fmt in metrics:
            vals = [rows.get((e, mode), {}).get(key) for e in engines]
            line = f"{mode:>5} {label:<12}" + "".join(
                f" {fmt.format(v) if v is not None else '-':>{width}}" for v in vals)
            if baseline:
                b = rows.get((baseline, mode), {}).get(key)
                for e, v in zip(engines, vals):
                    if e != baseline:
                        line += f" {v / b:>8.2f}x" if v is not None and b else f" {'-':>9}"
            print(line)


def models_of(spec: str) -> str:
    head = spec.split("+")[0]
    return head.partition(":")[2] or "v6"


def print_targets(rows, engines, modes):
    """The targets as ratios of this run: norvaocr at least 2x RapidOCR's pages/s on the same
    models at equal or better CER in every mode; the tiny tier at least 1.5x single-process
    Tesseract's pages/s at better CER."""
    tess = next((e for e in engines if e.startswith("tesseract")), None)
    lines = []
    for e in (e for e in engines if e.startswith("norva")):
        rapid = next((r for r in engines if r.startswith("rapidocr") and models_of(r) == models_of(e)), None)
        for mode in modes:
            a, b = rows.get((e, mode)), rows.get((rapid, mode))
            if a and b:
                ratio = a["pages_s"] / b["pages_s"]
                ok = ratio >= 2.0 and a["cer"] <= b["cer"]
                lines.append(f"  {e} vs {rapid}, mode {mode}: {ratio:.2f}x pages/s, CER {a['cer']:.4f} vs "
                             f"{b['cer']:.4f}: {'met' if ok else 'NOT met'} (2x at equal or better CER)")
        a, b = rows.get((e, "1")), rows.get((tess, "1"))
        if a and b and "tiny" in e:
            ratio = a["pages_s"] / b["pages_s"]
            ok = ratio >= 1.5 and a["cer"] < b["cer"]
            lines.append(f"  {e} vs {tess}, mode 1: {ratio:.2f}x pages/s, CER {a['cer']:.4f} vs {b['cer']:.4f}: "
                         f"{'met' if ok else 'NOT met'} (1.5x at better CER)")
    if lines:
        print("targets:")
        print("\n".join(lines))


def print_settings_ratios(rows, engines, modes):
    """Each engine run with settings (ENGINE+NAME=VALUE) against the same engine without them:
    the plain engine's pages/s over the variant's, per mode."""
    for variant in (e for e in engines if "+" in e):
        plain = variant.split("+")[0]
        if plain not in engines:
            continue
        ratios = [f"mode {m} {rows[(plain, m)]['pages_s'] / rows[(variant, m)]['pages_s']:.2f}x"
                  for m in modes if (plain, m) in rows and (variant, m) in rows]
        if ratios:
            print(f"{plain} over {variant}, pages/s: " + ", ".join(ratios))


def sweep_grid(sweeps):
    """['DET_UNCLIP=1.8,2.0', 'DET_BOX_THRESH=0.45,0.6'] -> every combination, as settings
    suffixes ('+DET_UNCLIP=1.8+DET_BOX_THRESH=0.45', ...) in the order given."""
    grid = [""]
    for item in sweeps:
        name, sep, values = item.partition("=")
        if not sep or not name or not values:
            raise SystemExit(f"[page_bench] --sweep wants NAME=V1,V2,...; got {item!r}")
        grid = [g + f"+{name}={v}" for g in grid for v in values.split(",")]
    return grid


def run_sweep(engines, mode, sets, sweeps):
    """Accuracy of every norvaocr engine at every combination of the swept settings, on every
    page set, beside the peers (which the settings do not touch), all from one run. Prints one
    row per (settings, engine): CER and word F1 per set, the CER over all sets (their texts are
    the same, so the mean), and for norvaocr whether it reads better than RapidOCR on the same
    models on every set. CER is printed in percent to three places: the engines differ by
    hundredths of a percent on these pages."""
    rows = []  # (settings, engine, {set: summary})
    for spec in engines:
        suffixes = sweep_grid(sweeps) if spec.startswith("norva") else [""]
        for suffix in suffixes:
            got = {}
            for set_name, pages_dir in sets.items():
                res = run_child(spec + suffix, mode, pages_dir, 1)
                if res is not None:
                    got[set_name] = summarize(res, pages_dir)
            rows.append((suffix.lstrip("+").replace("+", " ") or "-", spec, got))

    def cer_all(got):
        return sum(got[n]["cer"] for n in sets) / len(sets) if all(n in got for n in sets) else None

    rapid = {models_of(e): got for _, e, got in rows if e.startswith("rapidocr")}
    label_w = max(8, *(len(r[0]) for r in rows))
    engine_w = max(8, *(len(r[1]) for r in rows))
    hdr = f"{'settings':<{label_w}} {'engine':<{engine_w}}" + "".join(
        f" {'CER% ' + n:>14} {'F1 ' + n:>13}" for n in sets) + f" {'CER% all':>8} {'< rapid':>8}"
    print(f"sweep, mode {mode}: " + ", ".join(f"{n} = {d}" for n, d in sets.items()))
    print(hdr)
    print("-" * len(hdr))
    best = {}
    for label, spec, got in rows:
        line = f"{label:<{label_w}} {spec:<{engine_w}}"
        for n in sets:
            s = got.get(n)
            line += f" {100 * s['cer']:>14.3f} {s['word_f1']:>13.4f}" if s else f" {'-':>14} {'-':>13}"
        total = cer_all(got)
        line += f" {100 * total:>8.3f}" if total is not None else f" {'-':>8}"
        peer = rapid.get(models_of(spec))
        if spec.startswith("norva") and peer and all(n in got and n in peer for n in sets):
            beats = all(got[n]["cer"] < peer[n]["cer"] for n in sets)
            line += f" {'yes' if beats else 'no':>8}"
            if total is not None and (spec not in best or total < best[spec][1]):
                best[spec] = (label, total)
        print(line)
    for spec, (label, total) in best.items():
        print(f"lowest CER over all sets for {spec}: {label} ({100 * total:.3f}%)")
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", default=str(DEPS / "bench_data/pages"))
    ap.add_argument("--degraded", default=str(DEPS / "bench_data/pages_degraded"),
                    help="degraded page set (bench/degrade_pages.py), read once per engine in the first "
                         "mode; an empty value skips it")
    ap.add_argument("--modes", nargs="+", default=["1", "4", "4x1"])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engines", nargs="+", default=["norva:v6", "norva:v6-tiny", "rapidocr:v6", "tesseract"])
    ap.add_argument("--sweep", nargs="+", metavar="NAME=V1,V2",
                    help="accuracy sweep instead of the speed run: every combination of these settings "
                         "on every norvaocr engine, both page sets, first mode only")
    ap.add_argument("--worker", choices=list(ENGINES))
    ap.add_argument("--models", default="v6")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--cores", type=int, default=0,
                    help="pin every mode to this many cores (default: P x T cores for mode PxT)")
    ap.add_argument("--load", type=int, default=0,
                    help="busy processes on the engine's cores while it runs (default none)")
    args = ap.parse_args()
    pages_dir = Path(args.pages)
    if args.worker:
        worker(args.worker, args.models, args.modes[0], pages_dir, args.repeat, args.cores)
        return
    if not any(pages_dir.glob("page_*.png")):
        raise SystemExit(f"[page_bench] no pages in {pages_dir}: run bench/make_pages.py first")
    for mode in args.modes:
        if mode_cores(mode, args.cores) > len(os.sched_getaffinity(0)):
            raise SystemExit(f"[page_bench] mode {mode} needs more cores than this process has")
    sets = {"clean": pages_dir}
    if args.degraded:
        degraded_dir = Path(args.degraded)
        if any(degraded_dir.glob("page_*.png")):
            sets["degraded"] = degraded_dir
        else:
            print(f"[page_bench] no degraded pages in {degraded_dir} (run bench/degrade_pages.py), skipped",
                  file=sys.stderr)
    baseline = next((e for e in args.engines if e.startswith("rapidocr")), None)

    if args.sweep:
        rows = run_sweep(args.engines, args.modes[0], sets, args.sweep)
        if args.json:
            Path(args.json).write_text(json.dumps(
                [{"settings": label, "engine": e, "sets": got} for label, e, got in rows], indent=1))
        return

    rows, raw = {}, {}
    for mode in args.modes:
        for engine in args.engines:
            res = run_child(engine, mode, pages_dir, args.repeat, args.cores, args.load)
            if res is not None:
                raw[(engine, mode)] = res
                rows[(engine, mode)] = summarize(res, pages_dir)
    # Accuracy does not depend on the mode: the degraded set runs once, in the first.
    degraded_rows = {}
    if "degraded" in sets:
        for engine in args.engines:
            res = run_child(engine, args.modes[0], sets["degraded"], 1, args.cores, args.load)
            if res is not None:
                degraded_rows[(engine, args.modes[0])] = summarize(res, sets["degraded"])

    n_pages = len(list(pages_dir.glob("page_*.png")))
    print(cpu_line())
    print(f"pages: {n_pages} x {args.repeat} from {pages_dir}")
    modules = sorted({r["module"] for r in raw.values() if r.get("module")})
    if modules:
        print("norvaocr module: " + ", ".join(modules))
    if args.cores or args.load:
        print(f"shared cores: every mode on {args.cores or 'its P x T'} cores, "
              f"{args.load} busy process(es) on them beside the engine")
    print_table(rows, args.engines, args.modes, baseline)
    if baseline:
        others = [e for e in args.engines if e != baseline]
        print("  ".join(f"r{i + 1} = {e} / {baseline}" for i, e in enumerate(others)))
    if degraded_rows:
        print(f"degraded pages: {len(list(sets['degraded'].glob('page_*.png')))} from {sets['degraded']}")
        print_table(degraded_rows, args.engines, args.modes[:1], baseline, ACCURACY_METRICS)
    print_targets(rows, args.engines, args.modes)
    print_settings_ratios(rows, args.engines, args.modes)
    if args.json:
        figures = {f"{e}@{m}": v for (e, m), v in rows.items()}
        figures.update({f"{e}@{m}@degraded": v for (e, m), v in degraded_rows.items()})
        Path(args.json).write_text(json.dumps(figures, indent=1))


if __name__ == "__main__":
    main()
