#!/usr/bin/env python3
"""Mouth to ear: one participant's microphone hears clicks (short bursts one second
apart), another plays what it receives; the delay from each click going into the
microphone to it coming out of the speaker, median and p95. Both ends are real PulseAudio
devices: a stereo null sink "probe" whose left channel feeds the talker's microphone and
whose right channel takes the listener's speaker, recorded as one stream so both sides
share a clock. Ours: two bots with --pulse. Reference: two headless Chromium participants
of the browser page on the same devices. Run it through scripts/test-environment. Raw
results go to build/bench/mouth_to_ear.json."""
import array
import math
import os
import subprocess
import sys
import threading
import time

from common import Bot, Browser, Server, median, save

RATE = 48000
CLICKS = 20
# Each call settles on a delay of its own and keeps it, so the spread is between calls:
# enough of them that a 10 ms change stands out of it.
REPEATS = {"bot": 8, "browser": 3}
RAW = ["--format=s16le", f"--rate={RATE}", "--channels=2", "--raw"]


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


def measure(start_pair):
    probe = Probe()
    server = Server()
    recorder = subprocess.Popen(["parec", "--device=probe.monitor", "--latency-msec=10", *RAW], stdout=subprocess.PIPE)
    recording = bytearray()
    threading.Thread(target=lambda: [recording.extend(chunk) for chunk in iter(lambda: recorder.stdout.read(4096), b"")],
                     daemon=True).start()
    talker, listener = start_pair(server, probe)
    try:
        listener.wait_for(lambda e: e["event"] == "remote-stream", timeout=30)
        time.sleep(3)  # connected, and past the first packets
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


def bots(server, probe):
    talker = Bot(server, "talker", "--pulse", environment=probe.talker)
    talker.wait_for(lambda e: e["event"] == "login-success")
    return talker, Bot(server, "listener", "--pulse", environment=probe.listener)


def browsers(server, probe):
    talker = Browser(server, "talker", environment=probe.talker, devices=1)
    talker.wait_for(lambda e: e["event"] == "login-success", timeout=30)
    return talker, Browser(server, "listener", environment=probe.listener, devices=1)


def run():
    """Each kind's click delays, run by run: a call settles on its own delay and keeps it."""
    results = {}
    for kind, pair in (("bot", bots), ("browser", browsers)):
        calls = [measure(pair) for _ in range(REPEATS[kind])]
        results[kind] = [call["delays"] for call in calls]
        results[kind + "_jitter_buffer_ms"] = [call["jitter_buffer_ms"] for call in calls]
        results[kind + "_packet_ms"] = [call["packet_ms"] for call in calls]
    save("mouth_to_ear", results)
    return results


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]


def main():
    results = run()
    print(f"{'mouth to ear (ms)':20} {'clicks':>7} {'median':>8} {'p95':>8}")
    for kind in ("bot", "browser"):
        for values in results[kind]:
            print(f"{kind:20} {len(values):7} {median(values):8.1f} {p95(values):8.1f}" if values else f"{kind:20} none heard")


if __name__ == "__main__":
    sys.exit(main())
