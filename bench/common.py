"""Helpers shared by the benchmarks: a talvoro-server on a free loopback port,
talvoro-bot processes and headless Chromium participants (the browser page of the system
tests) whose JSON events are collected as they come, and process readings."""
import array
import functools
import http.server
import json
import math
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TALVORO_BUILD_DIR", os.path.join(ROOT, "build"))
SERVER = os.path.join(BUILD, "server", "talvoro-server")
BOT = os.path.join(BUILD, "tools", "talvoro-bot")
APP = os.path.join(BUILD, "src", "talvoro")
RESULTS = os.path.join(BUILD, "bench")
PAGE = os.path.join(ROOT, "tests", "system", "browser")
CHROMIUM = "/usr/bin/chromium"
# For bots that should share their generated test pattern rather than the display.
HEADLESS = {k: v for k, v in os.environ.items() if k != "DISPLAY"}


def cpu_seconds(pid):
    """User and system CPU seconds the process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_mb(pid, field):
    """A memory figure of /proc/PID/status ("VmRSS", "VmHWM"...), in MB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return 0


def peak_rss_mb(pid):
    return status_mb(pid, "VmHWM")


def pss_mb(pid):
    """The process's proportional share of the memory it maps, in MB: a page shared by n
    processes counts 1/n in each, so the sum over a browser's processes counts it once."""
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024
    return 0


def process_tree(pid):
    """The process and all its descendants."""
    tree = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            children = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for child in children:
            tree += process_tree(int(child))
    return tree


def tree_sum(pid, reading):
    """`reading` summed over the process and its descendants (peak RSS: shared pages count
    once per process)."""
    total = 0
    for member in process_tree(pid):
        try:
            total += reading(member)
        except OSError:
            pass  # ended meanwhile
    return total


class Server:
    # Every participant of a benchmark connects from loopback, and browsers from the page's
    # origin: the per-address limits are raised and that origin is allowed.
    LOOPBACK = ["--max-connections-per-address", "100000", "--logins-per-minute", "100000",
                "--max-members-per-address", "100000"]

    def __init__(self, *args):
        origin = f"http://127.0.0.1:{page_server()}"
        self.state = tempfile.TemporaryDirectory(prefix="talvoro-bench-server-")  # its record
        self.process = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", *self.LOOPBACK,
                                         "--allow-origin", origin,
                                         "--state-directory", self.state.name, *args],
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        self.address = "127.0.0.1:" + re.search(r":(\d+) \(", line).group(1)
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.state.cleanup()


class Participant:
    """Events of a child process as they arrive, and waits on them."""

    def __init__(self):
        self.started = time.monotonic()
        self.events = []

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in list(self.events) if predicate(e)]
            if found:
                return found
            time.sleep(0.02)
        raise TimeoutError(f"{type(self).__name__} did not report in time")

    def count(self, event):
        return len([e for e in list(self.events) if e["event"] == event])

    def cpu_seconds(self):
        return tree_sum(self.process.pid, cpu_seconds)

    def peak_rss_mb(self):
        return tree_sum(self.process.pid, peak_rss_mb)

    def pss_mb(self):
        return tree_sum(self.process.pid, pss_mb)


@functools.lru_cache(maxsize=None)
def page_server(everywhere=False):
    """One local web server for the browser page, for the whole run; returns its port. On
    loopback, or `everywhere` on the run's own network: for a browser behind an impaired link,
    which reaches it at the link's outside end."""
    class QuietHandler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("0.0.0.0" if everywhere else "127.0.0.1", 0),
                                             functools.partial(QuietHandler, directory=PAGE))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def page_origin(host):
    """The origin of the page served everywhere, as seen at `host`."""
    return f"http://{host}:{page_server(everywhere=True)}"


class Browser(Participant):
    """Headless Chromium running the browser page: its "TALVORO {json}" console lines."""

    FLAGS = open(os.path.join(PAGE, "chromium.flags")).read().split()

    def __init__(self, server, name, environment=None, launcher=(), page_host=None, **settings):
        """With a `launcher` (the impaired link) the browser runs on the network it gives,
        and loads the page from `page_host` there (the link's outside end), which the server
        must allow as an origin (`page_origin`)."""
        super().__init__()
        self.profile = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        query = urllib.parse.urlencode({"server": server.address, "name": name, **settings})
        origin = page_origin(page_host) if page_host else f"http://127.0.0.1:{page_server()}"
        # With "devices" the page uses the sound server's microphone, not the browser's fake one.
        flags = [f for f in self.FLAGS if "devices" not in settings or f != "--use-fake-device-for-media-stream"]
        if page_host:
            flags.append(f"--unsafely-treat-insecure-origin-as-secure={origin}")  # for the microphone
        self.process = subprocess.Popen([*launcher, CHROMIUM, *flags, f"--user-data-dir={self.profile.name}",
                                         f"{origin}/index.html?{query}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        env=environment)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            match = re.search(r'"TALVORO (.*)", source:', line)
            if match:
                self.events.append(json.loads(match.group(1)))

    def leave(self):
        tree = process_tree(self.process.pid)
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        for pid in tree[1:]:  # helpers that outlive the browser would keep writing to its profile
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.profile.cleanup()


class Bot(Participant):
    """A bot on loopback only; with a `launcher` (a command line that runs the bot's, such
    as the impaired link) on whatever network that gives it, reaching the server at `address`.
    With `loopback_only` false, a bot without a launcher uses every network of its own too."""

    def __init__(self, server, name, *args, environment=None, launcher=(), address=None, loopback_only=True):
        super().__init__()
        network = ["--loopback-only"] if not launcher and loopback_only else []
        self.process = subprocess.Popen(
            [*launcher, BOT, "--server", address or server.address, "--name", name, "--ice", "none", *network, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=environment)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.events.append(json.loads(line))

    def leave(self):
        try:
            self.process.stdin.write("leave\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


class App(Participant):
    """The application in a window of the current X display, driven with xdotool; its log
    lines (and Qt's, with `logging_rules`) are kept in `log`."""

    def __init__(self, logging_rules="", microphone_tone=None):
        super().__init__()
        self.microphone = tone_into_microphone(microphone_tone) if microphone_tone else None
        environment = dict(os.environ, QT_LOGGING_RULES=logging_rules)
        self.process = subprocess.Popen([APP], env=environment, stderr=subprocess.PIPE, text=True)
        self.log = []
        threading.Thread(target=lambda: self.log.extend(self.process.stderr), daemon=True).start()
        self.window = ""
        while not self.window:
            time.sleep(0.2)
            self.window = xdotool("search", "--pid", str(self.process.pid), "--name", "^Talvoro$").split("\n")[0]
        geometry = xdotool("getwindowgeometry", self.window)
        self.width, self.height = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        time.sleep(2)  # the first frame

    def click(self, x, y):
        xdotool("mousemove", "--window", self.window, str(int(x)), str(int(y)), "click", "1")

    def join(self, server, name):
        self.click(self.width // 2 + 10, self.height // 2 - 12)  # "Username"
        xdotool("key", "ctrl+a")  # the form offers the name of the last run
        xdotool("type", name)
        self.click(self.width // 2 + 10, self.height // 2 + 60)  # "Server Address"
        xdotool("key", "ctrl+a")
        xdotool("type", server.address)
        self.join_clicked = time.monotonic()
        self.click(self.width // 2, self.height // 2 + 122)  # "Join Room"
        deadline = time.monotonic() + 30
        while not any("Logged in with ID" in line for line in list(self.log)):
            if time.monotonic() > deadline:
                raise TimeoutError("the application did not log in")
            time.sleep(0.1)

    def leave(self):
        self.process.terminate()
        self.process.wait()
        if self.microphone:
            self.microphone.kill()


def tone_into_microphone(hz):
    """Plays a tone into the test environment's microphone ("micsrc" feeds "mic") until the
    returned player is terminated."""
    rate = 48000
    pcm = array.array("h", (int(8000 * math.sin(2 * math.pi * hz * i / rate)) for i in range(rate)))
    player = subprocess.Popen(["pacat", "--playback", "--device=micsrc", "--format=s16le", f"--rate={rate}",
                               "--channels=1", "--raw"], stdin=subprocess.PIPE)

    def feed():
        try:
            while True:
                player.stdin.write(pcm.tobytes())
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=feed, daemon=True).start()
    return player


class PlaybackRecording:
    """What the test environment's output ("spk") plays, as 16-bit mono samples at `rate`,
    with the time each piece of the recording arrived (about every 10 ms)."""

    # While nobody asks for less, the null sink renders blocks of up to 2 s; the recording
    # asks for 10 ms, but the block in progress still plays out first.
    SETTLE_SECONDS = 2.5

    def __init__(self, rate=8000):
        self.rate = rate
        self.process = subprocess.Popen(["parec", "--device=spk.monitor", "--format=s16le", f"--rate={rate}",
                                         "--channels=1", "--raw", "--latency-msec=10"], stdout=subprocess.PIPE)
        self.data = bytearray()
        self.arrivals = []  # (monotonic time, bytes recorded by then)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        time.sleep(self.SETTLE_SECONDS)

    def _read(self):
        while chunk := self.process.stdout.read1(4096):
            self.data += chunk
            self.arrivals.append((time.monotonic(), len(self.data)))

    def first_sound(self, after, level=0.01, timeout=30):
        """When the first piece holding a sample above `level` (of full scale) arrived,
        among the pieces that arrived after the monotonic time `after`."""
        threshold = level * 32768
        deadline = time.monotonic() + timeout
        checked = 0
        while time.monotonic() < deadline:
            arrivals = self.arrivals[checked:]
            start = self.arrivals[checked - 1][1] if checked else 0
            for at, end in arrivals:
                piece = array.array("h", bytes(self.data[start // 2 * 2:end // 2 * 2]))
                if at > after and any(abs(sample) > threshold for sample in piece):
                    return at
                start = end
            checked += len(arrivals)
            time.sleep(0.01)
        raise TimeoutError("nothing was played in time")

    def stop(self):
        """Ends the recording; returns all of it."""
        self.process.terminate()
        self.process.wait()
        self.reader.join()
        return array.array("h", bytes(self.data[:len(self.data) // 2 * 2]))


def load_raw(name):
    """The whole raw file a benchmark saved earlier ("commit", "date", "results"), or None
    (also for a file from before the results carried their commit)."""
    path = os.path.join(RESULTS, name + ".json")
    raw = json.load(open(path)) if os.path.exists(path) else None
    return raw if isinstance(raw, dict) and "results" in raw else None


def succeeded(runs):
    """The figures of the runs that gave one; a failed run is kept in raw results as None."""
    return [v for v in runs if v is not None]


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def save(name, data):
    """Writes `data` as the raw results of `name`, with the commit measured and the date."""
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, name + ".json")
    try:
        commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                capture_output=True, text=True).stdout.strip() or "unknown"
    except OSError:
        commit = "unknown"  # no git: the results still count
    with open(path, "w") as out:
        json.dump({"commit": commit, "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "results": data},
                  out, indent=2)
    return path
