#!/usr/bin/env python3
# Runs a test program with its output capped, for the Windows tests under
# wine: CTest keeps every byte that a test writes (its log grew by 40 MB a
# second from one program that printed without end), so past the limit the
# program is stopped and the test fails.
#
#   run_capped.py LIMIT COMMAND [ARGUMENT...]
#
# Standard output and standard error are merged, as CTest shows them. The
# run ends when the program ends, even while something it started (wine's
# own services, started by the first program of a wine server) still holds
# the output open.
import os
import selectors
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: run_capped.py LIMIT COMMAND [ARGUMENT...]", file=sys.stderr)
        return 2
    limit = int(sys.argv[1])
    proc = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = sys.stdout.buffer
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    sel = selectors.DefaultSelector()
    sel.register(fd, selectors.EVENT_READ)
    left = limit
    while True:
        ended = proc.poll() is not None
        # After the end, only what is already written is read.
        for _ in sel.select(timeout=0 if ended else 0.02):
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    sel.unregister(fd)
                    proc.wait()
                    out.flush()
                    return proc.returncode
                if len(chunk) > left:
                    out.write(chunk[:left])
                    out.write(f"\n[output cut after {limit} bytes: the program was stopped]\n".encode())
                    out.flush()
                    proc.kill()
                    proc.wait()
                    return 1
                left -= len(chunk)
                out.write(chunk)
            break
        if ended:
            out.flush()
            return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
