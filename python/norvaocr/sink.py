"""Where the command's pages go: --format, -o/--output and --pages.

Without -o, text and JSON lines go to standard output as pages come; one document of another
format (hOCR, ALTO, TSV) goes there too when one file is read. -o names a file, or a folder
(an existing one, or a name ending in "/") that gets one output per input file and format,
named after the input: scan.pdf gives scan.hocr, scan.xml (ALTO), scan.tsv, scan.txt,
scan.jsonl, and scan.pdf, the searchable PDF. Each file is written whole once its last page is
read, through a temporary name, so an interrupted run leaves no half-written output; a device
or a FIFO (-o /dev/null) is written into as it is."""
import json
import os
import re
import stat
import sys
from pathlib import Path

from .formats import FORMATS, SUFFIXES
from .output import OutputError, json_name, shown

STREAMS = ("text", "json")      # written page by page; several files make one stream
RANGE = re.compile(r"^(\d+)(?:-(\d*))?$")


class UsageError(Exception):
    pass


class OutputFile:
    """A file an output is written to. A new or regular file, also one behind a symlink, is
    written under a temporary name beside it, put in its place once whole, and never left
    half-written. Anything else is written into directly: renaming over a device or a FIFO
    would put a regular file in its place (/dev/null among them, for a run as root)."""

    def __init__(self, path):
        try:
            mode = os.stat(path).st_mode
        except OSError:  # not there yet, or not to be looked at: opening it will say
            mode = None
        self.direct = mode is not None and not stat.S_ISREG(mode)
        self.final = path if self.direct else os.path.realpath(path)
        self.temp = self.final if self.direct else self.final + ".part"

    def commit(self):
        if not self.direct:
            os.replace(self.temp, self.final)

    def discard(self):
        if not self.direct:
            try:
                os.remove(self.temp)
            except FileNotFoundError:
                pass


def parse_formats(values, as_json):
    """The formats asked for, in the order given: --format may repeat and take a comma list."""
    names = []
    for value in values or []:
        for name in value.split(","):
            name = name.strip().lower()
            if name not in FORMATS:
                raise UsageError(f"--format: unknown format {name!r} (choose from {', '.join(FORMATS)})")
            if name not in names:
                names.append(name)
    if as_json and "json" not in names:
        names.append("json")
    return names or ["text"]


def parse_pages(text):
    """--pages "1-3,7,10-": a test of a 1-based page number."""
    if text is None:
        return None
    spans = []
    for part in text.split(","):
        m = RANGE.match(part.strip())
        if not m:
            raise UsageError(f"--pages: {part.strip()!r} is not a page or range such as 1-3,7 or 5-")
        first = int(m.group(1))
        last = None if m.group(2) == "" else int(m.group(2) or first)
        if first < 1 or (last is not None and last < first):
            raise UsageError(f"--pages: {part.strip()!r} is not a range of pages from 1")
        spans.append((first, last))
    return lambda n: any(first <= n and (last is None or n <= last) for first, last in spans)


def documents(pages):
    """The pages grouped into runs of one file, in order: [(path, [Page, ...]), ...]."""
    docs = []
    for page in pages:
        if docs and docs[-1][0] == page.path and docs[-1][1][-1].number < page.number:
            docs[-1][1].append(page)
        else:
            docs.append((page.path, [page]))
    return docs


class Sink:
    """Takes each page's record in input order and writes the outputs asked for."""

    def __init__(self, formats, output, pages, say, stdout=None):
        self.formats = formats
        self.stdout = stdout if stdout is not None else sys.stdout  # anything with write(str)
        self.say = say
        self.docs = documents(pages)
        self.folder = output is not None and (os.path.isdir(output) or output.endswith(("/", os.sep)))
        self.output = output
        self.names = {}
        self._check()
        self._keep_inputs()
        self.stream = None
        try:
            if output is None:
                self.stream = self.stdout
            elif not self.folder and formats[0] in STREAMS:
                self.file = OutputFile(output)
                self.stream = open(self.file.temp, "w", encoding="utf-8")
            if self.folder:
                os.makedirs(output, exist_ok=True)
            if output is not None and self.stream is None:
                _probe(output if self.folder else None, None if self.folder else OutputFile(output))
        except OSError as e:  # a folder that is a file, a parent that does not exist, no right
            raise UsageError(f"-o {output}: {e.strerror or e}") from None
        self.first = True
        self.doc = 0            # the document the next page belongs to
        self.records = []       # its pages read so far
        self.seen = 0           # its pages done, read or not
        self.failed = False

    def _check(self):
        several = len({path for path, _ in self.docs}) > 1
        if self.output is None:
            if "pdf" in self.formats:
                raise UsageError("--format pdf writes a file: name it with -o FILE.pdf (or -o FOLDER/)")
            if len(self.formats) > 1:
                raise UsageError("several formats need -o FOLDER/, one file per input and format")
            if several and self.formats[0] not in STREAMS:
                raise UsageError(f"--format {self.formats[0]} of several files needs -o FOLDER/")
        elif not self.folder:
            if len(self.formats) > 1:
                raise UsageError(f"-o {self.output}: several formats need a folder (end it with /)")
            if several and self.formats[0] not in STREAMS:
                raise UsageError(f"-o {self.output}: several input files need a folder (end it with /)")

    def _keep_inputs(self):
        """An output over one of the inputs (-o scan.png scan.png, or a folder written into the
        folder read) would replace what is read with what was read from it: refused."""
        if self.output is None:
            return
        inputs = set()
        for path, _ in self.docs:
            try:
                st = os.stat(path)
                inputs.add((st.st_dev, st.st_ino))
            except OSError:
                pass
        targets = [self.output] if not self.folder else [
            self._target(path, name) for path, _ in self.docs for name in self.formats]
        for target in targets:
            try:
                st = os.stat(target)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in inputs:
                raise UsageError(f"-o {shown(self.output)}: {shown(target)} is one of the inputs; "
                                 "it would be overwritten")

    # -- pages in -----------------------------------------------------------------------------
    def page(self, record, lines):
        """One page's record (None for a page that could not be read) and its text lines."""
        if record is not None:
            if self.stream is not None:
                self._stream_page(record, lines)
            self.records.append((record, lines))
        self.seen += 1
        path, pages = self.docs[self.doc]
        if self.seen == len(pages):  # the document's last page, read or not
            self._finish(path)

    def _stream_page(self, record, lines):
        if self.formats[0] == "json":
            text = json.dumps(dict(record, file=json_name(record["file"])), ensure_ascii=False) + "\n"
        elif self.formats[0] == "text":
            text = ""
            if len(self.docs) > 1 or len(self.docs[0][1]) > 1:
                text = ("" if self.first else "\n") + f"==> {shown(record['file'])}, page {record['page']} <==\n"
            self.first = False
            text += "".join(line + "\n" for line in lines + [table["content"] for table in record.get("tables", [])])
        else:
            return
        if self.stream is self.stdout:
            self.stream.write(text)
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except OSError as e:  # a full disk, a file size limit: the run ends, as for standard output
            raise OutputError(f"cannot write to {shown(self.output)}: {e.strerror or e}") from None

    def _finish(self, path):
        records, self.records, self.seen = self.records, [], 0
        self.doc += 1
        if self.stream is not None and self.formats[0] in STREAMS:
            return  # written page by page
        if not records:
            return  # no page of it could be read: said already, and nothing to write
        for name in self.formats:
            target = self._target(path, name)
            try:
                self._write(name, path, records, target)
            except (BrokenPipeError, OutputError):
                raise  # standard output is gone: the run ends as it does for text
            except Exception as e:  # a writer's own error: the other outputs are still written
                reason = e.strerror if isinstance(e, OSError) and e.strerror else e
                self.say(f"{shown(path)}: cannot write {name} output {shown(target)}: {reason}")
                self.failed = True

    def _target(self, path, name):
        if not self.folder:
            return self.output
        stem = "stdin" if path == "-" else Path(path).stem
        key = (stem, name)
        if key in self.names and self.names[key] != path:
            stem = Path(path).name  # two inputs of one stem (scan.png, scan.pdf): keep the suffix
        self.names.setdefault((stem, name), path)
        return os.path.join(self.output, stem + SUFFIXES[name])

    def _write(self, name, path, records, target):
        from . import formats

        read = [(r, lines) for r, lines in records if not r.get("skipped")]
        pages = [formats.make_page(r, (r["width"], r["height"]), number=r["page"], image=os.path.basename(path))
                 for r, _ in read]
        if name == "pdf":
            for page, (r, _) in zip(pages, read):
                _to_source(page, (r.get("orientation") or 0) // 90)
            self._put(target, lambda temp: self._searchable_pdf(path, {p.number: p for p in pages}, temp))
            return
        if name == "json":
            text = "".join(json.dumps(dict(r, file=json_name(r["file"])), ensure_ascii=False) + "\n"
                           for r, _ in records)
        elif name == "text":
            text = "".join("".join(line + "\n" for line in lines + [t["content"] for t in r.get("tables", [])])
                           + "\f" for r, lines in read)
        elif not pages:
            return
        else:
            text = {"hocr": formats.to_hocr, "alto": formats.to_alto, "tsv": formats.to_tsv}[name](pages)
        if target is None:
            self.stdout.write(text)
            return

        def write(temp):
            with open(temp, "w", encoding="utf-8") as f:
                f.write(text)

        self._put(target, write)

    def _searchable_pdf(self, path, pages, output):
        from . import formats

        data = next((page.data for doc_path, doc in self.docs if doc_path == path for page in doc), None)
        if data is None:
            formats.searchable_pdf(path, pages, output)
            return
        import tempfile  # standard input: its bytes, in a file for the writer to open

        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "source")
            with open(source, "wb") as f:
                f.write(data)
            formats.searchable_pdf(source, pages, output)

    @staticmethod
    def _put(target, write):
        """write(path) fills the file; a failed or interrupted write leaves nothing behind."""
        file = OutputFile(target)
        try:
            write(file.temp)
            file.commit()
        except BaseException:
            file.discard()
            raise

    def close(self):
        if self.stream is not None and self.stream is not self.stdout and not self.stream.closed:
            try:
                self.stream.close()
            except OSError as e:  # the last bytes could not be written
                self.file.discard()
                if self.doc == len(self.docs):  # else the run ends for another reason, said already
                    raise OutputError(f"cannot write to {shown(self.output)}: {e.strerror or e}") from None
                return
            if self.doc == len(self.docs):
                self.file.commit()
            else:  # interrupted or failed: no half-written output
                self.file.discard()


def probe_folder(folder):
    _probe(folder, None)


def _probe(folder, file):
    """Fails now, before any page is read, where the outputs could not be written at the end:
    a folder without the right to write (or on a read-only file system), or a file's place."""
    if folder is not None:
        import tempfile

        with tempfile.TemporaryFile(dir=folder):
            return
    if file.direct:
        return  # a device or a FIFO: opened when written
    existed = os.path.lexists(file.temp)
    with open(file.temp, "a", encoding="utf-8"):
        pass
    if not existed:
        os.remove(file.temp)


def _to_source(page, turns):
    """With --orientation a page is read turned upright; its text layer goes on the page as the
    source holds it."""
    from .formats.reading import upright_to_source

    if not turns % 4:
        return
    w, h = page.width, page.height
    for line in page.lines:
        line.quad = upright_to_source(line.quad, turns, w, h)
        for word in line.words:
            word.quad = upright_to_source(word.quad, turns, w, h)
    if turns % 2:
        page.width, page.height = h, w
