#!/usr/bin/python3
# A scripted UCI engine for the WebSocket benchmark. Every info line carries, as its node count,
# the CLOCK_MONOTONIC time (ns) at which it was written, so the client can tell how long the line
# took to reach it. The search limit chooses the pattern:
#   go nodes R   R info lines per second for one second (written in small batches), then bestmove
#   go depth D   D * 10000 info lines written as fast as possible, then bestmove
import sys
import time


def main():
    out = sys.stdout.buffer

    def say(text):
        out.write(text.encode())
        out.flush()

    def line():
        return f"info depth 1 score cp 10 nodes {time.monotonic_ns()} pv e2e4\n"

    for raw in sys.stdin:
        command = raw.split()
        if not command:
            continue
        if command[0] == "uci":
            say("id name Stamp\nid author Bench\nuciok\n")
        elif command[0] == "isready":
            say("readyok\n")
        elif command[:2] == ["go", "nodes"]:
            rate = int(command[2])
            start = time.monotonic_ns()
            written = 0
            while written < rate:
                due = min(rate, (time.monotonic_ns() - start) * rate // 1_000_000_000 + 1)
                if due > written:
                    say("".join(line() for _ in range(due - written)))
                    written = due
                else:
                    time.sleep(0.0002)
            say("bestmove e2e4\n")
        elif command[:2] == ["go", "depth"]:
            count = int(command[2]) * 10000
            chunk = 1000
            for _ in range(count // chunk):
                say("".join(line() for _ in range(chunk)))
            say("bestmove e2e4\n")
        elif command[0] == "stop":
            say("bestmove e2e4\n")
        elif command[0] == "quit":
            return


main()
