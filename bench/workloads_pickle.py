"""Sending a mesh to another process: pickling it after enable_pickling(),
against shipping its arrays and rebuilding it from them."""
import pickle
import time

import numpy as np

from common import Table, Timings, fmt_time, matrix4, random_rotations


def _round_trips(dump, load, reps):
    """reps round trips; Timings of the totals, with the dump and load
    medians and the payload size of the last one."""
    dumps, loads, sizes = [], [], []
    for k in range(reps + 2):
        t0 = time.perf_counter()
        payload = dump()
        t1 = time.perf_counter()
        load(payload)
        t2 = time.perf_counter()
        if k >= 2:  # the first two warm up
            dumps.append(t1 - t0)
            loads.append(t2 - t1)
    sizes.append(_size(payload))
    r = Timings(np.add(dumps, loads), [])
    r.parts = (float(np.median(dumps)), float(np.median(loads)), sizes[-1])
    return r


def _size(payload):
    data, buffers = payload
    return len(data) + sum(memoryview(b).nbytes for b in buffers)


def _mb(n):
    return "%.1f MB" % (n / 1e6)


def pickling(ctx):
    cm = ctx.cm
    v, i = ctx.mesh("big")
    rng = ctx.rng(700)
    matrix = np.ascontiguousarray(matrix4(random_rotations(rng, 1)[0], rng.normal(size=3)), dtype=np.float32)
    reps = 3 if ctx.quick else 9
    t = Table("pickling: %s at a random pose, one round trip (pickle.dumps + pickle.loads)"
              % ctx.mesh_label("big"),
              ["pickle", "unpickle", "payload"],
              ["rebuild: TriMesh(vertices, indices) and transform(matrix) from arrays at hand (the "
               "work any receiver does).",
               "ship arrays: pickle.dumps((vertices, indices, matrix), protocol 5) on one side, "
               "loads and the rebuild on the other.",
               "enable_pickling: pickle.dumps(mesh) and pickle.loads; out of band: protocol 5 with "
               "buffer_callback / buffers=, the way process pools and cluster schedulers that "
               "take buffers send them (the payload counts the pickle and its buffers).",
               "Unpickling builds the mesh directly at its pose (one transform of the vertices and "
               "boxes); building it and then transforming it does that work twice.",
               "Everything in one process; sending the bytes is not included."])

    def cells(r):
        dump, load, size = r.parts
        return {"pickle": fmt_time(dump), "unpickle": fmt_time(load), "payload": _mb(size)}

    def rebuild():
        m = cm.TriMesh(v, i)
        m.transform(matrix)
        return m

    def run_rebuild():
        def one():
            return rebuild()
        r = _round_trips(lambda: (b"", []), lambda _: one(), reps)
        r.parts = (0.0, r.parts[1], 0)
        return r
    ctx.run(t, "rebuild from arrays", run_rebuild, needs=("colmesh",), base=True,
            summary=lambda r: {"pickle": "–", "unpickle": fmt_time(r.parts[1]), "payload": "–"})

    def run_ship():
        def dump():
            return pickle.dumps((v, i, matrix), protocol=5), []

        def load(payload):
            vv, ii, mm = pickle.loads(payload[0])
            m = cm.TriMesh(vv, ii)
            m.transform(mm)
            return m
        return _round_trips(dump, load, reps)
    ctx.run(t, "ship arrays (protocol 5) + rebuild", run_ship, needs=("colmesh",), summary=cells)

    mesh = rebuild() if ctx.cm is not None else None
    if ctx.cm is not None:
        cm.enable_pickling()

    def run_pickle(protocol, out_of_band):
        def dump():
            buffers = []
            if out_of_band:
                data = pickle.dumps(mesh, protocol=protocol, buffer_callback=buffers.append)
            else:
                data = pickle.dumps(mesh, protocol=protocol)
            return data, buffers

        def load(payload):
            data, buffers = payload
            back = pickle.loads(data, buffers=buffers) if buffers else pickle.loads(data)
            assert back.matrix.tobytes() == mesh.matrix.tobytes()
            return back
        return lambda: _round_trips(dump, load, reps)

    for protocol, oob in ((5, True), (5, False), (4, False), (2, False)):
        name = "enable_pickling, protocol %d%s" % (protocol, ", out of band" if oob else "")
        ctx.run(t, name, run_pickle(protocol, oob), needs=("colmesh",), summary=cells)
    ctx.add(t)


WORKLOADS = [("pickling", pickling)]
