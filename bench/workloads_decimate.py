"""Quadric decimation: time per call and the geometric error of the result."""
import gc

import numpy as np

from common import Table, time_repeat, diagonal, weld
from surface_distance import point_surface_distance

NOTES = [
    "Every library gets the same welded input (equal positions merged); colmesh's decimate welds "
    "again inside the call, as it always does.",
    "result → original: the largest distance from a vertex of the result to the original "
    "surface; original → result: the largest distance from an original vertex to the result "
    "surface (this one also shows the error of libraries that keep the original positions). "
    "Both exact point–triangle distances, in % of the mesh's bounding-box diagonal.",
    "Open3D and pymeshlab place merged vertices at the quadric optimum (pymeshlab with its "
    "default quality and normal checks); meshoptimizer only removes vertices (its results "
    "keep original positions, so result → original is 0 by construction) and is asked with "
    "target_error = 1 so that the triangle target decides.",
    "The timed call is the decimation alone: the peers' mesh objects are built before it "
    "(pymeshlab needs a fresh MeshSet per run, made untimed); colmesh's call includes its "
    "welding and the construction of the result TriMesh.",
]

PEAK_NOTE = ("peak memory: how far the process's resident memory rose above its level before "
             "the call, at its highest during the call (the kernel's high-water mark, reset "
             "before each call, after the C heap handed its free pages back); the input mesh "
             "objects already exist before it, the result is counted.")


def _status_mib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def _release_free_heap():
    """Hands the C heap's free pages back to the system (glibc), so that
    memory freed by an earlier row does not hide what the next call needs."""
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


class PeakMemory:
    """A timed function and its untimed setup, recording the peak resident
    memory each call adds."""

    def __init__(self, fn, setup=None):
        self.fn = fn
        self._setup = setup
        self.before = None
        self.peaks = []

    def setup(self):
        arg = self._setup() if self._setup else None
        gc.collect()
        _release_free_heap()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets the high-water mark to the current level
            self.before = _status_mib("VmRSS:")
        except OSError:
            self.before = None
        return arg

    def __call__(self, arg):
        result = self.fn(arg)
        if self.before is not None:
            self.peaks.append(_status_mib("VmHWM:") - self.before)
        return result

    def column(self):
        return {"peak memory": "%.0f MiB" % max(self.peaks)} if self.peaks else {}


CASES = (("bunny", 0.5), ("bunny", 0.1), ("dragon_res4", 0.5), ("dragon_res4", 0.1),
         ("dragon_res3", 0.5), ("dragon_res3", 0.1), ("big", 0.1))


def _cm_arrays(mesh):
    """Vertices and flat indices of a colmesh TriMesh, read through triangle()."""
    n = mesh.triangle_count
    if n == 0:
        return np.zeros((0, 3), np.float32), np.zeros(0, np.int32)
    corners = np.array([mesh.triangle(k) for k in range(n)], dtype=np.float32).reshape(-1, 3)
    return weld(corners, np.arange(len(corners), dtype=np.int32))


def _quality(v0, i0, v1, i1):
    d = diagonal(v0)
    if len(i1) == 0:
        return {"triangles": 0, "result → original": "–", "original → result": "–"}
    used = np.unique(i1)
    a = point_surface_distance(v1[used], v0, i0).max()
    b = point_surface_distance(v0, v1, i1).max()
    return {"triangles": format(len(i1) // 3, ","),
            "result → original": "%.3f %%" % (100 * a / d),
            "original → result": "%.3f %%" % (100 * b / d)}


def decimate(ctx):
    cm = ctx.cm
    for mesh_name, frac in CASES:
        v0, i0 = weld(*ctx.mesh(mesh_name))
        ntri = len(i0) // 3
        target = int(round(ntri * frac))
        big = mesh_name == "big"
        reps = 1 if ctx.quick else (5 if ntri < 20000 else 3)
        columns = ["triangles", "result → original", "original → result"]
        t = Table("decimation of %s to %d %% = %s triangles"
                  % (ctx.mesh_label(mesh_name), round(frac * 100), format(target, ",")),
                  columns + (["peak memory"] if big else []),
                  list(NOTES) + ([PEAK_NOTE] if big else []))

        def measured(fn, setup=None):
            """fn and setup for time_repeat, with the peak memory recorded
            for the big mesh, and the summary column that shows it."""
            if not big:
                return fn, setup, lambda: {}
            peak = PeakMemory(fn, setup)
            return peak, peak.setup, peak.column

        cm_call, cm_setup, cm_peak = measured(lambda _: cm_mesh.decimate(target))
        cm_mesh = None

        def run_cm():
            nonlocal cm_mesh
            cm_mesh = cm.TriMesh(v0, i0)
            return time_repeat(cm_call, reps, setup=cm_setup, warmup=0)
        ctx.run(t, "colmesh TriMesh.decimate", run_cm, needs=("colmesh",), base=True,
                summary=lambda r: dict(_quality(v0, i0, *_cm_arrays(r.results[-1])), **cm_peak()))

        o3d = ctx.peers.get("open3d")

        o3d_call, o3d_setup, o3d_peak = measured(lambda _: o3d_mesh.simplify_quadric_decimation(target))
        o3d_mesh = None

        def run_o3d():
            nonlocal o3d_mesh
            o3d_mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v0.astype(np.float64)),
                                                 o3d.utility.Vector3iVector(i0.reshape(-1, 3)))
            return time_repeat(o3d_call, reps, setup=o3d_setup, warmup=0)

        def q_o3d(r):
            m = r.results[-1]
            return dict(_quality(v0, i0, np.asarray(m.vertices), np.asarray(m.triangles).reshape(-1)),
                        **o3d_peak())
        ctx.run(t, "Open3D simplify_quadric_decimation", run_o3d, needs=("open3d",),
                summary=q_o3d)

        pml = ctx.peers.get("pymeshlab")

        def ms_setup():
            ms = pml.MeshSet()
            ms.add_mesh(pml.Mesh(v0.astype(np.float64), i0.reshape(-1, 3)))
            return ms

        def ms_decimate(ms):
            ms.meshing_decimation_quadric_edge_collapse(targetfacenum=target)
            return ms
        ms_run, ms_setup_measured, ms_peak = measured(ms_decimate, ms_setup)

        def q_pml(r):
            m = r.results[-1].current_mesh()
            return dict(_quality(v0, i0, m.vertex_matrix(), m.face_matrix().reshape(-1)), **ms_peak())
        ctx.run(t, "pymeshlab quadric edge collapse",
                lambda: time_repeat(ms_run, reps, setup=ms_setup_measured, warmup=0),
                needs=("pymeshlab",), summary=q_pml)

        mo = ctx.peers.get("meshoptimizer")
        idx32 = i0.astype(np.uint32)

        def mo_simplify(_):
            dest = np.empty_like(idx32)
            n = mo.simplify(dest, idx32, v0, target_index_count=3 * target, target_error=1.0)
            return dest[:n]
        mo_run, mo_setup, mo_peak = measured(mo_simplify)

        def q_mo(r):
            return dict(_quality(v0, i0, v0, r.results[-1].astype(np.int64)), **mo_peak())
        ctx.run(t, "meshoptimizer simplify", lambda: time_repeat(mo_run, reps, setup=mo_setup, warmup=0),
                needs=("meshoptimizer",), summary=q_mo)
        ctx.add(t)


WORKLOADS = [("decimate", decimate)]
