"""Helpers shared by the benchmarks: a talvoro-server on a free loopback port and
talvoro-bot processes whose JSON events are collected as they come."""
import json
import os
import re
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TALVORO_BUILD_DIR", os.path.join(ROOT, "build"))
SERVER = os.path.join(BUILD, "server", "talvoro-server")
BOT = os.path.join(BUILD, "tools", "talvoro-bot")
RESULTS = os.path.join(BUILD, "bench")


def cpu_seconds(pid):
    """User and system CPU seconds the process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0


class Server:
    def __init__(self, *args):
        self.process = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", *args],
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        self.address = "127.0.0.1:" + re.search(r":(\d+) \(", line).group(1)
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Bot:
    def __init__(self, server, name, *args):
        self.started = time.monotonic()
        self.events = []
        self.process = subprocess.Popen(
            [BOT, "--server", server.address, "--name", name, "--ice", "none", "--loopback-only", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.events.append(json.loads(line))

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in list(self.events) if predicate(e)]
            if found:
                return found
            time.sleep(0.02)
        raise TimeoutError("bot did not report in time")

    def count(self, event):
        return len([e for e in list(self.events) if e["event"] == event])

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def peak_rss_mb(self):
        return peak_rss_mb(self.process.pid)

    def leave(self):
        try:
            self.process.stdin.write("leave\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def save(name, data):
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, name + ".json")
    with open(path, "w") as out:
        json.dump(data, out, indent=2)
    return path
