"""Worker processes, one Pipeline each, reading pages handed to them one at a time; results
come back in page order. A worker that dies is replaced and its page read once more; workers
end with the command, however it ends."""
import multiprocessing
import signal
from collections import deque
from multiprocessing.connection import wait

from .pages import about
from .reader import PageOcr, PageResult, read_page

TRIES = 2  # a page whose worker died this often is named and left


def _serve(conn, options):
    """A worker's life: one Pipeline, then pages until the connection closes."""
    _die_with_parent()
    try:
        ocr = PageOcr(options)
    except RuntimeError as e:
        conn.send(("failed", str(e)))
        return
    while True:
        try:
            index, page = conn.recv()
        except (EOFError, OSError):  # the command is gone
            return
        conn.send((index, read_page(ocr, page)))


def _die_with_parent():
    """Linux ends this process when the command's process ends, even by SIGKILL."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):  # no prctl here: the closed connection ends the worker
        pass


class Worker:
    def __init__(self, context, options):
        self.conn, child = context.Pipe()
        # Ctrl-C reaches the whole process group; it is the command's to handle, and a worker
        # that inherits SIGINT ignored keeps it so from its first instruction on.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            self.process = context.Process(target=_serve, args=(child, options), daemon=True)
            self.process.start()
        finally:
            signal.signal(signal.SIGINT, previous)
        child.close()
        self.holding = None  # (index, page) it is reading

    def give(self, item):
        self.holding = item
        try:
            self.conn.send(item)
        except OSError:  # it died while idle: its sentinel says so, and the page goes to another
            pass

    def end(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.conn.close()


def _death(process):
    code = process.exitcode
    if code is not None and code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


class WorkerPool:
    def __init__(self, count, options, fail):
        self.fail = fail  # says that a page is read again
        # spawn: a worker starts from a clean interpreter, whatever threads this process has.
        self.context = multiprocessing.get_context("spawn")
        self.options = options
        self.workers = [Worker(self.context, options) for _ in range(count)]
        self.done = {}   # index -> PageResult, read but not yet given out
        self.next = 0    # the index given out next

    def results(self, pages):
        """Yields a PageResult per page, in page order."""
        todo = deque(enumerate(pages))
        tries = {}
        while self.next < len(pages):
            for worker in self.workers:
                if worker.holding is None and todo:
                    worker.give(todo.popleft())
            busy = [w for w in self.workers if w.holding is not None]
            ready = wait([w.conn for w in busy] + [w.process.sentinel for w in busy])
            for worker in busy:
                if worker.conn in ready or worker.process.sentinel in ready:
                    self._collect(worker, todo, tries)
            while self.next in self.done:
                # Dropped only once the caller is done with it: an interruption meanwhile
                # leaves it among finished().
                yield self.done[self.next]
                del self.done[self.next]
                self.next += 1

    def _collect(self, worker, todo, tries):
        try:
            if worker.conn.poll():
                message = worker.conn.recv()
                if message[0] == "failed":
                    raise RuntimeError(message[1])
                index, result = message
                self.done[index] = result
                worker.holding = None
                return
        except (EOFError, OSError):
            pass
        if worker.process.is_alive():
            return
        # Died with a page in hand (the out-of-memory killer, a crash): a fresh worker takes
        # its place, and the page is read once more before it is given up.
        worker.process.join()
        index, page = worker.holding
        tries[index] = tries.get(index, 0) + 1
        if tries[index] < TRIES:
            self.fail(about(page.path, f"the worker reading it ended ({_death(worker.process)}); reading it again",
                            page.number))
            todo.appendleft((index, page))
        else:
            self.done[index] = PageResult(error=about(page.path, f"not read: the workers reading it ended "
                                                                 f"({_death(worker.process)} the last time)",
                                                      page.number))
        worker.end()
        self.workers[self.workers.index(worker)] = Worker(self.context, self.options)

    def finished(self):
        """(index, result) of the pages read but not yet given out, in page order, up to the
        first page still unread: a page printed after a gap would pass for the whole run."""
        ready, index = [], self.next
        while index in self.done:
            ready.append((index, self.done[index]))
            index += 1
        return ready

    def close(self):
        for worker in self.workers:
            worker.end()
