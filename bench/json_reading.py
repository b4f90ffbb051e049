#!/usr/bin/env python3
"""The server's reading of a message against Debian's simdjson reading the same text:
microseconds per offer (2.5 KB, the size the server load sends) and per ICE candidate,
five rounds each. Raw results go to build/bench/json_reading.json."""
import json
import os
import subprocess
import sys

from common import BUILD, median, save

PROGRAM = os.path.join(BUILD, "bench", "json_reading", "json_reading_bench")


def run():
    lines = subprocess.run([PROGRAM], capture_output=True, text=True, check=True).stdout.splitlines()
    rounds = [json.loads(line) for line in lines]
    results = {}
    for message in ("offer", "candidate"):
        mine = [r for r in rounds if r["message"] == message]
        results[message] = {"bytes": mine[0]["bytes"], "ours_us": [r["ours_us"] for r in mine],
                            "simdjson_us": [r["simdjson_us"] for r in mine]}
    save("json_reading", results)
    return results


def main():
    results = run()
    print(f"{'message':10} {'bytes':>6} {'ours (us)':>10} {'simdjson (us)':>14}")
    for message, figures in results.items():
        print(f"{message:10} {figures['bytes']:6} {median(figures['ours_us']):10.2f} "
              f"{median(figures['simdjson_us']):14.2f}")


if __name__ == "__main__":
    sys.exit(main())
