#!/usr/bin/env python3
"""A full disk and what freeing space does, run by hand as root (not by CTest): the service's data
directory and its backup folder on a size-limited tmpfs, which fills as a real disk does.

  bench/import_paths/full_disk.py [--build DIR] [--size MB] [--ballast MB] [--later S]
                                  [--grow MB] FILE

A ballast file takes BALLAST MB (default 200) of a tmpfs of SIZE MB (default 300). The PGN FILE
(distinct games, for example written by bench/import_queue/import_corpus) is imported over HTTP
in requests of 1000 games until one fails for want of space, while the explorer indexes what went
in. Then the ballast is deleted and, at once, the next request is imported and a backup is made;
the free space is printed before, then every half second for S seconds (default 10; 75 outlasts
the minute that older builds let the explorer wait), and the next request and a backup are tried
again. Before each later backup the backups made so far are deleted, so that it has the room they
took: what it finds missing, the explorer took. The service is then restarted, and the next
request and another backup are tried again. With GROW, the tmpfs is then made GROW MB larger and
the free space is printed every half second for five seconds more. Each answer is printed with its
time, and each line with the free space, the size of the archive's log and the games the explorer
has still to index; the script fails only when the set-up does (a request that does not fill the
disk).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from service import Service  # noqa: E402

MB = 1000 * 1000


def free_mb(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize / MB


def log_mb(data):
    try:
        return os.path.getsize(os.path.join(data, "archive", "archive.sqlite3-wal")) / MB
    except OSError:
        return 0.0


class FullDisk:
    def __init__(self, server, mount, requests):
        self.mount, self.requests, self.next = mount, requests, 0
        self.data = os.path.join(mount, "data")
        self.backups = os.path.join(mount, "backups")
        os.makedirs(self.backups)
        self.service = Service(server, self.data,
                               edit=lambda c: c.update(backup_directory=self.backups))
        self.started = time.perf_counter()

    def pending(self):
        try:
            status, data = self.service.request("GET", "/api/v1/archive/explorer/status")
        except OSError:
            return "-"
        return json.loads(data)["pending"] if status == 200 else f"unknown ({status})"

    def delete_backups(self):
        for name in os.listdir(self.backups):
            os.remove(os.path.join(self.backups, name))
        self.say("the backups made so far deleted")

    def say(self, text):
        print(f"{time.perf_counter() - self.started:7.2f} s  {text}  [free {free_mb(self.mount):.0f} "
              f"MB, log {log_mb(self.data):.0f} MB, explorer pending {self.pending()}]", flush=True)

    def import_next(self):
        body = json.dumps({"pgn": self.requests[self.next]})
        status, data = self.service.request("POST", "/api/v1/archive/import", body)
        if status == 200:
            self.next += 1
            return status, f"imported {json.loads(data)['imported']}"
        return status, data.decode(errors="replace")[:120]

    def backup(self):
        status, data = self.service.request("POST", "/api/v1/archive/backups",
                                            json.dumps({"action": "backup"}))
        if status != 200:
            return f"refused {status}: {data[:120]!r}"
        while True:
            job = self.service.json("/api/v1/archive/backups")["job"]
            if job["state"] != "running":
                return f"{job['state']} {job.get('file') or job.get('message')}"
            time.sleep(0.05)

    def try_import_and_backup(self, label):
        status, text = self.import_next()
        self.say(f"{label}: import answered {status} ({text})")
        self.say(f"{label}: backup {self.backup()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--size", type=int, default=300)
    parser.add_argument("--ballast", type=int, default=200)
    parser.add_argument("--later", type=int, default=10)
    parser.add_argument("--grow", type=int, default=0)
    parser.add_argument("file")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = args.build if os.path.isabs(args.build) else os.path.join(root, args.build)
    server = os.path.join(build, "server", "pellucor-server")
    text = open(args.file, encoding="utf-8").read()
    games = re.split(r"\n\n(?=\[)", text.strip("\n"))
    requests = ["\n\n".join(games[i:i + 1000]) + "\n" for i in range(0, len(games), 1000)]

    mount = tempfile.mkdtemp(prefix="pellucor-full-disk.")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.size}m", "tmpfs", mount], check=True)
    try:
        with open(os.path.join(mount, "ballast"), "wb") as ballast:
            ballast.write(b"\0" * (args.ballast * 1024 * 1024))
        disk = FullDisk(server, mount, requests)
        disk.service.start()
        disk.say("service started")
        while True:
            if disk.next == len(requests):
                sys.exit("the games did not fill the disk; give a larger FILE or a smaller --size")
            status, text = disk.import_next()
            if status != 200:
                disk.say(f"request {disk.next + 1} answered {status} ({text})")
                break
            disk.say(f"request {disk.next}: {text}")
        time.sleep(1)
        disk.say("disk full")
        os.remove(os.path.join(mount, "ballast"))
        disk.say(f"ballast of {args.ballast} MiB deleted")
        disk.try_import_and_backup("at once")
        for _ in range(2 * args.later):
            time.sleep(0.5)
            disk.say("later")
        disk.delete_backups()
        disk.try_import_and_backup(f"{args.later} seconds later")
        disk.service.stop()
        disk.say("service stopped")
        disk.delete_backups()
        disk.service.start()
        disk.say("service started again")
        disk.try_import_and_backup("after the restart")
        if args.grow:
            subprocess.run(["mount", "-o", f"remount,size={args.size + args.grow}m", mount],
                           check=True)
            disk.say(f"the file system grown by {args.grow} MiB")
            for _ in range(10):
                time.sleep(0.5)
                disk.say("grown")
        disk.service.stop()
    finally:
        subprocess.run(["umount", "-l", mount], check=False)
        os.rmdir(mount)


if __name__ == "__main__":
    main()
