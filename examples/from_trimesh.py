"""From trimesh to colmesh and back.

trimesh keeps a mesh as (n, 3) vertices and (m, 3) faces; colmesh takes
both as they are with TriMesh.from_faces and gives them back as read-only
arrays (vertices, faces, matrix). colmesh does not need trimesh: this
example does. Run it with both installed: `python from_trimesh.py`.
"""
import numpy as np
import trimesh

import colmesh


def main() -> None:
    # trimesh -> colmesh: its float64 vertices and int64 faces are converted.
    sphere = trimesh.creation.icosphere(subdivisions=3, radius=1.0)
    box = trimesh.creation.box(extents=(1.0, 1.0, 1.0))
    a = colmesh.TriMesh.from_faces(sphere.vertices, sphere.faces)
    b = colmesh.TriMesh.from_faces(box.vertices, box.faces)
    print("sphere:", a.triangle_count, "triangles; box:", b.triangle_count, "triangles")

    # Place the box so that one corner pokes into the sphere.
    pose = np.eye(4)
    pose[:3, 3] = (1.1, 0.0, 0.0)
    b.transform(pose)
    contacts = colmesh.trimesh_trimesh_collision(a, b)
    deepest = max(contacts, key=lambda c: c.depth)
    print(len(contacts), "contacts; deepest %.4f at" % deepest.depth, np.round(deepest.point, 4))

    # colmesh -> trimesh: a simplified sphere, and the box at its current pose.
    coarse = a.decimate(a.triangle_count // 8)
    back = trimesh.Trimesh(vertices=coarse.vertices, faces=coarse.faces, process=False)
    print("decimated sphere back in trimesh:", len(back.faces), "faces, watertight:", back.is_watertight)
    placed = trimesh.Trimesh(vertices=b.vertices, faces=b.faces, process=False)
    placed.apply_transform(b.matrix)
    print("box bounds in trimesh:", placed.bounds.tolist())
    print("box bounds in colmesh:", b.bounds)


if __name__ == "__main__":
    main()
