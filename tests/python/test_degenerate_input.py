"""Input that real scans and solvers produce: a corrupt (NaN) vertex, a
triangle without area, a NaN pose from a failed solve. Bounds keep every
box with a number, an unchanged transform leaves the set's bound alone, a
triangle without area touches exactly when its points do, and a NaN pose
costs no memory for pairs that cannot touch."""
import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import colmesh

NAN = float("nan")


def f32(*values):
    return numpy.array(values, numpy.float32)


def mesh(vertices):
    vertices = numpy.array(vertices, numpy.float32)
    return colmesh.TriMesh(vertices, numpy.arange(len(vertices), dtype=numpy.int32))


def three_triangles(nan_middle):
    """Triangle 0 at the origin, 1 near (5, 5), 2 near (10, 0); with
    nan_middle, triangle 1's first corner is NaN."""
    return mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0],
                 [NAN if nan_middle else 5, 5, 0], [6, 5, 0], [5, 6, 0],
                 [10, 0, 0], [11, 0, 0], [10, 1, 0]])


def far_triangles(count, start):
    """count - start small triangles far from the origin, for large meshes."""
    rows = []
    for k in range(start, count):
        x = 100.0 + k
        rows += [[x, 0, 0], [x + 0.5, 0, 0], [x, 0.5, 0]]
    return rows


# ---------------------------------------------------------------------------
# Bounds


QUERIES = {
    "sphere": lambda m: [c.feature1 for c in colmesh.trimesh_sphere_collision(m, f32(0.2, 0.2, 0.1), 0.3)],
    "capsule": lambda m: [c.feature1 for c in
                          colmesh.trimesh_capsule_collision(m, f32(0.2, 0.2, 0.1), f32(0.3, 0.3, 0.1), 0.2)],
    "ray": lambda m: [colmesh.trimesh_ray_collision(m, f32(0.2, 0.2, 1), f32(0, 0, -1), 5).feature1],
    "closest ray": lambda m: [colmesh.trimesh_ray_closest_collision(m, f32(0.2, 0.2, 1), f32(0, 0, -1), 5).feature1],
}


@pytest.mark.parametrize("query", sorted(QUERIES))
def test_nan_triangle_does_not_hide_the_triangles_before_it(query):
    # The NaN triangle's box overlaps every box, so the sphere and capsule
    # also meet it (with NaN values); what matters is that triangle 0 is found.
    assert 0 in QUERIES[query](three_triangles(nan_middle=False))
    assert 0 in QUERIES[query](three_triangles(nan_middle=True))


@pytest.mark.parametrize("count", [3, 700])  # exhaustive and swept pair search
def test_nan_triangle_does_not_hide_pairs(count):
    rows = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [NAN, 5, 0], [6, 5, 0], [5, 6, 0], [10, 0, 0], [11, 0, 0], [10, 1, 0]]
    m = mesh(rows + far_triangles(count, 3))
    probe = colmesh.AABBSet(count)
    for i in range(count):
        probe[i] = (0.1, 0.2, 0.1, 0.2, -1, 1) if i == 0 else (-50, -49, 0, 1, 0, 1)
    # The NaN box overlaps every box; box 0 used to be forgotten by the bound.
    pairs = m.aabb_set.find_intersections(probe)
    assert (0, 0) in pairs and (1, 0) in pairs
    assert probe.find_intersections(m.aabb_set)[:2] in ([(0, 0), (0, 1)], [(0, 1), (0, 0)])
    assert m.bounds.bounds[:4] == (0.0, 11.0 if count == 3 else 100.0 + count - 1 + 0.5, 0.0, 1.0)


def test_bound_of_the_mesh_passes_over_nan_values():
    m = three_triangles(nan_middle=True)
    assert m.aabb_set[1].bounds[0] != m.aabb_set[1].bounds[0]  # the NaN box
    assert m.bounds.bounds == (0.0, 11.0, 0.0, 1.0, 0.0, 0.0)


def test_unchanged_transform_keeps_the_sets_bound():
    m = three_triangles(nan_middle=False)
    s = m.aabb_set
    s[0] = (100, 101, 100, 101, 100, 101)
    assert s.find_intersections(s) == [(0, 0), (1, 1), (2, 2)]
    m.transform(numpy.eye(4))  # the matrix did not change: nothing was rebuilt
    assert s.global_bounds.bounds == (5.0, 101.0, 0.0, 101.0, 0.0, 101.0)
    assert s.find_intersections(s) == [(0, 0), (1, 1), (2, 2)]
    # A transform that moves the mesh rebuilds the boxes and hands over
    # their new bound.
    shift = numpy.eye(4)
    shift[0, 3] = 1
    m.transform(shift)
    assert s[0].bounds == (1.0, 2.0, 0.0, 1.0, 0.0, 0.0)
    assert s.global_bounds.bounds == (1.0, 12.0, 0.0, 6.0, 0.0, 0.0)


# ---------------------------------------------------------------------------
# Triangles without area


@pytest.mark.parametrize("corners, radius, depth", [
    # Box overlapping the sphere's box, point 0.81 away: used to report
    # depth 0.5 with the normal (0, 0, 0).
    ([[0.47, 0.47, 0.47]] * 3, 0.5, None),
    ([[0.2, 0.2, 0.2]] * 3, 0.5, 0.5 - 0.2 * 3 ** 0.5),
    # A line 0.1 away: used to report depth 0.5 instead of 0.4.
    ([[0.1, -1, 0], [0.1, 0, 0], [0.1, 1, 0]], 0.5, 0.4),
    ([[0.3, 0.3, -1], [0.3, 0.3, 1], [0.3, 0.3, 0.5]], 0.4, None),
])
def test_sphere_and_triangle_without_area(corners, radius, depth):
    contacts = colmesh.trimesh_sphere_collision(mesh(corners), f32(0, 0, 0), radius)
    if depth is None:
        assert contacts == []
        return
    (c,) = contacts
    assert c.depth == pytest.approx(depth, abs=1e-3)
    nearest = numpy.array(corners[1], numpy.float64)
    nearest /= numpy.linalg.norm(nearest)
    assert c.normal.tolist() == pytest.approx(nearest.tolist(), abs=3e-3)  # from the centre towards the point


@pytest.mark.parametrize("corners, ends, radius, depth", [
    # A point inside the capsule, and a line along its segment, used to touch nothing.
    ([[0.5, 0.1, 0]] * 3, ((0, 0, 0), (1, 0, 0)), 0.3, 0.2),
    ([[0, 0.2, 0], [0.5, 0.2, 0], [1, 0.2, 0]], ((0.2, 0, 0), (0.8, 0, 0)), 0.3, 0.1),
    ([[0, 0.4, 0], [0.5, 0.4, 0], [1, 0.4, 0]], ((0.2, 0, 0), (0.8, 0, 0)), 0.3, None),
])
def test_capsule_and_triangle_without_area(corners, ends, radius, depth):
    contacts = colmesh.trimesh_capsule_collision(mesh(corners), f32(*ends[0]), f32(*ends[1]), radius)
    if depth is None:
        assert contacts == []
        return
    assert contacts and all(c.depth == pytest.approx(depth, abs=1e-3) for c in contacts)


@pytest.mark.parametrize("segment, touches", [
    ([[0.2, 0.2, -0.1], [0.2, 0.2, 0.1], [0.2, 0.2, 0.3]], True),   # pierces the face
    ([[2, 0.2, -0.1], [2, 0.2, 0.1], [2, 0.2, 0.3]], False),        # crosses the plane beside it
    ([[0.2, 0.2, 0.1], [0.2, 0.2, 0.2], [0.2, 0.2, 0.3]], False),   # in front
])
def test_mesh_mesh_with_a_triangle_without_area(segment, touches):
    face = mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    line = mesh(segment)
    for a, b, sign in ((face, line, -1), (line, face, 1)):
        contacts = colmesh.trimesh_trimesh_collision(a, b)
        assert bool(contacts) == touches
        for c in contacts:
            # Used to be a contact of depth 0 with the normal (0, 0, 0).
            assert c.depth == pytest.approx(0.1, abs=1e-3)
            assert c.normal.tolist() == pytest.approx([0, 0, sign], abs=3e-3)


# ---------------------------------------------------------------------------
# NaN poses


def test_nan_pose_costs_no_memory_for_pairs():
    """8,192 triangles against 8,192 with a NaN pose used to list all
    67 million pairs (about 1.3 GB) before testing any."""
    here = os.path.dirname(os.path.abspath(colmesh.__file__))
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import colmesh

        def grid(n):
            xs = np.linspace(0, 1, n + 1, dtype=np.float32)
            x, y = np.meshgrid(xs, xs)
            v = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], 1)
            a = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel()
            quads = np.stack([a, a + 1, a + n + 2, a, a + n + 2, a + n + 1], 1)
            return colmesh.TriMesh(v, quads.ravel().astype(np.int32))

        a, b = grid(64), grid(64)
        assert a.triangle_count == 8192
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert len(colmesh.trimesh_trimesh_collision(a, b)) > 0
        a.transform(np.full((4, 4), np.nan))
        results = [colmesh.trimesh_trimesh_collision(a, b, first_only) for first_only in (False, True)]
        results += [colmesh.trimesh_trimesh_collision(b, a), colmesh.trimesh_trimesh_collision(a, a)]
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(results, grown)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    results, grown_kib = result.stdout.rsplit(" ", 1)
    assert results == "[[], [], [], []]"
    assert int(grown_kib) < 64 * 1024  # resident growth in KiB
