"""Fixed workloads on the real meshes whose results are kept as digests.

Results are part of the contract down to the bit and the order, so every
speed-up of the core must leave these digests unchanged. Run this file as a
script to print the digests of the current build:

    python golden.py > data/golden.json
"""
import hashlib
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "examples")))

import colmesh  # noqa: E402
from plyio import read_ply  # noqa: E402


def _rotation(axis, angle, t=(0.0, 0.0, 0.0)):
    c, s = math.cos(angle), math.sin(angle)
    m = np.eye(4, dtype=np.float32)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    m[i, i] = c
    m[j, j] = c
    m[i, j] = -s
    m[j, i] = s
    m[:3, 3] = t
    return m


class Digest:
    def __init__(self):
        self.h = hashlib.sha256()

    def floats(self, values):
        self.h.update(np.asarray(values, dtype=np.float32).tobytes())

    def ints(self, values):
        self.h.update(np.asarray(values, dtype=np.int64).tobytes())

    def contacts(self, contacts):
        self.ints([len(contacts)])
        for c in contacts:
            self.floats(c.point)
            self.floats(c.normal)
            self.floats([c.depth])
            self.ints([c.feature1, -1 if c.feature2 is None else c.feature2])

    def hexdigest(self):
        return self.h.hexdigest()


def workloads():
    bunny_v, bunny_i = read_ply("bunny.ply")
    dragon_v, dragon_i = read_ply("dragon_res4.ply")
    bunny = colmesh.TriMesh(bunny_v, bunny_i)
    bunny2 = colmesh.TriMesh(bunny_v, bunny_i)
    bunny2.transform(_rotation(1, 0.4, (1.5, 0.3, 0.0)))
    dragon = colmesh.TriMesh(dragon_v, dragon_i)
    dragon2 = colmesh.TriMesh(dragon_v, dragon_i)
    dragon2.transform(_rotation(1, 0.5, (0.01, 0.0, 0.0)))
    rng = np.random.default_rng(20261220)

    def mesh_mesh(d):
        d.contacts(colmesh.trimesh_trimesh_collision(bunny, bunny2))
        d.contacts(colmesh.trimesh_trimesh_collision(bunny2, bunny, True))
        d.contacts(colmesh.trimesh_trimesh_collision(dragon, dragon2))
        d.contacts(colmesh.trimesh_trimesh_collision(dragon, dragon))

    lo = np.array(dragon.bounds.bounds[0::2])
    hi = np.array(dragon.bounds.bounds[1::2])
    points = lo + rng.random((200, 3)) * (hi - lo)
    ends = lo + rng.random((200, 3)) * (hi - lo)

    def shapes(d):
        for p, q in zip(points, ends):
            d.contacts(colmesh.trimesh_sphere_collision(dragon, p, 0.01))
            d.contacts(colmesh.trimesh_capsule_collision(dragon, p, q, 0.004))
        for k in range(20):
            res = colmesh.trimesh_plane_collision(dragon, (0.0, 1.0, 0.0, lo[1] + 0.002 * k))
            d.ints([len(res)])
            for point, pen in res:
                d.floats(point)
                d.floats([pen])

    def rays(d):
        for p, q in zip(points, ends):
            for query in (colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision):
                hit = query(dragon, p, q - p, 1.0)
                d.contacts([] if hit is None else [hit])

    def box_pairs(d):
        for n in (500, 700, 5000):
            sets = []
            for _ in range(2):
                s = colmesh.AABBSet(n)
                lo_ = rng.random((n, 3)) * 10
                size = rng.random((n, 3)) * 0.6
                for k in range(n):
                    s[k] = (lo_[k, 0], lo_[k, 0] + size[k, 0], lo_[k, 1], lo_[k, 1] + size[k, 1],
                            lo_[k, 2], lo_[k, 2] + size[k, 2])
                sets.append(s)
            pairs = sets[0].find_intersections(sets[1])
            d.ints([len(pairs)])
            d.ints(np.array(pairs, dtype=np.int64).reshape(-1))
        pairs = bunny.aabb_set.find_intersections(bunny2.aabb_set)
        d.ints(np.array(pairs, dtype=np.int64).reshape(-1))

    def decimation(d):
        for mesh, target in ((bunny, 1837), (dragon, 1110)):
            small = mesh.decimate(target)
            d.ints([small.triangle_count])
            d.floats([small.triangle(k) for k in range(small.triangle_count)])

    return {"mesh_mesh": mesh_mesh, "shapes": shapes, "rays": rays, "box_pairs": box_pairs,
            "decimation": decimation}


def digests():
    out = {}
    for name, run in workloads().items():
        d = Digest()
        run(d)
        out[name] = d.hexdigest()
    return out


if __name__ == "__main__":
    json.dump(digests(), sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")
