// Mesh against sphere: box query for candidates, one contact per touching
// triangle (face or nearest edge), merged per spatial key.
#include <algorithm>
#include <cstdint>

#include "../mesh/mesh_world.h"
#include "../mesh/triangle_planes.h"
#include "shapes.h"

namespace colmesh {
namespace {

constexpr CREAL EPS = 1e-7f;

CREAL dot3(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 sub3(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

// n.p - w of a plane (n, w).
CREAL plane_distance(const Vec4& plane, const Vec3& p) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z - plane.w;
}

// Steps after the closest point q on edge `edge` is known: the sphere
// touches when q lies within the radius; the normal points from the centre
// towards q (the edge plane's outward normal when the centre is on it,
// which edge_plane(edge) gives).
template <typename EdgePlane>
int edge_contact(EdgePlane& edge_plane, int edge, const Vec3& c, CREAL r, const Vec3& q, TriangleContact& result) {
    const Vec3 delta = sub3(c, q);
    const CREAL G = dot3(delta, delta);
    const CREAL dist = 1.0f / inv_sqrt_estimate(G);
    if (dist > r) return 0;

    result.depth = r - dist;
    if (-EPS < dist && dist < EPS) {
        // Centre on the edge: no direction from the distance, use the
        // edge plane's outward normal.
        const Vec4 e = edge_plane(edge);
        result.normal = Vec3{-e.x, -e.y, -e.z};
        result.points[0] = Vec3{c.x - r * e.x, c.y - r * e.y, c.z - r * e.z};
    } else {
        const CREAL inv = 1.0f / dist;
        const Vec3 u{delta.x * inv, delta.y * inv, delta.z * inv};
        result.normal = Vec3{-u.x, -u.y, -u.z};
        result.points[0] = Vec3{c.x - r * u.x, c.y - r * u.y, c.z - r * u.z};
    }
    result.point_count = 1;
    return 1;
}

// A triangle without area has zero plane and edge planes, so every
// distance to them is 0 and the centre would always land in the face
// region, at distance 0: a contact of depth r with a zero normal wherever
// the centre is. Such a triangle is measured by its edges only: the edge
// whose closest point is nearest to the centre (the lower index on ties),
// with the edge region's rules, so the sphere touches it exactly when it
// reaches one of its points. A zero-length edge is its start point.
template <typename EdgePlane>
int zero_area_triangle_sphere_contact(const Vec3 vertices[3], EdgePlane& edge_plane, const Vec3& c, CREAL r,
                                      TriangleContact& result) {
    int edge = -1;
    CREAL best = 0.0f;
    Vec3 best_q{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const Vec3& a = vertices[k];
        const Vec3& b = vertices[(k + 1) % 3];
        const Vec3 ab = sub3(b, a);
        const CREAL length2 = dot3(ab, ab);
        const CREAL s = length2 > 0.0f ? dot3(sub3(c, a), ab) / length2 : 0.0f;
        Vec3 q;
        if (s < 0.0f)
            q = a;
        else if (s > 1.0f)
            q = b;
        else
            q = Vec3{a.x + s * ab.x, a.y + s * ab.y, a.z + s * ab.z};
        const Vec3 delta = sub3(c, q);
        const CREAL G = dot3(delta, delta);
        if (edge < 0 || G < best) {
            edge = k;
            best = G;
            best_q = q;
        }
    }
    return edge_contact(edge_plane, edge, c, r, best_q, result);
}

// The test once the centre's distances are known: g from the face plane
// n, l[k] from edge plane k. Only the distances the test reaches are read:
// l[0 .. k] when l[k] is the first beyond r, none when g is.
template <typename EdgePlane>
int sphere_contact_at(const Vec3 vertices[3], const Vec4& n, EdgePlane& edge_plane, const Vec3& c, CREAL r,
                      CREAL g, const CREAL l[3], TriangleContact& result) {
    result.point_count = 0;
    if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f)
        return zero_area_triangle_sphere_contact(vertices, edge_plane, c, r, result);
    if (g > r || g < -r) return 0;
    for (int k = 0; k < 3; ++k)
        if (l[k] > r) return 0;

    // Face unless the centre is outside some edge plane; then the edge it
    // is farthest outside, the lower index winning ties.
    int region = -1;
    CREAL m = 0.0f;
    if (l[0] > 0.0f) {
        region = 0;
        m = l[0];
    }
    if (l[1] > m) {
        region = 1;
        m = l[1];
    }
    if (l[2] > m) region = 2;

    if (region < 0) {
        result.depth = r - g;
        result.normal = Vec3{-n.x, -n.y, -n.z};
        if (g >= 0.0f)
            result.points[0] = Vec3{c.x - r * n.x, c.y - r * n.y, c.z - r * n.z};
        else
            result.points[0] = Vec3{c.x + r * n.x, c.y + r * n.y, c.z + r * n.z};
        result.point_count = 1;
        return 1;
    }

    const Vec3& a = vertices[region];
    const Vec3& b = vertices[(region + 1) % 3];
    const Vec3 ab = sub3(b, a);
    const CREAL s = dot3(sub3(c, a), ab) / dot3(ab, ab);
    // A NaN projection (zero-length edge) falls through to the formula.
    Vec3 q;
    if (s < 0.0f)
        q = a;
    else if (s > 1.0f)
        q = b;
    else
        q = Vec3{a.x + s * ab.x, a.y + s * ab.y, a.z + s * ab.z};
    return edge_contact(edge_plane, region, c, r, q, result);
}

// The test on a triangle's vertices and face plane n; edge_plane(k) gives
// edge plane k, asked for only when the test reaches it (a centre farther
// than r from the face plane needs none).
template <typename EdgePlane>
int sphere_contact(const Vec3 vertices[3], const Vec4& n, EdgePlane& edge_plane, const Vec3& c, CREAL r,
                   TriangleContact& result) {
    const CREAL g = plane_distance(n, c);
    CREAL l[3] = {0.0f, 0.0f, 0.0f};
    if (!(g > r || g < -r)) {
        for (int k = 0; k < 3; ++k) {
            l[k] = plane_distance(edge_plane(k), c);
            if (l[k] > r) break;
        }
    }
    return sphere_contact_at(vertices, n, edge_plane, c, r, g, l, result);
}

}  // namespace

int triangle_sphere_contact(const TriangleData& triangle, const Vec3& c, CREAL r, TriangleContact& result) {
    auto edge_plane = [&](int k) -> const Vec4& { return triangle.edge_planes[k]; };
    return sphere_contact(triangle.vertices, triangle.plane, edge_plane, c, r, result);
}

namespace {

// The test on a candidate. At a pose whose world data is all in storage
// (queried often, or up to date) its planes come from the plane cache;
// otherwise they are computed from its world vertices with the cache's
// expressions, edge planes only as far as the test goes.
int candidate_sphere_contact(MeshData& mesh, const BoxCandidate& candidate, const Vec3& c, CREAL r,
                             TriangleContact& hit) {
    if (mesh_planes_cacheable(mesh, candidate.triangle)) {
        const TrianglePlanes& planes = mesh_triangle_planes(mesh, candidate.triangle, candidate.vertices);
        auto edge_plane = [&](int k) -> const Vec4& { return planes.edge_planes[k]; };
        return sphere_contact(candidate.vertices, planes.plane, edge_plane, c, r, hit);
    }
    const Vec4 plane = triangle_face_plane(candidate.vertices);
    Vec4 edges[3];
    int known = 0;  // edge planes 0 .. known-1 are computed
    auto edge_plane = [&](int k) -> const Vec4& {
        while (known <= k) {
            edges[known] = triangle_edge_plane(candidate.vertices, plane, known);
            ++known;
        }
        return edges[k];
    };
    return sphere_contact(candidate.vertices, plane, edge_plane, c, r, hit);
}

// ---- the test on four candidates at once ----
// The candidates' planes are computed from their world vertices
// (triangle_planes_lanes) and the whole test runs in lanes: every
// branch of sphere_contact_at becomes a select between both outcomes,
// each computed with that function's expressions, so a lane holds the
// scalar test's answer bit for bit. A triangle without area (zero normal)
// takes the scalar test.

// v in every lane (a broadcast, which keeps the sign of a zero).
Vec3Lanes vec3_lanes(const Vec3& v) {
    return Vec3Lanes{FloatLanes{v.x, v.x, v.x, v.x}, FloatLanes{v.y, v.y, v.y, v.y}, FloatLanes{v.z, v.z, v.z, v.z}};
}

Vec3Lanes select3(LaneMask mask, const Vec3Lanes& a, const Vec3Lanes& b) {
    return Vec3Lanes{lanes_select(mask, a.x, b.x), lanes_select(mask, a.y, b.y), lanes_select(mask, a.z, b.z)};
}

// c - r v and c + r v, componentwise.
Vec3Lanes minus_scaled(const Vec3& c, CREAL r, const Vec3Lanes& v) {
    return Vec3Lanes{c.x - r * v.x, c.y - r * v.y, c.z - r * v.z};
}

Vec3Lanes plus_scaled(const Vec3& c, CREAL r, const Vec3Lanes& v) {
    return Vec3Lanes{c.x + r * v.x, c.y + r * v.y, c.z + r * v.z};
}

Vec3Lanes negated(const Vec3Lanes& v) { return Vec3Lanes{-v.x, -v.y, -v.z}; }

Vec3Lanes plane_normal(const PlaneLanes& p) { return Vec3Lanes{p.x, p.y, p.z}; }

// n.p - w in every lane.
FloatLanes plane_distance_lanes(const PlaneLanes& plane, const Vec3& p) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z - plane.w;
}

// Appends the contacts of candidates[first .. first + 4) (fewer at the
// end of the list) to `working`, in candidate order.
void candidates_sphere_contacts(MeshData& mesh, const CandidateList& candidates, std::size_t first, const Vec3& c,
                                CREAL r, StackList<ContactData, 256>& working) {
    const std::size_t count = candidates.size();
    const int lanes = count - first < 4 ? static_cast<int>(count - first) : 4;
    // The vertices in lanes, each vector built from its four values at
    // once (writing lane by lane would go through memory and make each
    // vector wait for its four stores).
    const BoxCandidate* lane[4];
    for (int i = 0; i < 4; ++i) lane[i] = &candidates[first + (i < lanes ? i : lanes - 1)];
    Vec3Lanes v[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3* p[4] = {&lane[0]->vertices[k], &lane[1]->vertices[k], &lane[2]->vertices[k], &lane[3]->vertices[k]};
        v[k] = Vec3Lanes{FloatLanes{p[0]->x, p[1]->x, p[2]->x, p[3]->x}, FloatLanes{p[0]->y, p[1]->y, p[2]->y, p[3]->y},
                         FloatLanes{p[0]->z, p[1]->z, p[2]->z, p[3]->z}};
    }
    const TrianglePlaneLanes p = triangle_planes_lanes(v);
    const Vec3Lanes n = plane_normal(p.face);
    const FloatLanes g = plane_distance_lanes(p.face, c);
    FloatLanes l[3];
    for (int k = 0; k < 3; ++k) l[k] = plane_distance_lanes(p.edges[k], c);
    const LaneMask zero_area = (n.x == 0.0f) & (n.y == 0.0f) & (n.z == 0.0f);
    const LaneMask beyond = (g > r) | (g < -r) | (l[0] > r) | (l[1] > r) | (l[2] > r);

    // The region: the edge the centre is farthest outside, the lower index
    // winning ties; the face when it is outside none.
    const LaneMask out0 = l[0] > 0.0f;
    FloatLanes m = lanes_select(out0, l[0], FloatLanes{});
    const LaneMask out1 = l[1] > m;
    m = lanes_select(out1, l[1], m);
    const LaneMask edge2 = l[2] > m;
    const LaneMask edge1 = out1 & ~edge2;
    const LaneMask edge0 = out0 & ~out1 & ~edge2;
    const LaneMask face = ~(out0 | out1 | edge2);

    // Face region.
    const Vec3Lanes face_point = select3(g >= 0.0f, minus_scaled(c, r, n), plus_scaled(c, r, n));

    // Edge region: the closest point q on the region's edge a-b.
    const Vec3Lanes a = select3(edge0, v[0], select3(edge1, v[1], v[2]));
    const Vec3Lanes b = select3(edge0, v[1], select3(edge1, v[2], v[0]));
    const PlaneLanes e{lanes_select(edge0, p.edges[0].x, lanes_select(edge1, p.edges[1].x, p.edges[2].x)),
                       lanes_select(edge0, p.edges[0].y, lanes_select(edge1, p.edges[1].y, p.edges[2].y)),
                       lanes_select(edge0, p.edges[0].z, lanes_select(edge1, p.edges[1].z, p.edges[2].z)),
                       FloatLanes{}};
    const Vec3Lanes centre = vec3_lanes(c);
    const Vec3Lanes ab = sub_lanes(b, a);
    const FloatLanes s = dot_lanes(sub_lanes(centre, a), ab) / dot_lanes(ab, ab);
    const Vec3Lanes along{a.x + s * ab.x, a.y + s * ab.y, a.z + s * ab.z};
    const Vec3Lanes q = select3(s < 0.0f, a, select3(s > 1.0f, b, along));
    const Vec3Lanes delta = sub_lanes(centre, q);
    const FloatLanes dist = 1.0f / inv_sqrt_estimate_lanes(dot_lanes(delta, delta));
    const LaneMask on_edge = (-EPS < dist) & (dist < EPS);
    const FloatLanes inv = 1.0f / dist;
    const Vec3Lanes u{delta.x * inv, delta.y * inv, delta.z * inv};
    const Vec3Lanes edge_direction = select3(on_edge, plane_normal(e), u);

    const LaneMask touch = ~beyond & (face | ~(dist > r));
    const FloatLanes depth = lanes_select(face, r - g, r - dist);
    const Vec3Lanes normal = negated(select3(face, n, edge_direction));
    const Vec3Lanes point = select3(face, face_point, minus_scaled(c, r, edge_direction));

    for (int i = 0; i < lanes; ++i) {
        const BoxCandidate& candidate = candidates[first + i];
        if (zero_area[i]) {
            const Vec4 edges[3] = {plane_lane(p.edges[0], i), plane_lane(p.edges[1], i), plane_lane(p.edges[2], i)};
            auto edge_plane = [&](int k) -> const Vec4& { return edges[k]; };
            const CREAL distances[3] = {l[0][i], l[1][i], l[2][i]};
            TriangleContact hit;
            if (sphere_contact_at(candidate.vertices, plane_lane(p.face, i), edge_plane, c, r, g[i], distances, hit))
                working.push_back(
                    ContactData{hit.points[0], hit.normal, hit.depth, &mesh, nullptr, candidate.triangle, 0});
            continue;
        }
        if (!touch[i]) continue;
        working.push_back(ContactData{Vec3{point.x[i], point.y[i], point.z[i]},
                                      Vec3{normal.x[i], normal.y[i], normal.z[i]}, depth[i], &mesh, nullptr,
                                      candidate.triangle, 0});
    }
}

}  // namespace

void mesh_sphere_collision(MeshData& mesh, const Vec3& c, CREAL r, ContactArray& out, std::uint8_t first_only) {
    out.count = 0;
    const aabb3f box{c.x - r, c.x + r, c.y - r, c.y + r, c.z - r, c.z + r};
    if (first_only) {
        // The contact of the least-index touching candidate: the first
        // contact in candidate order.
        ContactData first{};
        const CUINT32 t = mesh_box_first(mesh, box, [&](const BoxCandidate& candidate) {
            TriangleContact hit;
            if (!candidate_sphere_contact(mesh, candidate, c, r, hit)) return false;
            first = ContactData{hit.points[0], hit.normal, hit.depth, &mesh, nullptr, candidate.triangle, 0};
            return true;
        });
        if (t == BOX_FIRST_NONE) return;
        merge_contacts(ContactArray{&first, 1, 1}, out);
        return;
    }
    // The candidates in any order: each one's test stands alone, and the
    // contacts, fewer than the candidates, are put in candidate order
    // (ascending triangle) after.
    CandidateList candidates;
    mesh_box_candidates_unordered(mesh, box, candidates);
    if (candidates.empty()) return;

    // One contact per touching candidate, on the stack like the candidates.
    // The candidates are tested four at a time: the four normalisations of
    // one triangle are chains of dependent products, and side by side in
    // vector lanes the chains of several triangles overlap, where the
    // test's early exits would make each wait for the one before (and
    // mispredict). The planes and outcomes the scalar test would not reach
    // are computed in vain; that costs less than the waits. The planes are
    // computed from the world vertices also at a pose in storage: they are
    // the plane cache's, and computing them costs about what reading them
    // back from the cache does.
    StackList<ContactData, 256> working;
    for (std::size_t i = 0; i < candidates.size(); i += 4)
        candidates_sphere_contacts(mesh, candidates, i, c, r, working);
    // At most one per candidate, and no more candidates than triangles.
    const CUINT32 found = static_cast<CUINT32>(working.size());
    StackList<ContactData, 256> ordered;
    stack_list_sort_by(working, ordered, [](const ContactData& c) { return c.feature1; });
    merge_contacts(ContactArray{ordered.data(), found, found}, out);
}

}  // namespace colmesh
