"""Mesh–mesh collision: fixed pairs and a sweep of random poses."""
import numpy as np

from common import (Table, time_repeat, time_each, diagonal, rotation_about, random_rotations,
                    matrix4, height_field, surface_samples, fmt_ratio, mean_edge)
from peers import ALL_CONTACTS, bvh_object, collide_fn, transform_of

LIBS = (("python-fcl", "fcl"), ("coal", "coal"))

NOTE_CONTACTS = (
    "fcl and coal report one contact per intersecting triangle pair (up to num_max_contacts); "
    "colmesh merges the points of all touching triangle pairs to one contact per spatial key "
    "(the least deep one), so the counts differ by design.")
NOTE_OFF = ("'contacts off' asks fcl/coal for the colliding triangle pairs only (enable_contact "
            "false): no contact points or normals; colmesh has no such mode.")
NOTE_STATIC = ("The meshes stay where they are: each implementation is built and posed once "
               "(untimed), then %d calls are timed after one warm-up. colmesh's first calls at a "
               "new pose also compute world data where its walk looks, and cost more: the second "
               "colmesh row times the first calls after one warm-up, as the all-contacts table does.")
NOTE_POSE = ("colmesh keeps the pose in the mesh (TriMesh.transform); fcl/coal keep it in the "
             "CollisionObject (setTransform) and test their BVHs under the relative transform. The "
             "timed call is setting the pose + the query for all of them.")


def _pair_tables(ctx, label, va, ia, vb, ib, m4b, reps, reps_first):
    cm = ctx.cm
    tables = {
        "all": Table("mesh–mesh %s, all contacts" % label, ["contacts"],
                     [NOTE_CONTACTS, NOTE_OFF]),
        "first": Table("mesh–mesh %s, first contact" % label, ["contacts"],
                       ["first contact: colmesh first_only=True; fcl/coal num_max_contacts=1.",
                        NOTE_STATIC % reps_first, NOTE_OFF]),
    }

    def cm_setup():
        a = cm.TriMesh(va, ia)
        b = cm.TriMesh(vb, ib)
        b.transform(np.ascontiguousarray(m4b, dtype=np.float32))
        return a, b

    for mode, first in (("all", False), ("first", True)):
        t = tables[mode]
        n = reps_first if first else reps

        def run_cm(first=first, n=n):
            a, b = cm_setup()
            return time_repeat(lambda _: len(cm.trimesh_trimesh_collision(a, b, first_only=first)),
                               n)
        ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True,
                summary=lambda r: {"contacts": r.results[0]})
        if first:
            ctx.run(t, "colmesh, the first %d calls at a new pose" % reps, lambda: run_cm(n=reps),
                    needs=("colmesh",), summary=lambda r: {"contacts": r.results[0]})
        for peer, name in LIBS:
            if not ctx.have(peer):
                ctx.run(t, "%s contacts on" % name, None, needs=(peer,))
                continue
            lib = ctx.peers.get(peer)
            oa, _ma = bvh_object(lib, name, va, ia)
            ob, _mb = bvh_object(lib, name, vb, ib, m4b)
            for contacts in (True, False):
                f = collide_fn(lib, name, contacts, 1 if first else ALL_CONTACTS)
                ctx.run(t, "%s contacts %s" % (name, "on" if contacts else "off"),
                        lambda f=f, n=n: time_repeat(lambda _: f(oa, ob), n), needs=(peer,),
                        summary=lambda r: {"contacts": r.results[0]})
        ctx.add(t)


def mesh_mesh(ctx):
    reps = 3 if ctx.quick else 20
    v, i = ctx.mesh("bunny")
    d = diagonal(v)
    shift = np.array([0.012, 0.008, 0.005]) * d
    _pair_tables(ctx, "bunny vs displaced bunny (shift %.1f %% of diagonal)"
                 % (100 * np.linalg.norm(shift) / d),
                 v, i, v, i, matrix4(np.eye(3), shift), reps, 5 * reps)

    v, i = ctx.mesh("dragon_res3")
    c = 0.5 * (v.min(axis=0).astype(np.float64) + v.max(axis=0))
    r = rotation_about((0, 1, 0), 10.0)
    m4 = matrix4(r, c - r @ c)  # a rotation by 10 degrees about the vertical axis through the centre
    _pair_tables(ctx, "dragon_res3 vs copy rotated 10° about its centre", v, i, v, i, m4,
                 max(3, reps // 4), 5 * reps)


def pose_sweep(ctx):
    """transform + collision for random poses of a dragon around a bunny."""
    cm = ctx.cm
    va, ia = ctx.mesh("bunny")
    vd, idr = ctx.mesh("dragon_res3")
    # The dragon scaled to the bunny's size and centred on its own origin.
    cd = 0.5 * (vd.min(axis=0).astype(np.float64) + vd.max(axis=0))
    scale = diagonal(va) / diagonal(vd)
    vb = ((vd - cd) * scale).astype(np.float32)
    lo, hi = va.min(axis=0).astype(np.float64), va.max(axis=0).astype(np.float64)
    rng = ctx.rng(11)
    n = ctx.n_poses
    rots = random_rotations(rng, n)
    centre = 0.5 * (lo + hi)
    trans = centre + (rng.random((n, 3)) - 0.5) * (hi - lo) * 2.0
    poses = [matrix4(rots[k], trans[k]) for k in range(n)]
    poses32 = [np.ascontiguousarray(p, dtype=np.float32) for p in poses]

    for mode, first in (("first contact", True), ("all contacts", False)):
        t = Table("pose sweep: %s random poses of dragon_res3 (scaled to the bunny) against bunny, "
                  "%s" % (format(n, ","), mode), ["colliding poses", "contacts (mean)"],
                  [NOTE_POSE, NOTE_CONTACTS if not first else
                   "first contact: colmesh first_only=True; fcl/coal num_max_contacts=1.",
                   NOTE_OFF])

        def summ(r):
            counts = np.asarray(r.results)
            return {"colliding poses": "%d / %d" % ((counts > 0).sum(), len(counts)),
                    "contacts (mean)": "%.1f" % counts.mean()}

        def run_cm(first=first):
            a = cm.TriMesh(va, ia)
            b = cm.TriMesh(vb, idr)
            coll, tr = cm.trimesh_trimesh_collision, b.transform

            def one(m):
                tr(m)
                return len(coll(a, b, first_only=first))
            return time_each(one, poses32)
        ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True, summary=summ)

        for peer, name in LIBS:
            if not ctx.have(peer):
                ctx.run(t, "%s contacts on" % name, None, needs=(peer,))
                continue
            lib = ctx.peers.get(peer)
            oa, _ma = bvh_object(lib, name, va, ia)
            ob, _mb = bvh_object(lib, name, vb, idr)
            tfs = [transform_of(lib, name, p) for p in poses]
            for contacts in (True, False):
                f = collide_fn(lib, name, contacts, 1 if first else ALL_CONTACTS)
                set_tf = ob.setTransform

                def one(tf, f=f, set_tf=set_tf):
                    set_tf(tf)
                    return f(oa, ob)
                ctx.run(t, "%s contacts %s" % (name, "on" if contacts else "off"),
                        lambda one=one: time_each(one, tfs), needs=(peer,), summary=summ)
        ctx.add(t)


def _fields(ctx):
    """Height fields of the same extent and surface at three resolutions."""
    cells = ((96, 48), (224, 112), ctx.big_cells) if ctx.quick else \
        ((192, 96), (448, 224), ctx.big_cells)
    out = []
    for c in cells:
        name = "big" if c == ctx.big_cells else "field %dx%d" % c
        if name not in ctx._meshes:
            ctx._meshes[name] = height_field(*c)
        out.append(ctx._meshes[name])
    return out


def pose_scaling(ctx):
    """Per-pose cost against the mesh size: a height field moved to a random
    pose, then one query: its first contact with a small fixed mesh, or a
    sphere's contacts."""
    cm = ctx.cm
    fields = _fields(ctx)
    n = ctx.n_poses
    budget = 1.0 if ctx.quick else 3.0
    # The bunny, 0.1 across, centred on the origin; the sphere at the origin.
    vb, ib = ctx.mesh("bunny")
    cb = 0.5 * (vb.min(axis=0).astype(np.float64) + vb.max(axis=0))
    probe = ((vb - cb) * (0.1 / diagonal(vb))).astype(np.float32)
    rots = random_rotations(ctx.rng(21), n)
    queries = (("first contact with a bunny 0.1 across (first_only)", "mesh"),
               ("contacts of a sphere of radius 2 mean edges (all contacts)", "sphere"))
    built = {}  # (library, triangles) -> the field's CollisionObject and model, built once
    for title, kind in queries:
        t = Table("per-pose cost against mesh size: height field (2 x 1) moved to %s random poses, "
                  "then %s" % (format(n, ","), title),
                  ["triangles", "touching poses", "contacts (mean)", "× smallest"],
                  ["Timed call: set the field's pose, then one query. Each pose puts a random "
                   "point of the field's surface at the origin (for the sphere: within one "
                   "radius of it along the normal), so nearly every pose touches.",
                   "'× smallest' is the row's time over the same library's time on the smallest "
                   "field: 1 means the cost does not grow with the mesh. The ratio column compares "
                   "each peer with colmesh on the same field.",
                   "fcl / coal: setTransform on the field's CollisionObject, then collide with "
                   "contacts on (num_max_contacts 1 for the first contact, all for the sphere).",
                   "A row stops after about %g s of timed calls (at least 20 poses)." % budget])
        smallest = {}
        for (v, i) in fields:
            tris = len(i) // 3
            label = format(tris, ",")
            rng = ctx.rng(22 + tris % 1000)
            radius = float(np.float32(2.0 * mean_edge(v, i)))
            p, nrm = surface_samples(rng, v, i, n)
            if kind == "sphere":
                p = p + nrm * rng.uniform(-1.0, 1.0, size=(n, 1)) * radius
            poses = [matrix4(r, -(r @ q)) for r, q in zip(rots, p)]
            poses32 = [np.ascontiguousarray(m, dtype=np.float32) for m in poses]

            def summ(r, tris=tris):
                counts = np.asarray(r.results)
                return {"triangles": format(tris, ","),
                        "touching poses": "%d / %d" % ((counts > 0).sum(), len(counts)),
                        "contacts (mean)": "%.1f" % counts.mean()}

            def run_cm(v=v, i=i, radius=radius):
                field = cm.TriMesh(v, i)
                tr = field.transform
                if kind == "mesh":
                    other = cm.TriMesh(probe, ib)
                    coll = cm.trimesh_trimesh_collision

                    def one(m):
                        tr(m)
                        return len(coll(field, other, True))
                else:
                    coll = cm.trimesh_sphere_collision

                    def one(m):
                        tr(m)
                        return len(coll(field, (0.0, 0.0, 0.0), radius))
                return time_each(one, poses32, budget=budget)
            name = "colmesh, %s triangles" % label
            r = ctx.run(t, name, run_cm, needs=("colmesh",), base=not smallest,
                        vs=name if smallest else None, summary=summ)
            base_name = name
            smallest.setdefault("colmesh", r)

            for peer, lib_name in LIBS:
                row = "%s, %s triangles" % (lib_name, label)
                if not ctx.have(peer):
                    ctx.run(t, row, None, needs=(peer,), vs=base_name)
                    continue
                lib = ctx.peers.get(peer)
                if (lib_name, tris) not in built:
                    built[(lib_name, tris)] = bvh_object(lib, lib_name, v, i)
                of = built[(lib_name, tris)][0]
                if kind == "mesh":
                    oo, _mo = bvh_object(lib, lib_name, probe, ib)
                    f = collide_fn(lib, lib_name, True, 1)
                else:
                    oo = lib.CollisionObject(lib.Sphere(radius))
                    f = collide_fn(lib, lib_name, True, ALL_CONTACTS)
                tfs = [transform_of(lib, lib_name, m) for m in poses]

                def one(tf, f=f, set_tf=of.setTransform, oo=oo, of=of):
                    set_tf(tf)
                    return f(of, oo)
                r = ctx.run(t, row, lambda one=one: time_each(one, tfs, budget=budget),
                            needs=(peer,), vs=base_name, summary=summ)
                smallest.setdefault(lib_name, r)
        for row in t.rows:
            lib_name = row["name"].split(",")[0]
            first = smallest.get(lib_name)
            if first is not None and row["median"] is not None:
                row["extra"]["× smallest"] = fmt_ratio(row["median"] / first.median)
        ctx.add(t)


WORKLOADS = [("mesh_mesh", mesh_mesh), ("pose_sweep", pose_sweep),
             ("pose_scaling", pose_scaling)]
