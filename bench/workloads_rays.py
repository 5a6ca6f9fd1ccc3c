"""Ray queries: first hit and closest hit, one ray per call (and batches)."""
import numpy as np

from common import Table, time_each, time_repeat, diagonal, random_rotations, matrix4

MESHES = ("dragon_res3", "big")

NOTES = [
    "colmesh counts front faces only (the ray must travel against the triangle normal); embree "
    "(through trimesh) and Open3D hit both sides. The rays start outside the mesh, so the first "
    "surface met is nearly always a front face and the hit counts should agree closely.",
    "tmax reaches past the far side of the mesh, so the peers' unbounded rays (trimesh) answer the "
    "same question; Open3D's test_occlusions gets tfar = tmax.",
    "The tmax = inf row asks the same rays with no limit on the segment (the same hits, since "
    "tmax already reaches past the far side of the mesh).",
    "The posed row moves the mesh once (a rotation and a shift) and the rays with it, so it asks "
    "the same questions of a mesh that is not at the identity.",
    "Per-call rows pass one ray per call; the rays are prepared in each library's form before "
    "timing (tuples for colmesh, (1, 3) arrays for trimesh, (1, 6) tensors for Open3D). Batch rows "
    "pass all rays in one call and report the time per ray; Open3D may use every core the run "
    "may use.",
]


def _rays(ctx, mesh_name):
    v, _i = ctx.mesh(mesh_name)
    rng = ctx.rng(400 + MESHES.index(mesh_name))
    n = ctx.n_queries
    lo, hi = v.min(axis=0).astype(np.float64), v.max(axis=0).astype(np.float64)
    d = diagonal(v)
    centre = 0.5 * (lo + hi)
    if mesh_name == "big":
        # From above the height field, down at up to 30 degrees from vertical.
        org = np.empty((n, 3))
        org[:, :2] = lo[:2] + rng.random((n, 2)) * (hi[:2] - lo[:2])
        org[:, 2] = hi[2] + 0.2
        tilt = np.radians(30.0) * np.sqrt(rng.random(n))
        az = rng.random(n) * 2 * np.pi
        dirs = np.stack([np.sin(tilt) * np.cos(az), np.sin(tilt) * np.sin(az), -np.cos(tilt)], 1)
        tmax = 2.0 * (hi[2] - lo[2] + 0.2) / np.cos(np.radians(30.0))
    else:
        # From a sphere around the mesh towards random points of its box.
        u = rng.normal(size=(n, 3))
        u /= np.linalg.norm(u, axis=1, keepdims=True)
        org = centre + u * d
        target = lo + (0.1 + 0.8 * rng.random((n, 3))) * (hi - lo)
        dirs = target - org
        dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
        tmax = 2.5 * d
    return org.astype(np.float32), dirs.astype(np.float32), float(np.float32(tmax))


def rays(ctx):
    cm = ctx.cm
    for mesh_name in MESHES:
        v, i = ctx.mesh(mesh_name)
        org, dirs, tmax = _rays(ctx, mesh_name)
        n = len(org)
        label = ctx.mesh_label(mesh_name)
        notes = list(NOTES)
        items = [(k, tuple(map(float, o)), tuple(map(float, d)))
                 for k, (o, d) in enumerate(zip(org, dirs))]
        tm = ctx.peers.get("trimesh") if ctx.have("embreex") else None
        o3d = ctx.peers.get("open3d")
        tmesh = scene = None
        if tm is not None:
            tmesh = tm.Trimesh(v.astype(np.float64), i.reshape(-1, 3), process=False)
            if "embree" not in type(tmesh.ray).__module__:
                notes.append("trimesh did not pick its embree ray engine here (%s)."
                             % type(tmesh.ray).__module__)
        if o3d is not None:
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(i.reshape(-1, 3).astype(np.uint32)))
        org64, dirs64 = org.astype(np.float64), dirs.astype(np.float64)
        one_o = [org64[k:k + 1] for k in range(n)]
        one_d = [dirs64[k:k + 1] for k in range(n)]
        packed = np.concatenate([org, dirs], axis=1).astype(np.float32)
        tensors = [o3d.core.Tensor(packed[k:k + 1]) for k in range(n)] if o3d else None
        all_rays = o3d.core.Tensor(packed) if o3d else None
        reps = 3 if ctx.quick else 10
        closest = {}
        rot = random_rotations(ctx.rng(450 + MESHES.index(mesh_name)), 1)[0]
        pose = matrix4(rot, (0.3, -0.2, 0.1))
        posed_items = [(k, tuple(map(float, rot @ o + pose[:3, 3])), tuple(map(float, rot @ d)))
                       for k, (o, d) in enumerate(zip(org64, dirs64))]

        for mode in ("first hit", "closest hit"):
            first = mode == "first hit"
            t = Table("ray, %s: %s rays against %s" % (mode, format(n, ","), label), ["hits"],
                      notes + ([
                          "first hit: colmesh returns the first front-face hit in its candidate "
                          "order (not the nearest); trimesh intersects_any and Open3D "
                          "test_occlusions answer hit / no hit only."] if first else [
                          "closest hit: colmesh returns a Contact (point, normal, t, triangle); "
                          "trimesh intersects_first returns the triangle index; Open3D cast_rays "
                          "returns t, triangle, barycentrics and normal as tensors."]))

            def hits(r):
                return {"hits": "%d / %d" % (int(np.sum(r.results)), n)}

            def run_cm(first=first, limit=tmax):
                mesh = cm.TriMesh(v, i)
                f = cm.trimesh_ray_collision if first else cm.trimesh_ray_closest_collision
                out = [None] * n

                def one(item):
                    c = f(mesh, item[1], item[2], limit)
                    out[item[0]] = c
                    return c is not None
                r = time_each(one, items)
                if not first and limit == tmax:
                    closest["colmesh"] = [None if c is None else int(c.feature1) for c in out]
                return r
            ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True, summary=hits)
            ctx.run(t, "colmesh, tmax = inf", lambda first=first: run_cm(first, float("inf")),
                    needs=("colmesh",), vs="colmesh", summary=hits)

            def run_posed(first=first):
                # The mesh moved once, the rays moved with it: the same hits.
                mesh = cm.TriMesh(v, i)
                mesh.transform(np.ascontiguousarray(pose, dtype=np.float32))
                f = cm.trimesh_ray_collision if first else cm.trimesh_ray_closest_collision
                return time_each(lambda item: f(mesh, item[1], item[2], tmax) is not None,
                                 posed_items)
            ctx.run(t, "colmesh, mesh and rays moved to a pose", run_posed, needs=("colmesh",),
                    vs="colmesh", summary=hits)

            # trimesh with embree: one ray per call, then the batch call.
            if tmesh is not None:
                ray = tmesh.ray
                if first:
                    def tm_one(k, ray=ray):
                        return bool(ray.intersects_any(one_o[k], one_d[k])[0])

                    def tm_batch(_):
                        return int(ray.intersects_any(org64, dirs64).sum())
                else:
                    def tm_one(k, ray=ray):
                        return int(ray.intersects_first(one_o[k], one_d[k])[0]) >= 0

                    def tm_batch(_):
                        return int((ray.intersects_first(org64, dirs64) >= 0).sum())
            ctx.run(t, "trimesh + embreex, one ray per call",
                    lambda: time_each(tm_one, list(range(n))), needs=("trimesh", "embreex"),
                    summary=hits)
            ctx.run(t, "trimesh + embreex, batch of %s (per ray)" % format(n, ","),
                    lambda: time_repeat(tm_batch, reps, per=n), needs=("trimesh", "embreex"),
                    summary=lambda r: {"hits": "%d / %d" % (r.results[0], n)})

            # Open3D RaycastingScene.
            if scene is not None:
                if first:
                    def o3_one(k, scene=scene):
                        return bool(scene.test_occlusions(tensors[k], tfar=tmax).numpy()[0])

                    def o3_batch(_):
                        return int(scene.test_occlusions(all_rays, tfar=tmax).numpy().sum())
                else:
                    def o3_one(k, scene=scene):
                        return bool(np.isfinite(scene.cast_rays(tensors[k])["t_hit"].numpy()[0]))

                    def o3_batch(_):
                        res = scene.cast_rays(all_rays)
                        return int(np.isfinite(res["t_hit"].numpy()).sum())
            ctx.run(t, "Open3D RaycastingScene, one ray per call",
                    lambda: time_each(o3_one, list(range(n))), needs=("open3d",), summary=hits)
            ctx.run(t, "Open3D RaycastingScene, batch of %s (per ray)" % format(n, ","),
                    lambda: time_repeat(o3_batch, reps, per=n), needs=("open3d",),
                    summary=lambda r: {"hits": "%d / %d" % (r.results[0], n)})

            if not first and scene is not None and "colmesh" in closest:
                ids = scene.cast_rays(all_rays)["primitive_ids"].numpy()
                ours = closest["colmesh"]
                both = [(a, int(b)) for a, b in zip(ours, ids) if a is not None]
                same = sum(1 for a, b in both if a == b)
                t.note("Closest triangle of colmesh equals Open3D's for %d of the %d rays that "
                       "colmesh hits." % (same, len(both)))
            ctx.add(t)


WORKLOADS = [("rays", rays)]
