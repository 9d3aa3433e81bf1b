#!/usr/bin/env python3
"""The medians of interleaved rounds of two builds of the gateway, each beside HAProxy and nginx.

    bench/summarize_ab.py FOLDER > table.md

FOLDER holds <name>-<round>/latest.json as bench/run.sh --out writes them (one round each, the
two builds' runs taking turns, every process pinned to the same cores). For each scenario it
gives each system's median requests per second and CPU per request, the gateway's ratios to the
anchors (the median of the per-round ratios: a round's systems ran minutes apart, not hours), and
the load average and others' share of the pinned cores over the rounds.
"""

import json
import statistics
import sys
from pathlib import Path

ANCHORS = ["HAProxy", "nginx proxy"]


def main():
    folder = Path(sys.argv[1])
    runs: dict[str, list[dict]] = {}
    for path in sorted(folder.glob("*-*/latest.json")):
        name = path.parent.name.rsplit("-", 1)[0]
        runs.setdefault(name, []).append(json.loads(path.read_text())["results"])
    scenarios = []
    for results in runs.values():
        for r in results:
            for sc in r:
                if sc not in scenarios:
                    scenarios.append(sc)

    def figures(results, sc, metric, system):
        return [r[sc][metric][system][0] for r in results
                if sc in r and metric in r[sc] and system in r[sc][metric]]

    def med(values):
        return statistics.median(values) if values else None

    def fmt(v, digits=0):
        return "—" if v is None else f"{v:,.{digits}f}"

    print("| scenario | build | rounds | Quillgate req/s | HAProxy req/s | nginx req/s | "
          "Q / HAProxy | Q / nginx | Q CPU µs/req | HAProxy CPU | nginx CPU | failed (Q) | "
          "load average | others on pinned cores % |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for sc in scenarios:
        for name, results in runs.items():
            rps = {s: figures(results, sc, "requests/s", s) for s in ["Quillgate"] + ANCHORS}
            ratios = {}
            for a in ANCHORS:
                per_round = [r[sc]["requests/s"]["Quillgate"][0] / r[sc]["requests/s"][a][0]
                             for r in results if sc in r and "Quillgate" in r[sc]["requests/s"]
                             and a in r[sc]["requests/s"]]
                ratios[a] = med(per_round)
            cpu = {s: med(figures(results, sc, "CPU µs per request", s)) for s in ["Quillgate"] + ANCHORS}
            failed = figures(results, sc, "failed", "Quillgate")
            loads = [v for s in ["Quillgate"] + ANCHORS for v in figures(results, sc, "load average (1 min)", s)]
            others = [v for s in ["Quillgate"] + ANCHORS for v in figures(results, sc, "others on the pinned cores %", s)]
            print(f"| {sc} | {name} | {len(rps['Quillgate'])} | {fmt(med(rps['Quillgate']))} | "
                  f"{fmt(med(rps['HAProxy']))} | {fmt(med(rps['nginx proxy']))} | "
                  f"{fmt(ratios['HAProxy'], 2)} | {fmt(ratios['nginx proxy'], 2)} | "
                  f"{fmt(cpu['Quillgate'])} | {fmt(cpu['HAProxy'])} | {fmt(cpu['nginx proxy'])} | "
                  f"{fmt(sum(failed))} | {fmt(min(loads), 0) if loads else '—'}–{fmt(max(loads), 0) if loads else '—'} | "
                  f"{fmt(min(others), 0) if others else '—'}–{fmt(max(others), 0) if others else '—'} |")


if __name__ == "__main__":
    main()
