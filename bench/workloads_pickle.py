"""Sending a mesh to another process: pickling it after enable_pickling(),
against shipping its arrays and rebuilding it from them."""
import pickle
import time

import numpy as np

from common import Table, fmt_time, matrix4, random_rotations, time_interleaved


def _size(payload):
    data, buffers = payload
    return len(data) + sum(memoryview(b).nbytes for b in buffers)


def _round_trip(dump, load):
    """A function making one round trip; it returns (dump time, load time,
    payload size)."""
    def one():
        t0 = time.perf_counter()
        payload = dump()
        t1 = time.perf_counter()
        load(payload)
        return t1 - t0, time.perf_counter() - t1, _size(payload)
    return one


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
               "The variants take turns, one round trip of each per round (two rounds of warm-up); "
               "everything in one process, sending the bytes is not included."])
    def rebuild(vertices, indices, m):
        mesh = cm.TriMesh(vertices, indices)
        mesh.transform(m)
        return mesh

    def pickled(protocol, out_of_band):
        def dump():
            buffers = []
            if out_of_band:
                return pickle.dumps(mesh, protocol=protocol, buffer_callback=buffers.append), buffers
            return pickle.dumps(mesh, protocol=protocol), buffers

        def load(payload):
            data, buffers = payload
            back = pickle.loads(data, buffers=buffers)
            assert back.matrix.tobytes() == mesh.matrix.tobytes()
        return _round_trip(dump, load)

    variants = {
        "rebuild from arrays": _round_trip(lambda: (b"", []), lambda _: rebuild(v, i, matrix)),
        "ship arrays (protocol 5) + rebuild": _round_trip(
            lambda: (pickle.dumps((v, i, matrix), protocol=5), []),
            lambda payload: rebuild(*pickle.loads(payload[0]))),
        "enable_pickling, protocol 5, out of band": pickled(5, True),
        "enable_pickling, protocol 5": pickled(5, False),
        "enable_pickling, protocol 4": pickled(4, False),
        "enable_pickling, protocol 2": pickled(2, False),
    }
    timings = {}
    if cm is not None:
        mesh = rebuild(v, i, matrix)
        cm.enable_pickling()
        timings = time_interleaved(variants, reps)

    def cells(r):
        dump, load, size = (float(np.median([x[k] for x in r.results])) for k in range(3))
        if size == 0:
            return {"pickle": "–", "unpickle": fmt_time(load), "payload": "–"}
        return {"pickle": fmt_time(dump), "unpickle": fmt_time(load), "payload": "%.1f MB" % (size / 1e6)}

    for k, name in enumerate(variants):
        ctx.run(t, name, lambda name=name: timings[name], needs=("colmesh",), base=k == 0, summary=cells)
    ctx.add(t)


WORKLOADS = [("pickling", pickling)]
