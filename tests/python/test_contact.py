"""The Contact class, the conversion of core contacts into Contact objects,
and trimesh_trimesh_collision on small fixtures and on real meshes."""
import math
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


def single(vertices):
    return colmesh.TriMesh(np.array(vertices, dtype=np.float32), np.array([0, 1, 2], dtype=np.int32))


def translation(x, y, z):
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = (x, y, z)
    return m


def rotation_y(angle, t=(0.0, 0.0, 0.0)):
    c, s = math.cos(angle), math.sin(angle)
    m = np.array([[c, 0, s, t[0]], [0, 1, 0, t[1]], [-s, 0, c, t[2]], [0, 0, 0, 1]], dtype=np.float32)
    return m


# ---- the class -------------------------------------------------------------------

CONTACT_DOC = (
    "Represents a collision contact\n    \n    :param point: intersection point\n    :type point: Array[float]\n"
    "    :param normal: friction direction\n    :type normal: Array[float]\n    :param depth: peneration depth\n"
    "    :type depth: float\n    :param feature1: index of colliding triangle in first mesh.\n"
    "    :type feature1: int\n    :param feature2: index of colliding triangle in second mesh.\n"
    "    :type feature2: int\n    "
)


def test_contact_is_a_plain_class_with_its_docstring_and_methods():
    Contact = colmesh.Contact
    assert type(Contact) is type
    assert (Contact.__name__, Contact.__qualname__, Contact.__module__) == ("Contact", "Contact", "colmesh")
    assert Contact.__doc__ == CONTACT_DOC
    for name in ("__init__", "__str__", "__repr__"):
        method = Contact.__dict__[name]
        assert method.__qualname__ == "Contact." + name
        assert method.__name__ == name
        assert method.__module__ == "colmesh"
    c = Contact(1, 2, 3, 4, 5)
    assert vars(c) == {"point": 1, "normal": 2, "depth": 3, "feature1": 4, "feature2": 5}
    c.depth = 7  # plain, writable attributes
    c.extra = 1
    assert c.depth == 7


def test_contact_init_binds_by_position_and_keyword():
    a = colmesh.Contact(1, 2, feature2=5, depth=3, feature1=4)
    b = colmesh.Contact(point=1, normal=2, depth=3, feature1=4, feature2=5)
    assert vars(a) == vars(b) == {"point": 1, "normal": 2, "depth": 3, "feature1": 4, "feature2": 5}
    obj = object()
    assert colmesh.Contact(obj, obj, obj, obj, obj).point is obj  # kept as given, no conversion


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 2), {}, r"^__init__\(\) takes exactly 6 positional arguments \(3 given\)$"),
        ((1, 2, 3, 4), {}, r"^__init__\(\) takes exactly 6 positional arguments \(5 given\)$"),
        ((1, 2, 3, 4, 5, 6), {}, r"^__init__\(\) takes exactly 6 positional arguments \(7 given\)$"),
        ((1, 2, 3, 4, 5), {"depth": 1}, r"^__init__\(\) got multiple values for keyword argument 'depth'$"),
        ((1, 2, 3, 4, 5), {"colour": 1}, r"^__init__\(\) got an unexpected keyword argument 'colour'$"),
    ],
)
def test_contact_init_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message) as info:
        colmesh.Contact(*args, **kwargs)
    assert frame_names(info)[-1] == "colmesh.Contact.__init__"


def test_contact_text_formats_each_attribute():
    c = colmesh.Contact(1, 2, 3, 4, 5)
    expected = "Contact: point: 1, normal: 2, depth: 3, feature1: 4, feature2: 5"
    assert str(c) == expected
    assert repr(c) == expected
    point = np.array([0.25, 0.5, 0.0])
    c = colmesh.Contact(point, "up", 0.1, 7, None)
    assert str(c) == "Contact: point: %s, normal: up, depth: 0.1, feature1: 7, feature2: None" % (point,)


def test_contact_text_reads_attributes_at_call_time():
    c = colmesh.Contact(1, 2, 3, 4, 5)
    c.point = "moved"
    assert str(c).startswith("Contact: point: moved, normal: 2")
    del c.depth
    with pytest.raises(AttributeError, match="depth") as info:
        str(c)
    assert frame_names(info)[-1] == "colmesh.Contact.__str__"
    with pytest.raises(AttributeError, match="depth") as info:
        repr(c)
    assert frame_names(info)[-2:] == ["colmesh.Contact.__repr__", "colmesh.Contact.__str__"]


def test_contact_repr_uses_the_str_of_the_instance():
    class Labelled(colmesh.Contact):
        def __str__(self):
            return "labelled"

    assert repr(Labelled(1, 2, 3, 4, 5)) == "labelled"
    with pytest.raises(TypeError, match=r"^__str__\(\) takes exactly 1 positional argument \(2 given\)$"):
        colmesh.Contact.__str__(colmesh.Contact(1, 2, 3, 4, 5), 1)


# ---- meshes ------------------------------------------------------------------------

T1 = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
# Stands in the plane x = 0.2 and pierces T1: its lowest vertex lies 0.1
# below T1, inside T1's prism; the rest of it is above.
PIERCING = [(0.2, 0.2, -0.1), (0.2, 0.4, 0.3), (0.2, 0.1, 0.3)]


def test_piercing_triangle_gives_the_exact_float32_depth():
    s = approx_inv_sqrt(1.0)  # length of T1's normal
    depth = float(s * F32(0.1))
    # The 32-bit value widened exactly, not the double nearest 0.0998307.
    assert depth == float(F32(0.0998307168483734)) and "%.15g" % depth == "0.0998307168483734"
    below = [float(F32(v)) for v in (0.2, 0.2, -0.1)]

    found = colmesh.trimesh_trimesh_collision(single(T1), single(PIERCING))
    assert len(found) == 1
    c = found[0]
    assert type(c) is colmesh.Contact
    assert c.depth == depth and type(c.depth) is float
    assert c.point.tolist() == below
    assert c.normal.tolist() == [0.0, 0.0, -float(s)]  # T1's normal, negated
    assert (c.feature1, c.feature2) == (0, 0)
    assert type(c.feature1) is int and type(c.feature2) is int

    # Swapped, the same penetration is reported along the first mesh's
    # opponent's normal, not negated.
    (c,) = colmesh.trimesh_trimesh_collision(single(PIERCING), single(T1))
    assert c.depth == depth
    assert c.point.tolist() == below
    assert c.normal.tolist() == [0.0, 0.0, float(s)]


def test_parallel_triangles_each_behind_the_other_are_rejected():
    reversed_below = [(0, 0, -0.1), (0, 1, -0.1), (1, 0, -0.1)]
    assert colmesh.trimesh_trimesh_collision(single(T1), single(reversed_below)) == []


def test_contact_arrays_are_independent_float64_arrays():
    a, b = single(T1), single(T1)
    b.transform(translation(0.2, 0.2, 0.0))  # coplanar overlap: several points
    found = colmesh.trimesh_trimesh_collision(a, b)
    assert len(found) >= 3
    for c in found:
        assert c.point.dtype == np.float64 and c.point.shape == (3,)
        assert c.normal.dtype == np.float64 and c.normal.shape == (3,)
        assert c.depth == 0.0
    arrays = [c.point for c in found] + [c.normal for c in found]
    for i, x in enumerate(arrays):
        for y in arrays[i + 1:]:
            assert not np.shares_memory(x, y)
    before = [c.point.copy() for c in found]
    found[0].point[:] = 99.0
    found[0].normal[:] = 99.0
    assert all((c.point == p).all() for c, p in zip(found[1:], before[1:]))
    again = colmesh.trimesh_trimesh_collision(a, b)
    assert [c.point.tolist() for c in again] == [p.tolist() for p in before]
    assert a.triangle(0) == ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))


@pytest.fixture(scope="module")
def bunnies():
    vertices, indices = read_ply("bunny.ply")
    bunny = colmesh.TriMesh(vertices, indices)
    other = colmesh.TriMesh(vertices, indices)
    other.transform(rotation_y(0.4, t=(1.5, 0.3, 0.0)))  # moved into the first
    return bunny, other


def triangle_box(mesh, index):
    corners = np.array(mesh.triangle(index))
    return corners.min(axis=0), corners.max(axis=0)


def test_bunny_contacts_satisfy_the_contact_invariants(bunnies):
    bunny, other = bunnies
    found = colmesh.trimesh_trimesh_collision(bunny, other)
    assert len(found) > 10
    keys = set()
    for c in found:
        assert type(c) is colmesh.Contact
        assert 0 <= c.feature1 < bunny.triangle_count
        assert 0 <= c.feature2 < other.triangle_count
        lo1, hi1 = triangle_box(bunny, c.feature1)
        lo2, hi2 = triangle_box(other, c.feature2)
        assert (lo1 <= hi2).all() and (lo2 <= hi1).all()  # the pair's boxes touch
        # The point lies on one of the two triangles.
        near1 = ((lo1 - 1e-4 <= c.point) & (c.point <= hi1 + 1e-4)).all()
        near2 = ((lo2 - 1e-4 <= c.point) & (c.point <= hi2 + 1e-4)).all()
        assert near1 or near2
        assert abs(np.linalg.norm(c.normal) - 1.0) < 0.003
        assert c.depth >= 0.0
        assert float(F32(c.depth)) == c.depth
        assert (c.point.astype(np.float32).astype(np.float64) == c.point).all()
        keys.add(tuple(c.point))
    assert len(keys) == len(found)


def test_bunny_collision_is_deterministic_and_first_only_gives_one(bunnies):
    bunny, other = bunnies

    def plain(found):
        return [(c.point.tolist(), c.normal.tolist(), c.depth, c.feature1, c.feature2) for c in found]

    everything = plain(colmesh.trimesh_trimesh_collision(bunny, other))
    assert plain(colmesh.trimesh_trimesh_collision(bunny, other)) == everything
    assert plain(colmesh.trimesh_trimesh_collision(trimesh2=other, trimesh1=bunny, first_only=False)) == everything
    for flag in (True, 1, "yes", [0]):
        first = colmesh.trimesh_trimesh_collision(bunny, other, flag)
        assert len(first) == 1
    first = plain(colmesh.trimesh_trimesh_collision(bunny, other, first_only=True))
    assert first == plain(colmesh.trimesh_trimesh_collision(bunny, other, True))
    for flag in (False, None, 0, ""):
        assert len(colmesh.trimesh_trimesh_collision(bunny, other, flag)) == len(everything)


def test_meshes_apart_give_no_contacts(bunnies):
    bunny, _ = bunnies
    apart = bunny.clone()
    apart.transform(translation(20.0, 0.0, 0.0))
    assert colmesh.trimesh_trimesh_collision(bunny, apart) == []
    assert colmesh.trimesh_trimesh_collision(bunny, apart, True) == []
    # Touching the mesh with itself reports contacts (coplanar overlaps).
    assert len(colmesh.trimesh_trimesh_collision(single(T1), single(T1))) > 0


# ---- conversion into Contact objects -------------------------------------------------


def test_replacing_contact_changes_the_returned_class(monkeypatch):
    made = []

    class Recorded:
        def __init__(self, point, normal, depth, feature1, feature2):
            made.append((point, normal, depth, feature1, feature2))

    monkeypatch.setattr(colmesh, "Contact", Recorded)
    found = colmesh.trimesh_trimesh_collision(single(T1), single(PIERCING))
    assert [type(c) for c in found] == [Recorded]
    point, normal, depth, feature1, feature2 = made[0]
    assert type(point) is np.ndarray and type(normal) is np.ndarray
    assert (type(depth), type(feature1), type(feature2)) == (float, int, int)
    assert type(colmesh.trimesh_sphere_collision(single(T1), (0.2, 0.2, 0.1), 0.5)[0]) is Recorded
    ray = colmesh.trimesh_ray_collision(single(T1), (0.2, 0.2, 1.0), (0, 0, -1), 2.0)
    assert type(ray) is Recorded


def test_conversion_errors_propagate_with_their_frames(monkeypatch):
    class Refusing:
        def __init__(self, *args):
            raise ValueError("refused")

    monkeypatch.setattr(colmesh, "Contact", Refusing)
    with pytest.raises(ValueError, match="^refused$") as info:
        colmesh.trimesh_trimesh_collision(single(T1), single(PIERCING))
    assert frame_names(info)[1:3] == ["colmesh.trimesh_trimesh_collision", "colmesh.extract_contact_data"]
    assert frame_names(info)[-1] == "__init__"

    monkeypatch.undo()
    triangle = single(T1)
    monkeypatch.delattr(colmesh, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        colmesh.trimesh_sphere_collision(triangle, (0.2, 0.2, 0.1), 0.5)
    assert frame_names(info)[-2:] == ["colmesh.trimesh_sphere_collision", "colmesh.extract_contact_data"]
    # Without contacts nothing is looked up.
    assert colmesh.trimesh_sphere_collision(triangle, (5, 5, 5), 0.1) == []
