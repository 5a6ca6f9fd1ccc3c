"""Opt-in pickling: without enable_pickling() every class refuses as
before; after it, meshes, box sets, boxes and contacts travel through pickle,
copy and process pools and answer every query bit for bit as the originals.

Tests that enable pickling in this interpreter restore the copyreg table
afterwards, so the refusal tests elsewhere see the default behaviour."""
import concurrent.futures
import copy
import copyreg
import json
import multiprocessing
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from plyio import read_ply

import colmesh

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


@pytest.fixture
def pickling():
    saved = dict(copyreg.dispatch_table)
    colmesh.enable_pickling()
    yield
    copyreg.dispatch_table.clear()
    copyreg.dispatch_table.update(saved)


def pose(angle, t, axis=2):
    c, s = np.cos(angle), np.sin(angle)
    i, j = [k for k in range(3) if k != axis]
    m = np.eye(4)
    m[[i, i, j, j], [i, j, i, j]] = [c, -s, s, c]
    m[:3, 3] = t
    return m


def bunny(matrix=None):
    v, i = read_ply("bunny.ply")
    m = colmesh.TriMesh(v, i)
    if matrix is not None:
        m.transform(matrix)
    return m


def contact_values(contacts):
    return [(c.point.tolist(), c.normal.tolist(), c.depth, c.feature1, c.feature2) for c in contacts]


def mesh_answers(m, other):
    """Everything a mesh answers, as a repr (bit-exact for floats: -0.0
    and NaN show)."""
    lo, hi = np.array(m.bounds.bounds[0::2]), np.array(m.bounds.bounds[1::2])
    rng = np.random.default_rng(5)
    points = lo + rng.random((12, 3)) * (hi - lo)
    radius = float(np.max(hi - lo)) * 0.05
    out = [
        m.triangle_count,
        m.bounds.bounds,
        m.matrix.tobytes().hex(),
        m.aabb_set.boxes.tobytes().hex(),
        [m.triangle(k) for k in range(0, m.triangle_count, 97)],
        contact_values(colmesh.trimesh_trimesh_collision(m, other)),
        contact_values(colmesh.trimesh_trimesh_collision(m, other, True)),
        [(p.tolist(), float(d)) for p, d in colmesh.trimesh_plane_collision(m, (0.3, 1.0, 0.2, points[0] @ (0.3, 1.0, 0.2)))],
    ]
    for p in points:
        out.append(contact_values(colmesh.trimesh_sphere_collision(m, p, radius)))
        out.append(contact_values(colmesh.trimesh_capsule_collision(m, p, p + radius, radius * 0.5)))
        for call in (colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision):
            hit = call(m, p - (0, 0, 1), (0, 0, 2), 1.0)
            out.append(None if hit is None else contact_values([hit]))
    return repr(out)


def set_answers(s):
    return repr([len(s), s.global_bounds.bounds, s.boxes.tobytes().hex(), s.find_intersections(s)])


def odd_set(n=700):
    rng = np.random.default_rng(n)
    lo = rng.random((n, 3)) * 3
    hi = lo + rng.random((n, 3)) * 0.4
    rows = np.stack([lo[:, 0], hi[:, 0], lo[:, 1], hi[:, 1], lo[:, 2], hi[:, 2]], axis=1)
    rows[5] = (np.nan, 1, 0, 1, 0, 1)
    rows[9, 3] = np.inf
    s = colmesh.AABBSet.from_boxes(rows)
    s[11] = (-0.0, 0.0, 1, 0, 1, 0)  # inverted, with a negative zero
    return s


# ---------------------------------------------------------------------------
# Default behaviour and enable_pickling(), each in a fresh interpreter

SCRIPT = textwrap.dedent(
    """
    import copy, copyreg, json, pickle, sys, warnings
    warnings.simplefilter("ignore", RuntimeWarning)
    import numpy as np
    import colmesh

    enable = sys.argv[1] == "1"
    if enable:
        colmesh.enable_pickling()
        colmesh.enable_pickling()
    mesh = colmesh.TriMesh(np.eye(3, dtype=np.float32), [0, 1, 2])
    objects = {"TriMesh": mesh, "AABBSet": colmesh.AABBSet(2), "AABB": colmesh.AABB(0, 1, 0, 1, 0, 1),
               "view": mesh.aabb_set[0], "mesh set": mesh.aabb_set,
               "Contact": colmesh.Contact(np.zeros(3), np.ones(3), 0.5, 1, 2)}
    out = {"registered": sorted(t.__name__ for t in copyreg.dispatch_table if t.__module__ == "colmesh")}
    for name, obj in objects.items():
        for how, action in (("pickle", lambda o: pickle.loads(pickle.dumps(o))), ("copy", copy.copy),
                            ("deepcopy", copy.deepcopy), ("__reduce__", lambda o: o.__reduce__())):
            try:
                result = action(obj)
                out[name + " " + how] = "ok" if how != "__reduce__" else "returned"
                if how == "pickle":
                    out[name + " type"] = type(result).__name__
            except TypeError as e:
                out[name + " " + how] = str(e)
    print(json.dumps(out))
    """
)


def run_fresh(enable):
    result = subprocess.run([sys.executable, "-c", SCRIPT, "1" if enable else "0"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_without_the_call_the_classes_refuse_as_before():
    out = run_fresh(False)
    assert out["registered"] == []
    for name in ("TriMesh", "AABBSet", "AABB", "view", "mesh set"):
        for how in ("pickle", "copy", "deepcopy", "__reduce__"):
            assert out[name + " " + how] == REFUSAL, (name, how)
    # Contact is a plain class and pickles by default, as it always did.
    assert out["Contact pickle"] == out["Contact deepcopy"] == "ok"


def test_after_the_call_every_class_pickles_and_copies():
    out = run_fresh(True)
    assert out["registered"] == ["AABB", "AABBSet", "Contact", "TriMesh"]
    for name in ("TriMesh", "AABBSet", "AABB", "view", "mesh set", "Contact"):
        for how in ("pickle", "copy", "deepcopy"):
            assert out[name + " " + how] == "ok", (name, how)
    assert [out[k + " type"] for k in ("view", "mesh set")] == ["AABB", "AABBSet"]
    # The classes' own hooks still refuse; only pickle and copy consult
    # the registered reducers.
    assert out["TriMesh __reduce__"] == REFUSAL


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_mesh_round_trip_answers_bit_for_bit(pickling, protocol):
    m = bunny(pose(0.7, (0.01, -0.02, 0.03)))
    other = bunny(pose(0.2, (0.004, 0.0, 0.0), axis=0))
    back = pickle.loads(pickle.dumps(m, protocol=protocol))
    assert type(back) is colmesh.TriMesh
    assert mesh_answers(back, other) == mesh_answers(m, other)
    assert np.array_equal(back.vertices, m.vertices) and np.array_equal(back.indices, m.indices)


def test_mesh_keeps_a_pose_a_transform_from_identity_would_skip(pickling):
    m = bunny(pose(1.0, (1.0, 0.0, 0.0)))
    near_identity = np.eye(4)
    near_identity[0, 3] = 2e-6  # within transform's change tolerance of the identity
    m.transform(near_identity)
    back = pickle.loads(pickle.dumps(m))
    assert back.matrix.tobytes() == m.matrix.tobytes()
    assert [back.triangle(k) for k in range(50)] == [m.triangle(k) for k in range(50)]


def test_sets_boxes_and_contacts_round_trip(pickling):
    m = bunny(pose(0.3, (0.0, 0.01, 0.0)))
    contacts = colmesh.trimesh_trimesh_collision(m, bunny())
    contacts[0].note = "kept"
    for s in (odd_set(700), odd_set(40), colmesh.AABBSet(650), m.aabb_set):
        back = pickle.loads(pickle.dumps(s, protocol=5))
        assert type(back) is colmesh.AABBSet and back._id() != s._id()
        assert set_answers(back) == set_answers(s)
    view = m.aabb_set[3]
    back = pickle.loads(pickle.dumps(view))
    assert back.bounds == view.bounds and back._id() == 0
    back = pickle.loads(pickle.dumps(contacts, protocol=2))
    assert contact_values(back) == contact_values(contacts) and back[0].note == "kept"
    assert all(type(c) is colmesh.Contact for c in back)


def test_protocol_5_ships_the_arrays_out_of_band_without_copying(pickling):
    m = bunny(pose(0.1, (0.0, 0.0, 0.0)))
    buffers = []
    data = pickle.dumps(m, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 1000
    assert sum(b.raw().nbytes for b in buffers) == m.vertices.nbytes + m.indices.nbytes + 64
    assert np.shares_memory(np.asarray(buffers[0]), m.vertices)
    back = pickle.loads(data, buffers=buffers)
    assert back.aabb_set.boxes.tobytes() == m.aabb_set.boxes.tobytes()


def test_copies_are_independent(pickling):
    m = bunny(pose(0.5, (0.0, 0.0, 0.0)))
    before = mesh_answers(m, bunny())
    for c in (copy.copy(m), copy.deepcopy(m)):
        assert type(c) is colmesh.TriMesh and c.matrix.tobytes() == m.matrix.tobytes()
        c.transform(np.eye(4))
        c.aabb_set[0] = (9, 9, 9, 9, 9, 9)
    assert mesh_answers(m, bunny()) == before
    s = odd_set(30)
    d = copy.deepcopy(s)
    d[0] = (5, 6, 5, 6, 5, 6)
    assert s[0].bounds != d[0].bounds


def test_subclass_instances_are_still_refused(pickling):
    class Mesh(colmesh.TriMesh):
        pass

    class Box(colmesh.AABB):
        pass

    for obj in (Mesh(np.eye(3, dtype=np.float32), [0, 1, 2]), Box(0, 1, 0, 1, 0, 1)):
        with pytest.raises(TypeError, match=REFUSAL):
            pickle.dumps(obj)


# ---------------------------------------------------------------------------
# Bad payloads


class Payload:
    """Pickles as a call of `function` with `args`: what a crafted pickle
    can make the reconstructors see."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


V = np.eye(3, dtype=np.float32)
I = np.array([0, 1, 2], np.int32)
M = np.eye(4, dtype=np.float32)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((V.astype(np.float64), I, M), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
        ((np.zeros((3, 4), np.float32), I, M), ValueError, "vertices must have shape (n, 3)"),
        ((V.ravel(), I, M), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.asfortranarray(np.ones((3, 3), np.float32)), I, M), ValueError, "Buffer not C contiguous."),
        ((V, I.astype(np.int64), M), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ((V, I.reshape(1, 3), M), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ((V, np.array([0, 1, 3], np.int32), M), ValueError, "Vertex index out of range"),
        ((V, np.array([0, -1, 2], np.int32), M), ValueError, "Vertex index out of range"),
        ((V, I, np.eye(3, dtype=np.float32)), ValueError, "Transformation _matrix should have dimension (4, 4)"),
        ((V, I, np.eye(4)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
        ((V.tobytes(), I, M), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((V.tolist(), I, M), TypeError, None),
        ((V, I), TypeError, "_rebuild_trimesh() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_bad_mesh_payloads_raise_the_constructors_errors(args, error, message):
    data = pickle.dumps(Payload(colmesh._rebuild_trimesh, *args))
    with pytest.raises(error) as excinfo:
        pickle.loads(data)
    if message is not None:
        assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "boxes, message",
    [
        (np.zeros((2, 6)), "Buffer dtype mismatch, expected 'float' but got 'double'"),
        (np.zeros((2, 5), np.float32), "boxes must have shape (n, 6), got (2, 5)"),
        (np.zeros(6, np.float32), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
)
def test_bad_set_payloads(boxes, message):
    with pytest.raises(ValueError, match="^%s$" % message.replace("(", r"\(").replace(")", r"\)")):
        pickle.loads(pickle.dumps(Payload(colmesh._rebuild_aabbset, boxes)))


@pytest.mark.parametrize("cut", [1, 4, 48])
def test_truncated_out_of_band_buffers_are_refused(pickling, cut):
    m = bunny()
    buffers = []
    data = pickle.dumps(m, protocol=5, buffer_callback=buffers.append)
    raw = [bytes(b.raw()) for b in buffers]
    for k in range(len(raw)):
        damaged = list(raw)
        damaged[k] = damaged[k][:-cut]
        with pytest.raises(ValueError):
            pickle.loads(data, buffers=damaged)
    with pytest.raises(pickle.UnpicklingError):
        pickle.loads(data, buffers=raw[:-1])
    # Truncating the pickle itself fails in pickle, not in colmesh.
    with pytest.raises((pickle.UnpicklingError, EOFError)):
        pickle.loads(pickle.dumps(m)[:-7])


# ---------------------------------------------------------------------------
# Process pools


def worker_answers(mesh, other, box_set):
    """Runs in a worker that never called enable_pickling."""
    return mesh_answers(mesh, other), set_answers(box_set)


def worker_move(mesh, matrix):
    mesh.transform(matrix)
    return mesh


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_process_pool_round_trips(pickling, method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip("no %s start method here" % method)
    m = bunny(pose(0.9, (0.0, 0.02, 0.0)))
    other = bunny(pose(0.15, (0.005, 0.0, 0.0), axis=1))
    s = odd_set(700)
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(worker_answers, m, other, s).result() == (mesh_answers(m, other), set_answers(s))
    moved = pose(-0.4, (0.0, 0.0, 0.01))
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context, initializer=colmesh.enable_pickling) as pool:
        back = pool.submit(worker_move, m, moved).result()
    m.transform(moved)
    assert mesh_answers(back, other) == mesh_answers(m, other)
