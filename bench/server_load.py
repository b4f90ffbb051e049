#!/usr/bin/env python3
"""talvoro-server under 1,000 connected clients in groups of 6 relaying negotiation-sized
offers (each client keeps 4 in flight, at most 90 a second: under the server's flood
limit), against the same load on a minimal relay written on Node's "ws" package. Reports
messages relayed per second, relay latency (median, p99) and the relay's CPU time per 1,000
messages. The load generator and the
reference relay are Node programs in bench/server_load/; bench/run installs "ws" from npm into
the build tree. Raw results go to build/bench/server_load.json."""
import json
import os
import re
import subprocess
import sys

from common import RESULTS, ROOT, Server, cpu_seconds, median, save

HERE = os.path.join(ROOT, "bench", "server_load")
MODULES = os.path.join(RESULTS, "node")
REPEATS = 3
SECONDS = 10  # the generator's measuring span


def node_environment():
    if not os.path.isdir(os.path.join(MODULES, "node_modules", "ws")):
        raise SystemExit(f"no Node module \"ws\" in {MODULES}: bench/run installs it from the npm registry "
                         "before entering the test environment, whose network cannot reach the registry")
    return dict(os.environ, NODE_PATH=os.path.join(MODULES, "node_modules"))


class NodeRelay:
    def __init__(self, environment):
        self.process = subprocess.Popen(["node", os.path.join(HERE, "relay.js"), "0"], env=environment,
                                        stderr=subprocess.PIPE, text=True)
        self.address = "127.0.0.1:" + re.search(r":(\d+) \(", self.process.stderr.readline()).group(1)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def load(server, environment):
    """The generator's figures, with the relay's CPU seconds per 1,000 messages relayed while
    it measured."""
    generator = subprocess.Popen(["node", os.path.join(HERE, "load.js"), server.address, "1000", "6", str(SECONDS)],
                                 env=environment,
                                 stdout=subprocess.PIPE, text=True)
    try:
        generator.stdout.readline()  # measuring
        started = cpu_seconds(server.process.pid)
        generator.stdout.readline()  # done
        used = cpu_seconds(server.process.pid) - started
        figures = json.loads(generator.stdout.readline())
        generator.wait(timeout=60)
    finally:
        generator.kill()
    figures["cpuSecondsPer1000"] = 1000 * used / (figures["messagesPerSecond"] * SECONDS)
    return figures


def run():
    environment = node_environment()
    results = {"talvoro": [], "node": []}
    for _ in range(REPEATS):
        # Its 1,000 clients all meet in the server's one room.
        talvoro = lambda: Server("--max-room-size", "1000")
        for kind, start in (("talvoro", talvoro), ("node", lambda: NodeRelay(environment))):
            server = start()
            try:
                results[kind].append(load(server, environment))
            finally:
                server.stop()
    save("server_load", results)
    return results


def main():
    results = run()
    print(f"{'1,000 clients, groups of 6':30} {'msg/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'CPU s/1000':>10}")
    for kind, runs in results.items():
        print(f"{kind:30} {median([r['messagesPerSecond'] for r in runs]):10.0f} "
              f"{median([r['p50Ms'] for r in runs]):8.1f} {median([r['p99Ms'] for r in runs]):8.1f} "
              f"{median([r['cpuSecondsPer1000'] for r in runs]):10.3f}")


if __name__ == "__main__":
    sys.exit(main())
