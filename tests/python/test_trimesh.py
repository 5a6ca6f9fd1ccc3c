import copy
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import weakref

import numpy as np
import pytest

import colmesh

TRI_V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32)
TRI_I = np.array([0, 1, 2], dtype=np.int32)
TRI = ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))

# Two triangles sharing an edge, plus a seventh index that is ignored.
QUAD_V = np.array([[0, 0, 0], [2, 0, 0], [2, 3, 0], [0, 3, 1]], dtype=np.float32)
QUAD_I = np.array([0, 1, 2, 0, 2, 3, 1], dtype=np.int32)

EMPTY_BOX = (3.4028234663852886e38, -3.4028234663852886e38) * 3


def translation(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def triangles(mesh):
    return [mesh.triangle(t) for t in range(mesh.triangle_count)]


def shifted(tri, offset):
    return tuple(tuple(float(np.float32(c + d)) for c, d in zip(v, offset)) for v in tri)


def innermost_name(excinfo):
    # The colmesh entry is the last frame of the traceback.
    return traceback.extract_tb(excinfo.tb)[-1].name


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "vertices, indices",
    [
        (TRI_V.astype(np.float64), TRI_I),
        (TRI_V.astype(np.int64), TRI_I),
        (TRI_V, TRI_I.astype(np.int64)),
        (TRI_V, [0, 1, 2]),
        (TRI_V, np.array([0.0, 1.0, 2.9])),  # floats are truncated by the conversion
        (np.asfortranarray(np.repeat(TRI_V, 2, axis=0)[::2]), TRI_I),  # strided input is copied
    ],
)
def test_constructor_converts_inputs(vertices, indices):
    mesh = colmesh.TriMesh(vertices, indices)
    assert mesh.triangle_count == 1
    assert mesh.triangle(0) == TRI


def test_keywords_and_copy_of_caller_arrays():
    v = TRI_V.copy()
    i = TRI_I.copy()
    mesh = colmesh.TriMesh(indices=i, vertices=v)
    v[:] = 9
    i[:] = 0
    assert mesh.triangle(0) == TRI
    assert mesh.bounds.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)


def test_read_only_arrays_are_accepted():
    v = TRI_V.copy()
    i = TRI_I.copy()
    v.flags.writeable = False
    i.flags.writeable = False
    mesh = colmesh.TriMesh(v, i)
    assert mesh.triangle(0) == TRI
    m = translation(1, 0, 0).astype(np.float32)
    m.flags.writeable = False
    mesh.transform(m)
    assert mesh.triangle(0) == shifted(TRI, (1, 0, 0))


@pytest.mark.parametrize(
    "vertices, indices, error, message",
    [
        (TRI_V, None, ValueError, "vertices and indices cannot be None."),
        (None, TRI_I, ValueError, "vertices and indices cannot be None."),
        (TRI_V, [0, 1, 3], ValueError, "Vertex index out of range"),
        (TRI_V, [0, -1, 2], ValueError, "Vertex index out of range"),
        (TRI_V, np.array([0, 1, np.nan]), ValueError, "Vertex index out of range"),
        # 2**32 + 1 becomes 1 in 32 bits; the argument itself is out of range.
        (TRI_V, np.array([0, 1, 2**32 + 1]), ValueError, "Vertex index out of range"),
        (np.zeros((0, 3), np.float32), TRI_I, ValueError, "Vertex index out of range"),
        (TRI_V, np.array([[0, 1, 2]]), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (TRI_V.ravel(), TRI_I, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (TRI_V[:, :2], TRI_I, ValueError, "vertices must have shape (n, 3)"),
        (np.zeros((3, 4), np.float32), TRI_I, ValueError, "vertices must have shape (n, 3)"),
        (np.zeros((3, 0), np.float32), TRI_I, ValueError, "vertices must have shape (n, 3)"),
        # The row count is read from the argument's own shape.
        (TRI_V.tolist(), TRI_I, AttributeError, "shape"),
        (TRI_V, ["a", "b", "c"], ValueError, "invalid literal"),
    ],
)
def test_constructor_errors(vertices, indices, error, message):
    with np.errstate(invalid="ignore"):
        with pytest.raises(error, match=None) as excinfo:
            colmesh.TriMesh(vertices, indices)
    assert message in str(excinfo.value)
    assert innermost_name(excinfo) == "colmesh.TriMesh.__cinit__"


def test_no_stored_index_reaches_past_the_vertices():
    # Values the argument test cannot judge are checked after conversion.
    class Sneaky:
        """Array-like whose minimum and maximum look in range."""

        def __init__(self, values):
            self.values = np.asarray(values)

        def __array__(self, dtype=None, copy=None):
            return self.values.astype(dtype) if dtype is not None else self.values

    real = colmesh.np

    class FakeNumpy:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def amin(a):
            return 0

        @staticmethod
        def amax(a):
            return 0

    colmesh.np = FakeNumpy()
    try:
        with pytest.raises(ValueError, match="Vertex index out of range"):
            colmesh.TriMesh(TRI_V, Sneaky([0, 1, 7]))
    finally:
        colmesh.np = real


def test_seven_indices_make_two_triangles():
    mesh = colmesh.TriMesh(QUAD_V, QUAD_I)
    assert mesh.triangle_count == 2
    assert len(mesh.aabb_set) == 2
    assert mesh.triangle(1) == ((0.0, 0.0, 0.0), (2.0, 3.0, 0.0), (0.0, 3.0, 1.0))
    assert mesh.bounds.bounds == (0.0, 2.0, 0.0, 3.0, 0.0, 1.0)
    assert [tuple(b) for b in mesh.aabb_set] == [(0.0, 2.0, 0.0, 3.0, 0.0, 0.0), (0.0, 2.0, 0.0, 3.0, 0.0, 1.0)]


NO_VERTICES = np.zeros((0, 3), np.float32)


@pytest.mark.parametrize(
    "vertices, indices",
    [(TRI_V, np.zeros(0, np.int32)), (TRI_V, []), (TRI_V, [0, 1]), (NO_VERTICES, np.zeros(0, np.int64)),
     (NO_VERTICES, [])],
)
def test_meshes_without_triangles(vertices, indices):
    mesh = colmesh.TriMesh(vertices, indices)
    assert mesh.triangle_count == 0
    assert len(mesh.aabb_set) == 0
    assert mesh.bounds.bounds == EMPTY_BOX
    mesh.transform(translation(1, 2, 3))
    assert mesh.bounds.bounds == EMPTY_BOX
    assert mesh.clone().triangle_count == 0
    with pytest.raises(IndexError, match="triangle index out of range"):
        mesh.triangle(0)


def test_argument_binding():
    with pytest.raises(TypeError, match=r"__cinit__\(\) takes at least 2 positional arguments \(1 given\)"):
        colmesh.TriMesh(TRI_V)
    # Any flag a caller can pass builds normally.
    assert colmesh.TriMesh(TRI_V, TRI_I, object()).triangle_count == 1
    assert colmesh.TriMesh(TRI_V, TRI_I, flag=None).triangle_count == 1


# ---------------------------------------------------------------------------
# transform


def test_transform_is_absolute_and_moves_boxes_and_bound():
    mesh = colmesh.TriMesh(QUAD_V, QUAD_I)
    before = triangles(mesh)
    box_view = mesh.aabb_set[0]  # taken before the transform
    bound = mesh.bounds.bounds
    for _ in range(2):
        assert mesh.transform(translation(1, 2, 3)) is None
        assert triangles(mesh) == [shifted(t, (1, 2, 3)) for t in before]
        assert mesh.bounds.bounds == tuple(b + d for b, d in zip(bound, (1, 1, 2, 2, 3, 3)))
        assert tuple(box_view) == (1.0, 3.0, 2.0, 5.0, 3.0, 3.0)
        assert mesh.aabb_set.global_bounds.bounds == mesh.bounds.bounds
    mesh.transform(np.eye(4))
    assert triangles(mesh) == before
    assert mesh.bounds.bounds == bound


def test_transform_applies_rotation_rows():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    m = np.array([[0, -1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 5], [0, 0, 0, 1]], np.float64)
    mesh.transform(m)
    assert mesh.triangle(0) == ((0.0, 0.0, 5.0), (0.0, 1.0, 5.0), (-1.0, 0.0, 5.0))


def test_change_tolerance_and_row_three():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    small = translation(1e-6, 0, 0)  # below the 1e-5 change tolerance
    mesh.transform(small)
    assert mesh.triangle(0) == TRI
    large = translation(2e-5, 0, 0)
    mesh.transform(large)
    assert mesh.triangle(0)[1][0] == float(np.float32(1) + np.float32(2e-5))
    # Row 3 takes part in the change test but not in the mapping.
    odd = translation(0, 0, 0)
    odd[3] = (5, 6, 7, 8)
    mesh.transform(odd)
    assert mesh.triangle(0) == TRI


def test_nan_matrix_is_stored():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    mesh.transform(translation(np.nan, 0, 0))
    assert all(np.isnan(v[0]) for v in mesh.triangle(0))
    mesh.transform(np.eye(4))
    assert mesh.triangle(0) == TRI


@pytest.mark.parametrize(
    "matrix, error, message",
    [
        (None, TypeError, "Argument 'matrix' must not be None"),
        (np.eye(3), ValueError, "Transformation _matrix should have dimension (4, 4)"),
        (np.eye(4, 5), ValueError, "Transformation _matrix should have dimension (4, 4)"),
        (np.zeros(16), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ("abc", ValueError, "could not convert"),
    ],
)
def test_transform_errors_leave_mesh_unchanged(matrix, error, message):
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    mesh.transform(translation(1, 0, 0))
    with pytest.raises(error) as excinfo:
        mesh.transform(matrix)
    assert message in str(excinfo.value)
    assert innermost_name(excinfo) == "colmesh.TriMesh.transform"
    assert mesh.triangle(0) == shifted(TRI, (1, 0, 0))


def test_transform_uses_own_set_not_overridden_id():
    class Sub(colmesh.TriMesh):
        def _id(self):
            return 0

    mesh = Sub(TRI_V, TRI_I)
    mesh.transform(translation(0, 0, 4))
    assert mesh.bounds.bounds == (0.0, 1.0, 0.0, 1.0, 4.0, 4.0)
    assert isinstance(colmesh.TriMesh._id(mesh), int) and colmesh.TriMesh._id(mesh) != 0


# ---------------------------------------------------------------------------
# clone, triangle, properties


def test_clone_is_untransformed_and_independent():
    class Sub(colmesh.TriMesh):
        pass

    mesh = Sub(QUAD_V, QUAD_I)
    original = triangles(mesh)
    move = translation(3, 0, 0)
    mesh.transform(move)
    twin = mesh.clone()
    assert type(twin) is colmesh.TriMesh
    assert twin.triangle_count == 2
    assert triangles(twin) == original
    assert twin.aabb_set is not mesh.aabb_set
    twin.transform(move)
    assert triangles(twin) == triangles(mesh)
    twin.transform(translation(0, 9, 0))
    assert triangles(mesh) == [shifted(t, (3, 0, 0)) for t in original]
    del mesh
    gc.collect()
    assert twin.triangle(0) == shifted(original[0], (0, 9, 0))


def test_triangle_index_conversion_and_range():
    mesh = colmesh.TriMesh(QUAD_V, QUAD_I)
    assert mesh.triangle(1.9) == mesh.triangle(1)
    for bad in (-1, 2, 2**31 - 1):
        with pytest.raises(IndexError, match="triangle index out of range") as excinfo:
            mesh.triangle(bad)
        assert innermost_name(excinfo) == "colmesh.TriMesh.triangle"
    with pytest.raises(TypeError, match="an integer is required"):
        mesh.triangle("0")
    with pytest.raises(OverflowError):
        mesh.triangle(2**31)
    with pytest.raises(TypeError):
        mesh.triangle()


def test_properties_are_read_only_and_set_is_stable():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    s = mesh.aabb_set
    assert isinstance(s, colmesh.AABBSet)
    assert mesh.aabb_set is s
    assert isinstance(mesh.bounds, colmesh.AABB)
    assert mesh.bounds is not mesh.bounds
    for name in ("aabb_set", "bounds", "triangle_count"):
        with pytest.raises(AttributeError):
            setattr(mesh, name, None)
    with pytest.raises(AttributeError):
        mesh.anything = 1
    assert isinstance(mesh._id(), int)
    assert mesh._id() != colmesh.TriMesh(TRI_V, TRI_I)._id()


def test_set_outlives_its_mesh():
    mesh = colmesh.TriMesh(QUAD_V, QUAD_I)
    mesh.transform(translation(0, 0, 1))
    s = mesh.aabb_set
    view = s[1]
    del mesh
    gc.collect()
    assert len(s) == 2
    assert tuple(s[1]) == (0.0, 2.0, 0.0, 3.0, 1.0, 2.0)
    assert tuple(view) == (0.0, 2.0, 0.0, 3.0, 1.0, 2.0)
    assert s.global_bounds.bounds == (0.0, 2.0, 0.0, 3.0, 1.0, 2.0)
    s[0] = (0, 1, 0, 1, 0, 1)
    assert tuple(s[0]) == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)


def test_large_mesh_boxes_are_sorted_and_shared():
    # From 600 triangles on the set carries sort data; pairs must still be found after a move.
    n = 700
    base = np.arange(n, dtype=np.float32) * 2
    v = np.zeros((3 * n, 3), np.float32)
    v[0::3, 0] = base
    v[1::3, 0] = base + 1
    v[2::3, 0] = base
    v[2::3, 1] = 1
    mesh = colmesh.TriMesh(v, np.arange(3 * n))
    other = colmesh.TriMesh(v, np.arange(3 * n))
    other.transform(translation(10000, 0, 0))
    assert mesh.aabb_set.find_intersections(other.aabb_set) == []
    other.transform(np.eye(4))
    pairs = mesh.aabb_set.find_intersections(other.aabb_set)
    assert sorted(pairs) == [(k, k) for k in range(n)]
    assert other.bounds.bounds == (0.0, 2.0 * n - 1, 0.0, 1.0, 0.0, 0.0)


def test_docstrings():
    assert colmesh.TriMesh.__doc__ == (
        "Represents a triangle mesh\n    \n    :param vertices: array of 3D vertices\n    :type vertices: "
        "Array[float]\n    :param indices: array of indices\n    :type indices: Array[int]\n    "
    )
    assert colmesh.TriMesh.transform.__doc__ == (
        "Transform triangle mesh in-place with given matrix.\n        \n        :param matrix: 4 x 4 "
        "transformation matrix\n        :type matrix: Array[float]\n        "
    )
    assert colmesh.TriMesh.clone.__doc__ == (
        "clones the trimesh.\n        \n        :return: trimesh clone\n        :rtype: Trimesh\n        "
    )
    assert colmesh.TriMesh.triangle.__doc__ == (
        "returns vertices of the triangle with specified index\n\n        :param idx: triangle index\n        "
        ":type idx: int\n        :return: vertices of triangle with specified index\n        :rtype: "
        "Tuple[Tuple[float, float, float]]\n        "
    )
    assert colmesh.TriMesh.aabb_set.__doc__ == (
        "Gets an AABBSet containing the AABBs of the triangles in trimesh\n\n        :return: AABBSet of "
        "Trimesh\n        :rtype: AABBSet\n        "
    )
    assert colmesh.TriMesh.bounds.__doc__ == (
        "Gets an AABB bounding the trimesh\n\n        :return: bounding box of Trimesh\n        :rtype: "
        "AABB\n        "
    )
    assert colmesh.TriMesh.triangle_count.__doc__ == (
        "Returns the number of triangles in the TriMesh.\n        \n        :return: the number of triangles "
        "in the TriMesh\n        :rtype: int\n        "
    )
    assert colmesh.TriMesh._id.__doc__ is None
    assert not hasattr(colmesh.TriMesh, "initAABBSet")


# ---------------------------------------------------------------------------
# Object protocol


def test_pickling_and_copying_are_refused():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt(mesh)


def test_weak_reference_and_cycle_collection():
    class Sub(colmesh.TriMesh):
        pass

    mesh = Sub(TRI_V, TRI_I)
    ref = weakref.ref(mesh)
    set_ref = weakref.ref(mesh.aabb_set)
    mesh.cycle = [mesh]
    del mesh
    gc.collect()
    assert ref() is None
    assert set_ref() is None

    plain = colmesh.TriMesh(TRI_V, TRI_I)
    holder = [plain]
    holder.append(holder)
    ref = weakref.ref(plain)
    del plain, holder
    gc.collect()
    assert ref() is None


def run_limited(code):
    """Run LIMIT_HELPERS and `code` in a fresh interpreter (address space limits must not hit this one)."""
    here = os.path.dirname(os.path.abspath(colmesh.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", LIMIT_HELPERS + textwrap.dedent(code)], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


LIMIT_HELPERS = """
import ctypes, gc, resource
import numpy as np
import colmesh

class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

def heap_in_use():
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo
    info = mallinfo2()
    return info.uordblks + info.hblkhd

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def limit(extra):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, hard))
    return soft, hard
"""


def test_failed_allocation_raises_memory_error_without_leak():
    out = run_limited("""
    n = 2_000_000
    v = np.random.default_rng(1).random((n, 3), dtype=np.float32)   # 24 MB
    i = np.tile(np.arange(n, dtype=np.int32), 6)                    # 48 MB
    gc.collect()
    start = heap_in_use()
    old = limit(40 << 20)   # room for the vertex copy, not for the index copy
    failures = 0
    for _ in range(5):
        try:
            colmesh.TriMesh(v, i)
        except MemoryError as e:
            failures += 1
            assert e.__traceback__ is not None
    resource.setrlimit(resource.RLIMIT_AS, old)
    gc.collect()
    grown = heap_in_use() - start
    mesh = colmesh.TriMesh(v[:3], i[:3])
    print(failures, grown < (1 << 20), mesh.triangle_count)
    """)
    assert out.split() == ["5", "True", "1"]
