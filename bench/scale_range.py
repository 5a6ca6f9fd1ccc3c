"""Range of scales in which every query gives its documented answer.

One small scene (a unit triangle, shapes and rays placed against it, a
second triangle piercing it, boxes) is scaled by powers of ten and every
query is checked against the exact answer of the scaled scene: contact or
hit present or absent as it should be, depths, distances, points and ray
parameters within 0.5 % (the approximate inverse square root is good to
about 0.2 %), normals of unit length within 0.5 %. Prints one row per
scale (the checks that fail, or ok) and the range of scales where all
checks pass, per query and for all of them. Measures correctness, not
speed.

    PYTHONPATH=<dir with the colmesh module> python bench/scale_range.py
"""
import math
import sys

import numpy

import colmesh

REL = 5e-3


def f32(*v):
    return numpy.array(v, numpy.float32)


def close(got, want, scale):
    return abs(got - want) <= REL * abs(scale)


def unit_normal(n, want):
    n = numpy.asarray(n, numpy.float64)
    return numpy.all(numpy.abs(n - numpy.asarray(want)) <= REL)


def mesh(rows, s):
    v = numpy.array(rows, numpy.float64) * s
    return colmesh.TriMesh(v.astype(numpy.float32), numpy.arange(len(rows), dtype=numpy.int32))


FACE = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]  # normal +z


def check_sphere(s):
    m = mesh(FACE, s)
    failed = []
    # Face region: centre 0.25 above (0.25, 0.25), radius 0.5.
    c = colmesh.trimesh_sphere_collision(m, f32(0.25 * s, 0.25 * s, 0.25 * s), 0.5 * s)
    if not (len(c) == 1 and close(c[0].depth, 0.25 * s, s) and unit_normal(c[0].normal, (0, 0, -1))):
        failed.append("face")
    # Edge region: 0.2 beside edge 0 (the x axis), radius 0.5.
    c = colmesh.trimesh_sphere_collision(m, f32(0.5 * s, -0.2 * s, 0), 0.5 * s)
    if not (len(c) == 1 and close(c[0].depth, 0.3 * s, s) and unit_normal(c[0].normal, (0, 1, 0))):
        failed.append("edge")
    if colmesh.trimesh_sphere_collision(m, f32(0.25 * s, 0.25 * s, 0.6 * s), 0.5 * s) != []:
        failed.append("out of reach")
    return failed


def check_capsule(s):
    m = mesh(FACE, s)
    failed = []
    # Parallel 0.2 above the face: two contacts of depth 0.3.
    c = colmesh.trimesh_capsule_collision(m, f32(0.1 * s, 0.2 * s, 0.2 * s), f32(0.6 * s, 0.2 * s, 0.2 * s), 0.5 * s)
    if not (len(c) == 2 and all(close(x.depth, 0.3 * s, s) and unit_normal(x.normal, (0, 0, -1)) for x in c)):
        failed.append("parallel")
    # Standing above the face, lower end 0.1 above it.
    c = colmesh.trimesh_capsule_collision(m, f32(0.2 * s, 0.2 * s, 0.1 * s), f32(0.2 * s, 0.2 * s, 0.9 * s), 0.5 * s)
    if not (len(c) == 1 and close(c[0].depth, 0.4 * s, s)):
        failed.append("standing")
    # Beside edge 0, 0.2 away, crossing it: the edge case.
    c = colmesh.trimesh_capsule_collision(m, f32(0.5 * s, -0.2 * s, -0.5 * s), f32(0.5 * s, -0.2 * s, 0.5 * s), 0.5 * s)
    if not (len(c) == 1 and close(c[0].depth, 0.3 * s, s) and unit_normal(c[0].normal, (0, 1, 0))):
        failed.append("edge")
    if colmesh.trimesh_capsule_collision(m, f32(0.2 * s, 0.2 * s, 0.6 * s), f32(0.3 * s, 0.2 * s, 0.6 * s),
                                         0.5 * s) != []:
        failed.append("out of reach")
    return failed


def check_ray(s):
    m = mesh(FACE, s)
    failed = []
    for query in (colmesh.trimesh_ray_collision, colmesh.trimesh_ray_closest_collision):
        # Unit direction, and a direction as long as the scene.
        for name, direction, t_want in (("unit direction", f32(0, 0, -1), s), ("scaled direction", f32(0, 0, -s), 1.0)):
            h = query(m, f32(0.25 * s, 0.25 * s, s), direction, 2 * t_want)
            if not (h is not None and close(h.depth, t_want, t_want) and close(h.point[0], 0.25 * s, s)
                    and unit_normal(h.normal, (0, 0, -1))):
                failed.append(name)
        if query(m, f32(0.25 * s, 0.25 * s, -s), f32(0, 0, 1), 2 * s) is not None:
            failed.append("back face")
    return sorted(set(failed))


def check_plane(s):
    m = mesh([[0, 0, 0], [1, 0, 1], [0, 1, 2]], s)
    got = colmesh.trimesh_plane_collision(m, f32(0, 0, 1, 1.5 * s))
    return [] if len(got) == 2 and all(close(p[1], 1.5 * s - p[0][2], s) for p in got) else ["vertices"]


def check_mesh_mesh(s):
    face = mesh(FACE, s)
    # A triangle standing in the plane y = 0.25, reaching 0.1 below the face.
    standing = mesh([[0.1, 0.25, -0.1], [0.5, 0.25, -0.1], [0.3, 0.25, 0.5]], s)
    failed = []
    for first_only in (False, True):
        c = colmesh.trimesh_trimesh_collision(face, standing, first_only)
        if not (len(c) >= 1 and all(close(x.depth, 0.1 * s, s) for x in c)):
            failed.append("piercing")
    far = mesh([[0.1, 0.25, 0.2], [0.5, 0.25, 0.2], [0.3, 0.25, 0.5]], s)
    if colmesh.trimesh_trimesh_collision(face, far) != []:
        failed.append("apart")
    return sorted(set(failed))


def check_boxes(s):
    failed = []
    for n in (10, 700):  # exhaustive and swept
        a, b = colmesh.AABBSet(n), colmesh.AABBSet(n)
        for i in range(n):
            x = i * 0.1 * s
            a[i] = (x, x + 0.05 * s, 0, s, 0, s)
            b[i] = (x + 0.04 * s, x + 0.14 * s, 0.5 * s, 2 * s, 0, s)
        want = {(i, j) for i in range(n) for j in range(n) if j in (i - 1, i)}
        if set(a.find_intersections(b)) != want:
            failed.append(f"{n} boxes")
    return failed


CHECKS = {"sphere": check_sphere, "capsule": check_capsule, "ray": check_ray, "plane": check_plane,
          "mesh-mesh": check_mesh_mesh, "box pairs": check_boxes}


def main():
    exponents = range(-24, 25)
    table = {}
    print("| scale | " + " | ".join(CHECKS) + " |")
    print("|---:|" + "---|" * len(CHECKS))
    for e in exponents:
        s = 10.0 ** e
        with numpy.errstate(all="ignore"):
            row = {name: check(s) for name, check in CHECKS.items()}
        table[e] = row
        print(f"| 1e{e} | " + " | ".join(", ".join(row[n]) or "ok" for n in CHECKS) + " |")

    def widest_run(passing):
        best, run = (0, -1), []
        for e in exponents:
            run = run + [e] if passing(e) else []
            if run and len(run) > best[1] - best[0] + 1:
                best = (run[0], run[-1])
        return best

    print()
    for name in CHECKS:
        lo, hi = widest_run(lambda e: not table[e][name])
        print(f"{name}: 1e{lo} .. 1e{hi}")
    lo, hi = widest_run(lambda e: not any(table[e].values()))
    print(f"all queries: 1e{lo} .. 1e{hi}")


if __name__ == "__main__":
    sys.exit(main())
