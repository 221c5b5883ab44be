"""Where the command's output goes, and how file names appear in it."""
import base64
import errno
import os


class OutputError(Exception):
    """Standard output cannot be written; the message says why."""


def shown(name):
    """A file name for a line of text: as it is when it is printable; otherwise quoted, its
    control characters and the bytes that are no UTF-8 escaped, so that a newline in a name
    cannot break the line it stands in."""
    if name.isprintable():  # an undecodable byte arrives as a lone surrogate, never printable
        return name
    return '"' + "".join(_escape(c) for c in name) + '"'


def _escape(c):
    code = ord(c)
    if 0xDC80 <= code <= 0xDCFF:  # the byte that os.fsdecode() could not decode
        return f"\\x{code - 0xDC00:02x}"
    if c in '"\\':
        return "\\" + c
    if c.isprintable():
        return c
    return {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(c) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def json_name(name):
    """A file name for JSON: the string when its bytes are UTF-8, else {"bytes": base64 of
    its bytes}, so the JSON stays valid and the name can be had back exactly."""
    raw = os.fsencode(name)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"bytes": base64.b64encode(raw).decode("ascii")}


class Output:
    """Standard output, written as UTF-8 straight to its descriptor, one page per write: a
    failed write is known at once, and nothing is left in a buffer to fail at exit."""

    def __init__(self, fd=1):
        self.fd = fd
        try:
            os.fstat(fd)
        except OSError as e:
            raise OutputError(f"cannot write to standard output: {_reason(e)}") from None

    def write(self, text):
        data = memoryview(text.encode("utf-8"))
        while data:
            try:
                data = data[os.write(self.fd, data):]
            except BrokenPipeError:
                raise
            except InterruptedError:
                continue
            except OSError as e:
                raise OutputError(f"cannot write to standard output: {_reason(e)}") from None


def _reason(e):
    if e.errno == errno.EBADF:
        return "it is closed"
    return e.strerror or str(e)
