"""Queries on a moved mesh answer exactly as on a mesh whose world data was
read after every move.

Reading a mesh's world data (`triangle()`, `bounds`, its box set, the set's
items, views, bound and pair search, the plane query) shows every world
vertex and box, so the mesh must have all of it at that moment; a mesh that
is only queried may find its answers from far less. Each case runs the same
moves, box writes, views, clones and queries on two twins: one that is only
queried ("lazy") and one that is read after every move ("seen"). Every
result is compared bit for bit: contacts field by field and in order, ray
hits, plane points; at the end of each step the lazy twin's world data is
read and compared too.
"""
import gc
import math
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from plyio import read_ply

import colmesh

F32 = np.float32
FAR = (50.0, 51.0, 50.0, 51.0, 50.0, 51.0)
NAN_BOX = (math.nan,) * 6

SETTINGS = dict(deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# ---- results as bits -----------------------------------------------------------------


def bits(value):
    return np.asarray(value, dtype=np.float64).tobytes()


def contact_bits(c):
    assert type(c) is colmesh.Contact
    point, normal = c.point, c.normal
    assert point.dtype == normal.dtype == np.float64 and point.shape == normal.shape == (3,)
    return (point.tobytes(), normal.tobytes(), struct.pack("<d", c.depth), c.feature1, c.feature2)


def contacts_bits(result):
    assert type(result) is list
    return [contact_bits(c) for c in result]


def hit_bits(result):
    return None if result is None else contact_bits(result)


def plane_bits(result):
    return [(p.dtype.str, p.shape, p.tobytes(), type(pen), pen.tobytes()) for p, pen in result]


def world(mesh, sample=None):
    """Everything a caller can read of a mesh's pose."""
    n = mesh.triangle_count
    ks = range(n) if sample is None or n <= sample else \
        np.linspace(0, n - 1, sample).astype(int).tolist()
    s = mesh.aabb_set
    return (bits(mesh.bounds.bounds), bits(s.global_bounds.bounds),
            [bits(mesh.triangle(k)) for k in ks], [bits(s[k].bounds) for k in ks])


# ---- meshes ----------------------------------------------------------------------------


def soup(n, seed, bad=False):
    """n random triangles in the unit cube, some duplicated (by index and by
    coordinates), some with zero area; bad adds NaN and infinite vertices."""
    rng = np.random.default_rng(seed)
    centres = rng.random((n, 1, 3))
    v = (centres + rng.normal(scale=0.06, size=(n, 3, 3))).reshape(-1, 3)
    i = np.arange(3 * n).reshape(n, 3)
    for t in rng.choice(np.arange(1, n), size=max(1, n // 20), replace=False) if n > 1 else []:
        kind = rng.integers(4)
        s = rng.integers(t)
        if kind == 0:
            i[t] = i[s]  # the same triangle twice
        elif kind == 1:
            v[i[t]] = v[i[s]]  # the same coordinates, other vertices
        elif kind == 2:
            i[t, 2] = i[t, 1]  # a segment
        else:
            v[i[t, 2]] = 0.5 * (v[i[t, 0]] + v[i[t, 1]])  # three points on a line
    if bad:
        rows = rng.choice(len(v), size=max(2, len(v) // 100), replace=False)
        cols = rng.integers(3, size=len(rows))
        v[rows, cols] = rng.choice([np.nan, np.inf, -np.inf], size=len(rows))
        v[rows[0]] = np.nan  # one vertex that is NaN throughout
    return v, i.reshape(-1)


def _load(shape):
    kind, arg = shape
    if kind == "ply":
        v, i = read_ply(arg)
        return np.asarray(v, np.float64), np.asarray(i, np.int32)
    n, bad = arg
    v, i = soup(n, 1000 + n, bad)
    return v, i.astype(np.int32)


_CACHE = {}

# Object size 0.2 (a part in metres) or 200 (in millimetres), the latter also
# centred at +-2,000 where the sort keys saturate.
UNITS = {"m": (0.2, 0.0), "mm": (200.0, 0.0), "+2000": (200.0, 2000.0), "-2000": (200.0, -2000.0)}


def model(shape, unit):
    """(float32 vertices, int32 indices) of a shape, normalised to the unit."""
    key = (shape, unit)
    if key not in _CACHE:
        v, i = _load(shape)
        finite = v[np.isfinite(v).all(axis=1)]
        lo, hi = finite.min(axis=0), finite.max(axis=0)
        size, offset = UNITS[unit]
        scaled = (v - 0.5 * (lo + hi)) * (size / np.linalg.norm(hi - lo)) + offset
        _CACHE[key] = (np.ascontiguousarray(scaled, dtype=F32), i)
    return _CACHE[key]


SOUPS = [("soup", (n, False)) for n in (1, 40, 599, 600, 859, 860, 861)]
BAD_SOUPS = [("soup", (n, True)) for n in (300, 700, 900)]
PLYS = [("ply", "bunny.ply"), ("ply", "teapot.ply")]
SHAPES = SOUPS + BAD_SOUPS + PLYS


# ---- poses -----------------------------------------------------------------------------


def rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def linear_part(kind, rng):
    r = rotation(rng)
    if kind in ("rotation", "nan", "inf", "row3"):
        return r
    if kind == "scale":
        return r * rng.uniform(0.3, 3.0)
    if kind == "stretch":
        return r @ np.diag(rng.uniform(0.2, 4.0, size=3))
    if kind == "mirror":
        return r @ np.diag([1.0, -1.0, 1.0])
    if kind == "shear":
        s = np.eye(3)
        s[0, 1], s[1, 2], s[0, 2] = rng.uniform(-1.5, 1.5, size=3)
        return r @ s
    if kind == "huge":
        return r * 2.0 ** rng.integers(100, 127)
    if kind == "flat":
        return r @ np.diag([1.0, 1.0, 0.0])
    raise AssertionError(kind)


MOVES = ("rotation", "scale", "stretch", "mirror", "shear", "row3", "nan", "inf", "huge", "flat",
         "identity")


def pose(kind, seed, unit, reach=0.15):
    """A 4 x 4 matrix of the given kind that keeps the object about where it
    is: the linear part acts about the object's centre, plus a shift of up to
    reach times its size."""
    if kind == "identity":
        return np.eye(4)
    rng = np.random.default_rng(seed)
    size, offset = UNITS[unit]
    c = np.full(3, offset)
    m = np.eye(4)
    m[:3, :3] = linear_part(kind, rng)
    m[:3, 3] = c - m[:3, :3] @ c + rng.uniform(-reach, reach, size=3) * size
    if kind == "row3":
        m[3] = rng.normal(size=4)
    elif kind in ("nan", "inf"):
        value = math.nan if kind == "nan" else float(rng.choice([math.inf, -math.inf]))
        m[rng.integers(4), rng.integers(4)] = value
    return m


# ---- the twins -------------------------------------------------------------------------


def observe(mesh, how, k):
    """Reads world data of mesh in one of the ways a caller can."""
    k = k % max(1, mesh.triangle_count)
    if how == "bounds":
        mesh.bounds
    elif how == "triangle":
        mesh.triangle(k)
    elif how == "set":
        mesh.aabb_set
    elif how == "item":
        mesh.aabb_set[k].bounds
    elif how == "global":
        mesh.aabb_set.global_bounds
    elif how == "pairs":
        mesh.aabb_set.find_intersections(colmesh.AABBSet(1))
    elif how == "plane":
        colmesh.trimesh_plane_collision(mesh, (0.0, 0.0, 1.0, 0.0), True)
    else:
        raise AssertionError(how)


OBSERVATIONS = ("bounds", "triangle", "set", "item", "global", "pairs", "plane")


class Twins:
    """A lazy and a seen mesh built alike and given the same operations."""

    def __init__(self, lazy, seen, how, unit, hold_set=False):
        self.lazy, self.seen, self.how, self.unit = lazy, seen, how, unit
        self.matrix = np.eye(4)
        self.views = []  # (lazy view, seen view) pairs kept alive across moves
        self.held = lazy.aabb_set if hold_set else None
        observe(self.seen, how, 0)

    @classmethod
    def of(cls, shape, unit, how, hold_set=False):
        return cls.of_arrays(model(shape, unit), how, unit, hold_set)

    @classmethod
    def of_arrays(cls, arrays, how, unit="m", hold_set=False):
        return cls(colmesh.TriMesh(*arrays), colmesh.TriMesh(*arrays), how, unit, hold_set)

    def both(self):
        return (self.lazy, self.seen)

    def move(self, matrix):
        self.matrix = matrix
        with np.errstate(over="ignore"):
            m32 = np.asarray(matrix, dtype=F32)
        for mesh in self.both():
            mesh.transform(m32)
        observe(self.seen, self.how, 7)

    def nudge(self, rng):
        """The last matrix again, or changed by less than the change
        tolerance: nothing moves."""
        m = np.array(self.matrix, dtype=np.float64)
        if rng.random() < 0.5:
            m[rng.integers(4), rng.integers(4)] += 2e-6
        self.move(m)

    def write(self, rng, through_view):
        """The same box write to both meshes' sets."""
        n = self.lazy.triangle_count
        k = int(rng.integers(n))
        choice = rng.integers(4)
        if choice == 0:
            box = FAR
        elif choice == 1:
            box = NAN_BOX
        elif choice == 2:
            box = self.seen.aabb_set[int(rng.integers(n))].bounds
        else:
            lo, hi = np.sort(rng.normal(scale=UNITS[self.unit][0], size=(2, 3)), axis=0)
            lo += UNITS[self.unit][1]
            hi += UNITS[self.unit][1]
            box = tuple(float(x) for pair in zip(lo, hi) for x in pair)
        for mesh in self.both():
            if through_view:
                view = mesh.aabb_set[k]
                if choice == 0:
                    view.min_y = box[2]  # one field: the box moves off in y only
                else:
                    view.bounds = box
            else:
                mesh.aabb_set[k] = box

    def take_views(self, rng):
        k = int(rng.integers(self.lazy.triangle_count))
        self.views.append(tuple(mesh.aabb_set[k] for mesh in self.both()))

    def clone(self):
        return Twins(self.lazy.clone(), self.seen.clone(), self.how, self.unit,
                     self.held is not None)

    def check_world(self):
        """The lazy twin's world data and live views equal the seen twin's
        (reading them may complete the lazy twin)."""
        assert world(self.lazy, 400) == world(self.seen, 400)
        for a, b in self.views:
            assert bits(a.bounds) == bits(b.bounds)


EXTRAS = ("none", "none", "write", "write-view", "view", "clone", "nudge")


def step_strategy():
    return st.tuples(st.sampled_from(MOVES), st.integers(0, 2 ** 32 - 1), st.sampled_from(EXTRAS))


def run_steps(twins, steps, check):
    """Applies each step (a move and an extra operation) to the twins and
    runs check(twins_list, rng) after the move and after the extra."""
    for kind, seed, extra in steps:
        rng = np.random.default_rng(seed)
        for n, t in enumerate(twins):
            t.move(pose(kind, seed + n, t.unit))
        check(twins, rng)
        for n, t in enumerate(twins):
            if extra == "write":
                t.write(rng, False)
            elif extra == "write-view":
                t.write(rng, True)
            elif extra == "view":
                t.take_views(rng)
            elif extra == "clone":
                # The clones sit at the identity; they are moved to the pose
                # the sources had.
                twins[n] = t.clone()
                twins[n].move(t.matrix)
            elif extra == "nudge":
                t.nudge(rng)
        if extra != "none":
            check(twins, rng)
        for t in twins:
            t.check_world()


# ---- queries ---------------------------------------------------------------------------


def places(twins, rng, count):
    """Points on or near the seen twin's surface (some exactly at a vertex or
    on an edge), with a length scale."""
    mesh = twins.seen
    out = []
    for _ in range(count):
        tri = np.array(mesh.triangle(int(rng.integers(mesh.triangle_count))), dtype=np.float64)
        w = rng.permutation([(1.0, 0.0, 0.0), (0.5, 0.5, 0.0), rng.dirichlet((1.0, 1.0, 1.0))][
            rng.integers(3)])
        with np.errstate(all="ignore"):
            p = w @ tri
            edge = float(np.max(np.linalg.norm(tri - np.roll(tri, 1, axis=0), axis=1)))
        if not np.isfinite(p).all() or not np.isfinite(edge):
            p = rng.normal(size=3) * UNITS[twins.unit][0] + UNITS[twins.unit][1]
            edge = UNITS[twins.unit][0] * 0.1
        edge = max(edge, 1e-3 * UNITS[twins.unit][0])
        out.append((p + rng.normal(size=3) * edge * rng.choice([0.0, 0.3, 1.0]), edge))
    return out


def box_touching(twins, rng):
    """A sphere whose box touches the box of a triangle of the seen twin
    exactly, at the triangle's vertex farthest along one axis."""
    mesh = twins.seen
    k = int(rng.integers(mesh.triangle_count))
    tri = np.array(mesh.triangle(k), dtype=F32)
    axis, sign = int(rng.integers(3)), float(rng.choice([-1.0, 1.0]))
    vertex = tri[np.argmax(sign * tri[:, axis])]
    centre = vertex.copy()
    with np.errstate(all="ignore"):
        r = F32(2.0 ** np.floor(np.log2(max(np.ptp(tri[:, axis]), 1e-30))))
        centre[axis] = vertex[axis] + F32(sign) * r
        exact = (centre[axis] - F32(sign) * r) == vertex[axis]
    return tuple(float(c) for c in centre), float(r), bool(exact and np.isfinite(centre).all())


def same(query, twins, *args):
    got = query(twins.lazy, *args)
    assert got == query(twins.seen, *args), args


def sphere(mesh, centre, radius, first):
    return contacts_bits(colmesh.trimesh_sphere_collision(mesh, centre, radius, first))


def capsule(mesh, p1, p2, radius, first):
    return contacts_bits(colmesh.trimesh_capsule_collision(mesh, p1, p2, radius, first))


def ray(mesh, origin, direction, tmax):
    return hit_bits(colmesh.trimesh_ray_collision(mesh, origin, direction, tmax))


def ray_closest(mesh, origin, direction, tmax):
    return hit_bits(colmesh.trimesh_ray_closest_collision(mesh, origin, direction, tmax))


def plane(mesh, p, first):
    return plane_bits(colmesh.trimesh_plane_collision(mesh, p, first))


ODD = (math.nan, math.inf, -math.inf, 0.0, -0.0, -1.0)


def check_spheres(twins_list, rng):
    for t in twins_list:
        for p, edge in places(t, rng, 6):
            r = float(F32(edge * rng.uniform(0.2, 3.0)))
            for first in (False, True):
                same(sphere, t, tuple(p), r, first)
        centre, r, exact = box_touching(t, rng)
        if exact:
            same(sphere, t, centre, r, False)
        odd = rng.choice(ODD)
        same(sphere, t, tuple(p), float(odd), False)
        same(sphere, t, (float(odd), float(p[1]), float(p[2])), float(edge), True)


def check_capsules(twins_list, rng):
    for t in twins_list:
        for p, edge in places(t, rng, 6):
            d = rng.normal(size=3) * edge * rng.uniform(0.5, 4.0)
            r = float(F32(edge * rng.uniform(0.1, 1.5)))
            for first in (False, True):
                same(capsule, t, tuple(p - d), tuple(p + d), r, first)
        same(capsule, t, tuple(p), tuple(p), r, False)  # a sphere
        odd = float(rng.choice(ODD))
        same(capsule, t, tuple(p - d), (odd, float(p[1]), float(p[2])), r, False)
        same(capsule, t, tuple(p - d), tuple(p + d), odd, True)


def check_rays(twins_list, rng):
    for t in twins_list:
        size = UNITS[t.unit][0]
        for p, edge in places(t, rng, 8):
            d = rng.normal(size=3)
            d /= np.linalg.norm(d)
            origin = p + d * size * rng.uniform(0.05, 2.0)
            direction = -d * rng.choice([1.0, 1e-3, 1e3])
            tmax = float(rng.choice([2.0 * size / np.linalg.norm(direction), 0.5, 1e30]))
            for query in (ray, ray_closest):
                same(query, t, tuple(origin), tuple(direction), tmax)
        odd = float(rng.choice(ODD))
        for query in (ray, ray_closest):
            same(query, t, tuple(origin), tuple(direction), odd)  # odd tmax
            same(query, t, tuple(origin), (0.0, 0.0, 0.0), 1.0)
            same(query, t, tuple(origin), (odd, float(direction[1]), float(direction[2])), tmax)
            same(query, t, (odd, float(origin[1]), float(origin[2])), tuple(direction), tmax)


def check_planes(twins_list, rng):
    for t in twins_list:
        for p, edge in places(t, rng, 3):
            n = rng.normal(size=3)
            plane_ = tuple(float(F32(x)) for x in list(n) + [float(n @ p)])
            for first in (False, True):
                same(plane, t, plane_, first)


def mesh_mesh(a, b, first):
    return contacts_bits(colmesh.trimesh_trimesh_collision(a, b, first))


def check_mesh_mesh(twins_list, rng):
    a, b = twins_list
    for first in (False, True):
        expected = mesh_mesh(a.seen, b.seen, first)
        assert mesh_mesh(a.lazy, b.lazy, first) == expected
        # One lazy mesh against a complete one, either way round.
        if rng.random() < 0.5:
            assert mesh_mesh(a.lazy, b.seen, first) == expected
        else:
            assert mesh_mesh(a.seen, b.lazy, first) == expected
        assert mesh_mesh(b.lazy, a.lazy, first) == mesh_mesh(b.seen, a.seen, first)
    # The mesh against itself, and against another mesh exactly in its
    # place: every box touches its copy. All contacts (one per triangle at
    # least) only now and then, and only for meshes of up to 1,000 triangles.
    copy = Twins(a.lazy.clone(), a.seen.clone(), a.how, a.unit)
    copy.move(a.matrix)
    first = a.lazy.triangle_count > 1000 or rng.random() < 0.5
    assert mesh_mesh(a.lazy, a.lazy, first) == mesh_mesh(a.seen, a.seen, first)
    assert mesh_mesh(a.lazy, copy.lazy, first) == mesh_mesh(a.seen, copy.seen, first)


# ---- the property tests ----------------------------------------------------------------

case = dict(shape=st.sampled_from(SHAPES), unit=st.sampled_from(sorted(UNITS)),
            how=st.sampled_from(OBSERVATIONS), hold_set=st.booleans(),
            steps=st.lists(step_strategy(), min_size=1, max_size=3))


@pytest.mark.parametrize("check", [check_spheres, check_capsules, check_rays, check_planes],
                         ids=["sphere", "capsule", "rays", "plane"])
@settings(max_examples=35, **SETTINGS)
@given(**case)
def test_single_mesh_queries(check, shape, unit, how, hold_set, steps):
    run_steps([Twins.of(shape, unit, how, hold_set)], steps, check)


@settings(max_examples=25, **SETTINGS)
@given(shape_b=st.sampled_from(SHAPES), **case)
def test_mesh_mesh_queries(shape, shape_b, unit, how, hold_set, steps):
    a = Twins.of(shape, unit, how, hold_set)
    b = Twins.of(shape_b, unit, OBSERVATIONS[(OBSERVATIONS.index(how) + 3) % len(OBSERVATIONS)])
    run_steps([a, b], steps, check_mesh_mesh)


# ---- where the answer depends on more than a few triangles -------------------------------


def column(n, seed):
    """n small triangles stacked along y inside one 0.05 x 0.05 cell of the
    sort grid in x and z: every box has the same sort keys."""
    rng = np.random.default_rng(seed)
    c = np.zeros((n, 1, 3))
    c[:, 0, 0] = rng.uniform(0.015, 0.035, n)
    c[:, 0, 1] = rng.uniform(0.0, n * 0.004, n)
    c[:, 0, 2] = rng.uniform(0.015, 0.035, n)
    v = c + rng.uniform(-0.0095, 0.0095, size=(n, 3, 3))
    return v.reshape(-1, 3).astype(F32), np.arange(3 * n, dtype=np.int32)


def alone(mesh, k):
    return colmesh.TriMesh(np.array(mesh.triangle(k), dtype=F32), np.arange(3, dtype=np.int32))


def first_touching(a, b, pairs):
    """The first-only answer built from the candidate pairs in the given
    order: the first pair whose two triangles, taken alone, touch."""
    for i, j in pairs:
        found = colmesh.trimesh_trimesh_collision(alone(a, i), alone(b, j), True)
        if found:
            (c,) = found
            return [contact_bits(colmesh.Contact(c.point, c.normal, c.depth, i, j))]
    return []


@pytest.mark.parametrize("n", [599, 600, 700, 859, 860, 861])
def test_first_contact_follows_the_pair_search_order(n):
    # With equal keys everywhere, the order of the candidate pairs is the
    # order in which the sort placed equal keys: by index from 860 boxes
    # on, by the quicksort's exchanges from 600 to 859, and by the second
    # index below 600. The first contact is the first touching pair in that
    # order, so it depends on every box of both meshes.
    m = np.eye(4)
    m[1, 1], m[1, 3] = 1.5, 0.37  # y only: the keys stay equal
    a, b = Twins.of_arrays(column(n, 1), "item"), Twins.of_arrays(column(n, 2), "bounds")
    a.move(m)
    b.move(m)
    order = a.seen.aabb_set.find_intersections(b.seen.aabb_set)
    if n < 600:
        assert order == sorted(order, key=lambda p: (p[1], p[0]))
    elif n < 860:
        assert order != sorted(order)
    else:
        assert order == sorted(order)
    expected = first_touching(a.seen, b.seen, order)
    assert expected
    assert mesh_mesh(a.lazy, b.lazy, True) == expected
    assert mesh_mesh(a.seen, b.seen, True) == expected
    assert mesh_mesh(a.lazy, b.lazy, False) == mesh_mesh(a.seen, b.seen, False)


def formula(vertices, matrix):
    """World vertices by the transform formula, in float32, in its order."""
    v = np.asarray(vertices, dtype=F32)
    m = np.asarray(matrix, dtype=F32)
    out = np.empty_like(v)
    with np.errstate(all="ignore"):
        for r in range(3):
            out[:, r] = ((m[r, 0] * v[:, 0] + m[r, 1] * v[:, 1]) + m[r, 2] * v[:, 2]) + m[r, 3]
    return out


def assert_world_is_the_formula(mesh, vertices, indices, matrix):
    expected = formula(vertices, matrix)[np.asarray(indices).reshape(-1, 3)]
    got = np.array([mesh.triangle(k) for k in range(mesh.triangle_count)], dtype=F32)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    finite = ~np.isnan(got)
    assert np.array_equal(got[finite].view(np.uint32), expected[finite].view(np.uint32))


def about(centre, linear, shift=(0.0, 0.0, 0.0)):
    m = np.eye(4)
    m[:3, :3] = linear
    m[:3, 3] = np.asarray(centre) - linear @ np.asarray(centre) + np.asarray(shift)
    return m


def all_queries(twins, rng, other=None):
    """Every single-mesh query kind at a few places, and mesh-mesh against
    other (a Twins), on both twins; returns the seen twin's answers."""
    out = []
    for check in (check_spheres, check_capsules, check_rays, check_planes):
        check([twins], rng)
    for p, edge in places(twins, rng, 4):
        out.append(sphere(twins.seen, tuple(p), float(F32(2 * edge)), False))
        r = (tuple(p + (0.0, 0.0, 4 * edge)), (0.0, 0.0, -1.0), float(8 * edge))
        out.append(ray_closest(twins.seen, *r))
    if other is not None:
        check_mesh_mesh([twins, other], rng)
        out.append(mesh_mesh(twins.seen, other.seen, False))
    return out


def strip(n, second):
    """Triangle 0 at the origin, then the given triangle, then n - 2 small
    triangles along x from 5 on."""
    x = 5.0 + 0.01 * np.arange(n - 2)
    rest = np.zeros((n - 2, 3, 3))
    rest[:, :, 0] = x[:, None] + [0.0, 0.02, 0.0]
    rest[:, 2, 1] = 0.02
    v = np.concatenate([[(0, 0, 0), (1, 0, 0), (0, 1, 0)], second, rest.reshape(-1, 3)])
    return v.astype(F32), np.arange(3 * n, dtype=np.int32)


@pytest.mark.parametrize("n", [3, 700, 900])
def test_a_nan_box_hides_no_triangle_before_it(n):
    # The running bound passes over a NaN box, so the pre-tests against it
    # keep every box before one: each query finds triangle 0 exactly as in
    # a mesh with a finite, far-away triangle in that place. The NaN
    # triangle's own box overlaps every query box, and the sphere test
    # reports it with NaN values; it never touches another mesh.
    nan = math.nan
    m = about((0, 0, 0), rotation(np.random.default_rng(3)), (1, 2, 3))
    standing = Twins.of_arrays((np.array([(0.25, 0.25, -0.5), (0.3, 0.25, 0.5), (0.25, 0.3, 0.5)],
                                         dtype=F32), np.arange(3, dtype=np.int32)), "bounds")
    standing.move(m)
    centre = formula([(0.25, 0.25, 0.1)], m)[0]
    top = formula([(0.25, 0.25, 1.0), (0.25, 0.25, 0.0)], m)
    answers = {}
    seconds = {"nan": [(nan,) * 3] * 3, "finite": [(20, 20, 0), (21, 20, 0), (20, 21, 0)]}
    for kind, second in seconds.items():
        t = Twins.of_arrays(strip(n, second), "triangle")
        t.move(m)
        got = [sphere(t.lazy, tuple(centre), 0.2, False),
               ray(t.lazy, tuple(top[0]), tuple(top[1] - top[0]), 2.0),
               mesh_mesh(t.lazy, standing.lazy, False), mesh_mesh(standing.lazy, t.lazy, True)]
        assert got == [sphere(t.seen, tuple(centre), 0.2, False),
                       ray(t.seen, tuple(top[0]), tuple(top[1] - top[0]), 2.0),
                       mesh_mesh(t.seen, standing.seen, False),
                       mesh_mesh(standing.seen, t.seen, True)]
        answers[kind] = got
    assert all(answers["finite"])
    nan_sphere, *nan_rest = answers["nan"]
    finite_sphere, *finite_rest = answers["finite"]
    assert [c for c in nan_sphere if c[3] != 1] == finite_sphere
    assert all(math.isnan(np.frombuffer(c[2])[0]) for c in nan_sphere if c[3] == 1)
    assert nan_rest == finite_rest


ROW = dict(row3=(3, 0), corner=(3, 3), linear=(0, 0), shift=(1, 3), cross=(2, 1))


@pytest.mark.parametrize("where", sorted(ROW))
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_matrix_entries(where, value):
    v, i = model(("ply", "teapot.ply"), "m")
    finite = about((0, 0, 0), rotation(np.random.default_rng(4)), (0.01, 0.02, -0.01))
    m = finite.copy()
    m[ROW[where]] = value
    t, other = Twins.of_arrays((v, i), "pairs"), Twins.of_arrays((v, i), "global")
    t.move(m)
    other.move(about((0, 0, 0), np.eye(3), (0.03, 0.0, 0.0)))
    answers = all_queries(t, np.random.default_rng(5), other)
    assert_world_is_the_formula(t.lazy, v, i, m)
    if where in ("row3", "corner"):
        # Row 3 takes part in the change test only: the world is the one of
        # the finite matrix.
        reference = Twins.of_arrays((v, i), "bounds")
        reference.move(finite)
        assert all_queries(reference, np.random.default_rng(5), other) == answers


@pytest.mark.parametrize("vertex_scale, matrix_scale", [
    (2.0 ** -140, 1.0), (1e-30, 1.0), (1.0, 2.0 ** -120), (1e-12, 1.0), (1e12, 1.0),
    (1e18, 1.0), (1.0, 2.0 ** 124), (2.0 ** 125, 1.0), (3e38, 1.0)])
def test_tiny_and_huge_magnitudes(vertex_scale, matrix_scale):
    v, i = model(("soup", (600, False)), "m")
    with np.errstate(over="ignore"):
        v = (np.asarray(v, np.float64) * (5.0 * vertex_scale)).astype(F32)
    m = about((0, 0, 0), rotation(np.random.default_rng(6)) * matrix_scale)
    t, other = Twins.of_arrays((v, i), "item"), Twins.of_arrays((v, i), "plane")
    t.move(m)
    with np.errstate(all="ignore"):
        other.move(about((0, 0, 0), np.eye(3) * matrix_scale, v[0].astype(np.float64) * 0.05))
        all_queries(t, np.random.default_rng(7), other)
    assert_world_is_the_formula(t.lazy, v, i, m)


def test_written_boxes_are_what_the_queries_read():
    v, i = model(("ply", "teapot.ply"), "mm")
    t = Twins.of_arrays((v, i), "bounds")
    other = Twins.of_arrays((v, i), "triangle")
    m = about((0, 0, 0), rotation(np.random.default_rng(8)), (1.0, 2.0, 3.0))
    t.move(m)
    other.move(about((0, 0, 0), rotation(np.random.default_rng(9)), (4.0, 0.0, 0.0)))
    ks = (17, 345, 900)
    centres = [np.mean(np.array(t.seen.triangle(k)), axis=0) for k in ks]

    def answers():
        out = []
        for c in centres:
            out.append(sphere(t.lazy, tuple(c), 1.0, False))
            out.append(ray_closest(t.lazy, tuple(c + (0, 0, 50.0)), (0.0, 0.0, -1.0), 100.0))
            out.append(ray_closest(t.lazy, tuple(c - (0, 0, 50.0)), (0.0, 0.0, 1.0), 100.0))
        out.append(mesh_mesh(t.lazy, other.lazy, False))
        out.append(mesh_mesh(other.lazy, t.lazy, True))
        seen = [sphere(t.seen, tuple(c), 1.0, False) for c in centres]
        assert out[0:9:3] == seen
        assert out[-2:] == [mesh_mesh(t.seen, other.seen, False),
                            mesh_mesh(other.seen, t.seen, True)]
        return out

    def named(out):
        return {c[3] for a in out for c in (a if isinstance(a, list) else [a]) if c is not None}

    before = answers()
    assert set(ks) <= named(before[:9])
    for mesh in t.both():
        mesh.aabb_set[ks[0]] = FAR  # an item write
        mesh.aabb_set[ks[1]].bounds = FAR  # a write through a view
        mesh.aabb_set[ks[2]].min_x = 1e6  # one field
    written = answers()
    assert not set(ks) & named(written[:9])
    t.move(m)  # the same matrix: nothing is rebuilt
    assert answers() == written
    elsewhere = m.copy()
    elsewhere[0, 3] += 1.0
    t.move(elsewhere)
    t.move(m)  # a rebuild, back where the triangles were
    assert answers() == before


@pytest.mark.parametrize("how", OBSERVATIONS)
def test_queries_before_and_after_an_observation(how):
    # The first read of world data in a pose completes the mesh; queries
    # before it, and after it in the same pose, answer alike.
    a = Twins.of(("soup", (700, False)), "mm", "bounds")
    b = Twins.of(("ply", "teapot.ply"), "mm", "triangle")
    for seed in (16, 17):
        for n, t in enumerate((a, b)):
            t.move(pose("shear", seed + 10 * n, "mm"))
        before = all_queries(a, np.random.default_rng(seed), b)
        observe(a.lazy, how, seed)
        observe(b.lazy, how, seed)
        assert all_queries(a, np.random.default_rng(seed), b) == before
        a.check_world()
        b.check_world()


def test_a_set_that_outlives_its_mesh_keeps_the_last_pose():
    v, i = model(("ply", "bunny.ply"), "m")
    m = about((0, 0, 0), rotation(np.random.default_rng(10)), (0.01, 0.0, 0.02))
    lazy, seen = colmesh.TriMesh(v, i), colmesh.TriMesh(v, i)
    s, view = lazy.aabb_set, lazy.aabb_set[123]
    for mesh in (lazy, seen):
        mesh.transform(m)
    c = tuple(np.mean(np.array(seen.triangle(123)), axis=0))
    assert sphere(lazy, c, 0.01, True) == sphere(seen, c, 0.01, True) != []
    expected = [bits(b.bounds) for b in seen.aabb_set]
    del lazy
    gc.collect()
    assert [bits(b.bounds) for b in s] == expected
    assert bits(view.bounds) == expected[123]
    assert bits(s.global_bounds.bounds) == bits(seen.aabb_set.global_bounds.bounds)


def test_clones_and_decimated_meshes():
    src = Twins.of(("ply", "bunny.ply"), "m", "set")
    other = Twins.of(("ply", "bunny.ply"), "m", "item")
    rng = np.random.default_rng(11)
    src.move(pose("shear", 12, "m"))
    other.move(pose("rotation", 13, "m"))
    decimated = Twins(src.lazy.decimate(1200), src.seen.decimate(1200), "bounds", "m")
    for made in (src.clone(), decimated):
        assert world(made.lazy) == world(made.seen)  # at the identity
        made.move(pose("stretch", 14, "m"))
        all_queries(made, rng, other)
        made.check_world()


def test_a_mesh_without_triangles():
    # No boxes, but vertices: the plane query still reads them.
    v = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 2)], dtype=F32)
    t = Twins.of_arrays((v, np.array([0, 1], dtype=np.int32)), "bounds")
    other = Twins.of_arrays(model(("ply", "teapot.ply"), "m"), "bounds")
    t.move(about((0, 0, 0), rotation(np.random.default_rng(15)), (0.01, 0.0, 0.0)))
    for first in (False, True):
        same(plane, t, (0.0, 0.0, 1.0, 5.0), first)
        same(sphere, t, (0.0, 0.0, 0.0), 1.0, first)
        same(capsule, t, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), 1.0, first)
        assert mesh_mesh(t.lazy, other.lazy, first) == mesh_mesh(t.seen, other.seen, first) == []
        assert mesh_mesh(other.lazy, t.lazy, first) == []
    same(ray, t, (0.0, 0.0, 1.0), (0.0, 0.0, -1.0), 2.0)
    same(ray_closest, t, (0.0, 0.0, 1.0), (0.0, 0.0, -1.0), 2.0)
    assert bits(t.lazy.bounds.bounds) == bits(t.seen.bounds.bounds)
