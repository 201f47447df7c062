#!/usr/bin/env python3
"""A full disk and what freeing space does, run by hand as root (not by CTest): the service's data
directory and its backup folder on a size-limited tmpfs, which fills as a real disk does.

  bench/import_paths/full_disk.py [--build DIR] [--size MB] [--ballast MB] FILE

A ballast file takes BALLAST MB (default 200) of a tmpfs of SIZE MB (default 300). The PGN FILE
(distinct games, for example written by bench/import_queue/import_corpus) is imported over HTTP
in requests of 1000 games until one fails for want of space, while the explorer indexes what went
in. Then the ballast is deleted and, at once, the next request is imported and a backup is made;
the free space is printed before, then every half second for ten seconds. The service is then
restarted (with the backups made so far deleted, so that the next one has the room they took),
and the next request and another backup are tried again. Each answer is printed with
its time; the script fails only when the set-up does (a request that does not fill the disk).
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

    def say(self, text):
        print(f"{time.perf_counter() - self.started:7.2f} s  {text}  [free {free_mb(self.mount):.0f} "
              f"MB, log {log_mb(self.data):.0f} MB]", flush=True)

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
        for _ in range(20):
            time.sleep(0.5)
            disk.say("later")
        disk.try_import_and_backup("ten seconds later")
        disk.service.stop()
        disk.say("service stopped")
        for name in os.listdir(disk.backups):
            os.remove(os.path.join(disk.backups, name))
        disk.say("the backups made so far deleted")
        disk.service.start()
        disk.say("service started again")
        disk.try_import_and_backup("after the restart")
        disk.service.stop()
    finally:
        subprocess.run(["umount", "-l", mount], check=False)
        os.rmdir(mount)


if __name__ == "__main__":
    main()
