"""``python -m Tessaril``: the ``tessaril`` command line."""
import os
import signal
import sys

_INTERRUPTED = 130


def _end_interrupted():
    # An interrupted command has said so and its writes are whole: it ends here.
    # The interpreter's own clean-up (threads, exit hooks) could otherwise still
    # be cut short by the interrupt and end the process by the signal instead.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(_INTERRUPTED)


def run():
    """The ``tessaril`` command: ``Tessaril.cli.main``, with a Ctrl-C while it
    loads ending as one during a command does (one line, exit status 130)."""
    try:
        from Tessaril.cli import main
    except KeyboardInterrupt:
        sys.stderr.write("Interrupted.\n")
        _end_interrupted()
    try:
        main(prog_name="tessaril")
    except SystemExit as exc:
        if exc.code == _INTERRUPTED:
            _end_interrupted()
        raise
    finally:
        # The command has ended, with its status: a Ctrl-C now would only cut
        # the interpreter's clean-up short and make the status the signal's.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


# Guarded: worker processes of a local cluster import the main module again.
if __name__ == "__main__":
    run()
