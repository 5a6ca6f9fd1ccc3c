"""Batch calls: many rays or poses in one call, on one core and on several
(threads inside the call), and a pose sweep over a local dask cluster.

Rows that say "threads" or "cores" use more than one core: run this
workload once pinned to one core and once with several cores allowed
(taskset -c 0-7 ...); the cores the process may use are in each title.
"""
import os
import sys

import numpy as np

from common import Table, time_repeat, time_each, diagonal, random_rotations, matrix4
from peers import bvh_object, collide_fn, transform_of
from workloads_rays import _rays

HERE = os.path.dirname(os.path.abspath(__file__))


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def batch_rays(ctx):
    cm = ctx.cm
    cores = _cores()
    for mesh_name in ("dragon_res3", "big"):
        v, i = ctx.mesh(mesh_name)
        org, dirs, tmax = _rays(ctx, mesh_name)
        n = len(org)
        reps = 3 if ctx.quick else 7
        t = Table("batch closest-hit rays: %s rays against %s, %d core(s) allowed"
                  % (format(n, ","), ctx.mesh_label(mesh_name), cores), ["hits"],
                  ["Time per ray of one batch call. colmesh ray_hits(closest=True) counts front "
                   "faces only; the peers hit both sides. Open3D and embree use the cores they "
                   "are allowed; colmesh uses threads= (1, or every allowed core)."])

        def hits(r):
            return {"hits": "%d / %d" % (r.results[0], n)}

        for threads in sorted({1, cores}):
            def run_cm(threads=threads):
                mesh = cm.TriMesh(v, i)
                return time_repeat(
                    lambda _: int(cm.ray_hits(mesh, org, dirs, tmax, threads=threads)["hit"].sum()),
                    reps, per=n)
            ctx.run(t, "colmesh ray_hits, threads=%d" % threads, run_cm, needs=("colmesh",),
                    base=threads == 1, summary=hits)
        o3d = ctx.peers.get("open3d")
        if o3d is not None:
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(i.reshape(-1, 3).astype(np.uint32)))
            all_rays = o3d.core.Tensor(np.concatenate([org, dirs], axis=1).astype(np.float32))

            def o3_batch(_):
                return int(np.isfinite(scene.cast_rays(all_rays)["t_hit"].numpy()).sum())
        ctx.run(t, "Open3D RaycastingScene.cast_rays", lambda: time_repeat(o3_batch, reps, per=n),
                needs=("open3d",), summary=hits)
        tm = ctx.peers.get("trimesh") if ctx.have("embreex") else None
        if tm is not None:
            tmesh = tm.Trimesh(v.astype(np.float64), i.reshape(-1, 3), process=False)
            o64, d64 = org.astype(np.float64), dirs.astype(np.float64)

            def tm_batch(_):
                return int((tmesh.ray.intersects_first(o64, d64) >= 0).sum())
        ctx.run(t, "trimesh + embreex intersects_first", lambda: time_repeat(tm_batch, reps, per=n),
                needs=("trimesh", "embreex"), summary=hits)
        ctx.add(t)


def _sweep_meshes(ctx):
    va, ia = ctx.mesh("bunny")
    vd, idr = ctx.mesh("dragon_res3")
    cd = 0.5 * (vd.min(axis=0).astype(np.float64) + vd.max(axis=0))
    vb = ((vd - cd) * (diagonal(va) / diagonal(vd))).astype(np.float32)
    lo, hi = va.min(axis=0).astype(np.float64), va.max(axis=0).astype(np.float64)
    rng = ctx.rng(15)
    n = 1000 if ctx.quick else 10000
    rots = random_rotations(rng, n)
    trans = 0.5 * (lo + hi) + (rng.random((n, 3)) - 0.5) * (hi - lo) * 2.0
    poses = np.stack([matrix4(rots[k], trans[k]) for k in range(n)])
    return (va, ia), (vb, idr), poses


def batch_poses(ctx):
    cm = ctx.cm
    cores = _cores()
    (va, ia), (vb, idr), poses = _sweep_meshes(ctx)
    n = len(poses)
    reps = 3 if ctx.quick else 5
    t = Table("collide_poses, first contact: %s random poses of dragon_res3 (scaled to the bunny) "
              "against bunny, %d core(s) allowed" % (format(n, ","), cores), ["colliding poses"],
              ["colmesh: one collide_poses(dragon, bunny, poses) call, time per pose. "
               "python-fcl: a Python loop of setTransform + collide (num_max_contacts=1) per pose; "
               "fcl has no batch call over poses."])

    def summ(r):
        return {"colliding poses": "%d / %d" % (r.results[0], n)}

    for threads in [k for k in (1, 2, 4, 8) if k == 1 or k <= cores]:
        def run_cm(threads=threads):
            moving = cm.TriMesh(vb, idr)
            fixed = cm.TriMesh(va, ia)
            return time_repeat(lambda _: int(cm.collide_poses(moving, fixed, poses, threads=threads).sum()),
                               reps, per=n)
        ctx.run(t, "colmesh collide_poses, threads=%d" % threads, run_cm, needs=("colmesh",),
                base=threads == 1, summary=summ)
    if ctx.have("python-fcl"):
        lib = ctx.peers.get("python-fcl")
        oa, _ma = bvh_object(lib, "fcl", va, ia)
        ob, _mb = bvh_object(lib, "fcl", vb, idr)
        tfs = [transform_of(lib, "fcl", p) for p in poses]
        f = collide_fn(lib, "fcl", True, 1)

        def fcl_loop(_):
            hits = 0
            for tf in tfs:
                ob.setTransform(tf)
                hits += f(oa, ob) > 0
            return hits
    ctx.run(t, "python-fcl loop, one thread", lambda: time_repeat(fcl_loop, reps, per=n),
            needs=("python-fcl",), summary=summ)
    ctx.add(t)


def batch_dask(ctx):
    cm = ctx.cm
    cores = _cores()
    t = Table("pose sweep over a local dask cluster (examples/sweep_dask.py), first contact, "
              "%d core(s) allowed" % cores, ["colliding poses"],
              ["Time per pose of one whole sweep, cluster start-up excluded, mesh transfer and "
               "per-worker mesh build included. Workers are processes with one thread each; "
               "one colmesh thread per task."])
    try:
        import distributed
    except Exception as exc:
        t.skip("dask cluster", "dask.distributed missing (%s)" % exc)
        ctx.add(t)
        return
    sys.path.insert(0, os.path.join(HERE, "..", "examples"))
    import sweep_dask

    (va, ia), (vb, idr), poses = _sweep_meshes(ctx)
    poses = np.concatenate([poses] * (1 if ctx.quick else 4))
    n = len(poses)

    def summ(r):
        return {"colliding poses": "%d / %d" % (r.results[0], n)}

    def one_process():
        moving = cm.TriMesh(vb, idr)
        fixed = cm.TriMesh(va, ia)
        return time_repeat(lambda _: int(cm.collide_poses(moving, fixed, poses).sum()), 3, per=n)
    ctx.run(t, "one process, collide_poses threads=1", one_process, needs=("colmesh",), base=True,
            summary=summ)
    for workers in sorted({2, min(8, cores)}):
        if workers > cores:
            continue

        def run(workers=workers):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                return time_repeat(
                    lambda _: int(sweep_dask.sweep(client, (vb, idr), (va, ia), np.eye(4), poses,
                                                   chunk=max(500, n // (4 * workers)),
                                                   progress=False).sum()), 3, per=n)
        ctx.run(t, "dask LocalCluster, %d worker processes" % workers, run, needs=("colmesh",),
                summary=summ)
    ctx.add(t)


WORKLOADS = [("batch_rays", batch_rays), ("batch_poses", batch_poses), ("batch_dask", batch_dask)]
