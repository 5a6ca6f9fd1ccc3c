import gc
import os
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import colmesh
from plyio import read_ply

TRI_V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32)
TRI_I = np.array([0, 1, 2], dtype=np.int32)


def height_field(n=8, seed=3):
    """An n x n grid of vertices with random heights, two triangles per cell."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(n), np.arange(n))
    z = rng.random((n, n)) * 0.3
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    indices = []
    for r in range(n - 1):
        for c in range(n - 1):
            a = r * n + c
            indices += [a, a + 1, a + n + 1, a, a + n + 1, a + n]
    return vertices, np.array(indices, dtype=np.int32)


def triangles(mesh):
    return [mesh.triangle(t) for t in range(mesh.triangle_count)]


def traceback_names(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.tb)]


@pytest.fixture
def grid():
    return colmesh.TriMesh(*height_field())


@pytest.fixture
def real_numpy():
    real = colmesh.np
    yield real
    colmesh.np = real


class FakeNumpy:
    """Stands in for colmesh.np: everything real except what a test overrides."""

    def __init__(self, real, **overrides):
        self._real = real
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(self._real, name)


# ---------------------------------------------------------------------------
# Argument and identity


def test_targets_at_or_above_count_return_the_mesh_itself(grid):
    count = grid.triangle_count
    for target in (count, count + 1, 2**31 - 1, float(count) + 0.5):
        assert grid.decimate(target) is grid


def test_argument_errors(grid):
    with pytest.raises(TypeError, match="an integer is required") as excinfo:
        grid.decimate("5")
    assert "colmesh.TriMesh.decimate" in traceback_names(excinfo)
    with pytest.raises(OverflowError):
        grid.decimate(2**31)
    with pytest.raises(TypeError):
        grid.decimate()
    with pytest.raises(TypeError):
        grid.decimate(target_count=5)
    assert grid.decimate(10.9).triangle_count == grid.decimate(10).triangle_count


def test_docstring():
    assert colmesh.TriMesh.decimate.__doc__ == (
        "Simplifies mesh to a given target number of faces. Returns the same mesh \n"
        "        if its face count is less than or equal to target_count.\n"
        "        \n"
        "        :param target_count: target number of faces\n"
        "        :type target_count: int\n"
        "        :return: simplified trimesh\n"
        "        :rtype: Trimesh\n"
        "        "
    )


# ---------------------------------------------------------------------------
# Results


def test_single_triangle_collapses_to_an_empty_mesh():
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    result = mesh.decimate(0)
    assert type(result) is colmesh.TriMesh and result is not mesh
    assert result.triangle_count == 0
    assert len(result.aabb_set) == 0
    assert mesh.triangle(0) == ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))


def test_mesh_without_triangles_with_negative_target():
    mesh = colmesh.TriMesh(TRI_V, np.zeros(0, np.int32))
    assert mesh.decimate(0) is mesh
    with pytest.raises(IndexError, match=r"Out of bounds on buffer access \(axis 0\)"):
        mesh.decimate(-1)


def test_result_is_a_reduced_plain_mesh(grid):
    class Sub(colmesh.TriMesh):
        pass

    sub = Sub(*height_field())
    result = sub.decimate(40)
    assert type(result) is colmesh.TriMesh
    assert 39 <= result.triangle_count <= 40
    assert triangles(result) == triangles(grid.decimate(40))
    assert sub.triangle_count == 98


def test_seam_duplicates_weld_like_merged_vertices():
    v, i = height_field()
    # Give every triangle of the right half its own copies of its vertices.
    tris = i.reshape(-1, 3).copy()
    right = np.unique(tris[len(tris) // 2:])
    copies = {old: len(v) + k for k, old in enumerate(right)}
    tris[len(tris) // 2:] = np.vectorize(copies.get)(tris[len(tris) // 2:])
    split_v = np.concatenate([v, v[right]])
    split = colmesh.TriMesh(split_v, tris.ravel())
    merged = colmesh.TriMesh(v, i)
    for target in (60, 20):
        assert triangles(split.decimate(target)) == triangles(merged.decimate(target))


def test_unused_vertices_are_dropped():
    v, i = height_field()
    far = np.concatenate([v, [[100, 100, 100]]]).astype(np.float32)
    result = colmesh.TriMesh(far, i).decimate(50)
    assert result.bounds.bounds[1] < 100
    assert triangles(result) == triangles(colmesh.TriMesh(v, i).decimate(50))


def test_transform_does_not_affect_the_result(grid):
    expected = triangles(grid.decimate(30))
    move = np.eye(4)
    move[:3, 3] = (5, -2, 7)
    grid.transform(move)
    result = grid.decimate(30)
    assert triangles(result) == expected  # untransformed positions, identity pose
    grid.transform(np.eye(4))
    assert triangles(grid.decimate(30)) == expected


def test_negative_target_runs_every_pass(grid):
    deepest = grid.decimate(-1)
    assert deepest.triangle_count < 10
    assert triangles(grid.decimate(-(2**31))) == triangles(deepest)
    assert deepest.triangle_count <= grid.decimate(deepest.triangle_count + 5).triangle_count


# ---------------------------------------------------------------------------
# Failures and the mesh afterwards


def assert_mesh_usable(mesh, expected):
    move = np.eye(4)
    move[:3, 3] = (1, 0, 0)
    mesh.transform(move)
    assert mesh.triangle(0)[0][0] == 1.0
    mesh.transform(np.eye(4))
    assert triangles(mesh.decimate(30)) == expected


@pytest.mark.parametrize(
    "unique, error, message",
    [
        (RuntimeError("unique failed"), RuntimeError, "unique failed"),
        # Results the simplifier could not be trusted with.
        ((np.zeros((3, 3), np.float32), np.array([0, 1, 5] * 98)), ValueError, "Vertex index out of range"),
        ((np.zeros((3, 3), np.float32), np.array([-1, 1, 2] * 98)), ValueError, "Vertex index out of range"),
        ((np.zeros((3, 3), np.float32), np.array([0, 1])), IndexError, "Out of bounds on buffer access (axis 0)"),
        ((np.zeros((3, 2), np.float32), np.zeros(294)), ValueError, "vertices must have shape (n, 3)"),
        ((np.zeros((0, 3), np.float32), np.zeros(294)), IndexError, "Out of bounds on buffer access (axis 0)"),
        ((np.zeros((3, 3)), np.zeros(294), None), ValueError, "too many values to unpack (expected 2)"),
        ((np.zeros((3, 3)),), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ],
)
def test_failed_call_leaves_the_mesh_unchanged(grid, real_numpy, unique, error, message):
    expected = triangles(grid.decimate(30))
    before = triangles(grid)

    def fake_unique(*args, **kwargs):
        if isinstance(unique, Exception):
            raise unique
        return unique

    colmesh.np = FakeNumpy(real_numpy, unique=fake_unique)
    with pytest.raises(error) as excinfo:
        grid.decimate(10)
    assert message in str(excinfo.value)
    assert "colmesh.TriMesh.decimate" in traceback_names(excinfo)
    colmesh.np = real_numpy
    assert triangles(grid) == before
    assert_mesh_usable(grid, expected)


def test_wrapped_mesh_memory_outlives_the_mesh(real_numpy):
    # Arrays made over the mesh's own memory keep that memory alive.
    v, i = height_field()
    kept = []

    def keeping_asarray(obj, *args, **kwargs):
        array = real_numpy.asarray(obj, *args, **kwargs)
        kept.append(array)
        return array

    colmesh.np = FakeNumpy(real_numpy, asarray=keeping_asarray)
    mesh = colmesh.TriMesh(v, i)
    mesh.decimate(20)
    colmesh.np = real_numpy
    del mesh
    gc.collect()
    vertex_view, index_view = kept[:2]
    assert not vertex_view.flags.writeable
    np.testing.assert_array_equal(vertex_view, v)
    np.testing.assert_array_equal(index_view, i)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer aborts instead of throwing std::bad_alloc")
def test_simplifier_out_of_memory_raises_memory_error():
    here = os.path.dirname(os.path.abspath(colmesh.__file__))
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import colmesh

        def vm_size():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        real = colmesh.np
        rows = np.zeros((5_000_000, 3), np.float32)   # far more positions than the limit allows to load
        class Fake:
            def __getattr__(self, name):
                return getattr(real, name)
            @staticmethod
            def unique(*args, **kwargs):
                return rows, np.array([0, 1, 2])

        mesh = colmesh.TriMesh(np.eye(3, dtype=np.float32), [0, 1, 2])
        colmesh.np = Fake()
        old = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (64 << 20), old[1]))
        try:
            mesh.decimate(0)
            print("no error")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, old)
        colmesh.np = real
        del rows
        print(mesh.triangle(0) == ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)))
        print(mesh.decimate(0).triangle_count)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["MemoryError", "True", "0"]


# ---------------------------------------------------------------------------
# Welding without numpy.unique, result arrays without lists


def contents(mesh):
    """All a result shows, as bytes (so NaNs compare too): its triangles'
    corners and its vertices in order (a plane query with every vertex
    behind it lists them all)."""
    corners = np.array(triangles(mesh), np.float32).tobytes()
    vertices = [point for point, _ in colmesh.trimesh_plane_collision(mesh, (0.0, 0.0, 0.0, 1.0))]
    return corners, np.array(vertices, np.float32).tobytes()


def numpy_unique_calls(run):
    """run() and the number of times NumPy's unique ran meanwhile."""
    calls = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_name == "unique" and "numpy" in code.co_filename:
            calls.append(code)

    sys.setprofile(profile)
    try:
        result = run()
    finally:
        sys.setprofile(None)
    return result, len(calls)


def random_soup(seed, count=300):
    """Random triangles over a pool of positions drawn from a few values, with
    every position present twice: many corners share rows, often tie on x or
    on x and y, and the copies weld like seams."""
    rng = np.random.default_rng(seed)
    pool = rng.choice(np.array([-1.5, -0.25, 0.0, 0.5, 1.0, 2.0, 1e-39], np.float32), size=(40, 3))
    v = np.concatenate([pool, pool]).astype(np.float32)
    tris = rng.integers(0, len(v), size=(count, 3))
    tris = tris[(pool[tris % 40] != pool[np.roll(tris, 1, axis=1) % 40]).any(axis=2).all(axis=1)]
    return v, tris.astype(np.int32).ravel()


def with_special(value, v, i):
    v = v.copy()
    v[v[:, 0] == 0, 0] = value  # in used vertices of the grid
    return v, i


def signed_zero_twins(v, i):
    """The grid with the vertices at x = 0 copied with x = -0.0, the copies
    used by the later triangles: rows equal as floats, not as bits."""
    column = np.flatnonzero(v[:, 0] == 0)
    copies = v[column].copy()
    copies[:, 0] = -0.0
    renumber = np.arange(len(v))
    renumber[column] = len(v) + np.arange(len(column))
    i = i.copy()
    i[len(i) // 2:] = renumber[i[len(i) // 2:]]
    return np.concatenate([v, copies]), i


GRID_V, GRID_I = height_field(10)
SHIFTED_GRID_V = GRID_V - np.float32(4)  # x and y cross zero

WELD_CASES = [
    # name, vertices, indices, target, welded without numpy.unique
    ("grid", GRID_V, GRID_I, 60, True),
    ("negative coordinates", SHIFTED_GRID_V, GRID_I, 40, True),
    ("random rows 1", *random_soup(1), 100, True),
    ("random rows 2", *random_soup(2), -1, True),
    ("random rows 3", *random_soup(3, 30), 5, True),
    ("one row", np.ones((3, 3), np.float32), TRI_I, 0, True),
    ("nan", *with_special(np.nan, SHIFTED_GRID_V, GRID_I), 40, False),
    ("negative zero", *with_special(-0.0, GRID_V, GRID_I), 40, True),
    ("zero and negative zero", *signed_zero_twins(GRID_V, GRID_I), 40, False),
    ("infinity", *with_special(np.inf, GRID_V, GRID_I), 40, False),
]


@pytest.mark.parametrize("name, v, i, target, native", WELD_CASES, ids=[c[0] for c in WELD_CASES])
def test_weld_gives_what_numpy_unique_gives(real_numpy, name, v, i, target, native):
    mesh = colmesh.TriMesh(v, i)
    result, calls = numpy_unique_calls(lambda: mesh.decimate(target))
    assert calls == (0 if native else 1)
    colmesh.np = FakeNumpy(real_numpy)  # every step through numpy.unique and lists
    through_numpy, calls = numpy_unique_calls(lambda: mesh.decimate(target))
    colmesh.np = real_numpy
    assert calls == 1
    assert contents(result) == contents(through_numpy)


def test_replaced_numpy_functions_are_called(monkeypatch):
    mesh = colmesh.TriMesh(*height_field())
    expected = contents(mesh.decimate(30))
    for name in ("asarray", "unique", "array", "empty", "float32", "int32"):
        seen = []
        original = getattr(np, name)

        def spy(*args, original=original, **kwargs):
            seen.append(name)
            return original(*args, **kwargs)

        with monkeypatch.context() as patch:
            # A type is replaced by its dtype: not the same object, same use.
            patch.setattr(np, name, np.dtype(original) if isinstance(original, type) else spy)
            result, calls = numpy_unique_calls(lambda: mesh.decimate(30))
        assert contents(result) == expected, name
        assert calls == 1, name
        if name != "empty" and not isinstance(original, type):
            assert seen, name


def test_empty_result_through_either_path(real_numpy):
    mesh = colmesh.TriMesh(TRI_V, TRI_I)
    direct = mesh.decimate(0)
    colmesh.np = FakeNumpy(real_numpy)
    through_lists = mesh.decimate(0)
    colmesh.np = real_numpy
    for result in (direct, through_lists):
        assert result.triangle_count == 0 and contents(result) == (b"", b"")
        assert len(result.aabb_set) == 0


def test_memory_is_given_back_after_a_big_decimation():
    here = os.path.dirname(os.path.abspath(colmesh.__file__))
    code = textwrap.dedent("""
        import gc
        import numpy as np
        import colmesh

        def status(key):
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1]) / 1024

        nx, ny = 700, 350   # 490,000 triangles
        x, y = np.meshgrid(np.linspace(0, 2, nx + 1), np.linspace(0, 1, ny + 1))
        z = 0.04 * np.sin(9 * x) * np.cos(7 * y) + 0.015 * np.sin(31 * x + 17 * y) + 0.05 * x * y
        v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
        a = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)[None, :]).ravel()
        i = np.stack([a, a + 1, a + nx + 2, a, a + nx + 2, a + nx + 1], axis=1).astype(np.int32).ravel()
        mesh = colmesh.TriMesh(v, i)
        del x, y, z, a
        colmesh.TriMesh(v[:3].copy(), np.arange(3, dtype=np.int32)).decimate(0)
        gc.collect()
        before = status("VmRSS")
        result = mesh.decimate(mesh.triangle_count // 100)
        count = result.triangle_count
        del result
        gc.collect()
        print(before, status("VmHWM"), status("VmRSS"), count)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    before, peak, after, count = (float(x) for x in result.stdout.split())
    assert 4000 <= count <= 4900
    assert peak - before > 100, "the run should need far more than it keeps"
    assert after - before < 30, (before, peak, after)


# ---------------------------------------------------------------------------
# Real meshes


def closest_distance(p, a, b, c):
    """Distance from each point p to the triangle (a, b, c) of its row."""
    ab, ac = b - a, c - a
    ap, bp, cp = p - a, p - b, p - c

    def dot(x, y):
        return np.einsum("ij,ij->i", x, y)

    d1, d2 = dot(ab, ap), dot(ac, ap)
    d3, d4 = dot(ab, bp), dot(ac, bp)
    d5, d6 = dot(ab, cp), dot(ac, cp)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        q = a + ab * (vb / denom)[:, None] + ac * (vc / denom)[:, None]
        regions = [  # Voronoi regions of the closest point, lowest priority first
            ((va <= 0) & (d4 >= d3) & (d5 >= d6), b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))[:, None]),
            ((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * (d2 / (d2 - d6))[:, None]),
            ((d6 >= 0) & (d5 <= d6), c),
            ((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * (d1 / (d1 - d3))[:, None]),
            ((d3 >= 0) & (d4 <= d3), b),
            ((d1 <= 0) & (d2 <= 0), a),
        ]
        for mask, point in regions:
            q = np.where(mask[:, None], point, q)
    return np.linalg.norm(p - q, axis=1)


def surface_distance_bound(points, vertices, indices, k=24):
    """Upper bound of each point's distance to the surface: the least distance
    to the k triangles with the nearest centroids."""
    tri = vertices.astype(np.float64)[indices.reshape(-1, 3)]
    centroids = tri.mean(axis=1)
    pts = np.asarray(points, np.float64)
    out = np.empty(len(pts))
    for s in range(0, len(pts), 256):
        chunk = pts[s:s + 256]
        d2 = ((chunk[:, None, :] - centroids[None, :, :]) ** 2).sum(-1)
        near = np.argpartition(d2, k, axis=1)[:, :k]
        t = tri[near.ravel()]
        dist = closest_distance(np.repeat(chunk, k, axis=0), t[:, 0], t[:, 1], t[:, 2])
        out[s:s + 256] = np.nanmin(dist.reshape(len(chunk), k), axis=1)
    return out


def test_distance_helper():
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
    tri = np.repeat(v[None], 5, axis=0)
    p = np.array([[0.2, 0.2, 1], [2, 0, 0], [-1, -1, 0], [0.5, 0.5, 0], [1, 1, 0]], float)
    d = closest_distance(p, tri[:, 0], tri[:, 1], tri[:, 2])
    np.testing.assert_allclose(d, [1, 1, np.sqrt(2), 0, np.sqrt(0.5)])


@pytest.mark.parametrize("name", ["bunny.ply", "dragon_res4.ply"])
@pytest.mark.parametrize("fraction, max_error, mean_error", [(0.5, 0.01, 0.002), (0.1, 0.025, 0.006)])
def test_real_meshes(name, fraction, max_error, mean_error):
    v, i = read_ply(name)
    mesh = colmesh.TriMesh(v, i)
    target = int(mesh.triangle_count * fraction)
    result = mesh.decimate(target)
    assert target - 1 <= result.triangle_count <= target * 1.05 + 2
    assert mesh.triangle_count == len(i) // 3
    corners = np.unique(np.array(triangles(result)).reshape(-1, 3), axis=0)
    diagonal = np.linalg.norm(v.max(axis=0) - v.min(axis=0))
    d = surface_distance_bound(corners, v, i) / diagonal
    assert d.max() < max_error
    assert d.mean() < mean_error
    # The result's bound lies within the source's.
    lo, hi = v.min(axis=0), v.max(axis=0)
    bounds = result.bounds.bounds
    assert all(lo[k] - 0.01 * diagonal <= bounds[2 * k] and bounds[2 * k + 1] <= hi[k] + 0.01 * diagonal
               for k in range(3))


def test_inverse_of_any_shape_is_flattened(grid, real_numpy):
    expected = triangles(grid.decimate(30))

    def column_inverse(*args, **kwargs):
        unique, inverse = real_numpy.unique(*args, **kwargs)
        return unique, inverse.reshape(-1, 1)

    colmesh.np = FakeNumpy(real_numpy, unique=column_inverse)
    assert triangles(grid.decimate(30)) == expected
