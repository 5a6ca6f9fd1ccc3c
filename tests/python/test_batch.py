"""The batch functions: each element equals the single call, for every
thread count and input layout; bad input; progress; meshes held by a
running batch."""
import threading

import numpy as np
import pytest
from plyio import read_ply

import colmesh


def rotation(axis, angle):
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    x, y, z = axis
    c, s = np.cos(angle), np.sin(angle)
    C = 1 - c
    return np.array(
        [
            [c + x * x * C, x * y * C - z * s, x * z * C + y * s],
            [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
            [z * x * C - y * s, z * y * C + x * s, c + z * z * C],
        ]
    )


def random_poses(n, seed, spread=0.04):
    rng = np.random.default_rng(seed)
    poses = np.zeros((n, 4, 4))
    for i in range(n):
        poses[i, :3, :3] = rotation(rng.normal(size=3), rng.uniform(0, np.pi))
        poses[i, :3, 3] = rng.normal(scale=spread, size=3)
        poses[i, 3, 3] = 1.0
    return poses


@pytest.fixture(scope="module")
def bunny_data():
    return read_ply("bunny.ply")


@pytest.fixture()
def bunny(bunny_data):
    return colmesh.TriMesh(*bunny_data)


@pytest.fixture()
def pair(bunny_data):
    moving = colmesh.TriMesh(*bunny_data)
    fixed = colmesh.TriMesh(*bunny_data)
    fixed.transform(np.array([[1, 0, 0, 0.01], [0, 0, -1, 0.02], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=float))
    return moving, fixed


def contact_rows(contacts):
    # repr makes NaN compare equal to NaN and keeps every bit of the values.
    return repr([(c.point.tolist(), c.normal.tolist(), c.depth, c.feature1, c.feature2) for c in contacts])


def table_rows(table, index_name, i):
    sel = np.flatnonzero(table[index_name] == i)
    return repr([
        (
            table["point"][k].tolist(),
            table["normal"][k].tolist(),
            float(table["depth"][k]),
            int(table["feature1"][k]),
            int(table["feature2"][k]),
        )
        for k in sel
    ])


def same(a, b):
    """Equal element by element, NaN equal to NaN."""
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


# ---- each element is the single call ------------------------------------------------


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_collide_poses_matches_a_loop_of_single_calls(pair, threads):
    moving, fixed = pair
    poses = random_poses(120, seed=threads)
    poses[7, 0, 0] = np.nan  # a NaN pose is computed as a transform computes it
    poses[9, :3, 3] = 50.0  # far away: no contact
    before = moving.bounds
    hits = colmesh.collide_poses(moving, fixed, poses, threads=threads)
    table = colmesh.collide_poses(moving, fixed, poses, first_only=False, threads=threads)
    assert moving.bounds.bounds == before.bounds
    assert hits.dtype == bool and hits.shape == (120,)
    assert np.all(np.diff(table["pose"]) >= 0)
    probe = moving.clone()
    for i, pose in enumerate(poses):
        probe.transform(pose)
        first = colmesh.trimesh_trimesh_collision(probe, fixed, True)
        assert hits[i] == (len(first) > 0), i
        assert table_rows(table, "pose", i) == contact_rows(colmesh.trimesh_trimesh_collision(probe, fixed, False)), i
    assert hits.any() and not hits.all()


def test_collide_poses_of_a_mesh_against_itself_poses_both(bunny):
    poses = random_poses(20, seed=5)
    table = colmesh.collide_poses(bunny, bunny, poses, first_only=False, threads=2)
    probe = bunny.clone()
    for i, pose in enumerate(poses):
        probe.transform(pose)
        assert table_rows(table, "pose", i) == contact_rows(colmesh.trimesh_trimesh_collision(probe, probe, False))


def test_collide_poses_reads_boxes_written_into_the_fixed_mesh(pair):
    moving, fixed = pair
    boxes = fixed.aabb_set
    for t in range(0, len(boxes), 3):
        boxes[t] = colmesh.AABB(0, 0, 0, 0, 0, 0)
    poses = random_poses(40, seed=11)
    table = colmesh.collide_poses(moving, fixed, poses, first_only=False, threads=2)
    probe = moving.clone()
    for i, pose in enumerate(poses):
        probe.transform(pose)
        assert table_rows(table, "pose", i) == contact_rows(colmesh.trimesh_trimesh_collision(probe, fixed, False))


@pytest.mark.parametrize("written", [False, True], ids=["moving mesh as posed", "boxes written into it"])
def test_poses_within_the_change_tolerance_keep_the_moving_mesh_as_it_is(pair, written):
    # transform() keeps the pose when the new matrix is within its change
    # tolerance of the current one, and with it any boxes written since:
    # each pose of the batch is applied as transform() would apply it.
    moving, fixed = pair
    current = np.array([[1, 0, 0, 0.004], [0, 1, 0, -0.003], [0, 0, 1, 0.002], [0, 0, 0, 1]], dtype=np.float32)
    moving.transform(current)
    if written:
        boxes = moving.aabb_set
        for t in range(0, len(boxes), 2):
            boxes[t] = colmesh.AABB(0, 0, 0, 0, 0, 0)
    rng = np.random.default_rng(3)
    poses = np.repeat(current[None].astype(np.float64), 12, axis=0)
    poses[:, :3, 3] += rng.uniform(-1e-6, 1e-6, size=(12, 3))  # well within the tolerance
    poses[5] = current  # exactly the current pose
    expected = contact_rows(colmesh.trimesh_trimesh_collision(moving, fixed, False))
    table = colmesh.collide_poses(moving, fixed, poses, first_only=False, threads=2)
    hits = colmesh.collide_poses(moving, fixed, poses, threads=2)
    distances = colmesh.mesh_distance_poses(moving, fixed, poses, threads=2)
    for i, pose in enumerate(poses):
        moving.transform(pose)  # a no-op for every one of these poses
        assert table_rows(table, "pose", i) == expected, i
        assert hits[i] == (len(colmesh.trimesh_trimesh_collision(moving, fixed, True)) > 0), i
        single = colmesh.mesh_distance(moving, fixed)
        assert same(distances["distance"][i], single["distance"]), i
        assert same(distances["point1"][i], single["point1"]), i


def bunny_part(bunny_data, triangles):
    vertices, indices = bunny_data
    return colmesh.TriMesh(vertices, np.asarray(indices)[: 3 * triangles])


@pytest.mark.parametrize(
    "case",
    ["exhaustive pairs", "quicksorted keys", "written boxes", "itself", "fixed mesh moved between batches"],
)
def test_collide_poses_first_contact_flags_match_single_calls(bunny_data, case):
    # Whether a pose touches is found by testing the candidate pairs in an
    # order of the batch's own; it must still be exactly whether the single
    # call finds a first contact, however the pairs are found.
    moving = colmesh.TriMesh(*bunny_data)
    fixed = colmesh.TriMesh(*bunny_data)
    if case == "exhaustive pairs":
        moving, fixed = bunny_part(bunny_data, 300), bunny_part(bunny_data, 500)
    elif case == "quicksorted keys":
        moving, fixed = bunny_part(bunny_data, 700), bunny_part(bunny_data, 800)
    elif case == "written boxes":
        for t in range(0, len(fixed.aabb_set), 4):
            fixed.aabb_set[t] = colmesh.AABB(0, 0, 0, 0, 0, 0)
    elif case == "itself":
        fixed = moving
    poses = random_poses(150, seed=31)
    poses[3, 1, 1] = np.nan
    batches = [colmesh.collide_poses(moving, fixed, poses, threads=t) for t in (1, 3)]
    assert np.array_equal(batches[0], batches[1])
    if case == "fixed mesh moved between batches":
        fixed.transform(poses[10])
        batches = [colmesh.collide_poses(moving, fixed, poses, threads=2)]
    probe = moving.clone()
    for i, pose in enumerate(poses):
        probe.transform(pose)
        other = probe if case == "itself" else fixed
        assert batches[0][i] == (len(colmesh.trimesh_trimesh_collision(probe, other, True)) > 0), i
    assert batches[0].any() and (case == "itself" or not batches[0].all())


@pytest.mark.parametrize("closest", [True, False])
@pytest.mark.parametrize("threads", [1, 4])
def test_ray_hits_match_single_calls(bunny, closest, threads):
    rng = np.random.default_rng(3)
    targets = np.asarray(read_ply("bunny.ply")[0], dtype=float)[rng.integers(0, 1000, 700)]
    origins = rng.normal(scale=0.3, size=(700, 3))
    directions = targets - origins
    directions[::50] = 0.0
    tmax = rng.uniform(0.2, 2.0, size=700)
    tmax[5] = np.nan
    r = colmesh.ray_hits(bunny, origins, directions, tmax, closest=closest, threads=threads)
    single = colmesh.trimesh_ray_closest_collision if closest else colmesh.trimesh_ray_collision
    for i in range(700):
        c = single(bunny, origins[i], directions[i], tmax[i])
        assert bool(r["hit"][i]) == (c is not None), i
        if c is None:
            assert r["triangle"][i] == -1 and np.isnan(r["t"][i]) and np.isnan(r["point"][i]).all()
        else:
            assert (r["point"][i].tolist(), r["normal"][i].tolist(), float(r["t"][i]), int(r["triangle"][i])) == (
                c.point.tolist(),
                c.normal.tolist(),
                c.depth,
                c.feature1,
            )
    assert 50 < r["hit"].sum() < 700


def test_ray_hits_broadcast_and_layouts(bunny):
    rng = np.random.default_rng(4)
    lo, hi = np.array(bunny.bounds.bounds[0::2]), np.array(bunny.bounds.bounds[1::2])
    origins = np.repeat(rng.uniform(lo, hi, size=(300, 3)), 2, axis=1)[:, ::2]  # strided
    origins[:, 1] = hi[1] + 0.1
    direction = np.array([0.0, -1.0, 0.0], dtype=np.float32)
    a = colmesh.ray_hits(bunny, origins, direction, 5)
    b = colmesh.ray_hits(bunny, np.ascontiguousarray(origins), np.tile(direction, (300, 1)), np.full(300, 5.0))
    c = colmesh.ray_hits(bunny, origins.astype(np.float32).tolist(), direction.astype(np.float16), np.int64(5))
    for key in a:
        assert same(a[key], b[key]) and same(a[key], c[key]), key
    assert a["hit"].any()


@pytest.mark.parametrize("first_only", [False, True])
def test_sphere_and_capsule_contacts_match_single_calls(bunny, first_only):
    rng = np.random.default_rng(8)
    vertices = np.asarray(read_ply("bunny.ply")[0], dtype=float)
    centers = vertices[rng.integers(0, len(vertices), 150)] + rng.normal(scale=0.005, size=(150, 3))
    radii = rng.uniform(0.001, 0.02, size=150)
    radii[3] = np.nan
    s = colmesh.sphere_contacts(bunny, centers, radii, first_only=first_only, threads=3)
    ends = centers + rng.normal(scale=0.01, size=(150, 3))
    c = colmesh.capsule_contacts(bunny, centers, ends, radii, first_only=first_only, threads=3)
    assert np.all(np.diff(s["query"]) >= 0) and np.all(np.diff(c["query"]) >= 0)
    for i in range(150):
        expected = colmesh.trimesh_sphere_collision(bunny, centers[i], radii[i], first_only)
        assert table_rows(s, "query", i) == contact_rows(expected), i
        expected = colmesh.trimesh_capsule_collision(bunny, centers[i], ends[i], radii[i], first_only)
        assert table_rows(c, "query", i) == contact_rows(expected), i
    assert len(s["query"]) > 0 and len(c["query"]) > 0


def test_plane_vertices_matches_the_single_call(pair):
    _, fixed = pair
    points, depths = colmesh.plane_vertices(fixed, np.array([0.3, 1.0, -0.2, 0.01]))
    expected = colmesh.trimesh_plane_collision(fixed, [0.3, 1.0, -0.2, 0.01])
    assert points.shape == (len(expected), 3) and len(expected) > 0
    assert points.tolist() == [p.tolist() for p, _ in expected]
    assert depths.tolist() == [float(d) for _, d in expected]


def test_results_are_identical_for_every_thread_count(pair):
    moving, fixed = pair
    poses = random_poses(300, seed=21)
    tables = [colmesh.collide_poses(moving, fixed, poses, first_only=False, threads=t) for t in (1, 2, 5, 8)]
    for t in tables[1:]:
        for key in t:
            assert np.array_equal(t[key], tables[0][key]), key


# ---- empty batches and bad input ------------------------------------------------------


def test_empty_batches_give_empty_results(pair):
    moving, fixed = pair
    assert colmesh.collide_poses(moving, fixed, np.zeros((0, 4, 4))).shape == (0,)
    table = colmesh.collide_poses(moving, fixed, np.zeros((0, 4, 4)), first_only=False)
    assert table["pose"].shape == (0,) and table["point"].shape == (0, 3)
    r = colmesh.ray_hits(fixed, np.zeros((0, 3)), [0, 0, 1], 1.0, threads=4)
    assert r["hit"].shape == (0,) and r["normal"].shape == (0, 3)
    assert colmesh.sphere_contacts(fixed, np.zeros((0, 3)), 1.0)["query"].shape == (0,)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, f: colmesh.collide_poses(m, f, np.zeros((3, 4, 3))), ValueError, "poses must have shape (n, 4, 4)"),
        (lambda m, f: colmesh.collide_poses(m, f, np.eye(4)), ValueError, "poses must have shape (n, 4, 4)"),
        (lambda m, f: colmesh.collide_poses(m, f, np.zeros((2, 4, 4), complex)), TypeError, "poses must hold real"),
        (lambda m, f: colmesh.collide_poses(m, f, [["a"] * 4] * 4), TypeError, "poses must hold real"),
        (lambda m, f: colmesh.collide_poses(m, "f", np.zeros((1, 4, 4))), TypeError, "fixed"),
        (lambda m, f: colmesh.collide_poses(m, f, np.zeros((1, 4, 4)), threads=-1), ValueError, "threads must be 0"),
        (lambda m, f: colmesh.collide_poses(m, f, np.zeros((1, 4, 4)), threads=1.5j), TypeError, ""),
        (lambda m, f: colmesh.collide_poses(m, f, np.zeros((1, 4, 4)), progress=3), TypeError, "progress must be"),
        (lambda m, f: colmesh.ray_hits(f, np.zeros((3, 3)), np.zeros((4, 3)), 1.0), ValueError,
         "origins has 3 rows but directions has 4"),
        (lambda m, f: colmesh.ray_hits(f, np.zeros((3, 3)), np.zeros(3), np.ones(2)), ValueError,
         "origins has 3 rows but tmax has 2"),
        (lambda m, f: colmesh.ray_hits(f, np.zeros((3, 2)), np.zeros(3), 1.0), ValueError,
         "origins must have shape (n, 3) or (3,)"),
        (lambda m, f: colmesh.ray_hits(f, np.zeros(3), np.zeros(3), 1.0), ValueError,
         "one of origins, directions, tmax must give one row per query"),
        (lambda m, f: colmesh.ray_hits(f, np.zeros((1, 3)), np.zeros(3), np.ones((1, 1))), ValueError,
         "tmax must be a number or have shape (n,)"),
        (lambda m, f: colmesh.sphere_contacts(f, np.zeros((2, 3)), "r"), TypeError, "radii must hold real"),
        (lambda m, f: colmesh.capsule_contacts(f, np.zeros((2, 3)), np.zeros((3, 3)), 1.0), ValueError,
         "points1 has 2 rows but points2 has 3"),
        (lambda m, f: colmesh.plane_vertices(f, [0, 1, 0]), ValueError, "plane must have shape"),
        (lambda m, f: colmesh.plane_vertices(f, np.zeros((2, 4))), ValueError, "plane must have shape (4,)"),
    ],
)
def test_bad_input_raises_clear_errors(pair, call, error, message):
    with pytest.raises(error) as excinfo:
        call(*pair)
    assert message in str(excinfo.value)


# ---- progress --------------------------------------------------------------------------


def test_progress_reports_and_can_stop_the_batch(bunny):
    calls = []
    n = 3 * colmesh_step() + 5
    origins = np.zeros((n, 3))
    colmesh.ray_hits(bunny, origins, [0, 1, 0], 1.0, threads=2, progress=lambda d, t: calls.append((d, t)))
    assert calls[-1] == (n, n)
    assert all(t == n and 0 <= d <= n for d, t in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)

    def stop(done, total):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        colmesh.sphere_contacts(bunny, origins, 0.01, progress=stop)
    # The mesh is free again once the batch is over, also after an error.
    bunny.transform(np.eye(4) * 2)


def colmesh_step():
    return 4096


# ---- meshes held by a running batch ---------------------------------------------------


def test_a_running_batch_refuses_mutations_from_other_threads(pair):
    moving, fixed = pair
    box_view = fixed.aabb_set[0]
    lo, hi = np.array(fixed.bounds.bounds[0::2]), np.array(fixed.bounds.bounds[1::2])
    ray_direction = (0.0, -1.0, 0.0)
    for fx, fz in [(0.5, 0.5), (0.3, 0.5), (0.5, 0.3), (0.7, 0.5), (0.5, 0.7), (0.4, 0.4)]:
        ray_origin = (lo[0] + fx * (hi[0] - lo[0]), hi[1] + 0.1, lo[2] + fz * (hi[2] - lo[2]))
        expected_ray = colmesh.trimesh_ray_closest_collision(fixed, ray_origin, ray_direction, 2.0)
        if expected_ray is not None:
            break
    outcome = {}
    mid_batch = threading.Event()
    checked = threading.Event()

    def other_thread():
        mid_batch.wait(30)
        errors = []
        for attempt in (
            lambda: fixed.transform(np.eye(4)),
            lambda: moving.transform(np.eye(4) * 3),
            lambda: fixed.aabb_set.__setitem__(1, colmesh.AABB(0, 1, 0, 1, 0, 1)),
            lambda: setattr(box_view, "bounds", (0, 1, 0, 1, 0, 1)),
        ):
            try:
                attempt()
                errors.append(None)
            except RuntimeError as e:
                errors.append(str(e))
        outcome["errors"] = errors
        # Pure queries stay allowed and exact: the batch reads the mesh's world
        # data, which stays as it is until the batch ends.
        outcome["ray"] = colmesh.trimesh_ray_closest_collision(fixed, ray_origin, ray_direction, 2.0)
        outcome["bounds"] = fixed.aabb_set[1].bounds
        checked.set()

    def progress(done, total):
        if done < total and not mid_batch.is_set():
            mid_batch.set()
            checked.wait(30)

    worker = threading.Thread(target=other_thread)
    worker.start()
    n = 4 * 4096
    poses = np.tile(np.eye(4), (n, 1, 1))
    poses[:, :3, 3] = 5.0
    for _ in range(6):  # a slow enough batch to be caught mid-way
        colmesh.collide_poses(moving, fixed, poses, threads=2, progress=progress)
        if mid_batch.is_set():
            break
        poses = np.concatenate([poses] * 4)
    mid_batch.set()
    worker.join()
    assert outcome["errors"] == ["TriMesh is in use by a batch query: its pose and boxes cannot change until the batch ends"] * 4
    assert expected_ray is not None
    assert contact_rows([outcome["ray"]]) == contact_rows([expected_ray])
    # Nothing changed, and the meshes take changes again after the batch.
    assert fixed.aabb_set[1].bounds != (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    fixed.transform(np.eye(4))
    moving.transform(np.eye(4) * 3)
