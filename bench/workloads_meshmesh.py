"""Mesh–mesh collision: fixed pairs and a sweep of random poses."""
import numpy as np

from common import Table, time_repeat, time_each, diagonal, rotation_about, random_rotations, matrix4
from peers import ALL_CONTACTS, bvh_object, collide_fn, transform_of

LIBS = (("python-fcl", "fcl"), ("coal", "coal"))

NOTE_CONTACTS = (
    "fcl and coal report one contact per intersecting triangle pair (up to num_max_contacts); "
    "colmesh merges the points of all touching triangle pairs to one contact per spatial key "
    "(the least deep one), so the counts differ by design.")
NOTE_OFF = ("'contacts off' asks fcl/coal for the colliding triangle pairs only (enable_contact "
            "false): no contact points or normals; colmesh has no such mode.")
NOTE_POSE = ("colmesh keeps the mesh pose in the mesh: transform() re-transforms every vertex and "
             "rebuilds the triangle boxes; fcl/coal only store the pose and test the BVHs under the "
             "relative transform. The timed call is transform + collision for all of them.")


def _pair_tables(ctx, label, va, ia, vb, ib, m4b, reps):
    cm = ctx.cm
    tables = {
        "all": Table("mesh–mesh %s, all contacts" % label, ["contacts"],
                     [NOTE_CONTACTS, NOTE_OFF]),
        "first": Table("mesh–mesh %s, first contact" % label, ["contacts"],
                       ["first contact: colmesh first_only=True; fcl/coal num_max_contacts=1.",
                        NOTE_OFF]),
    }

    def cm_setup():
        a = cm.TriMesh(va, ia)
        b = cm.TriMesh(vb, ib)
        b.transform(np.ascontiguousarray(m4b, dtype=np.float32))
        return a, b

    for mode, first in (("all", False), ("first", True)):
        t = tables[mode]

        def run_cm(first=first):
            a, b = cm_setup()
            return time_repeat(lambda _: len(cm.trimesh_trimesh_collision(a, b, first_only=first)),
                               reps)
        ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True,
                summary=lambda r: {"contacts": r.results[0]})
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
                        lambda f=f: time_repeat(lambda _: f(oa, ob), reps), needs=(peer,),
                        summary=lambda r: {"contacts": r.results[0]})
        ctx.add(t)


def mesh_mesh(ctx):
    reps = 3 if ctx.quick else 20
    v, i = ctx.mesh("bunny")
    d = diagonal(v)
    shift = np.array([0.012, 0.008, 0.005]) * d
    _pair_tables(ctx, "bunny vs displaced bunny (shift %.1f %% of diagonal)"
                 % (100 * np.linalg.norm(shift) / d),
                 v, i, v, i, matrix4(np.eye(3), shift), reps)

    v, i = ctx.mesh("dragon_res3")
    c = 0.5 * (v.min(axis=0).astype(np.float64) + v.max(axis=0))
    r = rotation_about((0, 1, 0), 10.0)
    m4 = matrix4(r, c - r @ c)  # a rotation by 10 degrees about the vertical axis through the centre
    _pair_tables(ctx, "dragon_res3 vs copy rotated 10° about its centre", v, i, v, i, m4,
                 max(3, reps // 4))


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


WORKLOADS = [("mesh_mesh", mesh_mesh), ("pose_sweep", pose_sweep)]
