"""Box sets: all overlapping pairs between two sets of boxes."""
import numpy as np

from common import Table, time_interleaved, time_repeat


def _boxes(rng, n, h):
    centre = rng.random((n, 3))
    half = h * (0.5 + rng.random((n, 3)))
    lo = (centre - half).astype(np.float32)
    hi = (centre + half).astype(np.float32)
    return lo, hi


def _box_mesh_arrays(lo, hi):
    """One triangle per box whose bounding box is exactly that box."""
    n = len(lo)
    v = np.empty((n, 3, 3), dtype=np.float32)
    v[:, 0] = lo
    v[:, 1] = hi
    v[:, 2] = np.stack([lo[:, 0], hi[:, 1], lo[:, 2]], axis=1)
    return v.reshape(-1, 3), np.arange(3 * n, dtype=np.int32)


def _box_rows(lo, hi):
    """(n, 6) rows (min x, max x, min y, max y, min z, max z)."""
    return np.ascontiguousarray(np.stack([lo[:, 0], hi[:, 0], lo[:, 1], hi[:, 1], lo[:, 2], hi[:, 2]], axis=1))


def _exact_pairs(lo_a, hi_a, lo_b, hi_b, ia, ib):
    keep = np.all((lo_a[ia] <= hi_b[ib]) & (lo_b[ib] <= hi_a[ia]), axis=1)
    return ia[keep], ib[keep]


def aabbset(ctx):
    cm = ctx.cm
    n = 20000 if ctx.quick else 100000
    # Half sizes such that a box meets about two boxes of the other set.
    h = (2.0 / n) ** (1.0 / 3.0) / 4.0
    lo_a, hi_a = _boxes(ctx.rng(500), n, h)
    lo_b, hi_b = _boxes(ctx.rng(501), n, h)
    reps = 3 if ctx.quick else 7
    t = Table("AABBSet.find_intersections: two overlapping sets of %s boxes each" % format(n, ","),
              ["pairs"],
              ["colmesh sets are filled from (n, 6) arrays by AABBSet.from_boxes (untimed here; "
               "see the next table). The timed call returns the list of (index, index) tuples.",
               "SciPy: cKDTree over the box centres of each set (built untimed, like colmesh's "
               "sort data), sparse_distance_matrix in the max-norm with the largest possible "
               "half-size sum, then an exact overlap filter; returns two index arrays.",
               "python-fcl: DynamicAABBTreeCollisionManager of fcl.Box objects per set (built "
               "untimed), manager-against-manager collide with a Python callback that records "
               "each overlapping pair (called once per pair); mapping the objects back to "
               "indices is left untimed. Boxes in 64-bit floats, colmesh's in 32-bit."])
    pair_sets = {}

    def run_cm():
        sa, sb = cm.AABBSet.from_boxes(_box_rows(lo_a, hi_a)), cm.AABBSet.from_boxes(_box_rows(lo_b, hi_b))
        r = time_repeat(lambda _: sa.find_intersections(sb), reps)
        pair_sets["colmesh"] = set(r.results[-1])
        r.results = [len(x) for x in r.results]
        return r
    ctx.run(t, "colmesh", run_cm, needs=("colmesh",), base=True,
            summary=lambda r: {"pairs": format(r.results[0], ",")})

    def run_kd():
        from scipy.spatial import cKDTree
        ca, cb = 0.5 * (lo_a + hi_a).astype(np.float64), 0.5 * (lo_b + hi_b).astype(np.float64)
        ra = 0.5 * (hi_a - lo_a).max() + 0.5 * (hi_b - lo_b).max()
        ta, tb = cKDTree(ca), cKDTree(cb)

        def one(_):
            m = ta.sparse_distance_matrix(tb, float(ra) * (1 + 1e-6), p=np.inf,
                                          output_type="ndarray")
            return _exact_pairs(lo_a, hi_a, lo_b, hi_b, m["i"], m["j"])
        r = time_repeat(one, reps)
        ia, ib = r.results[-1]
        pair_sets["scipy"] = set(zip(ia.tolist(), ib.tolist()))
        r.results = [len(x[0]) for x in r.results]
        return r
    ctx.run(t, "SciPy cKDTree + NumPy filter", run_kd, needs=("scipy",),
            summary=lambda r: {"pairs": format(r.results[0], ",")})

    def run_fcl():
        fcl = ctx.peers.get("python-fcl")
        objs = []
        for lo, hi in ((lo_a, hi_a), (lo_b, hi_b)):
            c = 0.5 * (lo.astype(np.float64) + hi)
            s = hi.astype(np.float64) - lo
            objs.append([fcl.CollisionObject(fcl.Box(*s[k]), fcl.Transform(c[k]))
                         for k in range(len(c))])
        managers = []
        for o in objs:
            m = fcl.DynamicAABBTreeCollisionManager()
            m.registerObjects(o)
            m.setup()
            managers.append(m)
        found = []

        def callback(o1, o2, _data):
            found.append((o1, o2))
            return False

        def one(_):
            del found[:]
            managers[0].collide(managers[1], None, callback)
            return len(found)
        r = time_repeat(one, min(reps, 3))
        where_a = {tuple(o.getTranslation()): k for k, o in enumerate(objs[0])}
        where_b = {tuple(o.getTranslation()): k for k, o in enumerate(objs[1])}
        pairs = set()
        for o1, o2 in found:
            p1, p2 = tuple(o1.getTranslation()), tuple(o2.getTranslation())
            if p1 in where_a and p2 in where_b:
                pairs.add((where_a[p1], where_b[p2]))
            else:
                pairs.add((where_a[p2], where_b[p1]))
        pair_sets["fcl"] = pairs
        return r
    ctx.run(t, "python-fcl DynamicAABBTree managers", run_fcl, needs=("python-fcl",),
            summary=lambda r: {"pairs": format(r.results[0], ",")})

    if "colmesh" in pair_sets:
        for k in ("scipy", "fcl"):
            if k in pair_sets:
                diff = len(pair_sets["colmesh"] ^ pair_sets[k])
                t.note("Pairs found by colmesh and by %s differ in %d pairs." % (k, diff))
    ctx.add(t)


def aabbset_fill(ctx):
    """Filling two sets from arrays of boxes and pairing them, everything timed."""
    cm = ctx.cm
    n = 20000 if ctx.quick else 100000
    h = (2.0 / n) ** (1.0 / 3.0) / 4.0
    lo_a, hi_a = _boxes(ctx.rng(500), n, h)
    lo_b, hi_b = _boxes(ctx.rng(501), n, h)
    rows_a, rows_b = _box_rows(lo_a, hi_a), _box_rows(lo_b, hi_b)
    reps = 3 if ctx.quick else 9
    t = Table("AABBSet fill and pair: two sets of %s boxes from (n, 6) float32 arrays, "
              "fill and pair timed together" % format(n, ","),
              ["pairs"],
              ["colmesh from_boxes: AABBSet.from_boxes on each array (one sort per set), then "
               "find_intersections_array (a (k, 2) int32 array) or find_intersections (a list "
               "of tuples).",
               "colmesh TriMesh: a TriMesh with one triangle per box, whose triangle boxes are "
               "exactly the boxes, then its aabb_set (the way to fill a large set before "
               "from_boxes); building the triangle arrays is timed too.",
               "SciPy: cKDTree over the box centres of each set, sparse_distance_matrix in the "
               "max-norm with the largest possible half-size sum, then an exact overlap filter "
               "(two index arrays).",
               "python-fcl: an fcl.Box CollisionObject per box, a DynamicAABBTreeCollisionManager "
               "per set (registerObjects, setup), manager-against-manager collide with a Python "
               "callback that records each pair. Fewer repetitions (3).",
               "The colmesh rows take turns, one call of each per round after two rounds of "
               "warm-up, so that drift of the machine's speed hits them alike."])

    def counted(r):
        return {"pairs": format(r.results[0], ",")}

    def bulk(pairs):
        def one():
            sa, sb = cm.AABBSet.from_boxes(rows_a), cm.AABBSet.from_boxes(rows_b)
            return len(pairs(sa, sb))
        return one

    def via_trimesh():
        va, ia = _box_mesh_arrays(lo_a, hi_a)
        vb, ib = _box_mesh_arrays(lo_b, hi_b)
        sa, sb = cm.TriMesh(va, ia).aabb_set, cm.TriMesh(vb, ib).aabb_set
        return len(sa.find_intersections_array(sb))

    variants = {
        "colmesh from_boxes + find_intersections_array": bulk(lambda a, b: a.find_intersections_array(b)),
        "colmesh from_boxes + find_intersections (list)": bulk(lambda a, b: a.find_intersections(b)),
        "colmesh TriMesh boxes + find_intersections_array": via_trimesh,
    }
    timings = time_interleaved(variants, reps) if cm is not None else {}
    for k, name in enumerate(variants):
        ctx.run(t, name, lambda name=name: timings[name], needs=("colmesh",), base=k == 0, summary=counted)

    def run_kd():
        from scipy.spatial import cKDTree
        ra = 0.5 * (hi_a - lo_a).max() + 0.5 * (hi_b - lo_b).max()

        def one(_):
            ca = 0.5 * (lo_a + hi_a).astype(np.float64)
            cb = 0.5 * (lo_b + hi_b).astype(np.float64)
            ta, tb = cKDTree(ca), cKDTree(cb)
            m = ta.sparse_distance_matrix(tb, float(ra) * (1 + 1e-6), p=np.inf,
                                          output_type="ndarray")
            return len(_exact_pairs(lo_a, hi_a, lo_b, hi_b, m["i"], m["j"])[0])
        return time_repeat(one, reps, warmup=2)
    ctx.run(t, "SciPy cKDTree + NumPy filter", run_kd, needs=("scipy",), summary=counted)

    def run_fcl():
        fcl = ctx.peers.get("python-fcl")

        def one(_):
            managers = []
            for lo, hi in ((lo_a, hi_a), (lo_b, hi_b)):
                c = 0.5 * (lo.astype(np.float64) + hi)
                s = hi.astype(np.float64) - lo
                objs = [fcl.CollisionObject(fcl.Box(*s[k]), fcl.Transform(c[k])) for k in range(len(c))]
                m = fcl.DynamicAABBTreeCollisionManager()
                m.registerObjects(objs)
                m.setup()
                managers.append((m, objs))
            found = []

            def callback(o1, o2, _data):
                found.append((o1, o2))
                return False
            managers[0][0].collide(managers[1][0], None, callback)
            return len(found)
        return time_repeat(one, min(reps, 3), warmup=0)
    ctx.run(t, "python-fcl objects + DynamicAABBTree managers", run_fcl, needs=("python-fcl",),
            summary=counted)
    ctx.add(t)

    # Item by item, each write re-sorts a set of 600 boxes or more: far too
    # slow for 100,000 boxes, so this table uses small sets.
    small = 1000 if ctx.quick else 3000
    rows_sa, rows_sb = rows_a[:small], rows_b[:small]
    t2 = Table("AABBSet fill, bulk against item by item: two sets of %s boxes, fill and pair "
               "timed together" % format(small, ","),
               ["pairs"],
               ["colmesh item by item: AABBSet(n), then s[k] = row for every row (each write "
                "re-sorts the set: quadratic), then find_intersections_array."])

    def run_small_bulk():
        def one(_):
            sa, sb = cm.AABBSet.from_boxes(rows_sa), cm.AABBSet.from_boxes(rows_sb)
            return len(sa.find_intersections_array(sb))
        return time_repeat(one, reps, warmup=2)
    ctx.run(t2, "colmesh from_boxes", run_small_bulk, needs=("colmesh",), base=True, summary=counted)

    def run_small_items():
        def fill(rows):
            s = cm.AABBSet(len(rows))
            for k in range(len(rows)):
                s[k] = rows[k]
            return s

        def one(_):
            sa, sb = fill(rows_sa), fill(rows_sb)
            return len(sa.find_intersections_array(sb))
        return time_repeat(one, 1 if ctx.quick else 3, warmup=0)
    ctx.run(t2, "colmesh item by item", run_small_items, needs=("colmesh",), summary=counted)
    ctx.add(t2)


WORKLOADS = [("aabbset", aabbset), ("aabbset_fill", aabbset_fill)]
