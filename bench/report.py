#!/usr/bin/env python3
"""Turns the JSON of one plakor_bench run into the Markdown tables of
bench/RESULTS.md: the summary that the README shows, the figures, the
ratios against the targets, and where SQLite is ahead.  Times are medians over the repetitions when the run had
several, means otherwise."""
import json
import sys

SIZES = (10, 1000, 54000)

ROWS = [
    ("add_dll_info (with save)", "BM_Add"),
    ("update_dll_info (with save)", "BM_Update"),
    ("del_dll_info (with save)", "BM_Delete"),
    ("save floor", "BM_SaveFloor"),
    ("image encode alone", "BM_EncodeImage"),
    ("a save's untouched records read from the file", "BM_SaveCopyPieces"),
    ("a save's untouched records encoded again", "BM_SaveEncodePieces"),
    ("SQLite WAL insert", "BM_SqliteWalInsert"),
    ("SQLite WAL update", "BM_SqliteWalUpdate"),
    ("SQLite WAL delete", "BM_SqliteWalDelete"),
    ("SQLite rollback-journal insert", "BM_SqliteInsert"),
    ("SQLite rollback-journal update", "BM_SqliteUpdate"),
    ("SQLite rollback-journal delete", "BM_SqliteDelete"),
    ("get_dll_info, last record", "BM_GetInfo"),
    ("SQLite WAL point read", "BM_SqliteWalGetInfo"),
    ("LMDB point read", "BM_LmdbGetInfo"),
    ("SQLite rollback-journal point read", "BM_SqliteGetInfo"),
    ("SQLite rollback-journal point read, exclusive lock", "BM_SqliteExclusiveGetInfo"),
    ("get_dll_list, kind 1", "BM_GetList"),
    ("SQLite WAL list of kind 1", "BM_SqliteWalGetList"),
    ("SQLite rollback-journal list of kind 1", "BM_SqliteGetList"),
    ("SQLite rollback-journal list of kind 1, exclusive lock", "BM_SqliteExclusiveGetList"),
    ('plakor_command_n "dir"', "BM_Dir"),
    ('plakor_command_n "dir 1"', "BM_DirKind"),
    ("plakor_init (load)", "BM_Init"),
    ("load floor, the load's threads", "BM_LoadFloor"),
    ("load floor, serial", "BM_LoadFloorSerial"),
    ("image decode alone", "BM_DecodeImage"),
    ("plakor_deinit", "BM_Deinit"),
    ("plakor-console --import of the records as text", "BM_ImportText"),
    ("sqlite3 .read of the records as SQL", "BM_SqliteReadText"),
]

# (target, measured family, reference family, limit, sizes checked); a
# reference of None is the floor timed beside the call (counter floor_us).
RATIOS = [
    ("add / save floor beside it", "BM_Add", None, 1.15, SIZES),
    ("update / save floor beside it", "BM_Update", None, 1.15, SIZES),
    ("del / save floor beside it", "BM_Delete", None, 1.15, SIZES),
    ("init / load floor beside it", "BM_Init", None, 1.5, SIZES),
    ("get_dll_info / SQLite WAL point read", "BM_GetInfo", "BM_SqliteWalGetInfo", 1.0,
     (10, 1000)),
    ("get_dll_list / SQLite WAL list", "BM_GetList", "BM_SqliteWalGetList", 1.0, (10, 1000)),
    ("get_dll_info / SQLite rollback-journal point read", "BM_GetInfo", "BM_SqliteGetInfo", 1.0,
     (10, 1000)),
    ("get_dll_list / SQLite rollback-journal list", "BM_GetList", "BM_SqliteGetList", 1.0,
     (10, 1000)),
]

PEERS = [
    ("add, SQLite WAL", "BM_Add", "BM_SqliteWalInsert"),
    ("update, SQLite WAL", "BM_Update", "BM_SqliteWalUpdate"),
    ("delete, SQLite WAL", "BM_Delete", "BM_SqliteWalDelete"),
    ("point read, SQLite WAL", "BM_GetInfo", "BM_SqliteWalGetInfo"),
    ("list of one kind, SQLite WAL", "BM_GetList", "BM_SqliteWalGetList"),
    ("add, SQLite rollback journal", "BM_Add", "BM_SqliteInsert"),
    ("update, SQLite rollback journal", "BM_Update", "BM_SqliteUpdate"),
    ("delete, SQLite rollback journal", "BM_Delete", "BM_SqliteDelete"),
    ("point read, SQLite rollback journal", "BM_GetInfo", "BM_SqliteGetInfo"),
    ("list of one kind, SQLite rollback journal", "BM_GetList", "BM_SqliteGetList"),
    ("point read, SQLite rollback journal with exclusive lock", "BM_GetInfo",
     "BM_SqliteExclusiveGetInfo"),
    ("list of one kind, SQLite rollback journal with exclusive lock", "BM_GetList",
     "BM_SqliteExclusiveGetList"),
]

LINEAR_FITS = ("(1)", "lgN", "N")



def divide(a, b):
    """a / b, or None when either is missing (or b is 0)."""
    return None if a is None or not b else a / b

def load(path):
    with open(path) as f:
        return json.load(f)


def family_of(name):
    return name.split("/")[0]


def collect(data):
    """times[(family, n)] in microseconds, counters[(family, n)], fits[family]."""
    times, counters, fits, plain = {}, {}, {}, {}
    for b in data["benchmarks"]:
        name, family = b["name"], family_of(b["name"])
        if name.endswith("_BigO"):
            fits[family] = b["big_o"]
            continue
        if b.get("error_occurred") or name.endswith("_RMS"):
            continue
        parts = b.get("run_name", name).split("/")
        if len(parts) < 2 or not parts[1].isdigit():
            continue  # the reads beside a writer, reported by read_runs
        n = int(parts[1])
        key = (family, n)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                times[key] = to_us(b)
                counters[key] = b
        else:
            plain.setdefault(key, []).append(b)
    for key, runs in plain.items():
        if key not in times:
            times[key] = sum(to_us(r) for r in runs) / len(runs)
            counters[key] = runs[-1]
    return times, counters, fits


def to_us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt_time(us):
    if us is None:
        return "-"
    if us >= 1e6:
        return f"{us / 1e6:,.2f} s"
    if us >= 1000:
        return f"{us / 1000:,.2f} ms"
    if us >= 1:
        return f"{us:,.2f} µs"
    return f"{us * 1000:,.0f} ns"


def figures_table(times, fits):
    lines = ["| Operation | 10 records | 1,000 records | 54,000 records | fit |",
             "|---|---:|---:|---:|---|"]
    for label, family in ROWS:
        cells = [fmt_time(times.get((family, n))) for n in SIZES]
        lines.append(f"| {label} | " + " | ".join(cells) + f" | O({fits.get(family, '?')}) |"
                     .replace("O((1))", "O(1)"))
    return "\n".join(lines)


def ratio(times, a, b, n):
    if (a, n) not in times or (b, n) not in times:
        return None
    return times[(a, n)] / times[(b, n)]


def floor_ratio(times, counters, a, n):
    floor = counters.get((a, n), {}).get("floor_us")
    if (a, n) not in times or not floor:
        return None
    return times[(a, n)] / floor


def ratios_table(times, counters, fits):
    lines = ["| Target | limit | 10 | 1,000 | 54,000 | met |",
             "|---|---:|---:|---:|---:|---|"]
    for label, a, b, limit, checked in RATIOS:
        values = {n: ratio(times, a, b, n) if b else floor_ratio(times, counters, a, n)
                  for n in SIZES}
        cells = [f"{values[n]:.3g}" if values[n] is not None else "-" for n in SIZES]
        met = all(values[n] is not None and values[n] <= limit for n in checked)
        scope = "" if checked == SIZES else " (at 10 and 1,000)"
        lines.append(f"| {label} | ≤ {limit:g} | " + " | ".join(cells) +
                     f" | {'yes' if met else 'no'}{scope} |")
    # The library's own operations; the floors, the peers and the two ways
    # of a save's copy are references.
    references = ("BM_Sqlite", "BM_Lmdb", "BM_LoadFloor", "BM_SaveFloor", "BM_SaveCopy",
                  "BM_SaveEncode")
    ours = {f for _, f in ROWS if not f.startswith(references)}
    superlinear = sorted(f for f, o in fits.items() if f in ours and o not in LINEAR_FITS)
    lines.append("| growth of the library's calls at most linear (fit O(1), O(lg N) or O(N)) "
                 "| | | | | " +
                 ("yes" if not superlinear else "no: " + ", ".join(superlinear)) + " |")
    return "\n".join(lines)


def growth_table(times, fits):
    """The fitted order, and how the cost of one record changes from 1,000
    to 54,000 records: 1 is linear; lg 54,000 / lg 1,000 = 1.58 is N lg N."""
    lines = ["| Operation | fit | cost per record, 54,000 / 1,000 |", "|---|---|---:|"]
    for label, family in ROWS:
        small, large = times.get((family, 1000)), times.get((family, 54000))
        growth = "-" if not small or not large else f"{(large / 54000) / (small / 1000):.2f}"
        fit = f"O({fits.get(family, '?')})".replace("O((1))", "O(1)")
        lines.append(f"| {label} | {fit} | {growth} |")
    return "\n".join(lines)


def peers_table(times):
    lines = ["| Operation | 10 | 1,000 | 54,000 |", "|---|---:|---:|---:|"]
    for label, ours, theirs in PEERS:
        cells = []
        for n in SIZES:
            r = ratio(times, ours, theirs, n)
            cells.append("-" if r is None else
                         f"{r:.3g}" + (" (SQLite ahead)" if r > 1 else ""))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


WRITERS = 8


def scale_runs(data):
    """runs[(family, n, threads)]: the median of the repetitions, or the
    one run; the change rate runs once per thread count at each size."""
    medians, plain = {}, {}
    for b in data["benchmarks"]:
        parts = b.get("run_name", b["name"]).split("/")
        if len(parts) < 2 or not parts[1].isdigit() or b.get("error_occurred"):
            continue
        key = (parts[0], int(parts[1]), b.get("threads", 1))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = b
        else:
            plain.setdefault(key, b)
    return {**plain, **medians}


def scale_table(runs):
    """Large registries and many writers: each figure beside its floor or
    its one-thread value, and the target it is held to."""
    def cell(family, n, value, threads=1):
        run = runs.get((family, n, threads))
        return None if run is None else value(run)

    def rate(run):
        return run.get("items_per_second")

    rows = []  # (label, values by size, text of a value, target, check)
    load = {n: cell("BM_ScaleLoad", n, to_us) for n in SIZES}
    floor = {n: cell("BM_ScaleLoad", n, lambda r: r.get("floor_us")) for n in SIZES}
    serial = {n: cell("BM_ScaleLoad", n, lambda r: r.get("serial_floor_us")) for n in SIZES}
    cpus = cell("BM_ScaleLoad", 54000, lambda r: r.get("processors"))
    rows.append(("plakor_init (load)", load, fmt_time, "", None))
    rows.append(("load floor beside it, the load's threads", floor, fmt_time, "", None))
    rows.append(("serial load floor beside it", serial, fmt_time, "", None))
    rows.append(("load / floor with the load's threads",
                 {n: divide(load[n], floor[n]) for n in SIZES}, lambda v: f"{v:.3g}",
                 "≤ 1.5" + ("" if cpus is None else f" ({cpus:.0f} processors here)"),
                 lambda v: all(v[n] is not None and v[n] <= 1.5 for n in SIZES)))
    rows.append(("load / serial floor", {n: divide(load[n], serial[n]) for n in SIZES},
                 lambda v: f"{v:.3g}", "", None))
    for label, counter in (("heap bytes per record, loaded", "heap_loaded"),
                           ("heap bytes per record, after 100 changes", "heap_after_changes"),
                           ("heap bytes per record, most after any change", "heap_peak")):
        rows.append((label, {n: cell("BM_ScaleHeap", n, lambda r, c=counter: r.get(c))
                             for n in SIZES},
                     lambda v: f"{v:.1f}", "≤ 100 at 54,000",
                     lambda v: v[54000] is not None and v[54000] <= 100))
    rows.append(("in-memory build of n records (no data/)",
                 {n: cell("BM_BuildInMemory", n, to_us) for n in SIZES}, fmt_time,
                 "well under 1 s (≤ 0.5 s) at 54,000",
                 lambda v: v[54000] is not None and v[54000] < 0.5e6))
    one = {n: cell("BM_ChangeRate", n, rate) for n in SIZES}
    many = {n: cell("BM_ChangeRate", n, rate, WRITERS) for n in SIZES}
    rows.append(("changes per second, 1 thread", one, lambda v: f"{v:,.0f}", "", None))
    rows.append((f"changes per second, {WRITERS} threads", many, lambda v: f"{v:,.0f}", "", None))
    rows.append((f"{WRITERS} threads / 1 thread", {n: divide(many[n], one[n]) for n in SIZES},
                 lambda v: f"{v:.3g}", "≥ 4 at 1,000",
                 lambda v: v[1000] is not None and v[1000] >= 4))

    lines = ["| Figure | 10 records | 1,000 records | 54,000 records | target | met |",
             "|---|---:|---:|---:|---|---|"]
    for label, values, text, target, check in rows:
        cells = ["-" if values[n] is None else text(values[n]) for n in SIZES]
        met = "" if check is None else ("yes" if check(values) else "no")
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {target} | {met} |")
    return "\n".join(lines)


READS = (("get_dll_info", "BM_ReadInfoBesideWriter"), ("get_dll_list", "BM_ReadListBesideWriter"),
         ("plakor_generation", "BM_GenerationBesideWriter"))
PEER_READS = (("SQLite WAL point read", "BM_PeerReadInfoBesideWriter"),
              ("SQLite WAL list of kind 1", "BM_PeerReadListBesideWriter"),
              ("LMDB point read", "BM_LmdbReadInfoBesideWriter"))
WRITER_NAMES = {0: "none", 1: "thread", 2: "process"}


def read_runs(data):
    """runs[(family, writer, n)]: the single runs of a read beside a writer
    (writer 0 alone, 1 a thread, 2 another process)."""
    runs = {}
    for b in data["benchmarks"]:
        parts = b.get("run_name", b["name"]).split("/")
        fields = dict(p.split(":", 1) for p in parts[1:] if ":" in p)
        if "writer" not in fields or "records" not in fields:
            continue
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        key = (parts[0], int(fields["writer"]), int(fields["records"]))
        runs.setdefault(key, []).append(b)
    return runs


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


def read_figures(runs, key):
    """p50, p99, p99.9: medians over the runs; max and reads over 500 µs a
    second: the worst run; the reader's and the writer's rates: medians."""
    got = runs.get(key)
    if not got:
        return None
    alone = runs.get((key[0], 0, key[2]), [])
    solo_rate = median([r["reads_per_s"] for r in alone])
    rate = median([r["reads_per_s"] for r in got])
    return {
        "p50": median([r["p50_us"] for r in got]),
        "p99": median([r["p99_us"] for r in got]),
        "p999": median([r["p999_us"] for r in got]),
        "max": max(r["max_us"] for r in got),
        "slow": max(r["over500us_per_s"] for r in got),
        "vs_alone": None if not solo_rate else rate / solo_rate,
        "changes": median([r.get("changes_per_s", 0) for r in got]) if key[1] else None,
        "runs": len(got),
    }


def fmt_latency(us):
    return fmt_time(us) if us is not None else "-"


def reads_table(runs):
    lines = ["| Read | records | writer | p50 | p99 | p99.9 | max | > 500 µs /s | rate vs alone "
             "| writer's changes /s |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for label, family in READS + PEER_READS:
        for writer in (0, 1, 2):
            for n in SIZES:
                f = read_figures(runs, (family, writer, n))
                if f is None:
                    continue
                changes = "" if f["changes"] is None else f"{f['changes']:,.0f}"
                lines.append(
                    f"| {label} | {n:,} | {WRITER_NAMES[writer]} | {fmt_latency(f['p50'])} | "
                    f"{fmt_latency(f['p99'])} | {fmt_latency(f['p999'])} | "
                    f"{fmt_latency(f['max'])} | {f['slow']:.0f} | {f['vs_alone']:.2f} | "
                    f"{changes} |")
    return "\n".join(lines)


def release_table(data, times, counters, runs, reads):
    """The targets of this release, each with its limit, at the sizes it
    is held to (the others shown for reference).  The change and load
    paths against their floors are in the targets table."""
    def rate(run):
        return None if run is None else run.get("items_per_second")

    rows = []  # (label, limit, values by size, checked sizes, check, text)
    two = (10, 1000)
    for label, family in READS:
        for writer in (1, 2):
            beside = f"{label} beside a writer {WRITER_NAMES[writer]}"
            figures = {n: read_figures(reads, (family, writer, n)) for n in SIZES}

            def pick(field, figures=figures):
                return {n: None if figures[n] is None else figures[n][field] for n in SIZES}
            rows.append((f"{beside}: reads over 500 µs a second", "≤ 5", pick("slow"), two,
                         lambda v: v <= 5, lambda v: f"{v:.0f}"))
            rows.append((f"{beside}: slowest read", "< 1 ms", pick("max"), two,
                         lambda v: v < 1000, fmt_time))
            rows.append((f"{beside}: reader's rate / alone", "≥ 0.5", pick("vs_alone"), two,
                         lambda v: v >= 0.5, lambda v: f"{v:.2f}"))
    for label, peer in (("get_dll_info / SQLite WAL point read", "BM_SqliteWalGetInfo"),
                        ("get_dll_info / SQLite rollback-journal point read",
                         "BM_SqliteGetInfo")):
        rows.append((label, "≤ 0.25",
                     {n: ratio(times, "BM_GetInfo", peer, n) for n in SIZES}, (1000,),
                     lambda v: v <= 0.25, lambda v: f"{v:.3g}"))
    one = {n: rate(runs.get(("BM_ChangeRate", n, 1))) for n in SIZES}
    many = {n: rate(runs.get(("BM_ChangeRate", n, WRITERS))) for n in SIZES}
    rows.append((f"changes per second, {WRITERS} threads / 1 thread", "≥ 4",
                 {n: divide(many[n], one[n]) for n in SIZES}, (1000,),
                 lambda v: v >= 4, lambda v: f"{v:.3g}"))
    load = {n: divide(to_us(runs[("BM_ScaleLoad", n, 1)]),
                      runs[("BM_ScaleLoad", n, 1)].get("floor_us"))
            if ("BM_ScaleLoad", n, 1) in runs else None for n in SIZES}
    rows.append(("plakor_init / load floor with the load's threads", "≤ 1.5", load, SIZES,
                 lambda v: v <= 1.5, lambda v: f"{v:.3g}"))
    for label, counter in (("heap bytes per record, loaded", "heap_loaded"),
                           ("heap bytes per record, after 100 changes", "heap_after_changes"),
                           ("heap bytes per record, most after any change", "heap_peak")):
        values = {n: runs[("BM_ScaleHeap", n, 1)].get(counter)
                  if ("BM_ScaleHeap", n, 1) in runs else None for n in SIZES}
        rows.append((label, "≤ 100", values, (54000,), lambda v: v <= 100,
                     lambda v: f"{v:.1f}"))
    build = {n: to_us(runs[("BM_BuildInMemory", n, 1)])
             if ("BM_BuildInMemory", n, 1) in runs else None for n in SIZES}
    rows.append(("in-memory build of n records (no data/)", "well under 1 s", build, (54000,),
                 lambda v: v < 0.5e6, fmt_time))

    lines = ["| Target | limit | 10 | 1,000 | 54,000 | met |", "|---|---:|---:|---:|---:|---|"]
    for label, limit, values, checked, check, text in rows:
        cells = ["-" if values[n] is None else text(values[n]) for n in SIZES]
        known = all(values[n] is not None for n in checked)
        met = "-" if not known else ("yes" if all(check(values[n]) for n in checked) else "no")
        if known and checked != SIZES:
            met += " (at " + " and ".join(f"{n:,}" for n in checked) + ")"
        lines.append(f"| {label} | {limit} | " + " | ".join(cells) + f" | {met} |")
    stat = [b for b in data["benchmarks"] if b["name"].startswith("BM_StatCost/")
            and b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median"
            and b["name"].startswith("BM_StatCost/")]
    if stat:
        lines.append("")
        lines.append(f"One `stat` of `data/plakor.dat`, which every read pays: "
                     f"{fmt_time(to_us(stat[-1]))}.")
    return "\n".join(lines)


def summary_table(times, counters, runs, reads):
    """The README's table: this run's figures against the floors and the
    peer (SQLite in WAL mode, synchronous=FULL), each target with the sizes
    it is held to, and "yes" only where this run measured it and met it."""
    def worst(values):
        values = [v for v in values if v is not None]
        return max(values) if values else None

    def least(values):
        values = [v for v in values if v is not None]
        return min(values) if values else None

    def beside(writer, field, pick):
        out = {}
        for n in SIZES:
            got = [read_figures(reads, (family, writer, n)) for _, family in READS]
            out[n] = pick([None if f is None else f[field] for f in got])
        return out

    def run_value(family, n, value, threads=1):
        run = runs.get((family, n, threads))
        return None if run is None else value(run)

    ratio_text = lambda v: f"{v:.2f}"
    count_text = lambda v: f"{v:.0f}"
    every = SIZES
    two = (10, 1000)
    def timed(label, family):
        """A row of the times of family, with no target."""
        return (label, {n: times.get((family, n)) for n in SIZES}, fmt_time, "", None, None)

    rows = [  # (label, values, text, target, checked sizes, check)
        timed("add_dll_info, with its save", "BM_Add"),
        ("add, update and del / save floor beside each (highest)",
         {n: worst([floor_ratio(times, counters, f, n)
                    for f in ("BM_Add", "BM_Update", "BM_Delete")]) for n in SIZES},
         ratio_text, "≤ 1.15", every, lambda v: v <= 1.15),
        timed("SQLite WAL insert", "BM_SqliteWalInsert"),
        timed("SQLite rollback-journal insert", "BM_SqliteInsert"),
        timed("get_dll_info", "BM_GetInfo"),
        timed("SQLite WAL point read", "BM_SqliteWalGetInfo"),
        ("get_dll_info / SQLite WAL point read",
         {n: ratio(times, "BM_GetInfo", "BM_SqliteWalGetInfo", n) for n in SIZES},
         ratio_text, "≤ 0.25", (1000,), lambda v: v <= 0.25),
        timed("get_dll_list, one kind", "BM_GetList"),
        timed("SQLite WAL list of one kind", "BM_SqliteWalGetList"),
        timed("plakor_init (load)", "BM_Init"),
        ("plakor_init / load floor beside it (the load's threads)",
         {n: floor_ratio(times, counters, "BM_Init", n) for n in SIZES},
         ratio_text, "≤ 1.5", every, lambda v: v <= 1.5),
        ("plakor_init / serial load floor",
         {n: divide(run_value("BM_ScaleLoad", n, to_us),
                    run_value("BM_ScaleLoad", n, lambda r: r.get("serial_floor_us")))
          for n in SIZES},
         ratio_text, "", None, None),
    ]
    for writer in (1, 2):
        who = f"reads beside a writer {WRITER_NAMES[writer]}"
        rows.append((f"{who}: slowest", beside(writer, "max", worst), fmt_time, "< 1 ms",
                     two, lambda v: v < 1000))
        rows.append((f"{who}: over 500 µs a second", beside(writer, "slow", worst), count_text,
                     "≤ 5", two, lambda v: v <= 5))
        rows.append((f"{who}: reader's rate / alone", beside(writer, "vs_alone", least),
                     ratio_text, "≥ 0.5", two, lambda v: v >= 0.5))
    rows.append((f"changes a second, {WRITERS} threads / 1 thread",
                 {n: divide(run_value("BM_ChangeRate", n, lambda r: r.get("items_per_second"),
                                      WRITERS),
                            run_value("BM_ChangeRate", n, lambda r: r.get("items_per_second")))
                  for n in SIZES},
                 ratio_text, "≥ 4", (1000,), lambda v: v >= 4))
    rows.append(("heap bytes a record, most after any change",
                 {n: run_value("BM_ScaleHeap", n, lambda r: r.get("heap_peak")) for n in SIZES},
                 lambda v: f"{v:.0f}", "≤ 100", (54000,), lambda v: v <= 100))
    rows.append(("building n records in memory (no data/)",
                 {n: run_value("BM_BuildInMemory", n, to_us) for n in SIZES}, fmt_time,
                 "≤ 0.5 s", (54000,), lambda v: v <= 0.5e6))

    lines = ["| Figure | 10 records | 1,000 | 54,000 | target | met |",
             "|---|---:|---:|---:|---|---|"]
    for label, values, text, target, checked, check in rows:
        cells = ["-" if values[n] is None else text(values[n]) for n in SIZES]
        met = ""
        if check is not None:
            known = all(values[n] is not None for n in checked)
            where = "" if checked == SIZES else " at " + " and ".join(f"{n:,}" for n in checked)
            target += where
            met = "not measured" if not known else (
                "yes" if all(check(values[n]) for n in checked) else "no")
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {target} | {met} |")
    changes = {}
    for writer in (1, 2):
        rates = [read_figures(reads, (family, writer, n))
                 for _, family in READS for n in two]
        rates = [f["changes"] for f in rates if f is not None and f["changes"]]
        if rates:
            changes[WRITER_NAMES[writer]] = (min(rates), max(rates))
    if changes:
        lines.append("")
        lines.append("The writer's changes a second beside the reads (10 and 1,000 records): " +
                     "; ".join(f"{who} {lo:,.0f} to {hi:,.0f}"
                               for who, (lo, hi) in changes.items()) + ".")
    return "\n".join(lines)


def processes_table(data, times, reads):
    """The targets of readers and writers in different processes: reads
    beside a writer process at 53,000 records, writer processes together
    against one, memory after many changes, and decoding against copying."""
    def aggregate(prefix, field):
        for b in data["benchmarks"]:
            if (b["name"].startswith(prefix) and b.get("aggregate_name") == "median"
                    and not b.get("error_occurred")):
                return b.get(field)
        plain = [b.get(field) for b in data["benchmarks"]
                 if b["name"].startswith(prefix) and b.get("run_type") != "aggregate"]
        return median([v for v in plain if v is not None])

    rows = []  # (label, limit, value, check, text)
    for label, family in READS:
        f = read_figures(reads, (family, 2, 53000))
        rows.append((f"{label} beside a writer process, 53,000 records: slowest read",
                     "≤ 5 ms", None if f is None else f["max"], lambda v: v <= 5000, fmt_time))
        rows.append((f"{label} beside a writer process, 53,000 records: reader's rate / alone",
                     "≥ 0.3", None if f is None else f["vs_alone"], lambda v: v >= 0.3,
                     lambda v: f"{v:.2f}"))
    behind = {n: times.get(("BM_ReloadAfterChange", n)) for n in (1000, 53000)}
    rows.append(("a read one change behind, 1,000 records", "", behind[1000], None, fmt_time))
    rows.append(("a read one change behind, 53,000 records", "", behind[53000], None, fmt_time))
    rows.append(("a read one change behind, 53,000 / 1,000 records",
                 "does not grow with the size (≤ 1.5)", divide(behind[53000], behind[1000]),
                 lambda v: v <= 1.5, lambda v: f"{v:.2f}"))
    for n, limit in ((1000, 0.9), (53000, 0.8)):
        one = aggregate(f"BM_ProcessChangeRate/records:{n}/processes:1/", "changes_per_s")
        many = aggregate(f"BM_ProcessChangeRate/records:{n}/processes:8/", "changes_per_s")
        rows.append((f"changes a second, 8 writer processes / 1, {n:,} records", f"≥ {limit}",
                     divide(many, one), lambda v, limit=limit: v >= limit, lambda v: f"{v:.2f}"))
    rows.append(("resident bytes a record after 1,000 changes, 54,000 records", "≤ 100",
                 aggregate("BM_MemoryAfterChanges/54000", "rss_per_record"),
                 lambda v: v <= 100, lambda v: f"{v:.0f}"))
    rows.append(("heap bytes a record after 1,000 changes, 54,000 records", "≤ 100",
                 aggregate("BM_MemoryAfterChanges/54000", "heap_per_record"),
                 lambda v: v <= 100, lambda v: f"{v:.0f}"))
    rows.append(("decoding a record / copying it, 54,000 records", "≤ 5",
                 divide(times.get(("BM_DecodeRecords", 54000)),
                        times.get(("BM_CopyRecords", 54000))),
                 lambda v: v <= 5, lambda v: f"{v:.1f}"))
    lines = ["| Figure | target | this run | met |", "|---|---|---:|---|"]
    for label, limit, value, check, text in rows:
        shown = "-" if value is None else text(value)
        met = ("" if check is None else "not measured" if value is None
               else "yes" if check(value) else "no")
        lines.append(f"| {label} | {limit} | {shown} | {met} |")
    return "\n".join(lines)


def shared_page_table(times, counters, reads):
    """The targets of the reads that make no system call while nothing
    changed, and of changes against the floor measured as the library
    saves, each at the sizes it is held to."""
    two = (1000, 54000)
    ours = {n: read_figures(reads, ("BM_ReadInfoBesideWriter", 2, n)) for n in SIZES}
    lmdb = {n: read_figures(reads, ("BM_LmdbReadInfoBesideWriter", 2, n)) for n in SIZES}

    def beside(field):
        return {n: None if ours[n] is None or lmdb[n] is None
                else divide(ours[n][field], lmdb[n][field]) for n in SIZES}

    def field(figures, name):
        return {n: None if figures[n] is None else figures[n][name] for n in SIZES}

    rows = [  # (label, values by size, text, target, checked sizes, check)
        ("get_dll_info alone", {n: times.get(("BM_GetInfo", n)) for n in SIZES}, fmt_time,
         "", None, None),
        ("LMDB point read alone", {n: times.get(("BM_LmdbGetInfo", n)) for n in SIZES},
         fmt_time, "", None, None),
        ("get_dll_info alone / LMDB's",
         {n: ratio(times, "BM_GetInfo", "BM_LmdbGetInfo", n) for n in SIZES},
         lambda v: f"{v:.2f}", "≤ 1.5", two, lambda v: v <= 1.5),
        ("get_dll_info beside a writer process: p99.9", field(ours, "p999"), fmt_time,
         "", None, None),
        ("LMDB beside a writer process: p99.9", field(lmdb, "p999"), fmt_time, "", None, None),
        ("p99.9 / LMDB's", beside("p999"), lambda v: f"{v:.2f}", "≤ 3", two,
         lambda v: v <= 3),
        ("get_dll_info beside a writer process: slowest", field(ours, "max"), fmt_time,
         "", None, None),
        ("LMDB beside a writer process: slowest", field(lmdb, "max"), fmt_time, "", None, None),
        ("slowest / LMDB's slowest", beside("max"), lambda v: f"{v:.2f}", "≤ 10", two,
         lambda v: v <= 10),
        ("add, update and del / save floor beside each (highest)",
         {n: max([v for v in (floor_ratio(times, counters, f, n)
                              for f in ("BM_Add", "BM_Update", "BM_Delete")) if v is not None],
                 default=None) for n in SIZES},
         lambda v: f"{v:.2f}", "≤ 1.15", SIZES, lambda v: v <= 1.15),
    ]
    lines = ["| Figure | 10 records | 1,000 | 54,000 | target | met |",
             "|---|---:|---:|---:|---|---|"]
    for label, values, text, target, checked, check in rows:
        cells = ["-" if values[n] is None else text(values[n]) for n in SIZES]
        met = ""
        if check is not None:
            known = all(values[n] is not None for n in checked)
            if checked != SIZES:
                target += " at " + " and ".join(f"{n:,}" for n in checked)
            met = "not measured" if not known else (
                "yes" if all(check(values[n]) for n in checked) else "no")
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {target} | {met} |")
    ours_import = times.get(("BM_ImportText", 54000))
    peer_import = times.get(("BM_SqliteReadText", 54000))
    ours_rss = counters.get(("BM_ImportText", 54000), {}).get("peak_rss_kib")
    peer_rss = counters.get(("BM_SqliteReadText", 54000), {}).get("peak_rss_kib")
    lines.append("")
    lines.append("| Import of 54,000 records | this run | SQLite's .read | ratio | target | met |")
    lines.append("|---|---:|---:|---:|---|---|")
    for label, a, b, text, limit in (("time", ours_import, peer_import, fmt_time, 1.0),
                                     ("peak resident set", ours_rss, peer_rss,
                                      lambda v: f"{v / 1024:,.1f} MiB", 1.5)):
        r = divide(a, b)
        shown = [("-" if v is None else text(v)) for v in (a, b)]
        met = "not measured" if r is None else ("yes" if r <= limit else "no")
        lines.append(f"| {label} | {shown[0]} | {shown[1]} | "
                     f"{'-' if r is None else f'{r:.2f}'} | ≤ {limit:g} | {met} |")
    return "\n".join(lines)


def main():
    data = load(sys.argv[1])
    times, counters, fits = collect(data)
    ctx = data.get("context", {})
    print(f"Run of {ctx.get('date', '?')} on {ctx.get('num_cpus', '?')} CPUs "
          f"at {ctx.get('mhz_per_cpu', '?')} MHz; wall-clock times, "
          "medians of the repetitions.\n")
    reads = read_runs(data)
    print("### Summary\n")
    print(summary_table(times, counters, scale_runs(data), reads))
    print("\n### Shared page, saves and imports\n")
    print(shared_page_table(times, counters, reads))
    print("\n### Readers and writers in different processes\n")
    print(processes_table(data, times, reads))
    print("\n### Figures\n")
    print(figures_table(times, fits))
    print("\n### Targets\n")
    print(ratios_table(times, counters, fits))
    print("\n### Growth\n")
    print(growth_table(times, fits))
    print("\n### Registry time / SQLite time (above 1: SQLite is faster)\n")
    print(peers_table(times))
    print("\n### Large registries and many writers\n")
    print(scale_table(scale_runs(data)))
    if reads:
        print("\n### Reads beside a writer\n")
        print(reads_table(reads))
    print("\n### Targets of this release\n")
    print(release_table(data, times, counters, scale_runs(data), reads))


if __name__ == "__main__":
    main()
