"""Thin adapters that build the peers' own objects from our arrays.

Everything here runs before the timed calls: BVH models are built once, poses
are prepared in each library's native form.
"""
import numpy as np


# ---------------------------------------------------------------- fcl ----

def fcl_model(fcl, v, i):
    m = fcl.BVHModel()
    tris = i.reshape(-1, 3).astype(np.int64)
    m.beginModel(len(v), len(tris))
    m.addSubModel(v.astype(np.float64), tris)
    m.endModel()
    return m


def fcl_transform(fcl, m4):
    m4 = np.asarray(m4, dtype=np.float64)
    return fcl.Transform(np.ascontiguousarray(m4[:3, :3]), np.ascontiguousarray(m4[:3, 3]))


def fcl_request(fcl, contacts, max_contacts):
    return fcl.CollisionRequest(num_max_contacts=max_contacts, enable_contact=contacts)


# --------------------------------------------------------------- coal ----

def coal_model(coal, v, i):
    m = coal.BVHModelOBBRSS()
    tris = i.reshape(-1, 3).astype(np.int64)
    m.beginModel(len(tris), len(v))
    m.addVertices(v.astype(np.float64))
    m.addTriangles(tris)
    m.endModel()
    return m


def coal_transform(coal, m4):
    m4 = np.asarray(m4, dtype=np.float64)
    return coal.Transform3s(np.ascontiguousarray(m4[:3, :3]), np.ascontiguousarray(m4[:3, 3]))


def coal_request(coal, contacts, max_contacts):
    flag = coal.CollisionRequestFlag.CONTACT if contacts else coal.CollisionRequestFlag.NO_REQUEST
    return coal.CollisionRequest(flag, max_contacts)


# Upper bound on the contacts asked of fcl and coal when all are wanted.
ALL_CONTACTS = 10_000_000


def collide_fn(lib, name, contacts, max_contacts):
    """(fcl or coal module, 'fcl' | 'coal') -> f(o1, o2) returning the count."""
    if name == "fcl":
        req = fcl_request(lib, contacts, max_contacts)
        collide, result = lib.collide, lib.CollisionResult

        def f(o1, o2):
            return collide(o1, o2, req, result())
    else:
        req = coal_request(lib, contacts, max_contacts)
        collide, result = lib.collide, lib.CollisionResult

        def f(o1, o2):
            return collide(o1, o2, req, result())
    return f


def bvh_object(lib, name, v, i, m4=None):
    if name == "fcl":
        model = fcl_model(lib, v, i)
        tf = fcl_transform(lib, np.eye(4) if m4 is None else m4)
    else:
        model = coal_model(lib, v, i)
        tf = coal_transform(lib, np.eye(4) if m4 is None else m4)
    return lib.CollisionObject(model, tf), model


def transform_of(lib, name, m4):
    return fcl_transform(lib, m4) if name == "fcl" else coal_transform(lib, m4)
