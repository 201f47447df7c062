#!/usr/bin/python3
# A scripted UCI engine for the driver's tests: it shows faults that no real engine shows.
# Its behaviour comes from the JSON file named by its first argument:
#   log            path: every input line is appended there, one per line
#   raw_hex        bytes (hex) written to stdout at start; then the engine exits
#   stderr_bytes   that many bytes written to stderr at start
#   uci            lines written in answer to "uci" (then "uciok" unless no_uciok)
#   no_uciok       never answer "uciok"; keeps writing "info string waiting" instead
#   exit_on        an input line at which the engine exits at once
#   never_read     never read stdin (sleeps)
#   ignore_quit    "quit" and "stop" are ignored
#   search         lines written after "go" (except "go infinite"), the last one usually a
#                  bestmove; default: one info line and "bestmove e2e4"
#   infinite       lines written after "go infinite"; the bestmove follows "stop"
#   flood          count, pv_moves: on "go", write that many info lines with a pv, then bestmove
import json
import os
import sys
import time


def main():
    with open(sys.argv[1]) as f:
        behaviour = json.load(f)
    out = sys.stdout.buffer

    def say(*lines):
        for line in lines:
            out.write(line.encode() + b"\n")
        out.flush()

    if "stderr_bytes" in behaviour:
        sys.stderr.buffer.write(bytes((48 + i % 10) for i in range(behaviour["stderr_bytes"])))
        sys.stderr.flush()
    if "raw_hex" in behaviour:
        out.write(bytes.fromhex(behaviour["raw_hex"]))
        out.flush()
        return
    if behaviour.get("never_read"):
        while True:
            time.sleep(60)

    log = open(behaviour["log"], "a") if "log" in behaviour else None
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        if log:
            log.write(line + "\n")
            log.flush()
        if line == behaviour.get("exit_on"):
            return
        if line == "uci":
            say(*behaviour.get("uci", ["id name Fake", "id author Tests"]))
            if behaviour.get("no_uciok"):
                while True:
                    say("info string waiting")
                    time.sleep(0.05)
            say("uciok")
        elif line == "isready":
            say("readyok")
        elif line == "go infinite":
            say(*behaviour.get("infinite", ["info depth 1 score cp 5 nodes 10 pv e2e4"]))
        elif line.startswith("go"):
            if "flood" in behaviour:
                count = behaviour["flood"]["count"]
                pv = " ".join(behaviour["flood"]["pv_moves"])
                text = "".join(
                    f"info depth {i % 30 + 1} seldepth 30 multipv 1 score cp {i % 50} "
                    f"nodes {i * 1000} nps 1000000 time {i} pv {pv}\n"
                    for i in range(count))
                out.write(text.encode() + b"bestmove e2e4\n")
                out.flush()
            else:
                say(*behaviour.get("search", ["info depth 1 score cp 12 nodes 20 pv e2e4",
                                         "bestmove e2e4"]))
        elif line == "stop" and not behaviour.get("ignore_quit"):
            say("bestmove e2e4")
        elif line == "quit" and not behaviour.get("ignore_quit"):
            return


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        os._exit(0)
