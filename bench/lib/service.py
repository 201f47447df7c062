"""Helpers of the benchmarks that run pellucor-server: the one home of the configuration they
give a data directory, of a free port and of a process's resident size.

A Python benchmark adds bench/lib to its path and imports this module. The shell ones source
service.sh, which runs this file for the same configuration:
  python3 bench/lib/service.py configure CONFIG.JSON PORT
  python3 bench/lib/service.py free-port
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import threading

ORIGIN = "http://localhost:8788"


def free_port():
    """A free TCP port on 127.0.0.1."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def configure(path, port, edit=None):
    """Edits the configuration file PATH so that the service listens on 127.0.0.1:PORT with the
    request budgets at the most the configuration allows and long request and shutdown limits,
    so that a benchmark measures the work and not its own limits; EDIT may change it last."""
    with open(path) as f:
        config = json.load(f)
    config["listen"] = f"127.0.0.1:{port}"
    config.setdefault("limits", {}).update(
        archive_reads_per_minute=10000, requests_per_minute=10000, request_timeout_seconds=300,
        shutdown_timeout_seconds=60)
    if edit:
        edit(config)
    with open(path, "w") as f:
        json.dump(config, f, indent=2)


def status_mb(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM, ...) in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def resident_mb(pid):
    return status_mb(pid, "VmRSS")


def peak_mb(pid):
    return status_mb(pid, "VmHWM")


class Service:
    """A data directory of the server SERVER at DATA, configured as `configure` does on a free
    loopback port and without automatic import (EDIT may change the configuration last). PREFIX
    goes before the server's command when it serves (taskset, say)."""

    def __init__(self, server, data, edit=None, prefix=()):
        self.server, self.data, self.prefix = server, data, list(prefix)
        subprocess.run([server, "init", "--data-dir", data], check=True, stdout=subprocess.DEVNULL)
        self.port = free_port()

        def no_automatic_import(config):
            config["automatic_import"] = False
            if edit:
                edit(config)

        configure(os.path.join(data, "config.json"), self.port, no_automatic_import)
        self.token = open(os.path.join(data, "owner-token")).read().strip()
        self.process = None

    def start(self):
        """Serves until `stop`; returns once the service listens."""
        self.process = subprocess.Popen(self.prefix + [self.server, "serve", "--data-dir", self.data],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for line in self.process.stdout:
            if b'"listening"' in line:
                break
        else:
            sys.exit(f"the service did not start: {line.decode(errors='replace')}")
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def stop(self):
        self.request("POST", "/api/v1/shutdown")
        self.process.wait(timeout=120)

    def request(self, method, target, body=None):
        """One guarded request on a connection of its own; (status, body bytes)."""
        headers = {"Origin": ORIGIN, "X-Pellucor-Protocol": "1",
                   "Authorization": "Bearer " + self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def json(self, target):
        status, data = self.request("GET", target)
        assert status == 200, (target, status, data)
        return json.loads(data)


if __name__ == "__main__":
    if sys.argv[1:2] == ["configure"] and len(sys.argv) == 4:
        configure(sys.argv[2], sys.argv[3])
    elif sys.argv[1:] == ["free-port"]:
        print(free_port())
    else:
        sys.exit("usage: service.py configure CONFIG.JSON PORT | service.py free-port")
