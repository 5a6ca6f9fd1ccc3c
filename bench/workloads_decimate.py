"""Quadric decimation: time per call and the geometric error of the result."""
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
        reps = 1 if (ctx.quick or big) else (5 if ntri < 20000 else 3)
        t = Table("decimation of %s to %d %% = %s triangles"
                  % (ctx.mesh_label(mesh_name), round(frac * 100), format(target, ",")),
                  ["triangles", "result → original", "original → result"], list(NOTES))

        def run_cm():
            mesh = cm.TriMesh(v0, i0)
            return time_repeat(lambda _: mesh.decimate(target), reps, warmup=0)
        ctx.run(t, "colmesh TriMesh.decimate", run_cm, needs=("colmesh",), base=True,
                summary=lambda r: _quality(v0, i0, *_cm_arrays(r.results[-1])))

        o3d = ctx.peers.get("open3d")

        def run_o3d():
            m = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v0.astype(np.float64)),
                                          o3d.utility.Vector3iVector(i0.reshape(-1, 3)))
            return time_repeat(lambda _: m.simplify_quadric_decimation(target), reps, warmup=0)

        def q_o3d(r):
            m = r.results[-1]
            return _quality(v0, i0, np.asarray(m.vertices), np.asarray(m.triangles).reshape(-1))
        ctx.run(t, "Open3D simplify_quadric_decimation", run_o3d, needs=("open3d",),
                summary=q_o3d)

        pml = ctx.peers.get("pymeshlab")

        def ms_setup():
            ms = pml.MeshSet()
            ms.add_mesh(pml.Mesh(v0.astype(np.float64), i0.reshape(-1, 3)))
            return ms

        def ms_run(ms):
            ms.meshing_decimation_quadric_edge_collapse(targetfacenum=target)
            return ms

        def q_pml(r):
            m = r.results[-1].current_mesh()
            return _quality(v0, i0, m.vertex_matrix(), m.face_matrix().reshape(-1))
        ctx.run(t, "pymeshlab quadric edge collapse",
                lambda: time_repeat(ms_run, reps, setup=ms_setup, warmup=0),
                needs=("pymeshlab",), summary=q_pml)

        mo = ctx.peers.get("meshoptimizer")
        idx32 = i0.astype(np.uint32)

        def mo_run(_):
            dest = np.empty_like(idx32)
            n = mo.simplify(dest, idx32, v0, target_index_count=3 * target, target_error=1.0)
            return dest[:n]

        def q_mo(r):
            return _quality(v0, i0, v0, r.results[-1].astype(np.int64))
        ctx.run(t, "meshoptimizer simplify", lambda: time_repeat(mo_run, reps, warmup=0),
                needs=("meshoptimizer",), summary=q_mo)
        ctx.add(t)


WORKLOADS = [("decimate", decimate)]
