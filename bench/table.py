"""The report's table: rows of figure, ours, reference, ratio, goal and whether it is met,
each value the median of its repeats with the range in brackets. A benchmark run alone
prints its own rows with it, as the whole report would."""
from common import median, succeeded as ok


def spread(runs, digits=0):
    """Median [range] of the runs that gave a figure; runs that gave none (None) are
    counted, not hidden."""
    values = ok(runs)
    figure = f"{median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]" if values else "none"
    return figure if len(values) == len(runs) else f"{figure}, {len(values)} ok / {len(runs)} run"


class Table:
    def __init__(self):
        self.rows = []
        self.origin = ""  # appended to the figure of each row added

    def add(self, figure, ours, reference=None, goal="", met=None, digits=0, in_the_way=""):
        """`in_the_way`: what stands between us and the goal, and what was tried; shown when
        the goal is not met."""
        ratio = (f"{median(ok(ours)) / median(ok(reference)):.2f}"
                 if reference and ok(ours) and ok(reference) and median(ok(reference)) else "")
        self.rows.append({
            "figure": figure + self.origin, "ours": spread(ours, digits),
            "reference": spread(reference, digits) if reference else "", "ratio": ratio,
            "goal": goal, "met": "" if met is None else ("yes" if met else "NO"),
            "in the way; tried": in_the_way if met is False else "",
        })

    def print(self):
        if not self.rows:
            return  # only benchmarks that print tables of their own were run
        columns = ["figure", "ours", "reference", "ratio", "goal", "met"]
        widths = {c: max(len(c), *(len(r[c]) for r in self.rows)) for c in columns}
        print(" | ".join(c.ljust(widths[c]) for c in columns))
        print("-|-".join("-" * widths[c] for c in columns))
        for row in self.rows:
            print(" | ".join(row[c].ljust(widths[c]) for c in columns))
        missed = [row for row in self.rows if row["met"] == "NO"]
        if missed:
            print("\nGoals not met, what stands in the way, and what was tried:")
        for row in missed:
            print(f"- {row['figure']}: {row['in the way; tried']}")
