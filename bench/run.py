"""Benchmarks of colmesh against peer libraries.

    python bench/run.py                 all workloads, full counts
    python bench/run.py --quick         reduced counts (a few minutes)
    python bench/run.py --only rays,plane
    python bench/run.py --out bench/RESULTS.md
    python bench/run.py --core 3        pinned to one core (as taskset -c 3)

Prints one table per workload as it finishes: the median time per call of
colmesh and of each peer and the ratio peer / colmesh (above 1: colmesh is
faster). A peer that is not installed, or fails, shows up as a row that says
so; see bench/README.md.
"""
import argparse
import datetime
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

from common import Context, PEER_MODULES, timer_overhead, fmt_time  # noqa: E402
import workloads_meshmesh  # noqa: E402
import workloads_shapes  # noqa: E402
import workloads_rays  # noqa: E402
import workloads_decimate  # noqa: E402
import workloads_boxes  # noqa: E402
import workloads_build  # noqa: E402
import workloads_pickle  # noqa: E402
import workloads_batch  # noqa: E402
import workloads_proximity  # noqa: E402
import workloads_contacts  # noqa: E402

WORKLOADS = (workloads_build.WORKLOADS + workloads_meshmesh.WORKLOADS
             + workloads_shapes.WORKLOADS + workloads_rays.WORKLOADS
             + workloads_boxes.WORKLOADS + workloads_decimate.WORKLOADS
             + workloads_pickle.WORKLOADS + workloads_batch.WORKLOADS
             + workloads_proximity.WORKLOADS + workloads_contacts.WORKLOADS)


def import_colmesh():
    try:
        import colmesh
        return colmesh, None
    except Exception as exc:
        return None, "%s: %s" % (type(exc).__name__, exc)


def header(ctx, started):
    lines = ["# colmesh benchmarks", ""]
    lines.append("- date: %s" % started.strftime("%Y-%m-%d %H:%M"))
    lines.append("- machine: %s, %s, os.cpu_count() = %s" % (platform.machine(), platform.system(),
                                                             os.cpu_count()))
    lines.append("- Python %s, NumPy %s" % (platform.python_version(), np.__version__))
    lines.append("- mode: %s" % ("--quick (reduced counts)" if ctx.quick else "full"))
    if ctx.cm is not None:
        lines.append("- colmesh: %s" % os.path.basename(getattr(ctx.cm, "__file__", "?")))
    else:
        lines.append("- colmesh: NOT IMPORTABLE (%s): peers only" % ctx.cm_error)
    vers = []
    for label in PEER_MODULES:
        v = ctx.peers.version(label)
        vers.append("%s %s" % (label, v) if v else "%s missing (%s)" % (label, ctx.peers.missing[label]))
    lines.append("- peers: " + "; ".join(vers))
    lines.append("- timer overhead per timed call: about %s (included in every per-call time)"
                 % fmt_time(timer_overhead()))
    lines.append("- single-threaded calls unless a row says batch or threads; colmesh uses threads "
                 "only where a row says threads=.")
    if hasattr(os, "sched_getaffinity"):
        cores = sorted(os.sched_getaffinity(0))
        lines.append("- cores the run may use: %s" % (
            ", ".join(map(str, cores)) if len(cores) <= 4 else "%d of them" % len(cores)))
    if hasattr(os, "getloadavg"):
        lines.append("- load average (1 min) at start %.2f, now %.2f: other work on the machine "
                     "adds noise" % (ctx.load_at_start, os.getloadavg()[0]))
    lines.append("")
    lines.append("Times are medians per call; 'peer / colmesh' above 1 means colmesh is faster.")
    lines.append("")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="reduced counts")
    ap.add_argument("--out", help="write the tables as Markdown to this file")
    ap.add_argument("--only", help="comma-separated workload names (see --list)")
    ap.add_argument("--list", action="store_true", help="list the workloads and exit")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--core", type=int,
                    help="pin the run (and the processes it starts) to this core; the same as "
                         "starting it under taskset -c CORE")
    args = ap.parse_args(argv)
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})

    names = [n for n, _ in WORKLOADS]
    if args.list:
        print("\n".join(names))
        return 0
    chosen = names
    if args.only:
        chosen = [s.strip() for s in args.only.split(",") if s.strip()]
        unknown = [s for s in chosen if s not in names]
        if unknown:
            ap.error("unknown workload(s) %s; known: %s" % (", ".join(unknown), ", ".join(names)))

    cm, err = import_colmesh()
    if cm is None:
        print("WARNING: colmesh cannot be imported (%s); running the peers only." % err,
              file=sys.stderr)
        if args.out:
            print("refusing to write %s without colmesh" % args.out, file=sys.stderr)
            return 2
    ctx = Context(args.quick, seed=args.seed, colmesh=cm, colmesh_error=err)
    ctx.load_at_start = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    started = datetime.datetime.now()
    print(header(ctx, started), flush=True)

    shown = set()

    def show(table):
        print(table.markdown(shown), flush=True)
    ctx.on_table = show

    failed = []
    for name, fn in WORKLOADS:
        if name not in chosen:
            continue
        t0 = time.perf_counter()
        print("## %s" % name, flush=True)
        print("", flush=True)
        try:
            fn(ctx)
        except Exception as exc:  # a broken workload must not hide the others
            import traceback
            traceback.print_exc()
            failed.append("%s (%s: %s)" % (name, type(exc).__name__, exc))
            print("workload %s failed: %s: %s\n" % (name, type(exc).__name__, exc), flush=True)
        print("(%s took %.1f s)\n" % (name, time.perf_counter() - t0), flush=True)

    if args.out:
        body = [header(ctx, started)]
        seen = set()
        body += [t.markdown(seen) for t in ctx.tables]
        if failed:
            body.append("## Workloads that failed\n")
            body += ["- " + f for f in failed]
        with open(args.out, "w", encoding="utf-8") as f:
            f.write("\n".join(body))
        print("wrote %s" % args.out)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
