#!/usr/bin/env python3
"""The application's cost in a 6-person call (the application with five bots) by how its
window draws: through OpenGL (Mesa's llvmpipe, as on a machine without a GPU before the
software renderer was chosen there) and with Qt Quick's software renderer, the default
without a GPU. The two alternate, three runs each, so that both see the same machine. Run
it through scripts/test-environment. Raw results go to build/bench/renderer.json."""
import os
import sys

import mesh_cost
from common import median, save

REPEATS = 3
RENDERERS = {"opengl": {"QSG_RHI_BACKEND": "opengl"}, "software": {}}


def main():
    results = {name: [] for name in RENDERERS}
    for _ in range(REPEATS):
        for name, variables in RENDERERS.items():
            os.environ.pop("QSG_RHI_BACKEND", None)
            os.environ.update(variables)
            results[name].append(mesh_cost.measure(mesh_cost.application, 60))
    os.environ.pop("QSG_RHI_BACKEND", None)
    print(f"{'application, 6-person mesh over 60 s':40} {'CPU-s a minute':>14} {'peak PSS MB':>14}")
    for name, runs in results.items():
        cpu = [run["cpu_per_minute"][0] for run in runs]
        pss = [run["peak_pss_mb"][0] for run in runs]
        print(f"{name:40} {median(cpu):6.1f} [{min(cpu):.1f}-{max(cpu):.1f}] {median(pss):6.1f} [{min(pss):.0f}-{max(pss):.0f}]")
    print("raw results:", save("renderer", results))


if __name__ == "__main__":
    sys.exit(main())
