"""Proximity queries: nearest points, mesh–mesh distance over a pose sweep,
inside tests and every crossing along rays."""
import os

import numpy as np

from common import Table, time_each, time_repeat, diagonal, surface_samples, random_rotations, matrix4
from peers import bvh_object, transform_of

CORES_NOTE = ("Run twice: pinned to one core (taskset -c N) for the '1 core' tables, unpinned for the "
              "'all cores' tables (colmesh threads=0; Open3D uses its own thread pool). trimesh is "
              "measured in the one-core run only.")


def _cores():
    """'1 core' when the process may run on one CPU only, else 'all cores'."""
    one = hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) == 1
    return ("1 core", 1) if one else ("all cores", 0)


def _near_points(ctx, name, n, salt):
    v, i = ctx.mesh(name)
    rng = ctx.rng(salt)
    p, nrm = surface_samples(rng, v, i, n)
    off = rng.normal(scale=0.01 * diagonal(v), size=n)
    return (p + off[:, None] * nrm).astype(np.float32)


def closest_points(ctx):
    cm = ctx.cm
    n = 10000 if ctx.quick else 100000
    n_tm = 500 if ctx.quick else 2000
    reps = 3 if ctx.quick else 5
    for name in ("dragon_res3", "big"):
        v, i = ctx.mesh(name)
        pts = _near_points(ctx, name, n, 700 + len(name))
        t = Table("closest points (%s): %s points within about 1 %% of the diagonal of %s"
                  % (_cores()[0], format(n, ","), ctx.mesh_label(name)), ["mean distance"],
                  [CORES_NOTE,
                   "colmesh closest_points: nearest point, distance, triangle and barycentrics, in "
                   "double precision. Open3D RaycastingScene.compute_closest_points (float32). "
                   "trimesh.proximity.closest_point on %s of the points (time per point scaled to "
                   "the batch)." % format(n_tm, ","),
                   "Times are per batch of %s points; scene / mesh building is not timed." % format(n, ",")])
        for label, threads in (_cores(),):
            def run_cm(threads=threads):
                m = cm.TriMesh(v, i)
                return time_repeat(lambda _: colmesh_mean(cm.closest_points(m, pts, threads=threads)), reps)
            ctx.run(t, "colmesh, %s" % label, run_cm, needs=("colmesh",), base=True,
                    summary=lambda r: {"mean distance": "%.3g" % r.results[0]})
            o3d = ctx.peers.get("open3d")
            if o3d is not None:
                def run_o3d(threads=threads):
                    scene = o3d.t.geometry.RaycastingScene()
                    scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(i.reshape(-1, 3).astype(np.uint32)))
                    q = o3d.core.Tensor(pts)

                    def f(_):
                        r = scene.compute_closest_points(q)
                        d = np.linalg.norm(r["points"].numpy() - pts, axis=1)
                        return float(d.mean())
                    return time_repeat(f, reps)
                ctx.run(t, "Open3D compute_closest_points, %s" % label, run_o3d, needs=("open3d",),
                        vs="colmesh, %s" % label, summary=lambda r: {"mean distance": "%.3g" % r.results[0]})
        tm = ctx.peers.get("trimesh")
        if tm is not None and _cores()[1] == 1:
            def run_tm():
                mesh = tm.Trimesh(v.astype(np.float64), i.reshape(-1, 3), process=False)
                sub = pts[:n_tm].astype(np.float64)
                return time_repeat(lambda _: float(tm.proximity.closest_point(mesh, sub)[1].mean()), 1,
                                   warmup=0, per=n_tm / n)
            ctx.run(t, "trimesh closest_point, 1 core", run_tm, needs=("trimesh",), vs="colmesh, 1 core",
                    summary=lambda r: {"mean distance": "%.3g" % r.results[0]})
        ctx.add(t)


def colmesh_mean(r):
    return float(r["distance"].mean())


def _apart_poses(ctx, cm, va, ia, vb, ib, n):
    """Random poses of b around a, moved out along a random direction until
    they no longer touch, then 1 % of the diagonal further."""
    rng = ctx.rng(31)
    lo, hi = va.min(axis=0).astype(np.float64), va.max(axis=0).astype(np.float64)
    centre = 0.5 * (lo + hi)
    d = diagonal(va)
    a, b = cm.TriMesh(va, ia), cm.TriMesh(vb, ib)
    rots = random_rotations(rng, n)
    dirs = rng.normal(size=(n, 3))
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    poses = []
    for k in range(n):
        lo_s, hi_s = 0.0, 2.0 * d
        for _ in range(14):
            mid = 0.5 * (lo_s + hi_s)
            b.transform(np.ascontiguousarray(matrix4(rots[k], centre + mid * dirs[k]), dtype=np.float32))
            if cm.trimesh_trimesh_collision(a, b, first_only=True):
                lo_s = mid
            else:
                hi_s = mid
        poses.append(matrix4(rots[k], centre + (hi_s + 0.01 * d) * dirs[k]))
    return poses


def distance_sweep(ctx):
    cm = ctx.cm
    va, ia = ctx.mesh("bunny")
    vd, idr = ctx.mesh("dragon_res3")
    cd = 0.5 * (vd.min(axis=0).astype(np.float64) + vd.max(axis=0))
    vb = ((vd - cd) * (diagonal(va) / diagonal(vd))).astype(np.float32)
    n = 50 if ctx.quick else 1000
    poses = _apart_poses(ctx, cm, va, ia, vb, idr, n)
    poses32 = [np.ascontiguousarray(p, dtype=np.float32) for p in poses]
    t = Table("mesh–mesh distance: %s poses of dragon_res3 (scaled to the bunny) near but not touching "
              "bunny" % format(n, ","), ["mean distance"],
              ["Timed call = set the pose + one distance query with witness points. Poses: random "
               "rotation, moved out along a random direction until apart, then 1 % of the diagonal "
               "further.",
               "colmesh computes in double over float32 world vertices; fcl and coal in double over "
               "double models (OBBRSS for coal, the default BVH for fcl). 'batch' passes all poses in "
               "one mesh_distance_poses call (time per pose, one thread); compare it with the 'whole sweep "
               "timed' row, the single calls' mean per pose."])

    def summ(r):
        return {"mean distance": "%.4g" % float(np.mean(r.results))}

    def run_cm():
        a, b = cm.TriMesh(va, ia), cm.TriMesh(vb, idr)
        tr, dist = b.transform, cm.mesh_distance

        def one(m):
            tr(m)
            return dist(b, a)["distance"]
        return time_each(one, poses32)
    ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True, summary=summ)

    # The same calls as the first row, the whole sweep timed at once: the
    # mean per pose, which is what the batch row measures (a median per call
    # leaves out the slow poses' tail).
    def run_cm_loop():
        a, b = cm.TriMesh(va, ia), cm.TriMesh(vb, idr)
        tr, dist = b.transform, cm.mesh_distance

        def sweep(_):
            out = []
            for m in poses32:
                tr(m)
                out.append(dist(b, a)["distance"])
            return out
        return time_repeat(sweep, 3, per=n)
    ctx.run(t, "colmesh, whole sweep timed (mean per pose)", run_cm_loop, needs=("colmesh",),
            summary=lambda r: {"mean distance": "%.4g" % float(np.mean(r.results[0]))})

    def run_cm_batch():
        a, b = cm.TriMesh(va, ia), cm.TriMesh(vb, idr)
        stack = np.stack(poses32)
        return time_repeat(lambda _: cm.mesh_distance_poses(b, a, stack)["distance"], 3, per=n)
    ctx.run(t, "colmesh mesh_distance_poses (batch)", run_cm_batch, needs=("colmesh",),
            summary=lambda r: {"mean distance": "%.4g" % float(np.mean(r.results[0]))})

    for peer, name in (("python-fcl", "fcl"), ("coal", "coal")):
        lib = ctx.peers.get(peer)
        if lib is None:
            ctx.run(t, name, None, needs=(peer,))
            continue
        oa, _ma = bvh_object(lib, name, va, ia)
        ob, _mb = bvh_object(lib, name, vb, idr)
        tfs = [transform_of(lib, name, p) for p in poses]
        if name == "fcl":
            req = lib.DistanceRequest(enable_nearest_points=True)
        else:
            req = lib.DistanceRequest()
            req.enable_nearest_points = True
        dist, result, set_tf = lib.distance, lib.DistanceResult, ob.setTransform

        def one(tf):
            set_tf(tf)
            return dist(ob, oa, req, result())
        ctx.run(t, "%s distance" % name, lambda: time_each(one, tfs), needs=(peer,), summary=summ)
    ctx.add(t)


def inside(ctx):
    cm = ctx.cm
    n = 10000 if ctx.quick else 100000
    n_tm = 2000 if ctx.quick else 10000
    reps = 3 if ctx.quick else 5
    name = "dragon_res3"
    v, i = ctx.mesh(name)
    rng = ctx.rng(77)
    lo, hi = v.min(axis=0).astype(np.float64), v.max(axis=0).astype(np.float64)
    pts = (lo + rng.random((n, 3)) * (hi - lo)).astype(np.float32)
    t = Table("inside tests (%s): %s points in the box of %s" % (_cores()[0], format(n, ","), ctx.mesh_label(name)),
              ["inside", "agree with colmesh"],
              [CORES_NOTE,
               "colmesh contains: generalised winding number > 1/2 (hierarchical, within about 0.04 "
               "of the exact sum). Open3D compute_occupancy counts ray crossings. trimesh contains "
               "(ray tests) on %s of the points, time scaled to the batch." % format(n_tm, ",")])
    ref = {}

    def summ(r, sub=None):
        got = np.asarray(r.results[0])
        base = ref.get("colmesh")
        agree = "" if base is None else "%.2f %%" % (100.0 * np.mean(got == base[:len(got)]))
        return {"inside": "%d / %d" % (got.sum(), len(got)), "agree with colmesh": agree}

    for label, threads in (_cores(),):
        def run_cm(threads=threads):
            m = cm.TriMesh(v, i)
            r = time_repeat(lambda _: cm.contains(m, pts, threads=threads), reps)
            ref["colmesh"] = np.asarray(r.results[0])
            return r
        ctx.run(t, "colmesh, %s" % label, run_cm, needs=("colmesh",), base=True, summary=summ)
        o3d = ctx.peers.get("open3d")
        if o3d is not None:
            def run_o3d(threads=threads):
                scene = o3d.t.geometry.RaycastingScene()
                scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(i.reshape(-1, 3).astype(np.uint32)))
                q = o3d.core.Tensor(pts)
                return time_repeat(lambda _: scene.compute_occupancy(q).numpy() > 0.5, reps)
            ctx.run(t, "Open3D compute_occupancy, %s" % label, run_o3d, needs=("open3d",),
                    vs="colmesh, %s" % label, summary=summ)
    tm = ctx.peers.get("trimesh")
    if tm is not None and _cores()[1] == 1:
        def run_tm():
            mesh = tm.Trimesh(v.astype(np.float64), i.reshape(-1, 3), process=False)
            sub = pts[:n_tm].astype(np.float64)
            return time_repeat(lambda _: mesh.contains(sub), 1, warmup=1, per=n_tm / n)
        ctx.run(t, "trimesh contains, 1 core", run_tm, needs=("trimesh",), vs="colmesh, 1 core", summary=summ)
    ctx.add(t)


def all_hits(ctx):
    cm = ctx.cm
    name = "dragon_res3"
    v, i = ctx.mesh(name)
    n = 1000 if ctx.quick else 10000
    reps = 3 if ctx.quick else 10
    rng = ctx.rng(91)
    lo, hi = v.min(axis=0).astype(np.float64), v.max(axis=0).astype(np.float64)
    d = diagonal(v)
    centre = 0.5 * (lo + hi)
    u = rng.normal(size=(n, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    org = centre + u * d
    dirs = lo + (0.1 + 0.8 * rng.random((n, 3))) * (hi - lo) - org
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    org, dirs = org.astype(np.float32), dirs.astype(np.float32)
    tmax = float(np.float32(2.5 * d))
    t = Table("all hits (%s) along %s rays through %s" % (_cores()[0], format(n, ","), ctx.mesh_label(name)),
              ["hits"],
              [CORES_NOTE,
               "colmesh ray_all_hits: every crossing (both faces) with t <= tmax, sorted by t, as a "
               "flat table with per-ray offsets, in double precision. Open3D list_intersections: "
               "every crossing of the unbounded rays (float32)."])
    for label, threads in (_cores(),):
        def run_cm(threads=threads):
            m = cm.TriMesh(v, i)
            return time_repeat(lambda _: len(cm.ray_all_hits(m, org, dirs, tmax, threads=threads)["t"]), reps)
        ctx.run(t, "colmesh, %s" % label, run_cm, needs=("colmesh",), base=True,
                summary=lambda r: {"hits": r.results[0]})
        o3d = ctx.peers.get("open3d")
        if o3d is not None:
            def run_o3d(threads=threads):
                scene = o3d.t.geometry.RaycastingScene()
                scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(i.reshape(-1, 3).astype(np.uint32)))
                rays = o3d.core.Tensor(np.concatenate([org, dirs], axis=1))
                return time_repeat(lambda _: len(scene.list_intersections(rays)["t_hit"]), reps)
            ctx.run(t, "Open3D list_intersections, %s" % label, run_o3d, needs=("open3d",),
                    vs="colmesh, %s" % label, summary=lambda r: {"hits": r.results[0]})
    ctx.add(t)


WORKLOADS = [("closest_points", closest_points), ("distance_sweep", distance_sweep),
             ("inside", inside), ("all_hits", all_hits)]
