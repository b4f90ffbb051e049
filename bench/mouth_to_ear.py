#!/usr/bin/env python3
"""Mouth to ear: one participant's microphone hears clicks (short bursts one second
apart), another plays what it receives; the delay from each click going into the
microphone to it coming out of the speaker, median and p95. Both ends are real PulseAudio
devices: a stereo null sink "probe" whose left channel feeds the talker's microphone and
whose right channel takes the listener's speaker, recorded as one stream so both sides
share a clock. Ours: two bots with --pulse. Reference: two headless Chromium participants
of the browser page on the same devices. Then the same with the listener behind a link
that loses 15 % of the packets both ways (talvoro-impaired-link, the signaling aside),
where the jitter buffers hold more to make up for what is lost. Run it through
scripts/test-environment. Raw results go to build/bench/mouth_to_ear.json."""
import array
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

from common import BUILD, Bot, Browser, Server, median, page_origin, save

RATE = 48000
CLICKS = 20
# Each call settles on a delay of its own and keeps it, so the spread is between calls:
# enough of them that a 10 ms change stands out of it.
REPEATS = {"bot": 8, "browser": 3}
RAW = ["--format=s16le", f"--rate={RATE}", "--channels=2", "--raw"]
LOSS = 0.15
LOSS_REPEATS = {"bot": 4, "browser": 3}
LOSS_SETTLE_S = 8  # the listener's jitter buffer settles on the loss first
LINK = os.path.join(BUILD, "tests", "talvoro-impaired-link")
LINK_OUTSIDE = "10.214.1.1"  # the outside end of link 1, where the listener finds the page


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, check=True).stdout.strip()


class Probe:
    """The stereo sink, the talker's microphone (its left channel) and the listener's
    speaker (its right channel)."""

    def __init__(self):
        self.modules = [
            pactl("load-module", "module-null-sink", "sink_name=probe", "channels=2", "channel_map=front-left,front-right"),
            pactl("load-module", "module-remap-source", "source_name=talker_mic", "master=probe.monitor", "channels=1",
                  "master_channel_map=front-left", "channel_map=mono"),
            pactl("load-module", "module-remap-sink", "sink_name=listener_ear", "master=probe", "channels=1",
                  "master_channel_map=front-right", "channel_map=mono"),
        ]
        self.talker = dict(os.environ, PULSE_SOURCE="talker_mic", PULSE_SINK="spk")
        self.listener = dict(os.environ, PULSE_SOURCE="mic", PULSE_SINK="listener_ear")

    def close(self):
        for module in reversed(self.modules):
            pactl("unload-module", module)


def clicks():
    """Stereo PCM: a 3 ms 2 kHz burst each second on the left, silence on the right."""
    samples = array.array("h", bytes(4 * RATE * (CLICKS + 2)))
    for click in range(CLICKS):
        start = RATE * (click + 1)
        for i in range(int(RATE * 0.003)):
            samples[2 * (start + i)] = int(20000 * math.sin(2 * math.pi * 2000 * i / RATE))
    return samples.tobytes()


def onsets(channel, threshold):
    """Sample indexes where the channel first rises above `threshold`, at least 0.5 s apart."""
    found = []
    for i, sample in enumerate(channel):
        if abs(sample) > threshold and (not found or i - found[-1] > RATE // 2):
            found.append(i)
    return found


def delays(recording):
    samples = array.array("h", recording)
    sent, heard = samples[0::2], samples[1::2]
    result = []
    for start in onsets(sent, 10000):
        window = heard[start:start + RATE // 2]
        loudest = max((abs(s) for s in window), default=0)
        if loudest < 300:
            continue  # not heard at all
        arrival = next(i for i, s in enumerate(window) if abs(s) > loudest * 0.3)
        result.append(arrival * 1000 / RATE)
    return result


def measure(start_pair, loss=None):
    """One call's click delays; with `loss`, the listener behind a link that loses that share."""
    directory = tempfile.TemporaryDirectory()
    control = os.path.join(directory.name, "link")
    os.mkfifo(control, 0o600)
    probe = Probe()
    server = Server(*(["--allow-origin", page_origin(LINK_OUTSIDE)] if loss is not None else []))
    link = ([LINK, "--signaling-aside", "1", control, server.address.rsplit(":", 1)[1], "--"]
            if loss is not None else None)
    recorder = subprocess.Popen(["parec", "--device=probe.monitor", "--latency-msec=10", *RAW], stdout=subprocess.PIPE)
    recording = bytearray()
    threading.Thread(target=lambda: [recording.extend(chunk) for chunk in iter(lambda: recorder.stdout.read(4096), b"")],
                     daemon=True).start()
    talker, listener = start_pair(server, probe, link)
    try:
        listener.wait_for(lambda e: e["event"] == "remote-stream", timeout=60)
        if link:
            fd = os.open(control, os.O_WRONLY)
            os.write(fd, f"loss {loss}\n".encode())
            os.close(fd)
        time.sleep(LOSS_SETTLE_S if link else 3)  # connected, past the first packets (and settled on the loss)
        mark = len(recording)
        packets_before, started = packets_received(listener), time.monotonic()
        subprocess.run(["pacat", "--playback", "--device=probe", "--latency-msec=10", *RAW], input=clicks())
        time.sleep(1)
        packets = packets_received(listener)
        packet_ms = (1000 * (time.monotonic() - started) / (packets - packets_before)
                     if packets is not None and packets_before is not None and packets > packets_before else None)
        return {"delays": delays(bytes(recording[mark - mark % 4:])), "jitter_buffer_ms": jitter_buffer_ms(listener),
                "packet_ms": packet_ms}
    finally:
        talker.leave()
        listener.leave()
        recorder.terminate()
        server.stop()
        probe.close()
        directory.cleanup()


def last_reception(listener):
    """The listener's latest receiver statistics for the talker (bots only; None for a browser)."""
    receptions = [e for e in list(listener.events) if e["event"] == "reception" and e["peers"]]
    return next(iter(receptions[-1]["peers"].values())) if receptions else None


def jitter_buffer_ms(listener):
    """The mean time a sample spent in the listener's jitter buffer, as its receiver's
    statistics report it."""
    reception = last_reception(listener)
    emitted = reception.get("jitterBufferEmittedCount", 0) if reception else 0
    return 1000 * reception.get("jitterBufferDelay", 0) / emitted if emitted else None


def packets_received(listener):
    """Audio packets the listener has had from the talker; their rate gives the frame length."""
    reception = last_reception(listener)
    return reception.get("packetsReceived") if reception else None


# With a `link`, the talker outside (on every network of the run, to reach the listener)
# and the listener behind the link.
def bots(server, probe, link):
    talker = Bot(server, "talker", "--pulse", environment=probe.talker, loopback_only=link is None)
    talker.wait_for(lambda e: e["event"] == "login-success")
    return talker, Bot(server, "listener", "--pulse", environment=probe.listener, launcher=link or ())


def browsers(server, probe, link):
    talker = Browser(server, "talker", environment=probe.talker, devices=1)
    talker.wait_for(lambda e: e["event"] == "login-success", timeout=30)
    return talker, Browser(server, "listener", environment=probe.listener, devices=1, launcher=link or (),
                           page_host=LINK_OUTSIDE if link else None)


def calls_of(pair, repeats, loss=None):
    """The click delays, jitter buffer and frame length of `repeats` calls, call by call."""
    calls = [measure(pair, loss) for _ in range(repeats)]
    return ([call["delays"] for call in calls], [call["jitter_buffer_ms"] for call in calls],
            [call["packet_ms"] for call in calls])


def run():
    """Each kind's click delays, run by run: a call settles on its own delay and keeps it.
    Under "under_loss", the same across the lossy link."""
    results = {"under_loss": {f"{LOSS * 100:.0f} %": {}}}
    lossy = results["under_loss"][f"{LOSS * 100:.0f} %"]
    for kind, pair in (("bot", bots), ("browser", browsers)):
        results[kind], results[kind + "_jitter_buffer_ms"], results[kind + "_packet_ms"] = calls_of(
            pair, REPEATS[kind])
        lossy[kind], lossy[kind + "_jitter_buffer_ms"], lossy[kind + "_packet_ms"] = calls_of(
            pair, LOSS_REPEATS[kind], LOSS)
    save("mouth_to_ear", results)
    return results


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]


def main():
    results = run()
    print(f"{'mouth to ear (ms)':20} {'clicks':>7} {'median':>8} {'p95':>8}")
    for loss, calls in (("0 %", results), *results["under_loss"].items()):
        for kind in ("bot", "browser"):
            label = f"{kind}, {loss} loss"
            for values in calls[kind]:
                print(f"{label:20} {len(values):7} {median(values):8.1f} {p95(values):8.1f}" if values
                      else f"{label:20} none heard")


if __name__ == "__main__":
    sys.exit(main())
