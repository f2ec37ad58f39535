"""``python -m Tessaril``: the ``tessaril`` command line."""
import signal
import sys


def run():
    """The ``tessaril`` command: ``Tessaril.cli.main``, with a Ctrl-C while it
    loads ending as one during a command does (one line, exit status 130)."""
    try:
        from Tessaril.cli import main
    except KeyboardInterrupt:
        sys.stderr.write("Interrupted.\n")
        sys.exit(130)
    try:
        main(prog_name="tessaril")
    finally:
        # The command has ended, with its status: a Ctrl-C now would only cut
        # the interpreter's clean-up short and make the status the signal's.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


# Guarded: worker processes of a local cluster import the main module again.
if __name__ == "__main__":
    run()
