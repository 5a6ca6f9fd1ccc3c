"""The shape and ray queries keep derived data about the mesh's triangle
boxes between calls. Those boxes can be rewritten through the mesh's
AABBSet, through AABB views of it and by transform; every such write must
show in the next query exactly as on a mesh that never searched before.

The reference is a fresh mesh given the same writes before its first
query: a mesh's first searches after a change scan every box. Each
reference answers only a few queries, so that it stays in that state.
"""
import gc

import numpy as np
import pytest
from plyio import read_ply

import colmesh

FAR = (50.0, 51.0, 50.0, 51.0, 50.0, 51.0)


def rotation_z(angle, t=(0.0, 0.0, 0.0), scale=1.0):
    c, s = np.cos(angle) * scale, np.sin(angle) * scale
    m = np.eye(4)
    m[:2, :2] = [[c, -s], [s, c]]
    m[2, 2] = scale
    m[:3, 3] = t
    return m


def contacts(result):
    return [(c.point.tolist(), c.normal.tolist(), c.depth, c.feature1, c.feature2) for c in result]


def hit(result):
    return None if result is None else contacts([result])[0]



class Probe:
    """Queries around a few triangles of a mesh, and the writes made to it
    so far, to replay on fresh meshes."""

    def __init__(self, name, triangles):
        self.vertices, self.indices = read_ply(name)
        self.triangles = triangles
        self.writes = []
        self.mesh = self.fresh()

    def fresh(self):
        m = colmesh.TriMesh(self.vertices, self.indices)
        for write in self.writes:
            try:
                write(m)
            except TypeError:
                pass
        return m

    def write(self, write):
        """Applies write to the probed mesh (and to every later fresh one);
        returns the TypeError it raised, if any."""
        self.writes.append(write)
        try:
            write(self.mesh)
        except TypeError as e:
            return e
        return None

    def positions(self):
        """Where the probed triangles are now (box writes do not move them)."""
        return [np.mean(np.array(self.mesh.triangle(k)), axis=0) for k in self.triangles]

    @staticmethod
    def answers(mesh, positions):
        """Sphere, capsule and both ray queries at each position."""
        out = []
        for c in positions:
            out.append(contacts(colmesh.trimesh_sphere_collision(mesh, c, 0.004)))
            out.append(contacts(colmesh.trimesh_capsule_collision(mesh, c, c + (0.003, 0.002, 0.0), 0.002)))
            for z in (1.0, -1.0):
                origin = c + (0.0, 0.0, z)
                direction = (0.0, 0.0, -2.0 * z)
                out.append(hit(colmesh.trimesh_ray_collision(mesh, origin, direction, 1.0)))
                out.append(hit(colmesh.trimesh_ray_closest_collision(mesh, origin, direction, 1.0)))
        return out

    def check(self, positions):
        """The probed mesh answers as a fresh mesh with the same writes, on
        the first query after the writes and on later ones; returns the
        answers."""
        expected = self.answers(self.fresh(), positions)
        for _ in range(3):
            assert self.answers(self.mesh, positions) == expected
        return expected

    def warm(self):
        """Enough queries that the mesh works from its derived data."""
        positions = self.positions()
        for _ in range(5):
            self.answers(self.mesh, positions)


def found(answers):
    """The triangles named by any contact or hit."""
    out = set()
    for a in answers:
        for c in a if isinstance(a, list) else [a]:
            if c is not None:
                out.add(c[3])
    return out


# The teapot keeps its boxes in index order in the derived data, the bunny
# in a spatial order; writing every box of the bunny takes a while.
@pytest.fixture(params=["teapot.ply"])
def probe(request):
    p = Probe(request.param, [0, 17, 345, 900])
    p.warm()
    return p


def move_all_away(m):
    s = m.aabb_set
    for i in range(len(s)):
        s[i] = FAR


# Moving a box away from where it was shows in the next query even through
# outdated derived data (the box itself is still tested); moving a box back
# to its triangle after every box was away does not, unless the write was
# noticed. Hence the pattern of these tests.


@pytest.mark.parametrize("probe", ["teapot.ply", "bunny.ply"], indirect=True)
def test_item_write_brings_a_triangle_back(probe):
    k = probe.triangles[1]
    positions = probe.positions()
    original = probe.mesh.aabb_set[k].bounds
    probe.write(move_all_away)
    # The last change before the searches goes through a view, the one
    # after them through an item write.
    probe.write(lambda m: setattr(m.aabb_set[0], "bounds", FAR))
    assert found(probe.check(positions)) == set()
    probe.write(lambda m: m.aabb_set.__setitem__(k, original))
    assert found(probe.check(positions)) == {k}


@pytest.mark.parametrize("probe", ["teapot.ply", "bunny.ply"], indirect=True)
def test_bulk_write_brings_a_triangle_back(probe):
    k = probe.triangles[1]
    positions = probe.positions()
    original = probe.mesh.aabb_set.boxes[k : k + 1]
    probe.write(lambda m: m.aabb_set.set_boxes(np.tile(FAR, (len(m.aabb_set), 1))))
    assert found(probe.check(positions)) == set()
    probe.write(lambda m: m.aabb_set.set_boxes(original, k))
    assert found(probe.check(positions)) == {k}


def test_write_failing_half_way_still_reaches_the_queries(probe):
    k = probe.triangles[2]
    positions = probe.positions()
    original = probe.mesh.aabb_set[k].bounds
    probe.write(move_all_away)
    probe.write(lambda m: m.aabb_set.__setitem__(k, (50.0, 51.0) + original[2:]))
    assert found(probe.check(positions)) == set()
    bound = probe.mesh.bounds.bounds
    error = probe.write(lambda m: m.aabb_set.__setitem__(k, original[:3] + ("x", 0, 0)))
    assert isinstance(error, TypeError)
    # The first three fields are stored, which puts the box back where it
    # was; the mesh's bound is as it was.
    assert probe.mesh.aabb_set[k].bounds == original
    assert probe.mesh.bounds.bounds == bound
    assert found(probe.check(positions)) == {k}


def test_writes_through_views_reach_the_queries(probe):
    k0, k1, k2 = probe.triangles[0], probe.triangles[1], probe.triangles[3]
    positions = probe.positions()
    original = {k: probe.mesh.aabb_set[k].bounds for k in (k0, k1, k2)}
    views = {}

    def take_views(m):
        s = m.aabb_set
        views[id(m)] = (s[k0], s[k1], s[k2])

    def away_but_x(m):
        m.aabb_set[k1] = (50.0,) + original[k1][1:]

    def write_views(m):
        a, b, c = views[id(m)]
        a.bounds = original[k0]
        b.min_x = original[k1][0]
        c.merge(colmesh.AABB(*original[k2]))  # the union of FAR and the box

    probe.write(take_views)
    probe.write(move_all_away)
    probe.write(away_but_x)
    assert found(probe.check(positions)) == set()
    probe.write(write_views)
    assert found(probe.check(positions)) == {k0, k1, k2}


def test_transform_rebuilds_every_box(probe):
    probe.write(move_all_away)
    assert found(probe.check(probe.positions())) == set()
    matrix = rotation_z(0.6, (0.2, -0.1, 0.05), 1.5)
    probe.write(lambda m: m.transform(matrix))
    positions = probe.positions()
    assert set(probe.triangles) <= found(probe.check(positions))

    # Writes to a mesh already searched in this pose.
    probe.write(move_all_away)
    assert found(probe.check(positions)) == set()
    k = probe.triangles[0]
    box = colmesh.TriMesh(probe.vertices, probe.indices)
    box.transform(matrix)
    probe.write(lambda m: m.aabb_set.__setitem__(k, box.aabb_set[k]))
    assert found(probe.check(positions)) == {k}


def test_set_and_views_outliving_the_mesh_stay_writable():
    v, i = read_ply("teapot.ply")
    mesh = colmesh.TriMesh(v, i)
    for _ in range(50):
        colmesh.trimesh_sphere_collision(mesh, (0.0, 0.0, 0.0), 0.5)
    s = mesh.aabb_set
    view = s[3]
    del mesh
    gc.collect()
    s[2] = FAR
    view.min_x = 5.0
    assert s[2].bounds == FAR and s[3].min_x == 5.0
    del s
    gc.collect()
    view.max_x = 6.0  # its set is gone: only the view changes
    assert view.max_x == 6.0
