"""Results made directly (arrays through NumPy's C API, Contact instances
without calling the class, transform matrices and vector arguments read in
place) against the calls the functions are written with: the same objects
when nothing was changed, and the calls themselves, every one of them,
whenever colmesh.np, NumPy or Contact has been changed."""
import builtins
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from plyio import read_ply

import colmesh

T1 = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
PIERCING = [(0.2, 0.2, -0.1), (0.2, 0.4, 0.3), (0.2, 0.1, 0.3)]
MOVE = np.array([[1, 0, 0, 0.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float32)


def single(vertices):
    return colmesh.TriMesh(np.array(vertices, dtype=np.float32), np.array([0, 1, 2], dtype=np.int32))


def describe(value):
    """Everything a caller can see of a result, down to array flags and the
    order of instance attributes."""
    if isinstance(value, np.ndarray):
        f = value.flags
        return ("ndarray", type(value), value.dtype.str, value.shape, value.strides, value.tobytes(),
                f.c_contiguous, f.f_contiguous, f.owndata, f.writeable, f.aligned, f.writebackifcopy,
                None if value.base is None else describe(value.base))
    if isinstance(value, np.generic):
        return ("scalar", type(value), value.tobytes())
    if isinstance(value, list):
        return ["list"] + [describe(v) for v in value]
    if isinstance(value, tuple):
        return ("tuple",) + tuple(describe(v) for v in value)
    if isinstance(value, float):
        return (float, value.hex())
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return ("object", type(value), sys.getsizeof(value), sys.getsizeof(vars(value)),
                [(k, describe(v)) for k, v in vars(value).items()])
    return (type(value), repr(value))


class Recorder:
    """Stands in for the numpy module: forwards every attribute and logs the
    calls of array."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        value = getattr(np, name)
        if name != "array":
            return value

        def array(*args, **kwargs):
            self._log.append(("np.array", kwargs.get("dtype")))
            return value(*args, **kwargs)
        return array


@pytest.fixture
def literal(monkeypatch):
    """Switch to the calls: colmesh.np forwards to numpy, Contact.__init__
    forwards to itself. Returns the log of the calls made."""
    def switch():
        log = []
        monkeypatch.setattr(colmesh, "np", Recorder(log))
        init = colmesh.Contact.__init__  # the built-in, taking self first

        def forwarding_init(self, *args, **kwargs):
            log.append("__init__")
            init(self, *args, **kwargs)
        monkeypatch.setattr(colmesh.Contact, "__init__", forwarding_init)
        return log
    return switch


# ---- direct results equal the results of the calls ------------------------------------

@pytest.fixture(scope="module")
def bunny():
    vertices, indices = read_ply("bunny.ply")
    return vertices, indices, colmesh.TriMesh(vertices, indices)


def both_ways(literal_switch, call):
    direct = call()
    log = literal_switch()
    through_calls = call()
    return direct, through_calls, log


SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@settings(max_examples=30, **SETTINGS)
@given(vertex=st.integers(0, 10 ** 6), radius=st.floats(0.001, 0.03), first=st.booleans(),
       kind=st.sampled_from(["sphere", "capsule"]))
def test_sphere_and_capsule_contacts_equal_those_of_the_calls(bunny, literal, monkeypatch, vertex, radius, first,
                                                              kind):
    vertices, _, mesh = bunny
    p = vertices[vertex % len(vertices)].astype(np.float64)
    if kind == "sphere":
        def call():
            return colmesh.trimesh_sphere_collision(mesh, tuple(p), radius, first)
    else:
        def call():
            return colmesh.trimesh_capsule_collision(mesh, p - 0.01, list(p + 0.01), radius, first)
    direct, through_calls, log = both_ways(literal, call)
    monkeypatch.undo()
    assert describe(direct) == describe(through_calls)
    if not (first and kind == "capsule"):  # the capsule keeps the first of what it made
        assert log.count("__init__") == len(direct)
    assert log.count(("np.array", None)) == 2 * log.count("__init__")


@settings(max_examples=30, **SETTINGS)
@given(theta=st.floats(0, math.pi), phi=st.floats(0, 2 * math.pi), aim=st.integers(0, 10 ** 6),
       closest=st.booleans(), as_array=st.booleans())
def test_ray_hits_equal_those_of_the_calls(bunny, literal, monkeypatch, theta, phi, aim, closest, as_array):
    vertices, _, mesh = bunny
    target = vertices[aim % len(vertices)].astype(np.float64)
    direction = -np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    origin = target - 0.3 * direction
    if not as_array:
        origin, direction = tuple(origin), list(direction)
    function = colmesh.trimesh_ray_closest_collision if closest else colmesh.trimesh_ray_collision
    direct, through_calls, log = both_ways(literal, lambda: function(mesh, origin, direction, 1.0))
    monkeypatch.undo()
    assert describe(direct) == describe(through_calls)
    assert len(log) == (0 if direct is None else 3)


@settings(max_examples=15, **SETTINGS)
@given(shift=st.tuples(st.floats(-0.05, 0.05), st.floats(-0.05, 0.05), st.floats(-0.05, 0.05)),
       angle=st.floats(0, 2 * math.pi), first=st.booleans())
def test_mesh_mesh_contacts_equal_those_of_the_calls(bunny, literal, monkeypatch, shift, angle, first):
    vertices, indices, mesh = bunny
    other = colmesh.TriMesh(vertices, indices)
    c, s = math.cos(angle), math.sin(angle)
    matrix = np.array([[c, -s, 0, shift[0]], [s, c, 0, shift[1]], [0, 0, 1, shift[2]], [0, 0, 0, 1]])
    other.transform(matrix)
    direct, through_calls, log = both_ways(literal, lambda: colmesh.trimesh_trimesh_collision(mesh, other, first))
    monkeypatch.undo()
    assert describe(direct) == describe(through_calls)
    assert log.count("__init__") == len(direct)


@settings(max_examples=15, **SETTINGS)
@given(normal=st.tuples(st.floats(-1, 1), st.floats(-1, 1), st.floats(0.1, 1)), depth=st.floats(0, 0.03),
       first=st.booleans())
def test_plane_points_equal_those_of_the_calls(bunny, literal, monkeypatch, normal, depth, first):
    vertices, _, mesh = bunny
    lowest = float(np.min(vertices @ np.array(normal, dtype=np.float32)))
    plane = (*normal, lowest + depth)
    direct, through_calls, log = both_ways(literal, lambda: colmesh.trimesh_plane_collision(mesh, plane, first))
    monkeypatch.undo()
    assert describe(direct) == describe(through_calls)
    assert log == [("np.array", None)] * len(direct)


VECTOR_FORMS = {
    "float64 array": lambda v: np.array(v),
    "float32 array": lambda v: np.array(v, dtype=np.float32),
    "strided view": lambda v: np.repeat(np.array(v), 2)[::2],
    "big-endian array": lambda v: np.array(v, dtype=">f8"),
    "int array": lambda v: np.array(v).astype(np.int64),
    "list of numpy scalars": lambda v: list(np.array(v, dtype=np.float32)),
    "list": list,
    "tuple": tuple,
    "tuple of numpy scalars": lambda v: tuple(np.array(v, dtype=np.float32)),
}


@settings(max_examples=40, **SETTINGS)
@given(origin=st.tuples(*[st.floats(-2, 2)] * 2), direction=st.tuples(*[st.floats(-1, 1)] * 3),
       form=st.sampled_from(list(VECTOR_FORMS)))
def test_vector_arguments_read_in_place_give_what_their_items_give(origin, direction, form):
    """Arrays, tuples and lists are read without the item calls; the values
    must be those obj[0], obj[1], obj[2] convert to (here through a dict,
    which has only the item call)."""
    triangle = single(T1)
    origin = (origin[0] * 0.3 + 0.3, origin[1] * 0.3 + 0.3, 1.0 + origin[0])
    direction = (direction[0] * 0.2, direction[1] * 0.2, -0.5 - abs(direction[2]))
    convert = VECTOR_FORMS[form]
    items = [{k: convert(v)[k] for k in range(3)} for v in (origin, direction)]
    for function in (colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision):
        assert describe(function(triangle, convert(origin), convert(direction), 4.0)) == \
            describe(function(triangle, *items, 4.0))
    center = convert(origin)
    assert describe(colmesh.trimesh_sphere_collision(triangle, center, 1.2)) == \
        describe(colmesh.trimesh_sphere_collision(triangle, {k: center[k] for k in range(3)}, 1.2))


MATRICES = {
    "float32": np.array(MOVE),
    "float64": MOVE.astype(np.float64),
    "transposed view": np.ascontiguousarray(MOVE.T).T,
    "strided": np.repeat(MOVE, 2, axis=1)[:, ::2],
    "read-only": np.array(MOVE),
    "float32 with nan": np.where(np.eye(4, dtype=bool), np.float32(1), np.float32("nan")),
    "float64 beyond float32": np.array(MOVE, dtype=np.float64) * np.where(np.eye(4) == 1, 1.0, 1e39),
    "float64 rounding": np.full((4, 4), 1 / 3) + np.eye(4),
    "big-endian": MOVE.astype(">f4"),
    "float16": MOVE.astype(np.float16),
    "int": MOVE.astype(np.int64),
    "nested list": MOVE.tolist(),
}
MATRICES["read-only"].setflags(write=False)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRICES["matrix subclass"] = np.asmatrix(MOVE)


@pytest.mark.parametrize("name", list(MATRICES))
def test_transform_reads_matrices_as_the_conversion_does(literal, monkeypatch, name):
    matrix = MATRICES[name]
    direct, through_calls = single(T1), single(T1)
    with np.errstate(over="ignore"):
        direct.transform(matrix)
        log = literal()
        through_calls.transform(matrix)
    assert log == [("np.array", np.float32)]
    monkeypatch.undo()
    assert direct.matrix.tobytes() == through_calls.matrix.tobytes()
    assert np.array(direct.triangle(0)).tobytes() == np.array(through_calls.triangle(0)).tobytes()


# ---- every change makes the functions call -----------------------------------------------

def change_np(monkeypatch, log):
    monkeypatch.setattr(colmesh, "np", Recorder(log))


def change_numpy_array(monkeypatch, log):
    real = np.array

    def array(*args, **kwargs):
        log.append(("np.array", kwargs.get("dtype")))
        return real(*args, **kwargs)
    monkeypatch.setattr(np, "array", array)


def move_np_to_builtins(monkeypatch, log):
    monkeypatch.delattr(colmesh, "np")
    monkeypatch.setattr(builtins, "np", Recorder(log), raising=False)


def replace_contact(monkeypatch, log):
    class Other:
        def __init__(self, *fields):
            log.append("__init__")
            self.point, self.normal, self.depth, self.feature1, self.feature2 = fields
    monkeypatch.setattr(colmesh, "Contact", Other)


def move_contact_to_builtins(monkeypatch, log):
    class Other:
        def __init__(self, *fields):
            log.append("__init__")
            self.point, self.normal, self.depth, self.feature1, self.feature2 = fields
    monkeypatch.delattr(colmesh, "Contact")
    monkeypatch.setattr(builtins, "Contact", Other, raising=False)


def bind_contact_subclass(monkeypatch, log):
    class Sub(colmesh.Contact):
        def __init__(self, *fields):
            log.append("__init__")
            super().__init__(*fields)
    monkeypatch.setattr(colmesh, "Contact", Sub)


def change_contact_init(monkeypatch, log):
    init = colmesh.Contact.__init__

    def logging_init(self, *fields):
        log.append("__init__")
        init(self, *fields)
    monkeypatch.setattr(colmesh.Contact, "__init__", logging_init)


def add_contact_setattr(monkeypatch, log):
    def setattr_(self, name, value):
        if name == "point":
            log.append("__init__")
        object.__setattr__(self, name, value)
    monkeypatch.setattr(colmesh.Contact, "__setattr__", setattr_, raising=False)


def add_field_descriptor(monkeypatch, log):
    def set_depth(self, value):
        log.append("__init__")
        self.__dict__["depth"] = value
    monkeypatch.setattr(colmesh.Contact, "depth", property(lambda self: self.__dict__["depth"], set_depth),
                        raising=False)


NUMPY_CHANGES = [change_np, change_numpy_array, move_np_to_builtins]
CONTACT_CHANGES = [replace_contact, move_contact_to_builtins, bind_contact_subclass, change_contact_init,
                   add_contact_setattr, add_field_descriptor]


ORIGIN = np.array([0.2, 0.2, 1.0])


def run_each_function(meshes):
    """One call of every function that makes arrays or contacts (on meshes
    built beforehand: building converts arrays too), with the number of
    contacts and plane points made."""
    triangle, piercing = meshes
    contacts = 0
    contacts += len(colmesh.trimesh_trimesh_collision(triangle, piercing))
    contacts += len(colmesh.trimesh_sphere_collision(triangle, (0.2, 0.2, 0.1), 0.5))
    contacts += len(colmesh.trimesh_capsule_collision(triangle, (0.1, 0.2, 0.1), (0.5, 0.2, 0.1), 0.25))
    for function in (colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision):
        assert function(triangle, ORIGIN, (0, 0, -1.0), 2.0) is not None
        contacts += 1
    points = len(colmesh.trimesh_plane_collision(triangle, (0, 0, 1, 0.5)))
    triangle.transform(MOVE)
    return contacts, points


@pytest.mark.parametrize("change", NUMPY_CHANGES + CONTACT_CHANGES, ids=lambda f: f.__name__)
def test_every_change_is_called_for_every_result(monkeypatch, change):
    expected_contacts, expected_points = run_each_function((single(T1), single(PIERCING)))
    assert expected_contacts >= 6 and expected_points == 3
    meshes = (single(T1), single(PIERCING))
    log = []
    change(monkeypatch, log)
    contacts, points = run_each_function(meshes)
    assert (contacts, points) == (expected_contacts, expected_points)
    if change in NUMPY_CHANGES:
        assert log == [("np.array", None)] * (2 * contacts + points) + [("np.array", np.float32)]
    else:
        assert log == ["__init__"] * contacts


def test_a_contact_new_is_called(tmp_path):
    """In a process of its own: taking __new__ off a class again leaves the
    interpreter's slot for it behind, which breaks the class for the rest
    of the process."""
    script = """
import numpy as np, colmesh
log = []
def new(cls, *fields):
    log.append(len(fields))
    return object.__new__(cls)
colmesh.Contact.__new__ = staticmethod(new)
t = colmesh.TriMesh(np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], np.float32), np.array([0, 1, 2], np.int32))
found = colmesh.trimesh_sphere_collision(t, (0.2, 0.2, 0.1), 0.5)
hit = colmesh.trimesh_ray_collision(t, (0.2, 0.2, 1.0), (0, 0, -1.0), 2.0)
print(len(found), log, type(hit).__name__, list(vars(hit)))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split(None, 1) == ["1", "[5, 5] Contact ['point', 'normal', 'depth', 'feature1', 'feature2']\n"]


def test_a_changed_float32_makes_transform_convert(monkeypatch):
    mesh = single(T1)
    monkeypatch.setattr(np, "float32", np.float64)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'float' but got 'double'$"):
        mesh.transform(MOVE)
    monkeypatch.undo()
    mesh.transform(MOVE)
    assert mesh.triangle(0)[0] == (0.5, 0.0, 0.0)


def test_a_change_made_while_contacts_are_made_is_seen_by_the_next_one(monkeypatch):
    """The checks are made at each use, not once per call."""
    log = []
    made = []
    init = colmesh.Contact.__init__

    class Switching(colmesh.Contact):
        def __init__(self, *fields):
            init(self, *fields)
            made.append(self)
            # From the second contact on, the arrays come from the recorder.
            colmesh.np = Recorder(log)
    monkeypatch.setattr(colmesh, "np", np)
    monkeypatch.setattr(colmesh, "Contact", Switching)
    found = colmesh.trimesh_capsule_collision(single(T1), (0.1, 0.2, 0.1), (0.5, 0.2, 0.1), 0.25)
    assert len(found) == 2 and made == found
    assert log == [("np.array", None)] * (2 * (len(found) - 1))


# ---- the contact storage kept from call to call --------------------------------------------

def wavy_grid(nx, ny, step):
    """A height field of 2 * nx * ny triangles whose contacts with a large
    sphere have (nearly) all different merge keys."""
    x, y = np.meshgrid(np.arange(nx + 1) * step[0], np.arange(ny + 1) * step[1])
    z = 0.3 * np.sin(x * 0.9) * np.cos(y * 1.3)
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    a = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)).ravel()
    i = np.stack([a, a + 1, a + nx + 2, a, a + nx + 2, a + nx + 1], axis=1)
    return colmesh.TriMesh(v, np.ascontiguousarray(i.ravel(), dtype=np.int32))


def test_calls_give_the_same_contacts_whatever_the_kept_storage_held_before():
    """More contacts than the kept storage keeps, then fewer, then more
    again: each call's list is the same as the first call's."""
    big = wavy_grid(100, 100, (7.3, 5.1))
    small = single(T1)

    def calls():
        return [colmesh.trimesh_sphere_collision(small, (0.2, 0.2, 0.1), 0.5),
                colmesh.trimesh_sphere_collision(big, (360.0, 250.0, 0.0), 5000.0),
                colmesh.trimesh_trimesh_collision(small, single(PIERCING)),
                colmesh.trimesh_capsule_collision(big, (300.0, 250.0, 0.0), (400.0, 250.0, 0.0), 80.0)]
    first = calls()
    assert len(first[1]) > 4096 and len(first[3]) > 100 and len(first[0]) == len(first[2]) == 1
    for _ in range(2):
        assert [describe(r) for r in calls()] == [describe(r) for r in first]


def test_a_query_made_while_contacts_are_made_has_its_own_storage(monkeypatch):
    """A Contact class that runs a query for each contact it is given: the
    inner calls must neither see nor change the outer call's records."""
    outer_mesh = wavy_grid(12, 12, (0.1, 0.1))
    inner_mesh = wavy_grid(8, 8, (0.2, 0.2))

    def outer_call():
        return colmesh.trimesh_sphere_collision(outer_mesh, (0.6, 0.6, 0.0), 0.4)

    def inner_call():
        return colmesh.trimesh_sphere_collision(inner_mesh, (0.8, 0.8, 0.0), 2.0)

    def fields(contacts):
        return [describe(c)[4] for c in contacts]  # the attributes, in order
    alone_outer, alone_inner = outer_call(), inner_call()
    assert len(alone_outer) > 5 and len(alone_inner) > 5
    inner = []
    depth = [0]

    class Querying(colmesh.Contact):
        def __init__(self, *values):
            super().__init__(*values)
            if depth[0] == 0:
                depth[0] += 1
                inner.append(inner_call())
                depth[0] -= 1
    monkeypatch.setattr(colmesh, "Contact", Querying)
    found = outer_call()
    assert fields(found) == fields(alone_outer)
    assert len(inner) == len(found)
    assert all(fields(r) == fields(alone_inner) for r in inner)
