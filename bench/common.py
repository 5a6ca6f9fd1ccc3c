"""Shared pieces of the benchmark suite: meshes, timing, result tables, peers.

Every workload module exposes WORKLOADS, a list of (name, function); each
function takes the run context and appends Table objects to it.
"""
import gc
import importlib
import math
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

from plyio import read_ply  # noqa: E402


# ---------------------------------------------------------------- peers --

PEER_MODULES = {
    # label: (import name, PyPI name)
    "python-fcl": ("fcl", "python-fcl"),
    "coal": ("coal", "coal"),
    "trimesh": ("trimesh", "trimesh"),
    "embreex": ("embreex", "embreex"),
    "open3d": ("open3d", "open3d"),
    "pymeshlab": ("pymeshlab", "pymeshlab"),
    "meshoptimizer": ("meshoptimizer", "meshoptimizer"),
    "scipy": ("scipy.spatial", "scipy"),
}


class Peers:
    """Imports peer libraries on first use and remembers why one is missing."""

    def __init__(self):
        self._mods = {}
        self.missing = {}

    def get(self, label):
        if label not in self._mods:
            name = PEER_MODULES[label][0]
            try:
                self._mods[label] = importlib.import_module(name)
            except Exception as exc:  # ImportError, or a missing shared library
                self._mods[label] = None
                self.missing[label] = "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0])
        return self._mods[label]

    def version(self, label):
        mod = self.get(label)
        if mod is None:
            return None
        try:
            from importlib.metadata import version
            return version(PEER_MODULES[label][1])
        except Exception:
            return getattr(mod, "__version__", "?")


# --------------------------------------------------------------- meshes --

def load_mesh(name):
    """(float32 (n, 3) vertices, int32 flat indices) of a mesh in examples/data."""
    v, i = read_ply(name + ".ply")
    return np.ascontiguousarray(v, dtype=np.float32), np.ascontiguousarray(i, dtype=np.int32)


def height_field(cells_x, cells_y, size=(2.0, 1.0)):
    """A wavy height field with 2 * cells_x * cells_y triangles, wound so that
    every triangle faces +z (counter-clockwise seen from above)."""
    xs = np.linspace(0.0, size[0], cells_x + 1)
    ys = np.linspace(0.0, size[1], cells_y + 1)
    x, y = np.meshgrid(xs, ys, indexing="xy")
    z = (0.04 * np.sin(9.0 * x) * np.cos(7.0 * y) + 0.015 * np.sin(31.0 * x + 17.0 * y)
         + 0.05 * x * y)
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    row = cells_x + 1
    gx, gy = np.meshgrid(np.arange(cells_x), np.arange(cells_y), indexing="xy")
    a = (gy * row + gx).ravel()
    b, c, d = a + 1, a + row, a + row + 1
    tris = np.concatenate([np.stack([a, b, d], axis=1), np.stack([a, d, c], axis=1)], axis=0)
    return v, np.ascontiguousarray(tris.reshape(-1), dtype=np.int32)


def weld(v, i):
    """Merge vertices with equal coordinates and drop unused ones."""
    uniq, inv = np.unique(v[i], return_inverse=True, axis=0)
    return (np.ascontiguousarray(uniq, dtype=np.float32),
            np.ascontiguousarray(inv.reshape(-1), dtype=np.int32))


def diagonal(v):
    return float(np.linalg.norm(v.max(axis=0).astype(np.float64) - v.min(axis=0)))


def mean_edge(v, i):
    t = v[i.reshape(-1, 3)].astype(np.float64)
    e = np.linalg.norm(t - np.roll(t, 1, axis=1), axis=2)
    return float(e.mean())


def face_normals(v, i):
    t = v[i.reshape(-1, 3)].astype(np.float64)
    n = np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0])
    ln = np.linalg.norm(n, axis=1, keepdims=True)
    return n / np.where(ln > 0, ln, 1.0), ln[:, 0] * 0.5


def surface_samples(rng, v, i, count):
    """Area-weighted random points on the surface with their face normals."""
    tri = v[i.reshape(-1, 3)].astype(np.float64)
    normals, area = face_normals(v, i)
    pick = rng.choice(len(tri), size=count, p=area / area.sum())
    r1, r2 = rng.random(count), rng.random(count)
    s = np.sqrt(r1)
    w0, w1, w2 = 1.0 - s, s * (1.0 - r2), s * r2
    t = tri[pick]
    pts = w0[:, None] * t[:, 0] + w1[:, None] * t[:, 1] + w2[:, None] * t[:, 2]
    return pts, normals[pick]


def random_rotations(rng, count):
    """Uniformly distributed rotation matrices (from random unit quaternions)."""
    q = rng.normal(size=(count, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], axis=1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], axis=1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], axis=1),
    ], axis=1)


def rotation_about(axis, degrees):
    axis = np.asarray(axis, dtype=np.float64)
    axis = axis / np.linalg.norm(axis)
    a = math.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * (k @ k)


def rotation_z_to(d):
    """A rotation matrix that maps +z onto the unit vector d."""
    d = np.asarray(d, dtype=np.float64)
    z = np.array([0.0, 0.0, 1.0])
    c = float(np.dot(z, d))
    if c > 1 - 1e-12:
        return np.eye(3)
    if c < -1 + 1e-12:
        return np.diag([1.0, -1.0, -1.0])
    axis = np.cross(z, d)
    return rotation_about(axis, math.degrees(math.acos(max(-1.0, min(1.0, c)))))


def matrix4(r, t):
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = t
    return m


# --------------------------------------------------------------- timing --

class Timings:
    """Per-call times in seconds, the per-call results, and the work unit."""

    def __init__(self, times, results, per=1):
        self.times = np.asarray(times, dtype=np.float64) / per
        self.results = results
        self.per = per

    @property
    def median(self):
        return float(np.median(self.times))


def time_each(fn, items, warmup=3, budget=None, least=20):
    """Call fn(item) once per item and time every call on its own.

    With a budget (seconds), stop once the timed calls have taken that long
    and at least `least` items were done: slow rows then measure a prefix of
    the items, fast rows all of them (len(results) says how many).
    """
    for item in items[:warmup]:
        fn(item)
    perf = time.perf_counter
    times = np.empty(len(items))
    results = [None] * len(items)
    spent = 0.0
    done = len(items)
    enabled = gc.isenabled()
    gc.disable()
    try:
        for k, item in enumerate(items):
            t0 = perf()
            r = fn(item)
            dt = perf() - t0
            times[k] = dt
            results[k] = r
            spent += dt
            if budget is not None and spent > budget and k + 1 >= least:
                done = k + 1
                break
    finally:
        if enabled:
            gc.enable()
    return Timings(times[:done], results[:done])


def time_repeat(fn, reps, setup=None, warmup=1, per=1):
    """Time reps calls of fn(arg), arg = setup() made untimed before each call.

    per divides the times: a batch call over n items reports the time per item.
    """
    for _ in range(warmup):
        fn(setup() if setup else None)
    perf = time.perf_counter
    times = []
    results = []
    enabled = gc.isenabled()
    for _ in range(reps):
        arg = setup() if setup else None
        gc.disable()
        try:
            t0 = perf()
            r = fn(arg)
            dt = perf() - t0
        finally:
            if enabled:
                gc.enable()
        times.append(dt)
        results.append(r)
    return Timings(times, results, per=per)


def timer_overhead():
    perf = time.perf_counter
    d = []
    for _ in range(2000):
        t0 = perf()
        d.append(perf() - t0)
    return float(np.median(d))


def fmt_time(s):
    if s is None or not np.isfinite(s):
        return "–"
    if s < 1e-6:
        return "%.0f ns" % (s * 1e9)
    if s < 1e-3:
        return "%.2f µs" % (s * 1e6)
    if s < 1.0:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def fmt_ratio(x):
    if x >= 100:
        return "%.0f" % x
    if x >= 1:
        return "%.2f" % x
    return "%.2g" % x


# --------------------------------------------------------------- tables --

class Table:
    """One result table: rows of (implementation, median time, extra columns).

    The first row added with base=True is what the ratios are taken against;
    a row may name another base row (a colmesh variant) with vs=.
    """

    def __init__(self, title, columns=("result",), notes=(), value=("median per call", None)):
        self.title = title
        self.columns = list(columns)
        self.notes = list(notes)
        self.rows = []
        # The measured quantity: its column name and formatter (a time by default).
        self.value_name, self.value_fmt = value[0], value[1] or fmt_time

    def add(self, name, timing, base=False, vs=None, **extra):
        median = timing.median if isinstance(timing, Timings) else timing
        self.rows.append({"name": name, "median": median, "base": base, "vs": vs,
                          "extra": extra})

    def fail(self, name, exc, vs=None):
        msg = "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0] if str(exc) else "")
        self.rows.append({"name": name, "median": None, "base": False, "vs": vs,
                          "extra": {self.columns[0]: "failed (%s)" % msg[:120]}})

    def skip(self, name, why, vs=None):
        self.rows.append({"name": name, "median": None, "base": False, "vs": vs,
                          "extra": {self.columns[0]: "skipped: %s" % why}})

    def note(self, text):
        self.notes.append(text)

    def _base_of(self, row):
        for r in self.rows:
            if row["vs"] is not None and r["name"] == row["vs"]:
                return r
        for r in self.rows:
            if r["base"]:
                return r
        return None

    def markdown(self, seen=None):
        """The table as Markdown; notes already in seen (a set) are not repeated."""
        head = ["implementation", self.value_name, "peer / colmesh"] + self.columns
        out = ["### " + self.title, "",
               "| " + " | ".join(head) + " |",
               "|" + "|".join(["---"] + ["---:"] * 2 + ["---"] * len(self.columns)) + "|"]
        for r in self.rows:
            base = self._base_of(r)
            if r["base"] or r["median"] is None or base is None or not base["median"]:
                ratio = "1" if r["base"] and r["median"] is not None else "–"
            else:
                ratio = fmt_ratio(r["median"] / base["median"])
            cells = [r["name"], "–" if r["median"] is None else self.value_fmt(r["median"]), ratio]
            cells += [str(r["extra"].get(c, "")) for c in self.columns]
            out.append("| " + " | ".join(cells) + " |")
        notes = self.notes
        if seen is not None:
            notes = [n for n in self.notes if n not in seen]
            if len(notes) < len(self.notes):
                notes.append("(%d more note%s as in the tables above.)"
                             % (len(self.notes) - len(notes),
                                "" if len(self.notes) - len(notes) == 1 else "s"))
            seen.update(self.notes)
        if notes:
            out.append("")
            for n in notes:
                out.append("- " + n)
        out.append("")
        return "\n".join(out)


# -------------------------------------------------------------- context --

class Context:
    """Settings of one run, the loaded meshes, the peers and the tables."""

    def __init__(self, quick, seed=20240611, colmesh=None, colmesh_error=None):
        self.quick = quick
        self.seed = seed
        self.cm = colmesh
        self.cm_error = colmesh_error
        self.peers = Peers()
        self.tables = []
        self.on_table = None
        self._meshes = {}
        # Query counts: full run, then --quick.
        self.n_queries = 500 if quick else 10000
        self.n_poses = 50 if quick else 1000
        # The generated mesh: 1,000,000 triangles (250,000 with --quick).
        self.big_cells = (500, 250) if quick else (1000, 500)

    def rng(self, salt):
        return np.random.default_rng([self.seed, salt])

    def mesh(self, name):
        """Vertices and flat indices; 'big' is the generated height field."""
        if name not in self._meshes:
            if name == "big":
                self._meshes[name] = height_field(*self.big_cells)
            else:
                self._meshes[name] = load_mesh(name)
        return self._meshes[name]

    def mesh_label(self, name):
        n = len(self.mesh(name)[1]) // 3
        return "%s (%s triangles)" % ("height field" if name == "big" else name, format(n, ","))

    def add(self, table):
        self.tables.append(table)
        if self.on_table:
            self.on_table(table)

    def have(self, label):
        if label == "colmesh":
            return self.cm is not None
        return self.peers.get(label) is not None

    def run(self, table, name, fn, needs=(), base=False, vs=None, summary=None):
        """Measure one implementation into a row of table.

        fn() returns Timings; summary(Timings) gives the extra columns.  A
        missing library or a failing call becomes a row that says so.
        """
        for label in needs:
            if not self.have(label):
                why = (self.cm_error or "not importable") if label == "colmesh" \
                    else self.peers.missing.get(label, "not importable")
                table.skip(name, "%s missing (%s)" % (label, why), vs=vs)
                table.rows[-1]["base"] = base
                return None
        try:
            t = fn()
            extra = summary(t) if summary else {}
        except Exception as exc:
            table.fail(name, exc, vs=vs)
            table.rows[-1]["base"] = base
            return None
        table.add(name, t, base=base, vs=vs, **extra)
        return t
