"""Mesh–sphere, mesh–capsule and mesh–plane queries."""
import numpy as np

from common import Table, time_each, mean_edge, surface_samples, rotation_z_to
from peers import ALL_CONTACTS, bvh_object, collide_fn

LIBS = (("python-fcl", "fcl"), ("coal", "coal"))
MESHES = ("dragon_res3", "big")

NOTE_SHAPE = ("fcl and coal report up to num_max_contacts contacts, one per touching triangle; "
              "colmesh returns one contact per spatial key after merging, so the counts differ.")
NOTE_OFF = ("'contacts off' (enable_contact false): fcl/coal count the touching triangles (or, "
            "with num_max_contacts=1, answer collide / no collide) without contact points.")
NOTE_INPUT = ("Queries are prepared in each library's native form before timing (tuples of floats "
              "for colmesh, pose objects for fcl/coal); the fcl/coal call sets the shape's pose and "
              "collides it with the mesh's BVH, built once.")


def _summary(r):
    counts = np.asarray(r.results)
    return {"hits": "%d / %d" % ((counts > 0).sum(), len(counts)),
            "contacts (mean)": "%.1f" % counts.mean()}


def _query_tables(ctx, kind, mesh_name, cm_query, peer_shape, peer_poses):
    """Tables 'all contacts' and 'first contact' for one shape and one mesh.

    cm_query(mesh, first) -> fn(item) returning the contact count.
    peer_shape(lib, name) -> the library's shape geometry.
    peer_poses(lib, name) -> list of poses (fcl Transform / coal Transform3s).
    """
    cm = ctx.cm
    v, i = ctx.mesh(mesh_name)
    label = ctx.mesh_label(mesh_name)
    n = ctx.n_queries
    for mode, first in (("all contacts", False), ("first contact", True)):
        t = Table("%s: %s queries against %s, %s" % (kind, format(n, ","), label, mode),
                  ["hits", "contacts (mean)"],
                  [NOTE_SHAPE if not first else
                   "first contact: colmesh first_only=True; fcl/coal num_max_contacts=1.",
                   NOTE_OFF, NOTE_INPUT])

        def run_cm(first=first):
            mesh = cm.TriMesh(v, i)
            return cm_query(mesh, first)
        ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True, summary=_summary)

        for peer, name in LIBS:
            if not ctx.have(peer):
                ctx.run(t, "%s contacts on" % name, None, needs=(peer,))
                continue
            lib = ctx.peers.get(peer)
            om, _model = bvh_object(lib, name, v, i)
            shape = peer_shape(lib, name)
            os_ = lib.CollisionObject(shape)
            poses = peer_poses(lib, name)
            for contacts in (True, False):
                f = collide_fn(lib, name, contacts, 1 if first else ALL_CONTACTS)
                set_tf = os_.setTransform

                def one(tf, f=f, set_tf=set_tf):
                    set_tf(tf)
                    return f(om, os_)
                ctx.run(t, "%s contacts %s" % (name, "on" if contacts else "off"),
                        lambda one=one: time_each(one, poses), needs=(peer,), summary=_summary)
        ctx.add(t)


def _pose(lib, name, r, c):
    if name == "fcl":
        return lib.Transform(np.ascontiguousarray(r, dtype=np.float64), np.asarray(c, np.float64))
    return lib.Transform3s(np.ascontiguousarray(r, dtype=np.float64), np.asarray(c, np.float64))


def sphere(ctx):
    for k, mesh_name in enumerate(MESHES):
        v, i = ctx.mesh(mesh_name)
        rng = ctx.rng(100 + k)
        radius = 2.0 * mean_edge(v, i)
        p, nrm = surface_samples(rng, v, i, ctx.n_queries)
        # Centres from 3 radii in front of the surface to 1 radius behind it.
        centres = p + nrm * rng.uniform(-1.0, 3.0, size=(len(p), 1)) * radius
        items = [tuple(map(float, c)) for c in centres]
        r32 = float(np.float32(radius))

        def cm_query(mesh, first):
            f = ctx.cm.trimesh_sphere_collision
            return time_each(lambda c: len(f(mesh, c, r32, first)), items)

        def shape(lib, name):
            return lib.Sphere(radius)

        def poses(lib, name):
            return [_pose(lib, name, np.eye(3), c) for c in centres]
        _query_tables(ctx, "sphere (radius = 2 mean edges)", mesh_name, cm_query, shape, poses)


def capsule(ctx):
    for k, mesh_name in enumerate(MESHES):
        v, i = ctx.mesh(mesh_name)
        rng = ctx.rng(200 + k)
        radius = 1.5 * mean_edge(v, i)
        half = 3.0 * radius
        p, nrm = surface_samples(rng, v, i, ctx.n_queries)
        centres = p + nrm * rng.uniform(-1.0, 3.0, size=(len(p), 1)) * radius
        dirs = rng.normal(size=(len(p), 3))
        dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
        p1, p2 = centres - half * dirs, centres + half * dirs
        items = [(tuple(map(float, a)), tuple(map(float, b))) for a, b in zip(p1, p2)]
        rots = [rotation_z_to(d) for d in dirs]
        r32 = float(np.float32(radius))

        def cm_query(mesh, first):
            f = ctx.cm.trimesh_capsule_collision
            return time_each(lambda ab: len(f(mesh, ab[0], ab[1], r32, first)), items)

        def shape(lib, name):
            return lib.Capsule(radius, 2.0 * half)

        def poses(lib, name):
            return [_pose(lib, name, r, c) for r, c in zip(rots, centres)]
        _query_tables(ctx, "capsule (radius = 1.5 mean edges, length = 4 radii)", mesh_name,
                      cm_query, shape, poses)


def plane(ctx):
    cm = ctx.cm
    for k, mesh_name in enumerate(MESHES):
        v, i = ctx.mesh(mesh_name)
        rng = ctx.rng(300 + k)
        count = (20 if ctx.quick else 200) if mesh_name != "big" else (3 if ctx.quick else 20)
        lo, hi = v.min(axis=0).astype(np.float64), v.max(axis=0).astype(np.float64)
        normals = rng.normal(size=(count, 3))
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        points = lo + rng.random((count, 3)) * (hi - lo)
        planes = [tuple(map(float, np.float32(list(nv) + [float(nv @ pv)])))
                  for nv, pv in zip(normals, points)]
        label = ctx.mesh_label(mesh_name)
        for mode, first in (("all vertices", False), ("first vertex", True)):
            t = Table("plane: %d queries against %s, %s" % (count, label, mode),
                      ["vertices reported (mean)"],
                      ["A vertex is reported when a·x + b·y + c·z − d ≤ 0, with its penetration "
                       "d − (a·x + b·y + c·z).",
                       "colmesh returns a list of (point array, penetration) tuples, one Python "
                       "object per vertex; NumPy returns two arrays (points, penetrations) from "
                       "the (transformed) float32 vertex array.",
                       "first vertex: colmesh stops at the first vertex behind the plane; NumPy "
                       "still evaluates every vertex, then takes the first."])

            def summ(r):
                return {"vertices reported (mean)": "%.1f" % np.mean(r.results)}

            def run_cm(first=first):
                mesh = cm.TriMesh(v, i)
                f = cm.trimesh_plane_collision
                return time_each(lambda p: len(f(mesh, p, first)), planes, warmup=1)
            ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True, summary=summ)

            vv = np.ascontiguousarray(v, dtype=np.float32)
            np_planes = [(np.array(p[:3], dtype=np.float32), np.float32(p[3])) for p in planes]
            if first:
                def np_query(p):
                    r = vv @ p[0] - p[1]
                    hit = np.flatnonzero(r <= 0)
                    if hit.size == 0:
                        return 0
                    j = hit[0]
                    _point, _pen = vv[j], -r[j]
                    return 1
            else:
                def np_query(p):
                    r = vv @ p[0] - p[1]
                    mask = r <= 0
                    pts, pen = vv[mask], -r[mask]
                    return len(pen)
            ctx.run(t, "NumPy (vectorised)", lambda q=np_query: time_each(q, np_planes, warmup=1),
                    summary=summ)
            ctx.add(t)


WORKLOADS = [("sphere", sphere), ("capsule", capsule), ("plane", plane)]
