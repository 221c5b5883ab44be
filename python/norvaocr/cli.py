"""norvaocr: print the text of images and PDFs, page by page, in input order."""
import argparse
import json
import os
import signal
import sys

from . import sink as outputs
from .cores import usable_cores
from .formats import EXTRA, missing_modules
from .output import Output, OutputError, json_name, shown
from .pages import InputError, expand, list_data_pages, list_pages
from .reader import Options, PageOcr, pipeline_models, read_page

EXIT_UNREADABLE = 1   # some file or page could not be read, or the output could not be written
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
MIN_DPI, MAX_DPI = 30, 1200  # below 30 dpi the text of a page is a few pixels tall
# Peak memory of one process reading pages (models loaded, a page in hand), measured with
# /usr/bin/time -v on three pages of a Debian manual at 150 dpi (715 MB; 857 MB with --tables),
# rounded up.
WORKER_BYTES = {"text": 800 << 20, "layout": 1000 << 20}
# Intra-op threads per worker when the user names no --workers: the machine in groups of this
# many, one process each. Fewer threads per session waste less on the recognizer's narrow
# batches and the detector's serial parts; bench/cli_workers.py measures it.
THREADS_PER_WORKER = 2


def print_then_exit(parser, text):
    """--help and --version: a closed or full standard output is said and exits 1, as for pages."""
    try:
        Output().write(text)
    except OutputError as e:
        parser.exit(EXIT_UNREADABLE, f"norvaocr: {e}\n")
    parser.exit()


class HelpAction(argparse.Action):
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print_then_exit(parser, parser.format_help())


class VersionAction(argparse.Action):
    """--version: the module's version, imported only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        import _norvaocr

        print_then_exit(parser, f"norvaocr {_norvaocr.__version__}\n")


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="norvaocr", add_help=False,
        description="Read the text of images (PNG, JPEG, TIFF, WebP) and PDFs, page by page.",
        epilog="Exit status: 0 when every page was read (a page read again after its worker died "
               "included), 1 when a file or page could not be read, --pages picked no page or the "
               "output could not be written (each named on standard error; the other pages are still "
               "read), 2 for a usage error, 130 after Ctrl-C (the pages read by then are printed first).")
    ap.add_argument("-h", "--help", action=HelpAction, help="show this help message and exit")
    ap.add_argument("inputs", nargs="+", metavar="PATH",
                    help="image or PDF files, folders (their image and PDF files, sorted) and globs; - reads an "
                         "image or PDF from standard input")
    ap.add_argument("--json", action="store_true",
                    help="one JSON object per page: file, page and the result's to_dict()")
    ap.add_argument("--layout", action="store_true", help="analyse the layout; lines follow its reading order")
    ap.add_argument("--tables", action="store_true", help="read tables as HTML (needs the layout model)")
    ap.add_argument("--order", choices=("learned", "rules"), default="learned",
                    help="with --layout: the reading order from the shipped order model (default) or from the "
                         "geometric rules alone")
    ap.add_argument("--orientation", action="store_true",
                    help="detect how far each page is turned and turn it upright before reading")
    ap.add_argument("--workers", type=int, default=None, metavar="N",
                    help="processes reading pages at once, one Pipeline each (default: the usable cores, "
                         f"{THREADS_PER_WORKER} threads each, as the pages and memory allow; a number given "
                         "is lowered, with a line saying so, to the usable cores and to what the available "
                         "memory holds)")
    ap.add_argument("--dpi", type=float, default=150,
                    help=f"resolution PDF pages are rendered at, {MIN_DPI} to {MAX_DPI} (default 150; lower, with "
                         "a line saying so, for a page that would not fit in 89 million pixels)")
    secret = ap.add_mutually_exclusive_group()
    secret.add_argument("--password", help="password of encrypted PDFs (other users may see it in the process "
                                           "list: --password-file keeps it out)")
    secret.add_argument("--password-file", metavar="FILE",
                        help="read the password of encrypted PDFs from the first line of this file")
    ap.add_argument("--models", metavar="DIR", help="folder of models instead of the packaged ones")
    ap.add_argument("--tier", choices=["float", "int8", "tiny"], default="float",
                    help="detector and recognizer: float (default), int8 (the same models quantized) or tiny")
    ap.add_argument("--format", action="append", metavar="FMT",
                    help="text (default), json, hocr, alto, tsv or pdf (a searchable PDF); several as "
                         "hocr,alto or by repeating --format")
    ap.add_argument("-o", "--output", metavar="PATH",
                    help="write to this file, or into this folder (existing, or ending in /) one file per "
                         "input and format, named after the input")
    ap.add_argument("--draw", metavar="DIR",
                    help="also write into DIR a PNG per page of what was read drawn on it (line and word boxes, "
                         "layout regions numbered in reading order, table cells), named FILE-PAGE.png")
    ap.add_argument("--pages", metavar="RANGES", help="read only these pages of each file, such as 1-3,7 or 5-")
    ap.add_argument("--skip-text", action="store_true",
                    help="leave PDF pages that already hold text as they are, unread")
    ap.add_argument("--version", action=VersionAction, help="print the version and exit")
    args = ap.parse_args(argv)
    try:
        args.formats = outputs.parse_formats(args.format, args.json)
        args.page_filter = outputs.parse_pages(args.pages)
    except outputs.UsageError as e:
        ap.error(str(e))
    for name in args.formats:
        if missing := missing_modules(name):
            ap.exit(EXIT_USAGE, f"norvaocr: --format {name} needs {', '.join(missing)}, which is not installed: "
                                f"{EXTRA}\n")
    if args.inputs.count("-") > 1:
        ap.error("standard input (-) can be read once")
    if args.workers is not None and args.workers < 1:
        ap.error("--workers must be at least 1")
    if not MIN_DPI <= args.dpi <= MAX_DPI:  # NaN fails this too
        ap.error(f"--dpi must be between {MIN_DPI} and {MAX_DPI}")
    if args.password_file is not None:
        try:
            with open(args.password_file, encoding="utf-8") as f:
                args.password = f.readline().rstrip("\r\n")
        except (OSError, UnicodeDecodeError) as e:
            ap.error(f"--password-file {args.password_file}: cannot read: {getattr(e, 'strerror', None) or e}")
    return args


def default_workers(pages, layout, memory=None):
    """Workers when none were asked for: the usable cores (affinity mask and cgroup quota) in
    groups of THREADS_PER_WORKER, no more than the pages nor than the available memory holds,
    at least one. Nothing is said: the user chose nothing."""
    from .memory import available_memory

    workers = max(1, min(usable_cores() // THREADS_PER_WORKER, pages))
    room = available_memory() if memory is None else memory
    if room is not None:
        workers = max(1, min(workers, room // WORKER_BYTES["layout" if layout else "text"]))
    return workers


def bound_workers(requested, layout, say, memory=None):
    """--workers as the machine can hold it: at most one per usable core and as many as the
    available memory holds (at least one); each lowering is said."""
    from .memory import available_memory

    workers = requested
    cores = usable_cores()
    if workers > cores:
        say(f"--workers {workers} lowered to {cores}: {cores} usable cores")
        workers = cores
    per_worker = WORKER_BYTES["layout" if layout else "text"]
    room = available_memory() if memory is None else memory
    fits = max(1, room // per_worker) if room is not None else workers
    if workers > fits:
        say(f"--workers {workers} lowered to {fits}: {room / 2**30:.1f} GiB of memory available, "
            f"about {per_worker / 2**30:.1f} GiB per worker")
        workers = fits
    return workers


class Console:
    """Pages on standard output through one writer; messages and the progress bar on standard
    error, the bar only when standard error is a terminal."""

    def __init__(self, output, total, as_json, sink=None, drawer=None):
        from tqdm import tqdm

        self.output = output
        self.as_json = as_json
        self.sink = sink  # writes the pages when --format or --output asks for more than printing
        self.headers = total > 1
        self.first = True
        self.failed = False
        self.shown = 0  # pages given out so far, printed or named
        self.drawer = drawer  # draws each page read into the --draw folder
        self.bar = tqdm(total=total, unit="page", file=sys.stderr, disable=not sys.stderr.isatty())

    def say(self, message):
        self.bar.write(f"norvaocr: {message}", file=sys.stderr)

    def fail(self, message):
        self.failed = True
        self.say(message)

    def page(self, result):
        for note in result.notes:
            self.say(note)
        if result.record is None:
            self.fail(result.error)
        elif self.drawer is not None and not result.record.get("skipped"):
            try:
                self.drawer(self.shown, result.record)
            except (OSError, ValueError) as e:
                self.fail(f"--draw: {getattr(e, 'strerror', None) or e}")
        if self.sink is not None:
            self.sink.page(result.record, list(result.lines))
            self.failed |= self.sink.failed
        elif result.record is None:
            pass
        elif self.as_json:
            record = dict(result.record, file=json_name(result.record["file"]))
            self.output.write(json.dumps(record, ensure_ascii=False) + "\n")
        else:
            self.output.write(self._text(result.record, result.lines))
        self.shown += 1
        self.bar.update()

    def _text(self, record, lines):
        text = ""
        if self.headers:
            text = ("" if self.first else "\n") + f"==> {shown(record['file'])}, page {record['page']} <==\n"
        self.first = False
        return text + "".join(line + "\n" for line in lines + [t["content"] for t in record.get("tables", [])])

    def close(self):
        self.bar.close()
        if self.sink is not None:
            self.sink.close()


def choose_options(args, models, say):
    """What the run does with the models there are: a feature whose model is missing is said
    once and left out, and the text is read all the same."""
    layout = args.layout or args.tables
    if layout and not models.get("layout"):
        say("no layout model: " + " and ".join(f for f, on in (("--layout", args.layout), ("--tables", args.tables))
                                                if on) + " left out, reading text only")
        layout = False
    orientation = args.orientation
    if orientation and not models.get("doc_ori"):
        say("no page-orientation model: --orientation left out, pages read as they are")
        orientation = False
    threads = 0 if "ORT_NUM_THREADS" in os.environ else max(1, usable_cores() // (args.workers or 1))
    return Options(models=pipeline_models(models, layout, orientation), dpi=args.dpi, layout=layout,
                   tables=layout and args.tables, orientation=orientation, threads=threads,
                   password=args.password,
                   words=bool(args.draw) or any(f not in outputs.STREAMS for f in args.formats),
                   skip_text=args.skip_text, order=args.order)


def collect_pages(inputs, say, password=None, stdin=None):
    """The pages to read, and whether an input gave none (each such input is said)."""
    pages, failed = [], False
    for arg in inputs:
        try:
            if arg == "-":
                pages.extend(list_data_pages((stdin or sys.stdin.buffer).read(), "-", password))
                continue
        except InputError as e:
            say(str(e))
            failed = True
            continue
        for path in expand([arg]):
            try:
                if isinstance(path, InputError):
                    raise path
                pages.extend(list_pages(path, password))
            except InputError as e:
                say(str(e))
                failed = True
    return pages, failed


def select_pages(pages, page_filter, ranges, say):
    """The pages --pages picks; a file of which it picks none is said, and so is a selection
    of nothing at all, which fails the run."""
    chosen = [page for page in pages if page_filter(page.number)]
    counts = {}
    for page in pages:
        counts[page.path] = counts.get(page.path, 0) + 1
    picked = {page.path for page in chosen}
    for path, count in counts.items():
        if path not in picked:
            say(f"{shown(path)}: --pages {ranges} picks none of its {count} page{'s' if count > 1 else ''}")
    return chosen, bool(pages) and not chosen


class Drawer:
    """Draws each page read over its image, read again here, into one PNG per page."""

    def __init__(self, folder, pages, options):
        os.makedirs(folder, exist_ok=True)
        outputs.probe_folder(folder)
        self.folder, self.pages, self.options = folder, pages, options
        self.reader = None

    def __call__(self, index, record):
        from .api import _Entry, _make_page
        from .drawing import draw
        from .pages import PageReader

        page = self.pages[index]
        if self.reader is None:
            self.reader = PageReader(self.options.dpi, self.options.password)
        shown_page = _make_page(_Entry(page), record, lambda: self.reader.read(page)[0])
        name = "stdin" if page.path == "-" else os.path.basename(page.path)
        draw(shown_page).save(os.path.join(self.folder, f"{name}-{page.number}.png"))


class Stopped(BaseException):
    """SIGTERM or SIGHUP reached the command: it ends, and its workers with it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


def read_all(pages, options, workers, console):
    """Every page's result to the console, in page order."""
    # SIGTERM and SIGHUP end the run as Ctrl-C does: outputs in progress are removed, and the
    # workers end with it.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stop)
    if workers == 1:
        ocr = PageOcr(options)
        try:
            for page in pages:
                console.page(read_page(ocr, page))
        except KeyboardInterrupt:
            console.say(f"interrupted: {len(pages) - console.shown} of {len(pages)} pages not read")
            raise
        return
    from .pool import WorkerPool

    # A page whose worker died is read again: said, and the run still succeeds once it is read.
    pool = WorkerPool(workers, options, console.say)
    try:
        for result in pool.results(pages):
            console.page(result)
    except KeyboardInterrupt:
        # The pages in flight are dropped at once; those read already are printed, in order.
        pool.close()
        for index, result in pool.finished():
            if index >= console.shown:
                console.page(result)
        console.say(f"interrupted: {len(pages) - console.shown} of {len(pages)} pages not read")
        raise
    finally:
        pool.close()


def run(args, output):
    # The engine's info lines (one per worker as each starts) would bury the command's own
    # messages; LOG_LEVEL set by the user still wins.
    os.environ.setdefault("LOG_LEVEL", "warn")
    import _norvaocr

    def stderr(message):
        print(f"norvaocr: {message}", file=sys.stderr)

    try:
        models = _norvaocr.default_models(args.models, tier=args.tier)
    except (FileNotFoundError, ValueError) as e:
        stderr(e)
        return EXIT_USAGE
    pages, failed = collect_pages(args.inputs, stderr, args.password)
    if args.page_filter is not None:
        pages, none = select_pages(pages, args.page_filter, args.pages, stderr)
        failed |= none
    layout = args.layout or args.tables
    if args.workers is None:
        args.workers = default_workers(len(pages), layout)
    args.workers = min(args.workers, max(1, len(pages)))
    if args.workers > 1:
        args.workers = bound_workers(args.workers, layout, stderr)
    options = choose_options(args, models, stderr)
    sink = None
    if args.output is not None or args.formats not in (["text"], ["json"]):
        try:
            sink = outputs.Sink(args.formats, args.output, pages, stderr, stdout=output)
        except outputs.UsageError as e:
            stderr(e)
            return EXIT_USAGE
    drawer = None
    if args.draw is not None:
        try:
            drawer = Drawer(args.draw, pages, options)
        except OSError as e:
            stderr(f"--draw {args.draw}: {e.strerror or e}")
            return EXIT_USAGE
    console = Console(output, len(pages), args.formats == ["json"], sink, drawer)
    try:
        if pages:
            read_all(pages, options, args.workers, console)
    finally:
        console.close()
    return EXIT_UNREADABLE if failed or console.failed else 0


def main(argv=None):
    args = parse_args(argv)
    try:
        # First of all: a closed standard output fails the run before any work, and before a
        # file opened later could take its descriptor.
        output = Output()
        return run(args, output)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`norvaocr ... | head`): end as the Unix tools do, by SIGPIPE,
        # quietly; the workers are already gone.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        return EXIT_UNREADABLE
    except Stopped as e:
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum
    except OutputError as e:
        print(f"norvaocr: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
    except RuntimeError as e:  # the models did not load
        print(f"norvaocr: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
