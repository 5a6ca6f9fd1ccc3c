"""The sphere, capsule, plane and ray collision functions, and the
argument handling shared by all six module-level functions."""
import traceback

import numpy as np
import pytest
from plyio import read_ply

import colmesh

F32 = np.float32


def frame_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]


def approx_inv_sqrt(x):
    """The core's inverse square root (bit estimate and one Newton step)."""
    x = F32(x)
    bits = int(np.array([x], dtype=np.float32).view(np.uint32)[0])
    y = np.array([0x5F3759DF - (bits >> 1)], dtype=np.uint32).view(np.float32)[0]
    return F32(y * (F32(1.5) - ((F32(0.5) * x) * y) * y))


S = approx_inv_sqrt(1.0)  # length of the normal of a unit right triangle
T1 = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]


def mesh(vertices, indices=None):
    vertices = np.array(vertices, dtype=np.float32)
    if indices is None:
        indices = range(len(vertices))
    return colmesh.TriMesh(vertices, np.array(list(indices), dtype=np.int32))


def f32(*values):
    return [float(F32(v)) for v in values]


@pytest.fixture(scope="module")
def bunny():
    return colmesh.TriMesh(*read_ply("bunny.ply"))


# ---- sphere --------------------------------------------------------------------------


def test_sphere_in_front_of_a_face():
    (c,) = colmesh.trimesh_sphere_collision(mesh(T1), (0.25, 0.25, 0.3), 0.5)
    g = S * F32(0.3)
    assert c.depth == float(F32(0.5) - g)
    assert c.normal.tolist() == [0.0, 0.0, -float(S)]
    assert c.point.tolist() == f32(0.25, 0.25, F32(0.3) - F32(0.5) * S)  # c - r n
    assert (c.feature1, c.feature2) == (0, 0)


def test_sphere_centre_behind_the_face_takes_the_point_facing_the_plane():
    (c,) = colmesh.trimesh_sphere_collision(mesh(T1), (0.25, 0.25, -0.2), 0.5)
    g = S * F32(-0.2)
    assert c.depth == float(F32(0.5) - g) and c.depth > 0.5
    assert c.normal.tolist() == [0.0, 0.0, -float(S)]
    assert c.point.tolist() == f32(0.25, 0.25, F32(-0.2) + F32(0.5) * S)  # c + r n
    assert c.point[2] > 0.0


def test_sphere_reports_the_touched_triangle_and_nothing_when_far():
    two = mesh(T1 + [(5, 5, 0), (6, 5, 0), (5, 6, 0)])
    (c,) = colmesh.trimesh_sphere_collision(two, (5.25, 5.25, 0.1), 0.2)
    assert (c.feature1, c.feature2) == (1, 0)
    assert colmesh.trimesh_sphere_collision(two, (3, 3, 3), 0.5) == []
    assert colmesh.trimesh_sphere_collision(two, (3, 3, 3), 0.5, True) == []
    assert colmesh.trimesh_sphere_collision(two, (0.25, 0.25, 0.1), -1.0) == []


def test_sphere_first_only_on_a_real_mesh(bunny):
    centre = bunny.triangle(100)[0]  # on the surface
    everything = colmesh.trimesh_sphere_collision(bunny, centre, 2.0)
    assert len(everything) > 1
    for c in everything:
        assert c.feature2 == 0 and 0 <= c.feature1 < bunny.triangle_count
        assert 0.0 <= c.depth <= 2.0
        assert abs(np.linalg.norm(c.normal) - 1.0) < 0.003
    assert len(colmesh.trimesh_sphere_collision(bunny, centre, 2.0, first_only=True)) == 1


# ---- capsule -------------------------------------------------------------------------

PARALLEL = ((0.1, 0.2, 0.1), (0.5, 0.2, 0.1))  # 0.1 above the interior of T1


def test_capsule_parallel_to_a_face_gives_two_contacts():
    found = colmesh.trimesh_capsule_collision(mesh(T1), *PARALLEL, 0.25)
    assert len(found) == 2
    z = float(F32(F32(0.1) + F32(0.25) * -S))
    assert sorted(c.point.tolist() for c in found) == [f32(0.1, 0.2, z), f32(0.5, 0.2, z)]
    for c in found:
        assert c.depth == float(F32(0.25) - S * F32(0.1))
        assert c.normal.tolist() == [0.0, 0.0, -float(S)]
        assert (c.feature1, c.feature2) == (0, 0)
    first = colmesh.trimesh_capsule_collision(mesh(T1), *PARALLEL, 0.25, True)
    assert len(first) == 1
    assert first[0].point.tolist() in [c.point.tolist() for c in found]
    assert colmesh.trimesh_capsule_collision(mesh(T1), *PARALLEL, 0.05) == []  # height above radius
    assert colmesh.trimesh_capsule_collision(mesh(T1), (5, 5, 5), (6, 5, 5), 0.25) == []


def test_capsule_first_only_on_a_real_mesh(bunny):
    on_surface = np.array(bunny.triangle(100)[0])
    p1, p2 = on_surface - (1.0, 0, 0), on_surface + (1.0, 0, 0)
    everything = colmesh.trimesh_capsule_collision(bunny, p1, p2, 0.5)
    assert len(everything) > 2
    assert all(c.feature2 == 0 and c.depth >= 0.0 for c in everything)
    assert len(colmesh.trimesh_capsule_collision(bunny, p1, p2, 0.5, first_only=1)) == 1


# ---- plane ---------------------------------------------------------------------------

LAYERS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 2), (1, 0, 2), (0, 1, 2), (2, 2, 0.25), (3, 2, 1.0)]
LAYER_INDICES = [0, 1, 2, 3, 4, 5, 6, 7, 3]


def test_plane_reports_vertices_behind_it_in_vertex_order():
    found = colmesh.trimesh_plane_collision(mesh(LAYERS, LAYER_INDICES), (0, 0, 1, 1))
    assert [(p.tolist(), d) for p, d in found] == [
        ([0.0, 0.0, 0.0], 1.0),
        ([1.0, 0.0, 0.0], 1.0),
        ([0.0, 1.0, 0.0], 1.0),
        ([2.0, 2.0, 0.25], 0.75),
        ([3.0, 2.0, 1.0], 0.0),
    ]
    for entry in found:
        assert type(entry) is tuple and len(entry) == 2
        point, penetration = entry
        assert type(point) is np.ndarray and point.dtype == np.float64 and point.shape == (3,)
        assert type(penetration) is np.float64
        # Both come from one array (x, y, z, penetration).
        assert point.base is not None and point.base.shape == (4,) and point.base[3] == penetration


def test_plane_normal_length_scales_the_penetration():
    found = colmesh.trimesh_plane_collision(mesh(LAYERS, LAYER_INDICES), [0, 0, 2, 2])
    assert [float(d) for _, d in found] == [2.0, 2.0, 2.0, 1.5, 0.0]
    assert colmesh.trimesh_plane_collision(mesh(LAYERS, LAYER_INDICES), (0, 0, 1, -5)) == []
    assert colmesh.trimesh_plane_collision(mesh(LAYERS, LAYER_INDICES), (0, 0, 1, -5), True) == []


def test_plane_first_only_gives_the_lowest_numbered_vertex():
    found = colmesh.trimesh_plane_collision(mesh(LAYERS, LAYER_INDICES), np.array([0, 0, -1, -0.5]), True)
    assert [(p.tolist(), float(d)) for p, d in found] == [([0.0, 0.0, 2.0], 1.5)]


# ---- rays ----------------------------------------------------------------------------

RAY_FUNCTIONS = [colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision]


@pytest.mark.parametrize("function", RAY_FUNCTIONS)
def test_ray_hits_the_front_face(function):
    c = function(mesh(T1), (0.25, 0.25, 1), (0, 0, -1), 2)
    assert type(c) is colmesh.Contact
    assert c.point.tolist() == [0.25, 0.25, 0.0]
    assert c.point.dtype == np.float64 and c.normal.dtype == np.float64
    assert c.normal.tolist() == [0.0, 0.0, -float(S)]
    assert c.depth == 1.0 and type(c.depth) is float
    assert c.feature1 == 0 and type(c.feature1) is int
    assert c.feature2 is None


@pytest.mark.parametrize("function", RAY_FUNCTIONS)
def test_ray_misses(function):
    assert function(mesh(T1), (0.25, 0.25, -1), (0, 0, 1), 2) is None  # back face only
    assert function(mesh(T1), (0.25, 0.25, 1), (0, 0, -1), 0.5) is None  # too short
    assert function(mesh(T1), (2.0, 2.0, 1), (0, 0, -1), 2) is None  # beside


def test_closest_ray_hit_among_stacked_triangles():
    lower = [(0, 0, -1), (1, 0, -1), (0, 1, -1)]
    stacked = mesh(lower + T1)
    c = colmesh.trimesh_ray_closest_collision(stacked, (0.25, 0.25, 1), (0, 0, -1), 3)
    assert (c.feature1, c.depth) == (1, 1.0)
    c = colmesh.trimesh_ray_collision(stacked, (0.25, 0.25, 1), (0, 0, -1), 3)
    assert (c.feature1, c.depth) in [(0, 2.0), (1, 1.0)]
    c = colmesh.trimesh_ray_closest_collision(stacked, (0.25, 0.25, 1), (0, 0, -1), 1.5)
    assert (c.feature1, c.depth) == (1, 1.0)


def test_ray_on_a_real_mesh(bunny):
    lo = np.array(bunny.bounds.bounds[0::2])
    hi = np.array(bunny.bounds.bounds[1::2])
    origin = ((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, hi[2] + 1.0)
    length = hi[2] - lo[2] + 2.0
    closest = colmesh.trimesh_ray_closest_collision(bunny, origin, (0, 0, -1), length)
    first = colmesh.trimesh_ray_collision(bunny, origin, (0, 0, -1), length)
    assert closest is not None and first is not None
    assert closest.depth <= first.depth
    assert 0 <= closest.feature1 < bunny.triangle_count
    assert np.allclose(closest.point, np.array(origin) + closest.depth * np.array([0, 0, -1]), atol=1e-5)
    assert closest.normal[2] < 0  # along the ray's travel


# ---- vectors ---------------------------------------------------------------------------


def contact_values(c):
    return (c.point.tolist(), c.normal.tolist(), c.depth, c.feature1, c.feature2)


@pytest.mark.parametrize(
    "convert",
    [list, tuple, np.array, lambda v: np.array(v, dtype=np.float32), lambda v: list(v) + [99.0]],
    ids=["list", "tuple", "array", "float32 array", "four items"],
)
def test_vectors_may_be_any_indexable_objects(convert):
    m = mesh(T1)
    ray = colmesh.trimesh_ray_collision(m, convert((0.25, 0.25, 1.0)), convert((0.0, 0.0, -1.0)), 2.0)
    assert contact_values(ray) == ([0.25, 0.25, 0.0], [0.0, 0.0, -float(S)], 1.0, 0, None)
    sphere = colmesh.trimesh_sphere_collision(m, convert((0.25, 0.25, 0.3)), 0.5)
    assert [contact_values(c) for c in sphere] == [
        contact_values(c) for c in colmesh.trimesh_sphere_collision(m, (0.25, 0.25, 0.3), 0.5)
    ]
    capsule = colmesh.trimesh_capsule_collision(m, convert(PARALLEL[0]), convert(PARALLEL[1]), 0.25)
    assert len(capsule) == 2
    plane = convert((0.0, 0.0, 1.0, 0.0))
    assert len(colmesh.trimesh_plane_collision(m, plane)) == 3


def test_vector_items_go_through_the_float_conversion():
    class Half:
        def __float__(self):
            return 0.25

    class Index:
        def __index__(self):
            return 1

    c = colmesh.trimesh_ray_collision(mesh(T1), {0: Half(), 1: Half(), 2: Index()}, (0, 0, -1.0), Index())
    assert c.point.tolist() == [0.25, 0.25, 0.0]
    # Values are rounded to 32-bit floats.
    c = colmesh.trimesh_ray_collision(mesh(T1), (0.1, 0.2, 1), (0, 0, -1), 2)
    assert c.point.tolist()[:2] == f32(0.1, 0.2)


class Logged:
    """A number that logs each float conversion."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __float__(self):
        self.log.append(self.name)
        return self.value


class LoggingTuple(tuple):
    """A tuple whose items come from its own __getitem__, logged."""

    def __getitem__(self, index):
        self.log.append(("item", index))
        return tuple.__getitem__(self, index)


@pytest.mark.parametrize("kind", ["tuple", "list", "tuple subclass"])
def test_vector_items_are_converted_once_each_in_order(kind):
    """Tuples and lists are read without the item calls, a tuple subclass
    with them; either way each item is taken and converted once, in order,
    the fourth never."""
    log = []

    def vector(prefix, values):
        items = [Logged(log, prefix + str(k), v) for k, v in enumerate(values)]
        if kind == "tuple subclass":
            made = LoggingTuple(items)
            made.log = log
            return made
        return tuple(items) if kind == "tuple" else list(items)
    c = colmesh.trimesh_ray_collision(mesh(T1), vector("o", (0.25, 0.25, 1.0, 9.0)), vector("d", (0.0, 0.0, -1.0)),
                                      2.0)
    assert c.point.tolist() == [0.25, 0.25, 0.0]
    converted = ["o0", "o1", "o2", "d0", "d1", "d2"]
    if kind == "tuple subclass":
        assert log == [x for name in converted for x in (("item", int(name[1])), name)]
    else:
        assert log == converted
    log.clear()
    assert len(colmesh.trimesh_plane_collision(mesh(T1), vector("p", (0.0, 0.0, 1.0, 0.0, 5.0)))) == 3
    assert [x for x in log if isinstance(x, str)] == ["p0", "p1", "p2", "p3"]


def test_calls_keep_no_references_and_no_memory():
    """Hits, misses, contact lists and failing conversions: the arguments'
    reference counts and the traced memory are as before once the results
    are gone."""
    import gc
    import sys
    import tracemalloc

    m = mesh(T1)
    origin, direction, bad = (0.25, 0.25, 1.0), [0.0, 0.0, -1.0], (0.25, "x", 1.0)
    held = [m, origin, direction, bad, *origin, *direction, colmesh.Contact, colmesh.np]

    def calls():
        results = [colmesh.trimesh_ray_collision(m, origin, direction, 2.0),
                   colmesh.trimesh_ray_closest_collision(m, origin, direction, 2.0),
                   colmesh.trimesh_ray_collision(m, (5.0, 5.0, 1.0), direction, 2.0),
                   colmesh.trimesh_sphere_collision(m, origin, 1.5),
                   colmesh.trimesh_capsule_collision(m, origin, direction, 0.5),
                   colmesh.trimesh_plane_collision(m, (0.0, 0.0, 1.0, 0.5))]
        assert results[0] is not None and results[2] is None and len(results[3]) == 1
        try:  # no pytest.raises: its record of the error would hold on to it
            colmesh.trimesh_ray_collision(m, origin, bad, 2.0)
        except TypeError:
            pass
        else:
            raise AssertionError("no TypeError")
    calls()
    gc.collect()
    gc.disable()
    try:
        counts = [sys.getrefcount(x) for x in held]
        tracemalloc.start()
        for _ in range(3):
            calls()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            calls()
        grown = tracemalloc.get_traced_memory()[0] - start
        tracemalloc.stop()
        assert [sys.getrefcount(x) for x in held] == counts
    finally:
        gc.enable()
    assert grown < 4096


# ---- mesh arguments ----------------------------------------------------------------------


class LoggingMesh(colmesh.TriMesh):
    log = []

    def _id(self):
        LoggingMesh.log.append(self)
        return 12345  # not the record's address; the functions do not use it


class RaisingMesh(colmesh.TriMesh):
    def _id(self):
        raise RuntimeError("no id")


def sub(cls, vertices=T1):
    return cls(np.array(vertices, dtype=np.float32), np.array([0, 1, 2], dtype=np.int32))


def test_subclass_id_is_called_but_the_instance_record_is_used():
    LoggingMesh.log.clear()
    a, b = sub(LoggingMesh), sub(LoggingMesh, [(0.2, 0.2, -0.1), (0.2, 0.4, 0.3), (0.2, 0.1, 0.3)])
    plain = colmesh.trimesh_trimesh_collision(mesh(T1), mesh([(0.2, 0.2, -0.1), (0.2, 0.4, 0.3), (0.2, 0.1, 0.3)]))
    found = colmesh.trimesh_trimesh_collision(a, b)
    assert LoggingMesh.log == [a, b]
    assert [contact_values(c) for c in found] == [contact_values(c) for c in plain]
    LoggingMesh.log.clear()
    assert len(colmesh.trimesh_sphere_collision(a, (0.25, 0.25, 0.3), 0.5)) == 1
    assert len(colmesh.trimesh_capsule_collision(a, *PARALLEL, 0.25)) == 2
    assert len(colmesh.trimesh_plane_collision(a, (0, 0, 1, 0))) == 3
    assert colmesh.trimesh_ray_collision(a, (0.25, 0.25, 1), (0, 0, -1), 2).depth == 1.0
    assert colmesh.trimesh_ray_closest_collision(a, (0.25, 0.25, 1), (0, 0, -1), 2).depth == 1.0
    assert LoggingMesh.log == [a] * 5


ALL_CALLS = {
    "trimesh_trimesh_collision": lambda m: colmesh.trimesh_trimesh_collision(m, mesh(T1)),
    "trimesh_sphere_collision": lambda m: colmesh.trimesh_sphere_collision(m, (0, 0, 0), 1),
    "trimesh_plane_collision": lambda m: colmesh.trimesh_plane_collision(m, (0, 0, 1, 0)),
    "trimesh_capsule_collision": lambda m: colmesh.trimesh_capsule_collision(m, (0, 0, 0), (1, 0, 0), 1),
    "trimesh_ray_collision": lambda m: colmesh.trimesh_ray_collision(m, (0, 0, 1), (0, 0, -1), 2),
    "trimesh_ray_closest_collision": lambda m: colmesh.trimesh_ray_closest_collision(m, (0, 0, 1), (0, 0, -1), 2),
}


@pytest.mark.parametrize("name", ALL_CALLS)
def test_mesh_argument_must_be_a_trimesh(name):
    param = "trimesh1" if name == "trimesh_trimesh_collision" else "trimesh"
    for bad, type_name in ((None, "NoneType"), ([1, 2, 3], "list"), (colmesh.AABB(0, 1, 0, 1, 0, 1), "colmesh.AABB")):
        with pytest.raises(TypeError) as info:
            ALL_CALLS[name](bad)
        assert str(info.value) == "Argument '%s' has incorrect type (expected colmesh.TriMesh, got %s)" % (
            param,
            type_name,
        )
        assert frame_names(info)[-1] == "colmesh." + name
    with pytest.raises(RuntimeError, match="^no id$") as info:
        ALL_CALLS[name](sub(RaisingMesh))
    assert frame_names(info)[-2:] == ["colmesh." + name, "_id"]


def _raise_no_id(self):
    raise RuntimeError("no id")


def _id_through_getattribute(self, name):
    return _raise_no_id.__get__(self) if name == "_id" else object.__getattribute__(self, name)


# Ways of changing what TriMesh._id does on the class itself (not a subclass).
CLASS_ID_PATCHES = {"_id": _raise_no_id, "__getattribute__": _id_through_getattribute}


@pytest.mark.parametrize("attribute", CLASS_ID_PATCHES)
def test_id_patched_on_the_class_is_called_and_its_own_again_once_restored(attribute, monkeypatch):
    plain = mesh(T1)
    expected = {name: repr(call(plain)) for name, call in ALL_CALLS.items()}
    monkeypatch.setattr(colmesh.TriMesh, attribute, CLASS_ID_PATCHES[attribute])
    for name, call in ALL_CALLS.items():
        with pytest.raises(RuntimeError, match="^no id$") as info:
            call(plain)
        assert frame_names(info)[-2:] == ["colmesh." + name, "_raise_no_id"]
    monkeypatch.undo()
    assert {name: repr(call(plain)) for name, call in ALL_CALLS.items()} == expected


def test_both_meshes_are_checked_before_any_id_call():
    with pytest.raises(TypeError, match="^Argument 'trimesh2' has incorrect type"):
        colmesh.trimesh_trimesh_collision(sub(RaisingMesh), "mesh")
    with pytest.raises(RuntimeError, match="^no id$"):
        colmesh.trimesh_trimesh_collision(mesh(T1), sub(RaisingMesh))


# ---- conversion order and bad values ----------------------------------------------------------


class BadFlag:
    def __bool__(self):
        raise ZeroDivisionError("flag")


@pytest.mark.parametrize(
    "call,error,message,name",
    [
        # Scalars first (radius, then first_only), then the mesh, then _id, then the vectors.
        (lambda: colmesh.trimesh_sphere_collision("m", [1], "r", BadFlag()), TypeError, "must be real number, not str",
         "trimesh_sphere_collision"),
        (lambda: colmesh.trimesh_sphere_collision("m", [1], 1, BadFlag()), ZeroDivisionError, "^flag$",
         "__bool__"),
        (lambda: colmesh.trimesh_sphere_collision(sub(RaisingMesh), [1], 1), RuntimeError, "^no id$", "_id"),
        (lambda: colmesh.trimesh_sphere_collision(mesh(T1), [1, 2], 1), IndexError, "^list index out of range$",
         "trimesh_sphere_collision"),
        (lambda: colmesh.trimesh_sphere_collision(mesh(T1), ("a", "b", "c"), 1), TypeError,
         "must be real number, not str", "trimesh_sphere_collision"),
        (lambda: colmesh.trimesh_capsule_collision("m", [1], [1], "r"), TypeError, "must be real number, not str",
         "trimesh_capsule_collision"),
        (lambda: colmesh.trimesh_capsule_collision(sub(RaisingMesh), [1], [1], 1), RuntimeError, "^no id$", "_id"),
        (lambda: colmesh.trimesh_capsule_collision(mesh(T1), (0, 0, 0), np.array([1.0, 2.0]), 1), IndexError,
         "index 2 is out of bounds", "trimesh_capsule_collision"),
        (lambda: colmesh.trimesh_capsule_collision(mesh(T1), (0, None, 0), (1, 0, 0), 1), TypeError,
         "must be real number, not NoneType", "trimesh_capsule_collision"),
        (lambda: colmesh.trimesh_plane_collision("m", [1], BadFlag()), ZeroDivisionError, "^flag$",
         "__bool__"),
        (lambda: colmesh.trimesh_plane_collision(sub(RaisingMesh), [1]), RuntimeError, "^no id$", "_id"),
        (lambda: colmesh.trimesh_plane_collision(mesh(T1), (0, 0, 1)), IndexError, "^tuple index out of range$",
         "trimesh_plane_collision"),
        (lambda: colmesh.trimesh_plane_collision(mesh(T1), 5), TypeError, "not subscriptable",
         "trimesh_plane_collision"),
        # Rays: tmax, the mesh, origin, direction, and only then _id.
        (lambda: colmesh.trimesh_ray_collision("m", [1], [1], "t"), TypeError, "must be real number, not str",
         "trimesh_ray_collision"),
        (lambda: colmesh.trimesh_ray_collision("m", [1], [1], 1), TypeError, "^Argument 'trimesh' has incorrect type",
         "trimesh_ray_collision"),
        (lambda: colmesh.trimesh_ray_collision(sub(RaisingMesh), [1], [1], 1), IndexError,
         "^list index out of range$", "trimesh_ray_collision"),
        (lambda: colmesh.trimesh_ray_closest_collision(sub(RaisingMesh), (0, 0, 1), [0, 0], 1), IndexError,
         "^list index out of range$", "trimesh_ray_closest_collision"),
        (lambda: colmesh.trimesh_ray_closest_collision(sub(RaisingMesh), (0, 0, 1), "abc", 1), TypeError,
         "must be real number, not str", "trimesh_ray_closest_collision"),
        (lambda: colmesh.trimesh_ray_closest_collision(sub(RaisingMesh), (0, 0, 1), (0, 0, -1), 1), RuntimeError,
         "^no id$", "_id"),
        (lambda: colmesh.trimesh_trimesh_collision(mesh(T1), mesh(T1), BadFlag()), ZeroDivisionError, "^flag$",
         "__bool__"),
    ],
)
def test_conversion_order_and_errors(call, error, message, name):
    with pytest.raises(error, match=message) as info:
        call()
    names = frame_names(info)
    if name in ("_id", "__bool__"):  # raised by Python code called from the function
        assert names[-1] == name and names[-2].startswith("colmesh.trimesh_")
    else:
        assert names[-1] == "colmesh." + name


# ---- argument binding and docstrings --------------------------------------------------


def m():
    return mesh(T1)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: colmesh.trimesh_trimesh_collision(m()),
         r"trimesh_trimesh_collision\(\) takes at least 2 positional arguments \(1 given\)"),
        (lambda: colmesh.trimesh_trimesh_collision(m(), m(), True, 4),
         r"trimesh_trimesh_collision\(\) takes at most 3 positional arguments \(4 given\)"),
        (lambda: colmesh.trimesh_sphere_collision(m(), (0, 0, 0)),
         r"trimesh_sphere_collision\(\) takes at least 3 positional arguments \(2 given\)"),
        (lambda: colmesh.trimesh_sphere_collision(m(), (0, 0, 0), 1, True, 5),
         r"trimesh_sphere_collision\(\) takes at most 4 positional arguments \(5 given\)"),
        (lambda: colmesh.trimesh_plane_collision(),
         r"trimesh_plane_collision\(\) takes at least 2 positional arguments \(0 given\)"),
        (lambda: colmesh.trimesh_plane_collision(m(), (0, 0, 1, 0), True, 4),
         r"trimesh_plane_collision\(\) takes at most 3 positional arguments \(4 given\)"),
        (lambda: colmesh.trimesh_capsule_collision(m(), (0, 0, 0), (1, 0, 0)),
         r"trimesh_capsule_collision\(\) takes at least 4 positional arguments \(3 given\)"),
        (lambda: colmesh.trimesh_capsule_collision(m(), (0, 0, 0), (1, 0, 0), 1, True, 6),
         r"trimesh_capsule_collision\(\) takes at most 5 positional arguments \(6 given\)"),
        (lambda: colmesh.trimesh_ray_collision(m(), (0, 0, 0), (1, 0, 0)),
         r"trimesh_ray_collision\(\) takes exactly 4 positional arguments \(3 given\)"),
        (lambda: colmesh.trimesh_ray_closest_collision(m(), (0, 0, 0), (1, 0, 0), 1, 5),
         r"trimesh_ray_closest_collision\(\) takes exactly 4 positional arguments \(5 given\)"),
        (lambda: colmesh.trimesh_ray_collision(m(), (0, 0, 0), (1, 0, 0), tmax=1, length=2),
         r"trimesh_ray_collision\(\) got an unexpected keyword argument 'length'"),
        (lambda: colmesh.trimesh_sphere_collision(m(), (0, 0, 0), 1, trimesh=m()),
         r"trimesh_sphere_collision\(\) got multiple values for keyword argument 'trimesh'"),
        (lambda: colmesh.trimesh_capsule_collision(m(), (0, 0, 0), (1, 0, 0), first_only=True),
         r"trimesh_capsule_collision\(\) takes at least 4 positional arguments \(3 given\)"),
    ],
)
def test_argument_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError, match="^" + message + "$") as info:
        call()
    name = message.split("\\")[0]
    assert frame_names(info)[-1] == "colmesh." + name


def test_all_parameters_bind_by_keyword():
    mesh1 = m()
    assert colmesh.trimesh_sphere_collision(first_only=False, radius=0.5, center=(0.25, 0.25, 0.3), trimesh=mesh1)
    assert colmesh.trimesh_capsule_collision(
        trimesh=mesh1, point1=PARALLEL[0], point2=PARALLEL[1], radius=0.25, first_only=True
    )
    assert colmesh.trimesh_plane_collision(plane=(0, 0, 1, 0), trimesh=mesh1, first_only=True)
    for function in RAY_FUNCTIONS:
        assert function(tmax=2, direction=(0, 0, -1), origin=(0.25, 0.25, 1), trimesh=mesh1) is not None


DOCS = {
    "trimesh_trimesh_collision": "Determines contacts of a trimesh-trimesh collision. \n    \n    :param trimesh1: first triangle mesh\n    :type trimesh1: Trimesh\n    :param trimesh2: second triangle mesh\n    :type trimesh2: Trimesh\n    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n    :return: a list of Contacts\n    :rtype: List[Contact]\n    ",  # noqa: E501
    "trimesh_sphere_collision": "Determines contacts of a trimesh-sphere collision\n    \n    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param center: center of the sphere\n    :type center: Array[float]\n    :param radius: radius of the sphere\n    :type radius: float\n    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n    :return: a list of Contacts\n    :rtype: List[Contact]\n    ",  # noqa: E501
    "trimesh_capsule_collision": "Determines contacts of a trimesh-capsule collision.\n    \n    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param point1: first end-point of the capsule\n    :type point1: Array[float]\n    :param point2: second end-point of the capsule\n    :type point2: Array[float]\n    :param radius: radius of the sphere\n    :type radius: float\n    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n    :return: a list of Contacts\n    :rtype: List[Contact]\n    ",  # noqa: E501
    "trimesh_plane_collision": "Determines contacts of a trimesh-plane collision.\n    \n    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param plane: plane parameters (a, b, c, d) in form of ax + by + cz + d = 0\n    :type plane: Array[float]\n    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n    :return: a list of tuples containing point and penetration depth\n    :rtype: List[Tuple[Array[float], float]]\n    ",  # noqa: E501
    "trimesh_ray_collision": "Determines contact of a trimesh-ray collision. Collision is considered\n    valid only when the ray collides with the front faces of the trimesh\n    \n    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param origin: origin point of ray\n    :type origin: Array[float]\n    :param direction: direction vector of ray\n    :type direction: Array[float]\n    :param tmax: max distance param for ray.\n    :type tmax: float\n    :return: random contact if ray collides else None\n    :rtype: Union[Contact, None]\n    ",  # noqa: E501
    "trimesh_ray_closest_collision": "Determines closest contact of a trimesh-ray collision. Collision is considered\n    valid only when the ray collides with the front faces of the trimesh\n    \n    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param origin: origin point of ray\n    :type origin: Array[float]\n    :param direction: direction vector of ray\n    :type direction: Array[float]\n    :param tmax: max distance param for ray.\n    :type tmax: float\n    :return: closest contact if ray collides else None\n    :rtype: Union[Contact, None]\n    ",  # noqa: E501
}


@pytest.mark.parametrize("name", DOCS)
def test_function_docstrings(name):
    function = getattr(colmesh, name)
    assert function.__doc__ == DOCS[name]
    assert function.__name__ == name and function.__module__ == "colmesh"
