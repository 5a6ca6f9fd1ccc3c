"""Nearest points, mesh-mesh distance, inside tests and all ray crossings:
against brute force in NumPy double precision over every triangle, batch
results against one-element calls, bad input."""
import inspect
import math

import numpy as np
import pytest

import colmesh
from plyio import read_ply


def octahedron_sphere(levels=2, r=1.0):
    v = [np.array(p, float) for p in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1))]
    f = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    for _ in range(levels):
        mid, g = {}, []

        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in mid:
                m = v[a] + v[b]
                v.append(m / np.linalg.norm(m))
                mid[key] = len(v) - 1
            return mid[key]

        for a, b, c in f:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            g += [(a, ab, ca), (ab, b, bc), (ca, bc, c), (ab, bc, ca)]
        f = g
    return (r * np.array(v)).astype(np.float32), np.array(f, np.int32).ravel()


def pose(rng, reach=0.5):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    m = np.eye(4, dtype=np.float32)
    m[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                 [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                 [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    m[:3, 3] = rng.uniform(-reach, reach, 3)
    return m


def world_triangles(mesh):
    """(N, 3, 3) world corners in double, as the mesh reports them."""
    return np.array([mesh.triangle(t) for t in range(mesh.triangle_count)], dtype=np.float64)


@pytest.fixture(scope="module")
def bunny():
    v, i = read_ply("bunny.ply")
    return v, i


def brute_closest(tris, p):
    """Nearest distance from p to each triangle (N, 3, 3), in double."""
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    best = np.full(len(tris), np.inf)
    ab, ac = b - a, c - a
    n = np.cross(ab, ac)
    nn = np.einsum("ij,ij->i", n, n)
    ap = p - a
    with np.errstate(divide="ignore", invalid="ignore"):
        wb = np.einsum("ij,ij->i", np.cross(ap, ac), n) / nn
        wc = np.einsum("ij,ij->i", np.cross(ab, ap), n) / nn
    inside = (nn > 0) & (wb >= 0) & (wc >= 0) & (wb + wc <= 1)
    q = a + wb[:, None] * ab + wc[:, None] * ac
    best = np.where(inside, np.linalg.norm(p - q, axis=1), best)
    for x, y in ((a, b), (b, c), (c, a)):
        e = y - x
        ee = np.einsum("ij,ij->i", e, e)
        with np.errstate(divide="ignore", invalid="ignore"):
            s = np.clip(np.where(ee > 0, np.einsum("ij,ij->i", p - x, e) / ee, 0.0), 0, 1)
        best = np.minimum(best, np.linalg.norm(p - (x + s[:, None] * e), axis=1))
    return best


def test_closest_points_against_brute_force_at_poses(bunny):
    rng = np.random.default_rng(1)
    mesh = colmesh.TriMesh(*bunny)
    for k in range(2):
        mesh.transform(pose(rng, 0.2))
        tris = world_triangles(mesh)
        lo, hi = tris.reshape(-1, 3).min(0), tris.reshape(-1, 3).max(0)
        pts = rng.uniform(lo - 0.02, hi + 0.02, (40, 3)).astype(np.float32)
        r = colmesh.closest_points(mesh, pts)
        for i, p in enumerate(pts.astype(np.float64)):
            d = brute_closest(tris, p)
            assert r["distance"][i] == pytest.approx(d.min(), abs=1e-12)
            assert d[r["triangle"][i]] == pytest.approx(d.min(), abs=1e-12)
            w = r["barycentric"][i]
            assert np.allclose(w @ tris[r["triangle"][i]], r["point"][i], atol=1e-12)
            assert np.linalg.norm(r["point"][i] - p) == pytest.approx(r["distance"][i], abs=1e-12)


def test_closest_points_ties_and_max_distance():
    # Two copies of one triangle: the lower index wins.
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    mesh = colmesh.TriMesh(v, np.array([0, 1, 2, 0, 1, 2], np.int32))
    r = colmesh.closest_points(mesh, [[0.2, 0.2, 1.0], [0.2, 0.2, 3.0]], max_distance=2.0)
    assert list(r["triangle"]) == [0, -1]
    assert r["distance"][0] == 1.0 and r["distance"][1] == math.inf
    assert np.allclose(r["point"][0], [0.2, 0.2, 0.0])
    assert np.isnan(r["point"][1]).all() and np.isnan(r["barycentric"][1]).all()
    # A point at exactly max_distance is reported.
    assert colmesh.closest_points(mesh, [0.2, 0.2, 1.0], max_distance=1.0)["triangle"][0] == 0


def test_batches_equal_one_element_calls(bunny):
    rng = np.random.default_rng(2)
    mesh = colmesh.TriMesh(*bunny)
    mesh.transform(pose(rng, 0.1))
    pts = rng.uniform(-0.15, 0.15, (300, 3)).astype(np.float32)
    pts[7] = np.nan
    for threads in (1, 0, 3):
        r = colmesh.closest_points(mesh, pts, threads=threads)
        c = colmesh.contains(mesh, pts, threads=threads)
        s = colmesh.signed_distance(mesh, pts, threads=threads)
        for i in range(0, 300, 23):
            one = colmesh.closest_points(mesh, pts[i])
            for key in ("point", "distance", "triangle", "barycentric"):
                np.testing.assert_array_equal(r[key][i], one[key][0])
            assert c[i] == colmesh.contains(mesh, pts[i])[0]
            np.testing.assert_array_equal(s[i], colmesh.signed_distance(mesh, pts[i])[0])
    assert r["triangle"][7] == -1 and not c[7] and np.isnan(s[7])


def test_thread_counts_give_the_same_arrays(bunny):
    # Enough points for several workers: each computes its chunk in Morton
    # order and the rows are gathered by a second split over the workers.
    rng = np.random.default_rng(4)
    mesh = colmesh.TriMesh(*bunny)
    mesh.transform(pose(rng, 0.1))
    pts = rng.uniform(-0.15, 0.15, (6000, 3)).astype(np.float32)
    pts[::997] = np.nan
    calls = (colmesh.closest_points, colmesh.contains, colmesh.signed_distance)
    want = [f(mesh, pts, threads=1) for f in calls]
    for threads in (2, 5):
        for f, w in zip(calls, want):
            got = f(mesh, pts, threads=threads)
            if isinstance(w, dict):
                for key in w:
                    np.testing.assert_array_equal(got[key], w[key])
            else:
                np.testing.assert_array_equal(got, w)
    for i in (0, 1, 997, 2500, 5999):
        assert want[1][i] == colmesh.contains(mesh, pts[i])[0]
        np.testing.assert_array_equal(want[0]["distance"][i], colmesh.closest_points(mesh, pts[i])["distance"][0])


def test_contains_and_signed_distance_on_a_closed_sphere():
    rng = np.random.default_rng(3)
    mesh = colmesh.TriMesh(*octahedron_sphere(3, 1.0))
    m = pose(rng, 2.0)
    mesh.transform(m)
    q = rng.uniform(-2, 2, (2000, 3))
    r = np.linalg.norm(q, axis=1)
    keep = np.abs(r - 1) > 0.05
    q, r = q[keep], r[keep]
    world = (q @ m[:3, :3].T.astype(np.float64) + m[:3, 3]).astype(np.float32)
    inside = colmesh.contains(mesh, world)
    np.testing.assert_array_equal(inside, r < 1)
    sd = colmesh.signed_distance(mesh, world)
    assert np.all((sd < 0) == (r < 1))
    assert np.allclose(np.abs(sd), np.abs(r - 1), atol=0.02)


def test_contains_tolerates_a_hole():
    v, i = octahedron_sphere(3, 1.0)
    tri = i.reshape(-1, 3)
    holed = colmesh.TriMesh(v, tri[1:].ravel())  # one triangle missing
    pts = np.array([[0, 0, 0], [0.3, 0.2, 0.1], [1.5, 0, 0], [0, 0, -3]], np.float32)
    assert list(colmesh.contains(holed, pts)) == [True, True, False, False]


def brute_rays(tris, o, d, tmax):
    """Every (t, triangle, front) crossing over all triangles, in double."""
    a, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    h = np.cross(d, e2)
    det = np.einsum("ij,ij->i", e1, h)
    s = o - a
    qv = np.cross(s, e1)
    with np.errstate(divide="ignore", invalid="ignore"):
        u = np.einsum("ij,ij->i", s, h) / det
        v = (qv @ d) / det
        t = np.einsum("ij,ij->i", e2, qv) / det
    ok = (det != 0) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= 0) & (t <= tmax)
    return sorted((t[k], k, det[k] > 0) for k in np.nonzero(ok)[0])


def test_ray_all_hits_against_brute_force(bunny):
    rng = np.random.default_rng(4)
    mesh = colmesh.TriMesh(*bunny)
    mesh.transform(pose(rng, 0.05))
    tris = world_triangles(mesh)
    o = rng.uniform(-0.2, 0.2, (30, 3)).astype(np.float32)
    d = (rng.uniform(-0.05, 0.05, (30, 3)) - o).astype(np.float32)
    tmax = np.where(np.arange(30) % 3 == 0, 0.6, np.inf)
    r = colmesh.ray_all_hits(mesh, o, d, tmax)
    off = r["offsets"]
    assert off[0] == 0 and off[-1] == len(r["t"]) and np.all(np.diff(off) >= 0)
    total = 0
    for k in range(30):
        want = brute_rays(tris, o[k].astype(np.float64), d[k].astype(np.float64), tmax[k])
        got = list(zip(r["t"][off[k]:off[k + 1]], r["triangle"][off[k]:off[k + 1]], r["front"][off[k]:off[k + 1]]))
        assert [g[1] for g in got] == [w[1] for w in want]
        assert [g[2] for g in got] == [w[2] for w in want]
        assert np.allclose([g[0] for g in got], [w[0] for w in want], rtol=1e-12, atol=0)
        one = colmesh.ray_all_hits(mesh, o[k], d[k], tmax[k])
        np.testing.assert_array_equal(one["t"], r["t"][off[k]:off[k + 1]])
        np.testing.assert_array_equal(one["point"], r["point"][off[k]:off[k + 1]])
        total += len(want)
    assert total >= 10


def test_mesh_distance_against_brute_force_and_pose_batch():
    rng = np.random.default_rng(5)
    a = colmesh.TriMesh(*octahedron_sphere(1, 0.3))
    b = colmesh.TriMesh(*octahedron_sphere(2, 0.5))
    poses = np.stack([pose(rng, 1.5) for _ in range(12)])
    poses[3, 0, 3] = np.nan
    batch = colmesh.mesh_distance_poses(a, b, poses, threads=0)
    tb = world_triangles(b)
    for k, m in enumerate(poses):
        a.transform(m)
        one = colmesh.mesh_distance(a, b)
        if k == 3:
            assert one is None and batch["triangle1"][k] == -1 and batch["distance"][k] == math.inf
            continue
        assert batch["distance"][k] == one["distance"]
        np.testing.assert_array_equal(batch["point1"][k], one["point1"])
        np.testing.assert_array_equal(batch["point2"][k], one["point2"])
        assert (batch["triangle1"][k], batch["triangle2"][k]) == (one["triangle1"], one["triangle2"])
        # Brute force: the least distance from sampled points of a's
        # triangles to b bounds it from above; the witnesses realise it.
        ta = world_triangles(a)
        assert np.linalg.norm(one["point1"] - one["point2"]) == pytest.approx(one["distance"], abs=1e-12)
        vd = min(brute_closest(tb, p).min() for p in ta.reshape(-1, 3))
        assert one["distance"] <= vd + 1e-12
        centre_gap = np.linalg.norm(m[:3, 3])
        if centre_gap > 0.85:
            assert one["distance"] == pytest.approx(centre_gap - 0.8, abs=0.08)
        elif centre_gap < 0.15:
            assert one["distance"] > 0  # a's sphere inside b's
    a.transform(np.eye(4, dtype=np.float32))
    touching = colmesh.mesh_distance(a, colmesh.TriMesh(*octahedron_sphere(1, 0.31)))
    assert touching["distance"] > 0
    shifted = colmesh.TriMesh(*octahedron_sphere(2, 0.4))
    shifted.transform(np.array([[1, 0, 0, 0.6], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32))
    crossing = colmesh.mesh_distance(shifted, b)
    assert crossing is not None and crossing["distance"] == 0.0
    assert colmesh.mesh_distance(a, b, max_distance=0.01) is None


def test_kept_preparations_follow_moves_and_new_meshes(bunny):
    """A call reuses the pose prepared by an earlier call on the same mesh at
    the same matrix: moving a mesh, moving it back, more meshes than are
    kept, and new meshes made where old ones died must all answer as brute
    force over the mesh's own triangles (read without the proximity calls)."""
    import gc
    import weakref
    rng = np.random.default_rng(9)
    pts = rng.uniform(-0.12, 0.12, (40, 3)).astype(np.float32)
    org = rng.uniform(-0.3, 0.3, (40, 3)).astype(np.float32)
    dirs = (rng.uniform(-0.05, 0.05, (40, 3)) - org).astype(np.float32)

    def check(mesh):
        tris = world_triangles(mesh)
        r = colmesh.closest_points(mesh, pts)
        want = [brute_closest(tris, p.astype(np.float64)).min() for p in pts]
        np.testing.assert_allclose(r["distance"], want, rtol=0, atol=1e-9)
        c, h = colmesh.contains(mesh, pts), colmesh.ray_all_hits(mesh, org, dirs, 2.0)
        # The second call reads the kept pose.
        again = colmesh.closest_points(mesh, pts)
        for key in ("point", "distance", "triangle"):
            np.testing.assert_array_equal(again[key], r[key])
        np.testing.assert_array_equal(colmesh.contains(mesh, pts), c)
        h2 = colmesh.ray_all_hits(mesh, org, dirs, 2.0)
        for key in ("offsets", "t", "triangle"):
            np.testing.assert_array_equal(h2[key], h[key])

    shapes = [bunny, (bunny[0] * np.float32(0.8), bunny[1]), octahedron_sphere(3, 0.1)]
    meshes = [colmesh.TriMesh(*s) for s in shapes]
    moves = [np.eye(4, dtype=np.float32), pose(rng, 0.02), np.eye(4, dtype=np.float32)]
    for k in (0, 1, 2, 0):
        for m in moves:
            meshes[k].transform(m)
            check(meshes[k])
    # Meshes that die take their kept poses with them; their successors
    # (often at the same address) are prepared anew.
    probe = weakref.ref(meshes[0])
    for k in range(4):
        del meshes[0]
        gc.collect()
        meshes.insert(0, colmesh.TriMesh(*shapes[(k + 1) % 3]))
        check(meshes[0])
    assert probe() is None


def test_empty_batches_and_empty_meshes():
    mesh = colmesh.TriMesh(*octahedron_sphere(1))
    empty = np.zeros((0, 3), np.float32)
    assert colmesh.closest_points(mesh, empty)["point"].shape == (0, 3)
    assert colmesh.contains(mesh, empty).shape == (0,)
    assert colmesh.signed_distance(mesh, empty).shape == (0,)
    r = colmesh.ray_all_hits(mesh, empty, empty, np.zeros(0))
    assert list(r["offsets"]) == [0] and r["t"].shape == (0,)
    d = colmesh.mesh_distance_poses(mesh, mesh, np.zeros((0, 4, 4)))
    assert d["distance"].shape == (0,)


@pytest.mark.parametrize("call, error, text", [
    (lambda m: colmesh.closest_points(m, np.zeros((4, 2))), ValueError, "points must have shape (n, 3) or (3,)"),
    (lambda m: colmesh.closest_points(m, np.array([["a", "b", "c"]])), TypeError, "points must hold real numbers"),
    (lambda m: colmesh.closest_points(m, np.zeros(3), max_distance=-1), ValueError, "max_distance"),
    (lambda m: colmesh.closest_points(m, np.zeros(3), max_distance=float("nan")), ValueError, "max_distance"),
    (lambda m: colmesh.closest_points(np.zeros(3), np.zeros(3)), TypeError, "mesh"),
    (lambda m: colmesh.contains(m, np.zeros((2, 3)), threads=-1), ValueError, "threads"),
    (lambda m: colmesh.signed_distance(m, np.zeros((2, 3)), progress=3), TypeError, "progress"),
    (lambda m: colmesh.ray_all_hits(m, np.zeros((2, 3)), np.zeros((3, 3)), 1.0), ValueError, "rows"),
    (lambda m: colmesh.mesh_distance_poses(m, m, np.zeros((2, 3, 3))), ValueError, "poses must have shape"),
    (lambda m: colmesh.mesh_distance(m, None), TypeError, "mesh2"),
])
def test_bad_input_gives_clear_errors(call, error, text):
    mesh = colmesh.TriMesh(*octahedron_sphere(1))
    with pytest.raises(error) as e:
        call(mesh)
    assert text in str(e.value)


def test_progress_and_signatures():
    mesh = colmesh.TriMesh(*octahedron_sphere(1))
    calls = []
    colmesh.closest_points(mesh, np.zeros((5000, 3)), progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (5000, 5000)
    for f in (colmesh.closest_points, colmesh.mesh_distance, colmesh.mesh_distance_poses, colmesh.contains,
              colmesh.signed_distance, colmesh.ray_all_hits):
        assert f.__text_signature__ is not None
        assert list(inspect.signature(f).parameters)[0] in ("mesh", "mesh1")
    assert colmesh.closest_points(mesh, [2, 0, 0], max_distance=None)["triangle"][0] >= 0
