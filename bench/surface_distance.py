"""Exact distances from points to a triangle surface (NumPy + SciPy KD-trees).

For each point the exact distances to the triangles of the k nearest
centroids give an upper bound u.  A triangle within distance u of the point
has its centroid within u + (its radius about the centroid), so when the k-th
centroid lies beyond u + the largest radius the bound is the answer;
otherwise a KD-tree ball query over the centroids yields every remaining
candidate and the exact point–triangle distance is taken over those.
"""
import numpy as np


def closest_point_distance(p, a, b, c):
    """Distance from points p (m, 3) to triangles (a, b, c), each (m, 3), row by row.

    The region classification of the closest-point-on-triangle construction,
    vectorised: vertex regions, edge regions, then the face.
    """
    ab, ac, ap = b - a, c - a, p - a
    d1 = np.einsum("ij,ij->i", ab, ap)
    d2 = np.einsum("ij,ij->i", ac, ap)
    bp = p - b
    d3 = np.einsum("ij,ij->i", ab, bp)
    d4 = np.einsum("ij,ij->i", ac, bp)
    cp = p - c
    d5 = np.einsum("ij,ij->i", ab, cp)
    d6 = np.einsum("ij,ij->i", ac, cp)
    va = d3 * d6 - d5 * d4
    vb = d5 * d2 - d1 * d6
    vc = d1 * d4 - d3 * d2

    q = np.empty_like(p)
    done = np.zeros(len(p), dtype=bool)

    def put(mask, value):
        m = mask & ~done
        q[m] = value[m] if value.ndim == 2 else value
        done[m] = True

    with np.errstate(divide="ignore", invalid="ignore"):
        put((d1 <= 0) & (d2 <= 0), a)
        put((d3 >= 0) & (d4 <= d3), b)
        put((d6 >= 0) & (d5 <= d6), c)
        v_ab = d1 / (d1 - d3)
        put((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + v_ab[:, None] * ab)
        w_ac = d2 / (d2 - d6)
        put((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + w_ac[:, None] * ac)
        w_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6))
        put((va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0), b + w_bc[:, None] * (c - b))
        denom = 1.0 / (va + vb + vc)
        v = vb * denom
        w = vc * denom
        face = a + v[:, None] * ab + w[:, None] * ac
    rest = ~done
    q[rest] = face[rest]
    # Degenerate triangles can leave NaN: fall back to the nearest corner.
    bad = ~np.isfinite(q).all(axis=1)
    if bad.any():
        corners = np.stack([a[bad], b[bad], c[bad]], axis=1)
        dd = np.linalg.norm(corners - p[bad][:, None, :], axis=2)
        q[bad] = corners[np.arange(bad.sum()), dd.argmin(axis=1)]
    return np.linalg.norm(p - q, axis=1)


def point_surface_distance(points, vertices, indices, k=12, chunk=20000):
    """Distance from each point to the surface of the triangles (flat indices)."""
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64)
    tri = np.asarray(vertices, dtype=np.float64)[np.asarray(indices).reshape(-1, 3)]
    if len(tri) == 0 or len(points) == 0:
        return np.full(len(points), np.inf)
    cent = tri.mean(axis=1)
    rad = np.linalg.norm(tri - cent[:, None, :], axis=2).max(axis=1)
    rmax = float(rad.max())
    tree = cKDTree(cent)
    k = min(k, len(tri))
    out = np.empty(len(points))
    for s in range(0, len(points), chunk):
        pts = points[s:s + chunk]
        # The k nearest centroids give an upper bound, exact unless a farther
        # triangle could still be closer.
        cd, ci = tree.query(pts, k=k)
        cd, ci = cd.reshape(len(pts), k), ci.reshape(len(pts), k)
        pid = np.repeat(np.arange(len(pts)), k)
        cand = ci.reshape(-1)
        dist = closest_point_distance(pts[pid], tri[cand, 0], tri[cand, 1], tri[cand, 2])
        best = dist.reshape(len(pts), k).min(axis=1)
        open_ = np.flatnonzero(cd[:, -1] - rmax < best) if k < len(tri) else np.empty(0, int)
        if open_.size:
            lists = tree.query_ball_point(pts[open_], best[open_] + rmax + 1e-12)
            counts = np.fromiter((len(x) for x in lists), dtype=np.int64, count=len(lists))
            cand = np.fromiter((j for x in lists for j in x), dtype=np.int64,
                               count=int(counts.sum()))
            pid = np.repeat(open_, counts)
            reach = np.linalg.norm(cent[cand] - pts[pid], axis=1) <= best[pid] + rad[cand] + 1e-12
            cand, pid = cand[reach], pid[reach]
            dist = closest_point_distance(pts[pid], tri[cand, 0], tri[cand, 1], tri[cand, 2])
            np.minimum.at(best, pid, dist)
        out[s:s + chunk] = best
    return out
