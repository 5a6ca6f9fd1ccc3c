"""A mesh's data as NumPy arrays (vertices, indices, faces, matrix) and
meshes built from (m, 3) faces."""
import gc
import inspect
import traceback
import weakref

import numpy as np
import pytest
from plyio import read_ply

import colmesh

QUAD_V = np.array([[0, 0, 0], [2, 0, 0], [2, 3, 0], [0, 3, 1]], dtype=np.float32)
# Two triangles and a seventh index that belongs to no face.
QUAD_I = np.array([0, 1, 2, 0, 2, 3, 1], dtype=np.int32)


def pose(angle, t):
    c, s = np.cos(angle), np.sin(angle)
    m = np.eye(4)
    m[:2, :2] = [[c, -s], [s, c]]
    m[:3, 3] = t
    return m


def triangles(mesh):
    return [mesh.triangle(k) for k in range(mesh.triangle_count)]


def innermost_name(excinfo):
    return traceback.extract_tb(excinfo.tb)[-1].name


# ---------------------------------------------------------------------------
# Data out


def test_arrays_hold_the_mesh_data_as_given_and_the_current_matrix():
    m = colmesh.TriMesh(QUAD_V.astype(np.float64) + 0.1, QUAD_I.astype(np.int64))
    matrix = pose(0.3, (1.0, -2.0, 0.5))
    m.transform(matrix)
    v, i, f, t = m.vertices, m.indices, m.faces, m.matrix
    assert (v.dtype, v.shape) == (np.float32, (4, 3))
    assert np.array_equal(v, (QUAD_V.astype(np.float64) + 0.1).astype(np.float32))
    assert (i.dtype, i.shape) == (np.int32, (7,)) and i.tolist() == QUAD_I.tolist()
    assert (f.dtype, f.shape) == (np.int32, (2, 3)) and f.tolist() == [[0, 1, 2], [0, 2, 3]]
    assert (t.dtype, t.shape) == (np.float32, (4, 4))
    assert np.array_equal(t, matrix.astype(np.float32))
    # The same memory, not copies of it.
    assert np.shares_memory(i, f)
    assert np.shares_memory(v, m.vertices)


def test_arrays_rebuild_the_mesh_bit_for_bit():
    v, i = read_ply("bunny.ply")
    m = colmesh.TriMesh(v, i)
    m.transform(pose(1.1, (0.02, 0.3, -0.1)))
    rebuilt = colmesh.TriMesh(m.vertices, m.indices)
    rebuilt.transform(m.matrix)
    assert triangles(rebuilt) == triangles(m)
    assert rebuilt.bounds.bounds == m.bounds.bounds
    assert np.array_equal(colmesh.TriMesh.from_faces(m.vertices, m.faces).faces, m.faces)


@pytest.mark.parametrize("name", ["vertices", "indices", "faces", "matrix"])
def test_arrays_are_read_only_and_cannot_change_the_mesh(name):
    m = colmesh.TriMesh(QUAD_V, QUAD_I)
    before = triangles(m), m.matrix.copy()
    a = getattr(m, name)
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0] = 7
    with pytest.raises(ValueError):
        a.flags.writeable = True
    with pytest.raises(AttributeError):
        setattr(m, name, a)
    assert triangles(m) == before[0] and np.array_equal(m.matrix, before[1])


def test_matrix_is_a_snapshot_and_vertices_stay_untransformed():
    m = colmesh.TriMesh(QUAD_V, QUAD_I)
    first, vertices = m.matrix, m.vertices
    m.transform(pose(0.5, (3.0, 0.0, 0.0)))
    assert np.array_equal(first, np.eye(4)) and not np.array_equal(m.matrix, np.eye(4))
    assert np.array_equal(vertices, QUAD_V) and np.array_equal(m.vertices, QUAD_V)


@pytest.mark.parametrize("name", ["vertices", "indices", "faces"])
def test_a_window_keeps_the_mesh_alive(name):
    m = colmesh.TriMesh(QUAD_V, QUAD_I)
    expected = getattr(m, name).copy()
    a = getattr(m, name)
    alive = weakref.ref(m)
    del m
    gc.collect()
    assert alive() is not None
    # Values read after the last reference to the mesh itself went.
    assert np.array_equal(a, expected)
    del a
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "vertices, indices",
    [(QUAD_V, np.zeros(0, np.int32)), (np.zeros((0, 3), np.float32), [])],
)
def test_mesh_without_triangles(vertices, indices):
    m = colmesh.TriMesh(vertices, indices)
    assert m.vertices.shape == (len(vertices), 3)
    assert m.indices.shape == (0,) and m.faces.shape == (0, 3)
    assert m.indices.dtype == m.faces.dtype == np.int32


def test_clone_and_decimate_results_expose_their_own_data():
    v, i = read_ply("bunny.ply")
    m = colmesh.TriMesh(v, i)
    m.transform(pose(0.4, (1.0, 0.0, 0.0)))
    c = m.clone()
    assert np.array_equal(c.vertices, m.vertices) and np.array_equal(c.indices, m.indices)
    assert np.array_equal(c.matrix, np.eye(4))
    assert not np.shares_memory(c.vertices, m.vertices)
    d = m.decimate(1000)
    assert d.faces.shape == (d.triangle_count, 3) and d.faces.max() < len(d.vertices)


# ---------------------------------------------------------------------------
# TriMesh.from_faces


@pytest.mark.parametrize(
    "vertices, faces",
    [
        (QUAD_V, np.array([[0, 1, 2], [0, 2, 3]], np.int64)),
        (QUAD_V, np.array([[0, 1, 2], [0, 2, 3]], np.uint16)),
        (QUAD_V, np.array([[0, 1, 2], [0, 2, 3]], np.uint64)),
        (QUAD_V, np.array([0, 1, 2, 0, 2, 3], np.int8)),
        (QUAD_V, [[0, 1, 2], [0, 2, 3]]),
        (QUAD_V, ((0, 1, 2), (0, 2, 3))),
        (QUAD_V.tolist(), [0, 1, 2, 0, 2, 3]),
        (QUAD_V.astype(np.int64), np.asfortranarray([[0, 1, 2], [0, 2, 3]])),
        (np.repeat(QUAD_V, 2, axis=0)[::2], np.array([[0, 1, 2], [9, 9, 9], [0, 2, 3]])[::2]),
    ],
)
def test_from_faces_accepts_what_mesh_libraries_hold(vertices, faces):
    m = colmesh.TriMesh.from_faces(vertices, faces)
    assert type(m) is colmesh.TriMesh
    assert triangles(m) == triangles(colmesh.TriMesh(QUAD_V, QUAD_I[:6]))
    assert m.faces.tolist() == [[0, 1, 2], [0, 2, 3]]


def test_from_faces_keywords_signature_and_subclass():
    class Sub(colmesh.TriMesh):
        pass

    m = Sub.from_faces(faces=[[0, 1, 2]], vertices=QUAD_V)
    assert type(m) is Sub and m.triangle_count == 1
    assert str(inspect.signature(colmesh.TriMesh.from_faces)) == "(vertices, faces)"
    # No faces at all is a mesh without triangles, also as an empty list.
    assert colmesh.TriMesh.from_faces(QUAD_V, []).triangle_count == 0


@pytest.mark.parametrize(
    "vertices, faces, error, message",
    [
        (QUAD_V, [[0, 1, 2, 3]], ValueError, "faces must have shape (m, 3) or (3 m,), got (1, 4)"),
        (QUAD_V, [0, 1, 2, 3], ValueError, "faces must have shape (m, 3) or (3 m,), got (4,)"),
        (QUAD_V, np.zeros((1, 1, 3), int), ValueError, "faces must have shape (m, 3) or (3 m,), got (1, 1, 3)"),
        (QUAD_V, 2, ValueError, "faces must have shape (m, 3) or (3 m,), got ()"),
        (QUAD_V, [[0, 1, 2], [0, 1]], ValueError, "faces must be a rectangular array"),
        (QUAD_V, [[0, 1, 2.5]], TypeError, "faces must be integers, got float64"),
        (QUAD_V, [[True, False, True]], TypeError, "faces must be integers, got bool"),
        (QUAD_V, [["0", "1", "2"]], TypeError, "faces must be integers, got <U1"),
        (QUAD_V, [[0, -1, 2]], ValueError, "Vertex index out of range"),
        (QUAD_V, [[0, 1, 4]], ValueError, "Vertex index out of range"),
        # Would be index 1 after a cast to 32 bits.
        (QUAD_V, np.array([[0, 2**32 + 1, 2]], np.int64), ValueError, "Vertex index out of range"),
        (QUAD_V, np.array([[0, 2**64 - 1, 2]], np.uint64), ValueError, "Vertex index out of range"),
        (None, [[0, 1, 2]], ValueError, "vertices and faces cannot be None."),
        (QUAD_V, None, ValueError, "vertices and faces cannot be None."),
        (QUAD_V[:, :2], [[0, 1, 2]], ValueError, "vertices must have shape (n, 3)"),
        (QUAD_V.ravel(), [[0, 1, 2]], ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
)
def test_from_faces_refuses_bad_input_clearly(vertices, faces, error, message):
    with pytest.raises(error) as excinfo:
        colmesh.TriMesh.from_faces(vertices, faces)
    assert str(excinfo.value) == message
    assert innermost_name(excinfo) == "colmesh.TriMesh.from_faces"


def test_ragged_faces_keep_numpys_reason():
    with pytest.raises(ValueError) as excinfo:
        colmesh.TriMesh.from_faces(QUAD_V, [[0, 1, 2], [0, 1]])
    assert isinstance(excinfo.value.__cause__, ValueError)


def test_from_faces_argument_binding():
    with pytest.raises(TypeError, match=r"^from_faces\(\) takes exactly 2 positional arguments \(1 given\)$"):
        colmesh.TriMesh.from_faces(QUAD_V)
    with pytest.raises(TypeError, match="unexpected keyword argument 'indices'"):
        colmesh.TriMesh.from_faces(QUAD_V, [0, 1, 2], indices=[0, 1, 2])


def test_from_faces_runs_the_subclass_constructor_and_its_refusals():
    calls = []

    class Picky(colmesh.TriMesh):
        def __init__(self, vertices, indices, flag=None):
            calls.append((vertices.dtype, indices.dtype, indices.shape))
            raise RuntimeError("no")

    with pytest.raises(RuntimeError, match="no"):
        Picky.from_faces(QUAD_V, [[0, 1, 2]])
    assert calls == [(np.float32, np.int32, (3,))]


# ---------------------------------------------------------------------------
# trimesh meshes (optional: skipped when trimesh is not installed)


def test_trimesh_round_trip():
    trimesh = pytest.importorskip("trimesh")
    source = trimesh.creation.icosphere(subdivisions=2)
    m = colmesh.TriMesh.from_faces(source.vertices, source.faces)
    assert m.triangle_count == len(source.faces)
    assert np.array_equal(m.faces, source.faces)
    assert np.array_equal(m.vertices, source.vertices.astype(np.float32))
    back = trimesh.Trimesh(m.vertices, m.faces, process=False)
    assert np.array_equal(back.faces, source.faces)


def test_trimesh_example_runs(capsys):
    pytest.importorskip("trimesh")
    import from_trimesh

    from_trimesh.main()
    assert "decimated sphere back in trimesh" in capsys.readouterr().out
