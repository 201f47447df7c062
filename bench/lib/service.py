"""Python helpers of the benchmarks that run pellucor-server (the shell ones are service.sh).

A benchmark script adds bench/lib to its path and imports this module.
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


class Service:
    """A data directory of the server SERVER at DATA that listens on a free loopback port, with
    the request budgets at the most the configuration allows, long request and shutdown limits
    and no automatic import (EDIT may change the configuration last), so that a benchmark
    measures the work and not its own limits."""

    def __init__(self, server, data, edit=None):
        self.server, self.data = server, data
        subprocess.run([server, "init", "--data-dir", data], check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(data, "config.json")
        config = json.load(open(path))
        self.port = free_port()
        config["listen"] = f"127.0.0.1:{self.port}"
        config.setdefault("limits", {})
        config["limits"].update(archive_reads_per_minute=10000, requests_per_minute=10000,
                                request_timeout_seconds=300, shutdown_timeout_seconds=60)
        config["automatic_import"] = False
        if edit:
            edit(config)
        json.dump(config, open(path, "w"))
        self.token = open(os.path.join(data, "owner-token")).read().strip()
        self.process = None

    def start(self):
        """Serves until `stop`; returns once the service listens."""
        self.process = subprocess.Popen([self.server, "serve", "--data-dir", self.data],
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
