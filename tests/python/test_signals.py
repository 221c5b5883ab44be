"""Signals during engine calls: Ctrl-C and signal.alarm timeouts stop a long batch between
pages, a long page between its stages and a call waiting for a Pipeline busy on another thread,
and the Pipeline reads on afterwards."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import _norvaocr

from page_checks import assert_reads


class Timeout(Exception):
    pass


def page_time(pipeline, image):
    pipeline.run(image)  # warm
    start = time.monotonic()
    pipeline.run(image)
    return time.monotonic() - start


def long_batch(pipeline, image, delay):
    """A batch of copies of `image` long enough that a signal `delay` s in lands mid-batch,
    and the page time."""
    one = page_time(pipeline, image)
    copies = max(8, int((delay + 6.0) / one) + 1)
    return [image] * copies, one


def signal_during(call, delay, signum):
    """Sends `signum` to this process `delay` s into `call`; returns the exception the call
    raised (None if it returned) and the seconds from the signal to the call's end."""
    sent = []

    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signum)

    timer = threading.Timer(delay, fire)
    timer.start()
    raised = None
    try:
        call()
    except BaseException as e:  # noqa: B036 - KeyboardInterrupt is what is expected
        raised = e
    end = time.monotonic()
    timer.join()
    if not sent:
        pytest.fail("the call ended before the signal was sent")
    return raised, end - sent[0]


@pytest.fixture(scope="module", params=["cpu", "apple"])
def reader(request, loaded, apple_models):
    """The CPU pipeline (its batches detect every page, then recognize every page) and the
    Apple one on exported graphs (its batches detect the next page while reading this one)."""
    if request.param == "cpu":
        return loaded
    p = _norvaocr.Pipeline()
    assert p.init(**apple_models, backend="apple", mode="native")
    return p


def test_ctrl_c_stops_a_batch_within_a_page_and_the_pipeline_reads_on(reader, sample_page):
    image, lines = sample_page
    batch, one = long_batch(reader, image, 1.0)
    raised, late = signal_during(lambda: reader.run_batch(batch), 1.0, signal.SIGINT)
    assert isinstance(raised, KeyboardInterrupt), raised
    # Within about a page: the page in flight is finished, no later one starts. Generous, so
    # that only a batch that runs on to its end fails.
    assert late < 3 * one + 1.0, (late, one, len(batch))
    assert_reads(reader.run(image), lines)
    lists = reader.run_batch([image, image])
    assert len(lists) == 2
    for items in lists:
        assert_reads(items, lines)


def test_an_alarm_handlers_exception_comes_out_of_the_batch(loaded, sample_page):
    image, lines = sample_page
    batch, one = long_batch(loaded, image, 1.0)

    def on_alarm(signum, frame):
        raise Timeout()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        with pytest.raises(Timeout):
            loaded.run_batch(batch)
        assert time.monotonic() - start < 1.0 + 3 * one + 1.0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert_reads(loaded.run(image), lines)


def test_a_handler_that_returns_runs_during_the_batch_and_lets_it_finish(loaded, sample_page):
    image, lines = sample_page
    batch, _ = long_batch(loaded, image, 0.5)
    handled, finished, out = [], [], []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(time.monotonic()))

    def run():
        out.append(loaded.run_batch(batch))
        finished.append(time.monotonic())

    try:
        raised, _ = signal_during(run, 0.5, signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert raised is None
    assert len(handled) == 1
    assert finished[0] - handled[0] > 1.0  # between pages, not once the batch is over
    assert len(out[0]) == len(batch)
    assert_reads(out[0][-1], lines)


def test_a_handler_calling_the_interrupted_pipeline_is_refused(loaded, sample_page):
    image, lines = sample_page
    batch, _ = long_batch(loaded, image, 0.5)

    def calls_again(signum, frame):
        loaded.run(image)

    previous = signal.signal(signal.SIGUSR1, calls_again)
    try:
        raised, _ = signal_during(lambda: loaded.run_batch(batch), 0.5, signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert isinstance(raised, RuntimeError), raised
    assert "inside a call on this thread already" in str(raised)
    assert_reads(loaded.run(image), lines)


def test_a_batch_on_another_thread_is_not_stopped_by_the_main_threads_signal(loaded, sample_page):
    image, lines = sample_page
    batch, _ = long_batch(loaded, image, 0.5)
    out, done = [], threading.Event()

    def work():
        out.append(loaded.run_batch(batch))
        done.set()

    worker = threading.Thread(target=work)
    worker.start()

    def main_thread_waits():
        # An Event, not Thread.join: an interrupted join can take a live thread for ended.
        while not done.wait(0.05):
            pass

    raised, _ = signal_during(main_thread_waits, 0.5, signal.SIGINT)
    assert isinstance(raised, KeyboardInterrupt), raised
    assert done.wait(120)
    worker.join()
    assert len(out[0]) == len(batch)
    assert_reads(out[0][-1], lines)


@pytest.fixture(scope="module")
def with_layout(real_models, test_models_dir):
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "layout_sample_page.onnx"))
    return p


def reads_as_before(pipeline, image, lines):
    assert_reads(pipeline.run(image), lines)
    r = pipeline.run_with_layout(image, reading_order=True)
    assert_reads(r.items, lines)
    assert [region.label for region in r.layout] == ["doc_title", "text", "text", "text", "SupplementaryRegion"]


def test_ctrl_c_stops_a_layout_request_within_its_page(with_layout, sample_page):
    image, lines = sample_page
    # A hundred lines: the page is read line after line for a second or more.
    big = np.ascontiguousarray(np.tile(image, (5, 4, 1)))
    with_layout.run_with_layout(image, reading_order=True)  # warm
    start = time.monotonic()
    with_layout.run_with_layout(big, reading_order=True)
    whole = time.monotonic() - start
    delay = whole / 3
    raised, late = signal_during(lambda: with_layout.run_with_layout(big, reading_order=True), delay,
                                 signal.SIGINT)
    assert isinstance(raised, KeyboardInterrupt), raised
    # Generous: only a call that runs on towards its end fails.
    assert late < (whole - delay) / 2, (late, whole)
    reads_as_before(with_layout, image, lines)


def test_ctrl_c_stops_calls_waiting_for_a_pipeline_busy_on_another_thread(with_layout, sample_page, real_models,
                                                                           test_models_dir):
    image, lines = sample_page
    layout = str(test_models_dir / "layout_sample_page.onnx")
    waiting = {
        "run": lambda: with_layout.run(image),
        "run_batch": lambda: with_layout.run_batch([image]),
        "run_with_layout": lambda: with_layout.run_with_layout(image),
        "detect_orientation": lambda: with_layout.detect_orientation(image),
        "warmup": with_layout.warmup,
        "load_structure": with_layout.load_structure,
        "capabilities": with_layout.capabilities,
        "init": lambda: with_layout.init(**real_models, layout=layout),  # as loaded, should it run
    }
    delay = 0.3
    # Busy for longer than every waiting call takes to be interrupted, with room to spare.
    batch, _ = long_batch(with_layout, image, len(waiting) * delay)
    busy, out = threading.Event(), []

    def work():
        try:
            out.append(with_layout.run_batch(batch))
        finally:
            busy.clear()

    busy.set()
    worker = threading.Thread(target=work)
    worker.start()
    try:
        time.sleep(0.3)  # the worker holds the Pipeline
        for name, call in waiting.items():
            raised, _ = signal_during(call, delay, signal.SIGINT)
            assert isinstance(raised, KeyboardInterrupt), (name, raised)
            # The interrupt came while the other thread's call still ran, not once it ended.
            assert busy.is_set(), name
    finally:
        worker.join()
    assert len(out[0]) == len(batch)
    assert_reads(out[0][-1], lines)
    reads_as_before(with_layout, image, lines)
