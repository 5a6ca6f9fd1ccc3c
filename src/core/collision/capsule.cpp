// Mesh against capsule: per candidate triangle the closest feature between
// the capsule's segment and the triangle gives raw contacts on the segment;
// those within the radius are moved out to the capsule surface and merged.
#include <algorithm>

#include "../mesh/mesh_world.h"
#include "shapes.h"

namespace colmesh {
namespace {

constexpr CREAL EPS = 1e-7f;

CREAL dot3(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 sub3(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

// a + t v
Vec3 add_scaled(const Vec3& a, CREAL t, const Vec3& v) { return Vec3{a.x + t * v.x, a.y + t * v.y, a.z + t * v.z}; }

Vec3 cross3(const Vec3& u, const Vec3& w) {
    return Vec3{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
}

Vec3 plane_normal(const Vec4& plane) { return Vec3{plane.x, plane.y, plane.z}; }

CREAL plane_distance(const Vec4& plane, const Vec3& p) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z - plane.w;
}

bool inside_edge_planes(const TriangleData& triangle, const Vec3& p) {
    for (int k = 0; k < 3; ++k)
        if (!(plane_distance(triangle.edge_planes[k], p) <= 0.0f)) return false;
    return true;
}

// Clamp to [0, 1]; a NaN stays NaN (min with the value first).
CREAL clamp_unit(CREAL x) {
    if (x < 0.0f) return 0.0f;
    return std::min(x, 1.0f);
}

void append_raw(ContactArray& contacts, const Vec3& point, const Vec3& normal, CREAL distance) {
    dynarray_append(contacts, ContactData{point, normal, distance, nullptr, nullptr, 0, 0});
}

// The raw contact of the edge case from the closest pair found: squared
// distance v, the pair's point on the segment and the vector between them.
void append_closest_edge_contact(const TriangleData& triangle, CREAL v, const Vec3& point, const Vec3& delta,
                                 ContactArray& contacts) {
    if (-EPS < v && v < EPS) {
        append_raw(contacts, point, plane_normal(triangle.plane), 0.0f);
        return;
    }
    const CREAL dist = 1.0f / approx_inv_sqrt(v);
    const CREAL inv = 1.0f / dist;
    append_raw(contacts, point, Vec3{delta.x * inv, delta.y * inv, delta.z * inv}, dist);
}

// Closest points between the segment a + sigma s and the triangle's three
// edges; the nearest edge wins, the lower index on ties. An edge parallel
// to the segment gives a NaN parameter and is never chosen.
void capsule_edge_contact(const TriangleData& triangle, const Vec3& a, const Vec3& s, ContactArray& contacts) {
    CREAL best = CREAL_MAX;
    bool chosen = false;
    Vec3 best_point{0, 0, 0};
    Vec3 best_delta{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const Vec3& pk = triangle.vertices[k];
        const Vec3 e = sub3(triangle.vertices[(k + 1) % 3], pk);
        const Vec3 c = cross3(s, e);
        const Vec3 m = cross3(c, e);
        const CREAL sigma = clamp_unit(-(dot3(m, a) - dot3(m, pk)) / dot3(m, s));
        const Vec3 on_segment = add_scaled(a, sigma, s);
        const CREAL tau = clamp_unit(dot3(sub3(on_segment, pk), e) / dot3(e, e));
        const Vec3 on_edge = add_scaled(pk, tau, e);
        const Vec3 delta = sub3(on_segment, on_edge);
        const CREAL v = dot3(delta, delta);
        if (v < best) {
            best = v;
            chosen = true;
            best_point = on_segment;
            best_delta = delta;
        }
    }
    if (!chosen) return;
    append_closest_edge_contact(triangle, best, best_point, best_delta, contacts);
}

// Parameter in [0, 1] of the point of from + t dir closest to x; 0 for a
// segment of zero length.
CREAL closest_parameter(const Vec3& from, const Vec3& dir, const Vec3& x) {
    const CREAL length2 = dot3(dir, dir);
    if (!(length2 > 0.0f)) return 0.0f;
    return clamp_unit(dot3(sub3(x, from), dir) / length2);
}

// A triangle without area has zero plane and edge planes: the segment
// always counts as parallel and lies outside edge plane 0 (distance 0),
// so it goes to the edge case. There the closest points come from the
// edge's line, which gives no number for an edge of zero length or one
// parallel to the segment; for a triangle with area another edge or the
// face covers those, but here the edges are all there is (a point
// triangle would touch nothing, a segment along a line triangle neither).
// So each edge's closest pair is the nearest of the edge case's pair (when
// it is a number) and the pairs that hold an end of either segment with
// its closest point on the other, which together always contain the
// closest pair. The nearest edge wins, the lower index on ties, with the
// edge case's rules: the capsule touches it exactly when it reaches one of
// its points.
void zero_area_triangle_capsule_contact(const TriangleData& triangle, const Vec3& a, const Vec3& b, const Vec3& s,
                                        ContactArray& contacts) {
    CREAL best = CREAL_MAX;
    bool chosen = false;
    Vec3 best_point{0, 0, 0};
    Vec3 best_delta{0, 0, 0};
    auto consider = [&](const Vec3& on_segment, const Vec3& on_edge) {
        const Vec3 delta = sub3(on_segment, on_edge);
        const CREAL v = dot3(delta, delta);
        if (v < best) {
            best = v;
            chosen = true;
            best_point = on_segment;
            best_delta = delta;
        }
    };
    for (int k = 0; k < 3; ++k) {
        const Vec3& pk = triangle.vertices[k];
        const Vec3& end = triangle.vertices[(k + 1) % 3];
        const Vec3 e = sub3(end, pk);
        const Vec3 c = cross3(s, e);
        const Vec3 m = cross3(c, e);
        const CREAL sigma = clamp_unit(-(dot3(m, a) - dot3(m, pk)) / dot3(m, s));
        const Vec3 on_segment = add_scaled(a, sigma, s);
        consider(on_segment, add_scaled(pk, clamp_unit(dot3(sub3(on_segment, pk), e) / dot3(e, e)), e));
        consider(a, add_scaled(pk, closest_parameter(pk, e, a), e));
        consider(b, add_scaled(pk, closest_parameter(pk, e, b), e));
        consider(add_scaled(a, closest_parameter(a, s, pk), s), pk);
        consider(add_scaled(a, closest_parameter(a, s, end), s), end);
    }
    if (!chosen) return;
    append_closest_edge_contact(triangle, best, best_point, best_delta, contacts);
}

// Segment parallel to the triangle: clip it to the prism over the
// triangle and report both remaining ends at the first end's height.
void capsule_parallel_contacts(const TriangleData& triangle, const Vec3& a, const Vec3& b, const Vec3& s,
                               ContactArray& contacts) {
    Vec3 f_end = a;
    Vec3 g_end = b;
    for (int k = 0; k < 3; ++k) {
        const Vec4& plane = triangle.edge_planes[k];
        const CREAL f = plane_distance(plane, f_end);
        const CREAL g = plane_distance(plane, g_end);
        if (f > -EPS && g > -EPS) {
            capsule_edge_contact(triangle, a, s, contacts);
            return;
        }
        if (f < EPS && g < EPS) {
            if (!(f > g)) std::swap(f_end, g_end);
            continue;
        }
        const Vec3 fg = sub3(g_end, f_end);
        const CREAL t = -f / dot3(plane_normal(plane), fg);
        const Vec3 x = add_scaled(f_end, t, fg);
        if (f < g) {
            g_end = f_end;
        }
        f_end = x;
    }
    const Vec3 n = plane_normal(triangle.plane);
    const CREAL height = plane_distance(triangle.plane, f_end);
    append_raw(contacts, f_end, n, height);
    append_raw(contacts, g_end, n, height);
}

}  // namespace

void triangle_capsule_contacts(const TriangleData& triangle, const Vec3& a, const Vec3& b, ContactArray& contacts) {
    const Vec3 s = sub3(b, a);
    if (triangle_has_zero_normal(triangle)) {
        zero_area_triangle_capsule_contact(triangle, a, b, s, contacts);
        return;
    }
    const Vec3 n = plane_normal(triangle.plane);
    const CREAL q = dot3(n, s);
    if (-EPS < q && q < EPS) {
        capsule_parallel_contacts(triangle, a, b, s, contacts);
        return;
    }

    const CREAL da = plane_distance(triangle.plane, a);
    const CREAL db = plane_distance(triangle.plane, b);
    const Vec3& p = da < db ? a : b;
    const CREAL t = da < db ? da : db;
    if (t >= 0.0f) {
        if (inside_edge_planes(triangle, p))
            append_raw(contacts, p, n, t);
        else
            capsule_edge_contact(triangle, a, s, contacts);
        return;
    }
    // The segment reaches behind the plane: test where its line meets it,
    // but report the deeper end.
    const Vec3 x = add_scaled(a, -da / q, s);
    if (inside_edge_planes(triangle, x))
        append_raw(contacts, p, n, t);
    else
        capsule_edge_contact(triangle, a, s, contacts);
}

// One axis of the capsule's box: from the lower end minus r to the upper end
// plus r (the second end counts as the lower one unless it is greater).
static inline void capsule_span(CREAL a, CREAL b, CREAL r, CREAL& lo, CREAL& hi) {
    if (b > a) {
        lo = a - r;
        hi = b + r;
    } else {
        lo = b - r;
        hi = a + r;
    }
}

void mesh_capsule_collision(MeshData& mesh, const CapsuleData& capsule, ContactArray& out, std::uint8_t first_only) {
    out.count = 0;
    const CREAL r = capsule.radius;
    const Vec3& p1 = capsule.point1;
    const Vec3& p2 = capsule.point2;
    aabb3f box;
    capsule_span(p1.x, p2.x, r, box.minX, box.maxX);
    capsule_span(p1.y, p2.y, r, box.minY, box.maxY);
    capsule_span(p1.z, p2.z, r, box.minZ, box.maxZ);

    // The handles only identify the objects; nothing writes through them.
    void* const capsule_handle = const_cast<CapsuleData*>(&capsule);
    // Appends the kept contacts of one candidate to raw; false when it
    // keeps none.
    auto candidate_contacts = [&](const BoxCandidate& candidate, ContactArray& raw) {
        // The cached planes where the pose's world data is all in storage,
        // otherwise computed from the candidate's world vertices with the
        // cache's expressions.
        TriangleData triangle;
        if (mesh_planes_cacheable(mesh, candidate.triangle)) {
            const TrianglePlanes& planes = mesh_triangle_planes(mesh, candidate.triangle, candidate.vertices);
            for (int k = 0; k < 3; ++k) triangle.vertices[k] = candidate.vertices[k];
            triangle.plane = planes.plane;
            for (int k = 0; k < 3; ++k) triangle.edge_planes[k] = planes.edge_planes[k];
        } else {
            triangle_data_from_vertices(candidate.vertices, triangle);
        }
        const CUINT32 first = raw.count;
        triangle_capsule_contacts(triangle, p1, p2, raw);
        if (raw.count == first) return false;
        // Both raw contacts of one triangle share the first one's distance.
        if (raw.items[first].depth > r) {
            raw.count = first;
            return false;
        }
        for (CUINT32 k = first; k < raw.count; ++k) {
            ContactData& c = raw.items[k];
            c.normal = Vec3{-c.normal.x, -c.normal.y, -c.normal.z};
            c.point = add_scaled(c.point, r, c.normal);
            c.depth = r - c.depth;
            c.handle1 = &mesh;
            c.handle2 = capsule_handle;
            c.feature1 = candidate.triangle;
            c.feature2 = 0;
        }
        return true;
    };

    ScopedDynArray<ContactData> working(CONTACT_ARRAY_CAPACITY);
    ContactArray& raw = working.a;
    if (first_only) {
        // The contacts of the least-index candidate that keeps any: the
        // first one the candidate loop below would find. Each candidate is
        // tried in `trial`; an accepted one replaces the contacts before.
        ScopedDynArray<ContactData> trial(CONTACT_ARRAY_CAPACITY);
        const CUINT32 t = mesh_box_first(mesh, box, [&](const BoxCandidate& candidate) {
            trial.a.count = 0;
            if (!candidate_contacts(candidate, trial.a)) return false;
            raw.count = 0;
            for (CUINT32 k = 0; k < trial.a.count; ++k) dynarray_append(raw, trial.a.items[k]);
            return true;
        });
        if (t != BOX_FIRST_NONE) merge_contacts(raw, out);
        return;
    }
    CandidateList candidates;
    mesh_box_candidates(mesh, box, candidates);
    if (candidates.empty()) return;
    for (const BoxCandidate& candidate : candidates) candidate_contacts(candidate, raw);
    merge_contacts(raw, out);
}

}  // namespace colmesh
