"""Building a mesh's query structure, its memory, and moving a mesh to a new pose."""
import json
import os
import subprocess
import sys

import numpy as np

from common import Table, time_repeat, time_each, random_rotations, matrix4
from peers import fcl_model, coal_model, fcl_transform, coal_transform

MESHES = ("bunny", "big")


def construction(ctx):
    cm = ctx.cm
    for mesh_name in MESHES:
        v, i = ctx.mesh(mesh_name)
        big = mesh_name == "big"
        reps = (2 if big else 10) if ctx.quick else (3 if big else 50)
        t = Table("construction: %s" % ctx.mesh_label(mesh_name),
                  ["builds"],
                  ["colmesh: TriMesh(vertices, indices) from float32 / int32 arrays: copies the "
                   "arrays and builds the model-space hierarchy over the triangles (binned SAH, "
                   "up to 4 triangles per leaf), then computes the identity pose's world "
                   "vertices, triangle boxes and node boxes in one pass; other poses' world "
                   "data is computed later, where queries look.",
                   "fcl / coal: BVHModel with OBBRSS nodes (beginModel, add, endModel) and a "
                   "CollisionObject; inputs converted to float64 / int64 beforehand.",
                   "Open3D: RaycastingScene.add_triangles plus one ray cast, which builds the "
                   "embree BVH; trimesh: Trimesh(process=False) plus one ray query, which builds "
                   "its embree scene. Both are ray-only structures."])
        v64 = v.astype(np.float64)
        tris = i.reshape(-1, 3).astype(np.int64)

        ctx.run(t, "colmesh TriMesh()",
                lambda: time_repeat(lambda _: cm.TriMesh(v, i), reps),
                needs=("colmesh",), base=True, summary=lambda r: {"builds": "triangle boxes"})

        def fcl_build(_):
            fcl = ctx.peers.get("python-fcl")
            return fcl.CollisionObject(fcl_model(fcl, v64, tris), fcl.Transform())
        ctx.run(t, "python-fcl BVHModel + CollisionObject",
                lambda: time_repeat(fcl_build, reps), needs=("python-fcl",),
                summary=lambda r: {"builds": "OBBRSS tree"})

        def coal_build(_):
            coal = ctx.peers.get("coal")
            return coal.CollisionObject(coal_model(coal, v64, tris), coal.Transform3s())
        ctx.run(t, "coal BVHModelOBBRSS + CollisionObject",
                lambda: time_repeat(coal_build, reps), needs=("coal",),
                summary=lambda r: {"builds": "OBBRSS tree"})

        probe = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1.0]], dtype=np.float32)
        tris32 = i.reshape(-1, 3).astype(np.uint32)

        def o3d_build(_):
            o3d = ctx.peers.get("open3d")
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(tris32))
            scene.cast_rays(o3d.core.Tensor(probe))
            return scene
        ctx.run(t, "Open3D RaycastingScene (+1 ray)", lambda: time_repeat(o3d_build, reps),
                needs=("open3d",), summary=lambda r: {"builds": "embree BVH"})

        def tm_build(_):
            tm = ctx.peers.get("trimesh")
            m = tm.Trimesh(v64, tris, process=False)
            m.ray.intersects_any(probe[:, :3].astype(np.float64), probe[:, 3:].astype(np.float64))
            return m
        ctx.run(t, "trimesh Trimesh + embree scene (+1 ray)", lambda: time_repeat(tm_build, reps),
                needs=("trimesh", "embreex"), summary=lambda r: {"builds": "embree BVH"})
        ctx.add(t)


def transform(ctx):
    cm = ctx.cm
    count = 200 if ctx.quick else 2000
    budget = 1.0 if ctx.quick else 3.0
    for mesh_name in MESHES:
        v, i = ctx.mesh(mesh_name)
        rng = ctx.rng(600 + MESHES.index(mesh_name))
        rots = random_rotations(rng, count)
        trans = rng.normal(size=(count, 3))
        mats = [matrix4(r, tv) for r, tv in zip(rots, trans)]
        mats32 = [np.ascontiguousarray(m, dtype=np.float32) for m in mats]
        t = Table("transform: %s, up to %s random poses" % (ctx.mesh_label(mesh_name),
                                                           format(count, ",")),
                  ["work per call", "poses timed"],
                  ["Every call sets a new pose (no two consecutive matrices are equal); nothing "
                   "is queried between the calls.",
                   "A row stops after about %g s of timed calls (at least 20 poses); "
                   "'poses timed' says how many it measured." % budget])

        def timed(r):
            return "%s" % format(len(r.results), ",")

        def run_cm():
            mesh = cm.TriMesh(v, i)
            return time_each(mesh.transform, mats32, budget=budget)
        ctx.run(t, "colmesh TriMesh.transform", run_cm, needs=("colmesh",), base=True,
                summary=lambda r: {"work per call": "sets the pose",
                                   "poses timed": timed(r)})

        vv = np.ascontiguousarray(v, dtype=np.float32)

        def np_one(m):
            out = vv @ m[:3, :3].T
            out += m[:3, 3]
            return out
        ctx.run(t, "NumPy v @ R.T + t (float32)",
                lambda: time_each(np_one, mats32, budget=budget),
                summary=lambda r: {"work per call": "all vertices only", "poses timed": timed(r)})

        def fcl_run():
            fcl = ctx.peers.get("python-fcl")
            obj = fcl.CollisionObject(fcl_model(fcl, v, i), fcl.Transform())
            tfs = [fcl_transform(fcl, m) for m in mats]
            return time_each(obj.setTransform, tfs, budget=budget)
        ctx.run(t, "python-fcl CollisionObject.setTransform", fcl_run, needs=("python-fcl",),
                summary=lambda r: {"work per call": "stores the pose", "poses timed": timed(r)})

        def coal_run():
            coal = ctx.peers.get("coal")
            obj = coal.CollisionObject(coal_model(coal, v, i), coal.Transform3s())
            tfs = [coal_transform(coal, m) for m in mats]
            return time_each(obj.setTransform, tfs, budget=budget)
        ctx.run(t, "coal CollisionObject.setTransform", coal_run, needs=("coal",),
                summary=lambda r: {"work per call": "stores the pose", "poses timed": timed(r)})
        ctx.add(t)


PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_probe.py")


def _probe(lib, mesh, copies, cells=()):
    """Runs memory_probe.py in a fresh process (same interpreter and paths)."""
    cmd = [sys.executable, PROBE, lib, mesh, str(copies)] + [str(c) for c in cells]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError((done.stderr.strip().splitlines() or ["failed"])[-1])
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory(ctx):
    cells = ctx.big_cells
    cases = (("dragon_res3", 5, ()), ("field", 1, cells))
    for mesh, copies, c in cases:
        tris = 2 * c[0] * c[1] if c else len(ctx.mesh(mesh)[1]) // 3
        label = ("height field (%s triangles)" % format(tris, ",")) if c else ctx.mesh_label(mesh)
        t = Table("memory per triangle: %s, %d object%s kept alive" % (label, copies,
                                                                     "" if copies == 1 else "s"),
                  ["resident per triangle"],
                  ["Each library runs in a fresh process (bench/memory_probe.py): inputs are "
                   "prepared in its own form and one object is built, then the objects are built "
                   "and kept; the growth over that build is divided by the triangles.",
                   "heap: glibc's bytes in use (mallinfo2), everything allocated through malloc "
                   "and operator new, touched or not; resident: growth of the resident set "
                   "(pages touched, also memory mapped outside malloc, as embree does).",
                   "colmesh 'after use': each mesh moved, its bounds read (all world data) and "
                   "queried once (a sphere and a ray), then measured again.",
                   "fcl / coal: BVHModel with OBBRSS nodes + CollisionObject (float64 vertices "
                   "copied into the model); Open3D: RaycastingScene with its embree BVH built."],
                  value=("heap per triangle", lambda b: "%.0f B" % b))

        def add(name, result, key, base=False):
            t.add(name, result[key], base=base,
                  **{"resident per triangle": "%.0f B" % result[key.replace("heap", "rss")]})

        if ctx.have("colmesh"):
            try:
                r = _probe("colmesh", mesh, copies, c)
                add("colmesh TriMesh", r, "heap", base=True)
                add("colmesh TriMesh, after use", r, "heap used")
            except Exception as exc:
                t.fail("colmesh TriMesh", exc)
        else:
            ctx.run(t, "colmesh TriMesh", None, needs=("colmesh",), base=True)
        for peer, name in (("python-fcl", "python-fcl BVHModel + CollisionObject"),
                           ("coal", "coal BVHModelOBBRSS + CollisionObject"),
                           ("open3d", "Open3D RaycastingScene")):
            if not ctx.have(peer):
                ctx.run(t, name, None, needs=(peer,))
                continue
            try:
                add(name, _probe(peer, mesh, copies, c), "heap")
            except Exception as exc:
                t.fail(name, exc)
        ctx.add(t)


WORKLOADS = [("construction", construction), ("memory", memory), ("transform", transform)]
