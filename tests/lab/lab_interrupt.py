"""Ctrl-C for the lab's programs (demo.py, benchmark.py, lab_site.py): the first SIGINT, SIGTERM
or SIGHUP prints "interrupted, cleaning up" and raises KeyboardInterrupt, once; later ones only
say that the clean-up goes on. Inside `protected()` (making a thing and writing it down, tearing
down) the interrupt waits until the block ends, so nothing is made without being recorded and no
teardown is cut short.

  lab_interrupt.install()           in the program's main thread, before anything is made
  with lab_interrupt.protected(): ...
  lab_interrupt.interrupted()       -> True once a signal came
  lab_interrupt.finish()            all is taken down: later signals are ignored

The end of such a program, so that no interrupt escapes as a traceback or kills it on its way out:

  sys.exit(lab_interrupt.run(main))

Without install() (unit tests) protected() changes nothing: KeyboardInterrupt is Python's own.

The lab's things with a start() and a stop() derive from Startable: `with Thing() as t:` starts
and stops it, and start() wraps its making in `with self.stopped_on_failure():` so that a start
that fails half-way leaves nothing behind.
"""

import contextlib
import os
import signal
import threading
from typing import Callable

MESSAGE = "interrupted, cleaning up"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_state = {"installed": False, "signals": 0, "raised": False, "depth": 0, "finished": False}


def _say(text: str) -> None:
    # os.write: a print() from a handler can meet a print() it interrupted.
    try:
        os.write(2, (text + "\n").encode())
    except OSError:
        pass


def _handler(signum, frame) -> None:
    _state["signals"] += 1
    if _state["finished"]:
        return
    if _state["signals"] == 1:
        _say(MESSAGE)
    else:
        _say("still cleaning up, please wait")
    if _state["depth"] == 0 and not _state["raised"]:
        _state["raised"] = True
        raise KeyboardInterrupt


def install() -> None:
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError("lab_interrupt.install() belongs in the main thread")
    for sig in SIGNALS:
        signal.signal(sig, _handler)
    _state["installed"] = True


def interrupted() -> bool:
    return _state["signals"] > 0


def finish() -> None:
    # Ignored, not just noted: on its way out Python puts back the default action of every signal
    # it handles, and a late Ctrl-C would then kill the process with its exit status.
    _state["raised"] = _state["finished"] = True
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


def run(main: Callable[[], int]) -> int:
    """main()'s exit status, 130 when an interrupt ends it; then finish()."""
    try:
        status = main()
        finish()
    except KeyboardInterrupt:
        status = 130
        finish()
    return status


@contextlib.contextmanager
def protected():
    """A signal inside the block raises KeyboardInterrupt only once the block has ended."""
    if not _state["installed"] or threading.current_thread() is not threading.main_thread():
        yield
        return
    _state["depth"] += 1
    try:
        yield
    finally:
        _state["depth"] -= 1
        if _state["depth"] == 0 and _state["signals"] and not _state["raised"]:
            _state["raised"] = True
            raise KeyboardInterrupt


class Startable:
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    @contextlib.contextmanager
    def stopped_on_failure(self):
        try:
            yield
        except BaseException:
            self.stop()
            raise
