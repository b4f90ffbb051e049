#!/usr/bin/env python3
"""Calls across real networks, on one machine: join to first remote audio through a TURN
relay (coturn, both bots relay-only) against the same join on a direct path; and the time
from a participant's change of address in the middle of a call (its namespace behind the
impaired link moves to a new address, the signaling kept aside) until both hear each other
again over the new address, which takes an ICE restart (the bots report ten times a second
there, so that the figure is not rounded to whole seconds); and voice under packet loss: a
bot (ours) and a browser, both outside, send at once to a listener (ours) behind a link that
loses packets both ways (and delays them by 20 to 50 ms in the rows with jitter), and the
listener's statistics give, for each sender, the share of samples it concealed and the
packets the network lost. Raw results go to build/bench/networks.json."""
import os
import socket
import subprocess
import sys
import tempfile
import time

from common import BUILD, Bot, Browser, Server, median, save, succeeded

REPEATS = 5
SECRET = "bench-relay-secret"
LINK = os.path.join(BUILD, "tests", "talvoro-impaired-link")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Turn:
    """coturn on loopback, taking credentials made with SECRET."""

    def __init__(self, directory):
        self.port = free_port()
        self.process = subprocess.Popen(
            ["turnserver", "-n", f"--listening-port={self.port}", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             "--use-auth-secret", f"--static-auth-secret={SECRET}", "--realm=talvoro.bench", "--no-tls", "--no-dtls",
             "--allow-loopback-peers", "--no-cli", f"--log-file={directory}/turn.log",
             f"--pidfile={directory}/turn.pid", f"--db={directory}/turn.db"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("coturn did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def join_ms(relayed):
    """A newcomer's join to first remote audio in a room of 2, through the relay or not."""
    with tempfile.TemporaryDirectory() as directory:
        turn = Turn(directory) if relayed else None
        args = []
        if relayed:
            secret = os.path.join(directory, "secret")
            with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
                out.write(SECRET + "\n")
            args = ["--ice-server", f"turn:127.0.0.1:{turn.port}", "--turn-secret-file", secret]
        server = Server(*args)
        bots = []
        try:
            relay_only = ["--relay-only"] if relayed else []
            bots.append(Bot(server, "member", "--tone", "500", *relay_only))
            bots[0].wait_for(lambda e: e["event"] == "login-success", timeout=30)
            bots.append(Bot(server, "newcomer", "--tone", "900", *relay_only))
            return min(e["ms"] for e in bots[1].wait_for(lambda e: e["event"] == "first-audio", timeout=30))
        except TimeoutError:
            return None
        finally:
            for bot in bots:
                bot.leave()
            server.stop()
            if turn:
                turn.stop()


def heard_over(bot, speaker, end, address, timeout):
    """When `bot` first heard `speaker` on a path whose `end` ("local" or "remote") has
    `address`, in the events that came after the call started."""
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        events = list(bot.events)
        for event in events[seen:]:
            route = event.get("routes", {}).get(speaker, {}) if event["event"] == "stats" else {}
            if event["event"] == "stats" and event["levels"].get(speaker, 0.0) > 0.01 and \
                    route.get(end, "").startswith(address + ":"):
                return time.monotonic()
        seen = len(events)
        time.sleep(0.01)
    raise TimeoutError("not heard there")


def recovery_ms(mover):
    """From the change of address of participant `mover` (0 or 1) until both hear each
    other again. Which of the two restarts depends on their ids, drawn at login."""
    with tempfile.TemporaryDirectory() as directory:
        server = Server()
        port = server.address.rsplit(":", 1)[1]
        bots, controls = [], []
        try:
            for index, tone in ((1, 500), (2, 900)):
                control = os.path.join(directory, f"link{index}")
                os.mkfifo(control, 0o600)
                controls.append(control)
                link = [LINK, "--signaling-aside", str(index), control, port, "--"]
                bots.append(Bot(server, f"bot{index}", "--tone", str(tone), "--report-period", "100", launcher=link,
                                address="127.0.0.1:" + port))
            ids = [bot.wait_for(lambda e: e["event"] == "login-success", timeout=30)[0]["id"] for bot in bots]
            heard_over(bots[0], ids[1], "local", "10.214.1.2", 30)
            heard_over(bots[1], ids[0], "local", "10.214.2.2", 30)
            time.sleep(2)
            for bot in bots:
                bot.events.clear()
            fd = os.open(controls[mover], os.O_WRONLY)
            moved = time.monotonic()
            address = f"10.214.{mover + 1}.3"
            os.write(fd, f"move {address}\n".encode())
            os.close(fd)
            back = max(heard_over(bots[mover], ids[1 - mover], "local", address, 30),
                       heard_over(bots[1 - mover], ids[mover], "remote", address, 30))
            return (back - moved) * 1000
        except TimeoutError:
            return None
        finally:
            for bot in bots:
                bot.leave()
            server.stop()


# The link's loss, both ways: random, and in bursts (a mean run of 3 lost packets); and with
# 30 ms of jitter, each packet held 20 to 50 ms (drawn evenly, so that packets overtake each
# other, as netem's "delay 20ms 30ms" does).
JITTER = ("delay 20", "jitter 30")
LOSSES = {"0 %": ("loss 0",), "5 %": ("loss 0.05",), "15 %": ("loss 0.15",), "30 %": ("loss 0.3",),
          "15 % in bursts of 3": ("loss 0.15 3",), "0 % with 30 ms of jitter": ("loss 0", *JITTER),
          "15 % with 30 ms of jitter": ("loss 0.15", *JITTER)}
LOSS_SETTLE_S = 8  # the senders learn of the loss from the listener's reports first
LOSS_WINDOW_S = 20
LOSS_REPEATS = 3
RATE = 48000


def impair(control, line):
    fd = os.open(control, os.O_WRONLY)
    os.write(fd, (line + "\n").encode())
    os.close(fd)


def under_loss(commands):
    """What a listener behind a link told `commands` (from the start) recovered over
    LOSS_WINDOW_S of each sender's audio: per sender ("ours", "browser"), the share of its
    samples concealed and of its packets lost; and the bot sender's CPU seconds per second."""
    with tempfile.TemporaryDirectory() as directory:
        server = Server()
        port = server.address.rsplit(":", 1)[1]
        participants = []
        try:
            control = os.path.join(directory, "link")
            os.mkfifo(control, 0o600)
            listener = Bot(server, "listener", launcher=[LINK, "--signaling-aside", "1", control, port, "--"],
                           address="127.0.0.1:" + port)
            participants.append(listener)
            for command in commands:
                impair(control, command)
            # Both senders sit outside: the packets of each cross the listener's link alone.
            sender = Bot(server, "sender", "--tone", "500", loopback_only=False)
            participants.append(sender)
            browser = Browser(server, "browser", tone=700)
            participants.append(browser)
            ids = {"ours": sender.wait_for(lambda e: e["event"] == "login-success", timeout=30)[0]["id"],
                   "browser": browser.wait_for(lambda e: e["event"] == "login-success", timeout=30)[0]["id"]}

            def received_at_least(seconds):
                return listener.wait_for(
                    lambda e: e["event"] == "reception" and all(
                        e["peers"].get(i, {}).get("totalSamplesReceived", 0) >= seconds * RATE for i in ids.values()),
                    timeout=seconds + 60)[0]

            before = received_at_least(LOSS_SETTLE_S)
            cpu_before, cpu_at = sender.cpu_seconds(), time.monotonic()
            heard = min(before["peers"][i]["totalSamplesReceived"] for i in ids.values()) / RATE
            after = received_at_least(heard + LOSS_WINDOW_S)
            cpu = (sender.cpu_seconds() - cpu_before) / (time.monotonic() - cpu_at)
            result = {"sender_cpu_cores": cpu}
            for kind, peer in ids.items():
                grown = {k: after["peers"][peer].get(k, 0) - before["peers"][peer].get(k, 0)
                         for k in ("concealedSamples", "totalSamplesReceived", "packetsLost", "packetsReceived")}
                # Samples sent (each packet 20 ms, lost ones too) for each one played: above
                # 1, the sender's clock runs ahead of the listener's, and its jitter buffer is
                # never short (it plays faster instead).
                result[kind] = {"concealed": grown["concealedSamples"] / grown["totalSamplesReceived"],
                                "lost": grown["packetsLost"] / max(1, grown["packetsLost"] + grown["packetsReceived"]),
                                "arrived_per_played": (grown["packetsReceived"] + grown["packetsLost"]) * 0.02 * RATE
                                / grown["totalSamplesReceived"]}
            return result
        except TimeoutError:
            return None
        finally:
            for participant in participants:
                participant.leave()
            server.stop()


def run(only_loss=False):
    results = {"voice_under_loss": {name: [under_loss(commands) for _ in range(LOSS_REPEATS)]
                                    for name, commands in LOSSES.items()}}
    if not only_loss:
        results.update({"join_direct_ms": [join_ms(False) for _ in range(REPEATS)],
                        "join_relayed_ms": [join_ms(True) for _ in range(REPEATS)],
                        "address_change_recovery_ms": [recovery_ms(repeat % 2) for repeat in range(REPEATS)]})
    save("networks", results)  # failed runs stay in, as None
    return results


def loss_figures(under, kind, figure):
    """One figure ("concealed" or "lost", in %) of one sender over the runs of one loss."""
    return [run[kind][figure] * 100 for run in succeeded(under)]


def main():
    results = run(only_loss="--only-loss" in sys.argv)
    for loss, under in results.pop("voice_under_loss").items():
        for figure in ("concealed", "lost"):
            ours, browser = loss_figures(under, "ours", figure), loss_figures(under, "browser", figure)
            text = f"ours {median(ours):5.1f} %, browser {median(browser):5.1f} %" if ours else "none"
            print(f"{figure} at {loss} loss: {text}")
        ours, browser = ([run[kind]["arrived_per_played"] for run in succeeded(under)] for kind in ("ours", "browser"))
        if ours:
            print(f"samples sent for each played at {loss} loss: ours {median(ours):.4f}, "
                  f"browser {median(browser):.4f}")
    for figure, runs in results.items():
        values = succeeded(runs)
        figure_text = f"{median(values):8.0f} [{min(values):.0f}-{max(values):.0f}]" if values else f"{'none':>8}"
        print(f"{figure:34} {figure_text}, {len(values)} ok / {len(runs)} run")


if __name__ == "__main__":
    sys.exit(main())
