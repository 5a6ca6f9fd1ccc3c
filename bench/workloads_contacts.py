"""The cost of each returned Contact: many contacts from a query whose core
work is small, against the same query asking for one, and against building
the same objects in Python code."""
import numpy as np

from common import Table, Timings, time_interleaved, time_repeat, height_field
from peers import ALL_CONTACTS, bvh_object, collide_fn, transform_of

LIBS = (("python-fcl", "fcl"), ("coal", "coal"))


def contact_cost(ctx):
    cm = ctx.cm
    reps = 200 if ctx.quick else 2000
    # A 1 x 1 patch of 288 triangles inside a sphere of radius 2: every
    # triangle touches, the merge keeps one contact per spatial key.
    v, i = height_field(12, 12, size=(1.0, 1.0))
    centre, radius = (0.5, 0.5, 0.0), 2.0
    t = Table("contact cost: sphere (radius 2) around a 288-triangle patch, %s calls" % format(reps, ","),
              ["contacts", "per contact"],
              ["'per contact' is (all contacts - first_only) / (contacts - 1): what each further "
               "returned Contact costs, the core's share for it included; the whole list is "
               "dropped inside the timed call.",
               "'Python, same objects' builds the same list in Python code from prepared tuples "
               "(Contact(np.array(point), np.array(normal), depth, feature1, feature2) per "
               "contact): what CPython and NumPy need for the objects alone.",
               "fcl / coal (contacts on, all contacts) return a count; their contacts stay in C++ "
               "unless read, so they pay no per-contact Python cost."])
    found = {}

    def per_contact(r, name):
        found[name] = r
        n = r.results[0]
        row = {"contacts": n}
        first = found.get("first")
        if name == "all" and first is not None and n > 1:
            row["per contact"] = "%.0f ns" % ((r.median - first.median) / (n - 1) * 1e9)
        return row

    def run_cm(first):
        mesh = cm.TriMesh(v, i)
        query = cm.trimesh_sphere_collision
        return time_repeat(lambda _: len(query(mesh, centre, radius, first)), reps)

    ctx.run(t, "colmesh, first_only", lambda: run_cm(True), needs=("colmesh",),
            summary=lambda r: per_contact(r, "first"))
    ctx.run(t, "colmesh, all contacts", lambda: run_cm(False), needs=("colmesh",), base=True,
            summary=lambda r: per_contact(r, "all"))

    def run_python():
        mesh = cm.TriMesh(v, i)
        fields = [(tuple(c.point), tuple(c.normal), c.depth, c.feature1, c.feature2)
                  for c in cm.trimesh_sphere_collision(mesh, centre, radius)]
        contact, array = cm.Contact, np.array

        def build(_):
            return len([contact(array(p), array(n), d, f1, f2) for p, n, d, f1, f2 in fields])
        return time_repeat(build, reps)
    ctx.run(t, "Python, same objects", run_python, needs=("colmesh",),
            summary=lambda r: {"contacts": r.results[0]})

    for peer, name in LIBS:
        if not ctx.have(peer):
            ctx.run(t, "%s contacts on" % name, None, needs=(peer,))
            continue
        lib = ctx.peers.get(peer)
        om, _model = bvh_object(lib, name, v, i)
        m4 = np.eye(4)
        m4[:3, 3] = centre
        os_ = lib.CollisionObject(lib.Sphere(radius), transform_of(lib, name, m4))
        f = collide_fn(lib, name, True, ALL_CONTACTS)
        ctx.run(t, "%s contacts on" % name, lambda f=f, om=om, os_=os_: time_repeat(lambda _: f(om, os_), reps),
                needs=(peer,), summary=lambda r: {"contacts": r.results[0]})
    ctx.add(t)


def call_floor(ctx):
    """The fixed cost of one call: a single triangle, so the core's work is
    next to nothing and what is timed is the call, its arguments and the
    objects it returns (dropped inside the timed loop)."""
    cm = ctx.cm
    calls = 200 if ctx.quick else 2000
    reps = 31 if ctx.quick else 101
    t = Table("call floor: one call on a 1-triangle mesh, median of %d loops of %s calls" % (reps, format(calls, ",")),
              ["returns"],
              ["The rows run interleaved, one loop each in turn, so drift of the machine's speed hits all "
               "alike; the loop's own cost (about 30 ns) is included in each.",
               "hit / miss: a ray through the triangle / beside it, as tuples of floats; 'ndarray' passes "
               "the same vectors as float64 arrays.",
               "'Python, same object' builds the Contact of a hit in Python code "
               "(Contact(np.array(point), np.array(normal), t, triangle, None)) and drops it: what CPython "
               "and NumPy need for the returned object alone.",
               "The collector is off while a loop runs (as in every timed row)."])
    if cm is None:
        ctx.run(t, "colmesh", None, needs=("colmesh",), base=True)
        ctx.add(t)
        return
    mesh = cm.TriMesh(np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], np.float32), np.array([0, 1, 2], np.int32))
    hit, miss, down = (0.25, 0.25, 1.0), (5.0, 5.0, 1.0), (0.0, 0.0, -1.0)
    hit_array, down_array = np.array(hit), np.array(down)
    ray, closest, sphere = cm.trimesh_ray_collision, cm.trimesh_ray_closest_collision, cm.trimesh_sphere_collision
    point, normal = ray(mesh, hit, down, 2.0).point.tolist(), ray(mesh, hit, down, 2.0).normal.tolist()
    contact, array = cm.Contact, np.array

    def loop(f, *args):
        def run():
            for _ in range(calls):
                r = f(*args)
            return r
        return run
    variants = {
        "ray, first hit": loop(ray, mesh, hit, down, 2.0),
        "ray, first hit, ndarray vectors": loop(ray, mesh, hit_array, down_array, 2.0),
        "ray, closest hit": loop(closest, mesh, hit, down, 2.0),
        "ray, first hit, miss": loop(ray, mesh, miss, down, 2.0),
        "ray, closest hit, miss": loop(closest, mesh, miss, down, 2.0),
        "sphere, one contact": loop(sphere, mesh, (0.25, 0.25, 0.5), 0.6),
        "sphere, no contact": loop(sphere, mesh, (5.0, 5.0, 5.0), 0.6),
        "Python, same object": loop(lambda: contact(array(point), array(normal), 1.0, 0, None)),
    }
    timings = time_interleaved(variants, reps)

    def returns(r):
        last = r.results[-1]
        return {"returns": type(last).__name__ + ("" if not isinstance(last, list) else " of %d" % len(last))}
    for k, name in enumerate(variants):
        ctx.run(t, name, lambda name=name: Timings(timings[name].times, timings[name].results, per=calls),
                needs=("colmesh",), base=k == 0, summary=returns)
    ctx.add(t)


WORKLOADS = [("contact_cost", contact_cost), ("call_floor", call_floor)]
