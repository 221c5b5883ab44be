"""norvaocr: print the text of images and PDFs, page by page, in input order."""
import argparse
import json
import os
import sys

from . import output
from .pages import InputError, expand, list_pages
from .reader import Options, PageOcr, pipeline_models, read_in_worker, read_page, start_worker

EXIT_UNREADABLE = 1   # some file or page could not be read; the others were
EXIT_USAGE = 2


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="norvaocr", description="Read the text of images (PNG, JPEG, TIFF, WebP) and PDFs, page by page.",
        epilog="Exit status: 0 when every page was read, 1 when a file or page could not be (each "
               "named on standard error; the others are still read), 2 for a usage error.")
    ap.add_argument("inputs", nargs="+", metavar="PATH",
                    help="image or PDF files, folders (their image and PDF files, sorted) and globs")
    ap.add_argument("--json", action="store_true",
                    help="one JSON object per page: file, page and the result's to_dict()")
    ap.add_argument("--layout", action="store_true", help="analyse the layout; lines follow its reading order")
    ap.add_argument("--tables", action="store_true", help="read tables as HTML (needs the layout model)")
    ap.add_argument("--orientation", action="store_true",
                    help="detect how far each page is turned and turn it upright before reading")
    ap.add_argument("--workers", type=int, default=1, metavar="N",
                    help="processes reading pages at once, one Pipeline each (default 1)")
    ap.add_argument("--dpi", type=float, default=150, help="resolution PDF pages are rendered at (default 150)")
    ap.add_argument("--models", metavar="DIR", help="folder of models instead of the packaged ones")
    ap.add_argument("--format", action="append", metavar="FMT",
                    help="text (default), json, hocr, alto, tsv or pdf (a searchable PDF); several as "
                         "hocr,alto or by repeating --format")
    ap.add_argument("-o", "--output", metavar="PATH",
                    help="write to this file, or into this folder (existing, or ending in /) one file per "
                         "input and format, named after the input")
    ap.add_argument("--pages", metavar="RANGES", help="read only these pages of each file, such as 1-3,7 or 5-")
    ap.add_argument("--skip-text", action="store_true",
                    help="leave PDF pages that already hold text as they are, unread")
    args = ap.parse_args(argv)
    try:
        args.formats = output.parse_formats(args.format, args.json)
        args.page_filter = output.parse_pages(args.pages)
    except output.UsageError as e:
        ap.error(str(e))
    if args.workers < 1:
        ap.error("--workers must be at least 1")
    if not 0 < args.dpi <= 1200:
        ap.error("--dpi must be above 0 and at most 1200")
    return args


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity masks on this platform
        return os.cpu_count() or 1


class Console:
    """Output on standard output, messages and the progress bar on standard error; the bar only
    when standard error is a terminal."""

    def __init__(self, total, as_json, sink=None):
        from tqdm import tqdm

        self.as_json = as_json
        self.sink = sink  # writes the pages when --format or --output asks for more than printing
        self.headers = total > 1
        self.first = True
        self.failed = False
        self.bar = tqdm(total=total, unit="page", file=sys.stderr, disable=not sys.stderr.isatty())

    def say(self, message):
        self.bar.write(f"norvaocr: {message}", file=sys.stderr)

    def fail(self, message):
        self.failed = True
        self.say(message)

    def page(self, record, lines):
        if record is None:
            self.fail(lines)
        if self.sink is not None:
            self.sink.page(record, lines)
            self.failed |= self.sink.failed
        elif record is None:
            pass
        elif self.as_json:
            print(json.dumps(record, ensure_ascii=False), flush=True)
        else:
            self._text(record, lines)
        self.bar.update()

    def _text(self, record, lines):
        if self.headers:
            print(("" if self.first else "\n") + f"==> {record['file']}, page {record['page']} <==")
        self.first = False
        for line in lines + [table["content"] for table in record.get("tables", [])]:
            print(line)
        sys.stdout.flush()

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
    threads = 0 if "ORT_NUM_THREADS" in os.environ else max(1, usable_cores() // args.workers)
    return Options(models=pipeline_models(models, layout, orientation), dpi=args.dpi, layout=layout,
                   tables=layout and args.tables, orientation=orientation, threads=threads,
                   words=any(f not in output.STREAMS for f in args.formats), skip_text=args.skip_text)


def collect_pages(inputs, say):
    """The pages to read, and whether an input gave none (each such input is said)."""
    pages, failed = [], False
    for path in expand(inputs):
        try:
            if isinstance(path, InputError):
                raise path
            pages.extend(list_pages(path))
        except InputError as e:
            say(str(e))
            failed = True
    return pages, failed


def read_all(pages, options, workers, console):
    if workers == 1:
        ocr = PageOcr(options)
        for page in pages:
            console.page(*read_page(ocr, page))
        return
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # spawn: a worker starts from a clean interpreter, whatever threads this process has.
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                             initializer=start_worker, initargs=(options,)) as pool:
        try:
            # submit() hands each worker its next page when it is free: one shared queue.
            futures = [pool.submit(read_in_worker, page) for page in pages]
            for future in futures:
                console.page(*future.result())
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


def run(args):
    # The engine's info lines (one per worker as each starts) would bury the command's own
    # messages; LOG_LEVEL set by the user still wins.
    os.environ.setdefault("LOG_LEVEL", "warn")
    import _norvaocr

    def stderr(message):
        print(f"norvaocr: {message}", file=sys.stderr)

    try:
        models = _norvaocr.default_models(args.models)
    except FileNotFoundError as e:
        stderr(e)
        return EXIT_USAGE
    options = choose_options(args, models, stderr)
    pages, failed = collect_pages(args.inputs, stderr)
    if args.page_filter is not None:
        pages = [page for page in pages if args.page_filter(page.number)]
    sink = None
    if args.output is not None or args.formats not in (["text"], ["json"]):
        try:
            sink = output.Sink(args.formats, args.output, pages, stderr)
        except output.UsageError as e:
            stderr(e)
            return EXIT_USAGE
    console = Console(len(pages), args.formats == ["json"], sink)
    try:
        if pages:
            read_all(pages, options, min(args.workers, len(pages)), console)
    finally:
        console.close()
    return EXIT_UNREADABLE if failed or console.failed else 0


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(args)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`norvaocr ... | head`): say nothing more, and keep Python's
        # exit-time flush from failing on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except RuntimeError as e:  # the models did not load, or a worker process died
        print(f"norvaocr: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
