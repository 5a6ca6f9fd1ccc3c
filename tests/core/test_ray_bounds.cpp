// The ray walks over the per-pose node records: the triangle margins hold
// for every hit the triangle test accepts, and the closest-hit walk that
// leaves out nodes behind the best hit, and the first-hit walk, give bit
// for bit the answers of the plain scans (boxes in ascending order; every
// candidate tested, least t kept, hit.t overwritten; or the first accepted)
// on awkward meshes, poses and rays.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/collision/ray_bounds.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Soup {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
};

// Triangles of about `size` scattered in a cube of `reach` around `centre`:
// ordinary ones, slivers (one corner almost on the opposite edge), needles
// (two corners a few ulps apart), zero-area ones (collinear or a point)
// and stacked copies, so that rays meet several at nearly equal t.
Soup awkward_soup(std::mt19937& rng, CUINT32 n, float size, float reach, float centre) {
    std::uniform_real_distribution<float> pos(-reach, reach);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Soup s;
    for (CUINT32 t = 0; t < n; ++t) {
        const std::uint32_t base = static_cast<std::uint32_t>(s.vertices.size() / 3);
        const float x = centre + pos(rng), y = centre + pos(rng), z = centre + pos(rng);
        float a[3] = {x, y, z};
        float b[3] = {x + size * unit(rng), y + size * unit(rng), z + size * unit(rng)};
        float c[3] = {x + size * unit(rng), y + size * unit(rng), z + size * unit(rng)};
        switch (t % 7) {
            case 1:  // sliver: c on the segment ab, pushed off by a hair
                for (int k = 0; k < 3; ++k) c[k] = 0.5f * (a[k] + b[k]) + size * 1e-6f * unit(rng);
                break;
            case 2:  // needle
                for (int k = 0; k < 3; ++k) b[k] = std::nextafter(a[k], a[k] + 1.0f);
                break;
            case 3:  // collinear
                for (int k = 0; k < 3; ++k) c[k] = a[k] + 2.0f * (b[k] - a[k]);
                break;
            case 4:  // a point
                for (int k = 0; k < 3; ++k) b[k] = c[k] = a[k];
                break;
            case 5:  // a copy of the previous triangle, shifted by an ulp in z
                if (t > 0) {
                    const float* p = &s.vertices[3 * s.indices[3 * (t - 1)]];
                    for (int k = 0; k < 3; ++k) a[k] = p[k];
                    const float* q = &s.vertices[3 * s.indices[3 * (t - 1) + 1]];
                    const float* r = &s.vertices[3 * s.indices[3 * (t - 1) + 2]];
                    for (int k = 0; k < 3; ++k) b[k] = q[k], c[k] = r[k];
                    a[2] = std::nextafter(a[2], kInf);
                }
                break;
            default:
                break;
        }
        s.vertices.insert(s.vertices.end(), {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]});
        s.indices.insert(s.indices.end(), {base, base + 1, base + 2});
    }
    return s;
}

// A grid of cells x cells squares split in two, facing +z, with heights.
Soup height_field(int cells, float size, float centre) {
    Soup s;
    for (int y = 0; y <= cells; ++y)
        for (int x = 0; x <= cells; ++x) {
            const float fx = size * x / cells, fy = size * y / cells;
            s.vertices.insert(s.vertices.end(),
                              {centre + fx, centre + fy, centre + 0.1f * size * std::sin(7.0f * fx / size) * std::cos(5.0f * fy / size)});
        }
    const std::uint32_t row = cells + 1;
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
            const std::uint32_t a = y * row + x, b = a + 1, c = a + row, d = c + 1;
            s.indices.insert(s.indices.end(), {a, b, d, a, d, c});
        }
    return s;
}

// A closed sphere of rings x segments quads split in two, wound to face
// outward (rays through it meet front and back faces), every triangle
// given again after all of them, half of the copies turned round: exact
// ties of t between triangles far apart in index, and each place facing
// both ways.
Soup doubled_sphere(int rings, int segments, float radius, float centre) {
    Soup s;
    for (int r = 0; r <= rings; ++r) {
        const double polar = 3.14159265358979 * r / rings;
        for (int k = 0; k < segments; ++k) {
            const double azimuth = 2.0 * 3.14159265358979 * k / segments;
            s.vertices.insert(s.vertices.end(),
                              {centre + radius * static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                               centre + radius * static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                               centre + radius * static_cast<float>(std::cos(polar))});
        }
    }
    for (int r = 0; r < rings; ++r)
        for (int k = 0; k < segments; ++k) {
            const std::uint32_t a = r * segments + k, b = r * segments + (k + 1) % segments;
            const std::uint32_t c = a + segments, d = b + segments;
            s.indices.insert(s.indices.end(), {a, c, d, a, d, b});
        }
    const std::size_t once = s.indices.size();
    for (std::size_t i = 0; i < once; i += 3) {
        const bool turned = (i / 3) % 2 == 1;
        s.indices.insert(s.indices.end(), {s.indices[i], s.indices[i + (turned ? 2 : 1)], s.indices[i + (turned ? 1 : 2)]});
    }
    return s;
}

using Matrix = std::vector<CREAL>;

// Rotation times uneven scales with a shear, and a shift.
Matrix random_pose(std::mt19937& rng, double scale, double reach) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) + 1e-12;
    for (double& c : q) c /= n;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const double shear = 0.4 * unit(rng);
    Matrix m(16, 0.0f);
    for (int i = 0; i < 3; ++i) {
        m[4 * i + 0] = static_cast<CREAL>(r[i][0] * scale * (1.0 + 0.5 * unit(rng)));
        m[4 * i + 1] = static_cast<CREAL>((r[i][1] + shear * r[i][0]) * scale);
        m[4 * i + 2] = static_cast<CREAL>(r[i][2] * scale * (1.0 + 0.5 * unit(rng)));
        m[4 * i + 3] = static_cast<CREAL>(reach * unit(rng));
    }
    m[15] = 1.0f;
    return m;
}

struct Ray {
    Vec3 o, d;
    float tmax;
};

// The plain scan: every box the segment passes in ascending order, every
// candidate tested, the least t kept (the earlier candidate on ties).
int literal_closest(MeshData& mesh, const Ray& r, RayHit& hit) {
    update_mesh_data(mesh);
    ScopedDynArray<CUINT32> candidates;
    boxset_ray_query(r.o, r.d, r.tmax, mesh.box_set, candidates.a);
    if (candidates.a.count == 0) return 0;
    hit.t = r.tmax + 0.1f;
    bool found = false;
    lock_mesh_work_data(mesh);
    for (CUINT32 k = 0; k < candidates.a.count; ++k) {
        TriangleData tri;
        get_triangle_data(mesh, candidates.a.items[k], tri);
        RayHit h;
        if (ray_triangle_hit(tri, r.o, r.d, r.tmax, h) && h.t < hit.t) {
            h.triangle = candidates.a.items[k];
            hit = h;
            found = true;
        }
    }
    unlock_mesh_work_data(mesh);
    return found && hit.t <= r.tmax ? 1 : 0;
}

// The plain scan of the first hit: the first accepted candidate in
// ascending order.
int literal_first(MeshData& mesh, const Ray& r, RayHit& hit) {
    update_mesh_data(mesh);
    ScopedDynArray<CUINT32> candidates;
    boxset_ray_query(r.o, r.d, r.tmax, mesh.box_set, candidates.a);
    int found = 0;
    lock_mesh_work_data(mesh);
    for (CUINT32 k = 0; k < candidates.a.count && !found; ++k) {
        TriangleData tri;
        get_triangle_data(mesh, candidates.a.items[k], tri);
        if (ray_triangle_hit(tri, r.o, r.d, r.tmax, hit)) {
            hit.triangle = candidates.a.items[k];
            found = 1;
        }
    }
    unlock_mesh_work_data(mesh);
    return found;
}

RayHit filled(unsigned char byte) {
    RayHit h;
    std::memset(&h, byte, sizeof h);
    return h;
}

// Rays of every awkward kind at the world triangles of `mesh`: through a
// random point of a triangle (often onto an edge or a corner), grazing
// it, along an axis, starting on it, ending exactly at its hit, and random
// ones through the mesh's bound.
std::vector<Ray> awkward_rays(std::mt19937& rng, MeshData& mesh, int count) {
    update_mesh_data(mesh);
    const aabb3f& b = mesh.box_set.global_bound;
    const float ext = std::fmax(b.maxX - b.minX, std::fmax(b.maxY - b.minY, b.maxZ - b.minZ));
    const Vec3 centre{0.5f * (b.minX + b.maxX), 0.5f * (b.minY + b.maxY), 0.5f * (b.minZ + b.maxZ)};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<Ray> rays;
    const CUINT32 triangles = mesh_triangle_count(mesh);
    lock_mesh_work_data(mesh);
    for (int q = 0; q < count; ++q) {
        TriangleData tri;
        get_triangle_data(mesh, rng() % triangles, tri);
        float u = unit(rng), v = unit(rng);
        if (u + v > 1.0f) u = 1.0f - u, v = 1.0f - v;
        if (q % 5 == 0) v = 1.0f - u;  // on an edge
        if (q % 11 == 0) u = v = 0.0f;  // on a corner
        const Vec3& p0 = tri.vertices[0];
        const Vec3 target{p0.x + u * (tri.vertices[1].x - p0.x) + v * (tri.vertices[2].x - p0.x),
                          p0.y + u * (tri.vertices[1].y - p0.y) + v * (tri.vertices[2].y - p0.y),
                          p0.z + u * (tri.vertices[1].z - p0.z) + v * (tri.vertices[2].z - p0.z)};
        Vec3 away{gauss(rng), gauss(rng), gauss(rng)};
        const int kind = q % 6;
        if (kind == 1) {
            // Grazing: almost in the triangle's plane.
            const Vec3 n{tri.plane.x, tri.plane.y, tri.plane.z};
            const float along = away.x * n.x + away.y * n.y + away.z * n.z;
            away = Vec3{away.x - along * n.x + 1e-4f * n.x, away.y - along * n.y + 1e-4f * n.y,
                        away.z - along * n.z + 1e-4f * n.z};
        } else if (kind == 2) {
            away = Vec3{0, 0, 0};
            (q % 4 == 0 ? away.x : q % 4 == 1 ? away.y : away.z) = (q & 8) ? 1.0f : -1.0f;
        }
        const float len = std::sqrt(away.x * away.x + away.y * away.y + away.z * away.z);
        if (!(len > 0.0f)) continue;
        const float reach = kind == 3 ? 0.0f : ext * (0.5f + unit(rng));
        const Vec3 o{target.x + away.x / len * reach, target.y + away.y / len * reach, target.z + away.z / len * reach};
        const Vec3 d{target.x - o.x, target.y - o.y, target.z - o.z};
        Ray r{o, kind == 3 ? Vec3{-tri.plane.x, -tri.plane.y, -tri.plane.z} : d, 2.0f + unit(rng)};
        if (kind == 4) {
            // The segment ends at the hit of this triangle when it has one.
            RayHit h;
            if (ray_triangle_hit(tri, r.o, r.d, 10.0f, h)) r.tmax = h.t;
        }
        if (kind == 5) {
            // Through the bound in a random direction.
            r.o = Vec3{centre.x + gauss(rng) * ext, centre.y + gauss(rng) * ext, centre.z + gauss(rng) * ext};
            r.d = Vec3{centre.x - r.o.x + 0.3f * ext * gauss(rng), centre.y - r.o.y, centre.z - r.o.z};
        }
        rays.push_back(r);
    }
    unlock_mesh_work_data(mesh);
    return rays;
}

}  // namespace

// For every hit the triangle test accepts, the exact point o + t d lies in
// the triangle's box grown by the triangle's margin plus the ray's: the
// bound the walk prunes by. Slivers, needles, tiny triangles far from the
// origin and rays from far away, along the plane and from the surface.
TEST(RayBounds, AcceptedHitsLieWithinTheMargins) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    struct Scale {
        float size, centre, distance;
    } scales[] = {{1.0f, 0.0f, 3.0f}, {1e-3f, 2000.0f, 0.5f}, {1e-3f, -2000.0f, 3000.0f}, {50.0f, 300.0f, 1e4f}};
    long accepted = 0, bounded = 0;
    for (const Scale& sc : scales) {
        const Soup s = awkward_soup(rng, 700, sc.size, 0.0f, sc.centre);
        OwnedMesh m(s.vertices, s.indices);
        lock_mesh_work_data(m.mesh);
        for (CUINT32 t = 0; t < m.triangle_count(); ++t) {
            TriangleData tri;
            get_triangle_face(m.mesh, t, tri);
            const double margin = ray_triangle_margin(tri);
            ASSERT_FALSE(std::isnan(margin));
            if (std::isinf(margin)) continue;
            ++bounded;
            const aabb3f box = triangle_box(tri.vertices[0], tri.vertices[1], tri.vertices[2]);
            for (int q = 0; q < 60; ++q) {
                // Aim at a point near the triangle, often just outside it.
                const float u = 1.2f * unit(rng) - 0.1f, v = 1.2f * unit(rng) - 0.1f;
                const Vec3& p0 = tri.vertices[0];
                const Vec3 target{p0.x + u * (tri.vertices[1].x - p0.x) + v * (tri.vertices[2].x - p0.x),
                                  p0.y + u * (tri.vertices[1].y - p0.y) + v * (tri.vertices[2].y - p0.y),
                                  p0.z + u * (tri.vertices[1].z - p0.z) + v * (tri.vertices[2].z - p0.z)};
                Vec3 away{gauss(rng), gauss(rng), gauss(rng)};
                if (q % 3 == 0) {
                    const float along = away.x * tri.plane.x + away.y * tri.plane.y + away.z * tri.plane.z;
                    away = Vec3{away.x - 0.999f * along * tri.plane.x, away.y - 0.999f * along * tri.plane.y,
                                away.z - 0.999f * along * tri.plane.z};
                }
                const float len = std::sqrt(away.x * away.x + away.y * away.y + away.z * away.z);
                const float reach = q % 7 == 0 ? 0.0f : sc.distance * unit(rng);
                const Vec3 o{target.x + away.x / len * reach, target.y + away.y / len * reach,
                             target.z + away.z / len * reach};
                const Vec3 d = q % 7 == 0 ? Vec3{-tri.plane.x, -tri.plane.y, -tri.plane.z}
                                          : Vec3{(target.x - o.x) / sc.distance, (target.y - o.y) / sc.distance,
                                                 (target.z - o.z) / sc.distance};
                const float tmax = 4.0f * sc.distance;
                RayHit h;
                if (!ray_triangle_hit(tri, o, d, tmax, h)) continue;
                ++accepted;
                const double o1 = std::fabs(double(o.x)) + std::fabs(double(o.y)) + std::fabs(double(o.z));
                const double d1 = std::fabs(double(d.x)) + std::fabs(double(d.y)) + std::fabs(double(d.z));
                const double grow = margin + ray_cast_margin(o1, d1, h.t);
                const long double x[3] = {(long double)o.x + (long double)h.t * d.x,
                                          (long double)o.y + (long double)h.t * d.y,
                                          (long double)o.z + (long double)h.t * d.z};
                const float lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
                for (int a = 0; a < 3; ++a) {
                    EXPECT_GE(x[a], (long double)lo[a] - grow) << "triangle " << t << " axis " << a;
                    EXPECT_LE(x[a], (long double)hi[a] + grow) << "triangle " << t << " axis " << a;
                }
                // With the triangle's own box as the root the bound on |t|
                // holds, and is tight: along the dominant axis k it exceeds
                // the hit's |t| by at most the box's width plus the margins.
                const double bound = ray_hit_t_bound(box, margin, o, d, o1, d1);
                EXPECT_LE(std::fabs(double(h.t)), bound) << "triangle " << t;
                const double dk = std::fmax(std::fabs(double(d.x)), std::fmax(std::fabs(double(d.y)), std::fabs(double(d.z))));
                const double width = std::fmax(hi[0] - lo[0], std::fmax(hi[1] - lo[1], hi[2] - lo[2]));
                EXPECT_LE(bound * dk, (std::fabs(double(h.t)) * dk + width + 2.0 * grow) * (1.0 + 0x1p-16) + 0x1p-100)
                    << "triangle " << t;
            }
        }
        unlock_mesh_work_data(m.mesh);
    }
    // Most triangles, slivers included, get a finite margin and most aimed
    // rays are accepted, so the check above is not vacuous.
    EXPECT_GT(bounded, 4 * 700 * 5 / 7);
    EXPECT_GT(accepted, 5000);
}

// The leaves' four-box slab test against segment_meets_box, box by box:
// segments along and off the axes (components inside and on the parallel
// threshold), of zero, finite and infinite length, from inside and outside
// the boxes, and boxes touching the segment's ends or its line, flat ones
// and boxes whose faces are the segment's own coordinates.
TEST(RayBounds, FourBoxSlabTestIsTheScalarOne) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float special[] = {0.0f, -0.0f, 1e-7f, -1e-7f, 0x1.ad7f28p-24f, 1.0f, -1.0f, 1e-30f};
    long passed = 0, failed = 0;
    for (int q = 0; q < 20000; ++q) {
        Vec3 o{unit(rng), unit(rng), unit(rng)};
        float d[3] = {unit(rng), unit(rng), unit(rng)};
        for (float& c : d)
            if (rng() % 4 == 0) c = special[rng() % std::size(special)];
        const Vec3 dir{d[0], d[1], d[2]};
        const float lengths[] = {0.0f, 0.5f, 2.0f, 1e30f, kInf};
        const float max_t = lengths[rng() % std::size(lengths)];
        const SegmentLanes probe = segment_lanes(o, dir, max_t);
        aabb3f boxes[4];
        FloatLanes mins[3], maxs[3];
        for (int c = 0; c < 4; ++c) {
            float lo[3], hi[3];
            const float at[3] = {o.x, o.y, o.z};
            const float end[3] = {o.x + d[0], o.y + d[1], o.z + d[2]};
            for (int a = 0; a < 3; ++a) {
                // Faces at random, at the origin's or the segment's end
                // coordinate, or the box flat.
                const unsigned kind = rng() % 6;
                lo[a] = kind == 0 ? at[a] : kind == 1 ? end[a] : unit(rng);
                hi[a] = kind == 2 ? at[a] : kind == 3 ? end[a] : kind == 4 ? lo[a] : lo[a] + std::fabs(unit(rng));
                if (hi[a] < lo[a]) std::swap(lo[a], hi[a]);
                mins[a][c] = lo[a];
                maxs[a][c] = hi[a];
            }
            boxes[c] = aabb3f{lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
        }
        const unsigned bits = segment_lanes_meet_exact(probe, mins, maxs);
        for (int c = 0; c < 4; ++c) {
            const bool want = segment_meets_box(o, dir, max_t, boxes[c]);
            ASSERT_EQ((bits >> c & 1u) != 0, want) << "segment " << q << " box " << c;
            (want ? passed : failed) += 1;
        }
    }
    EXPECT_GT(passed, 10000);
    EXPECT_GT(failed, 10000);
}

// The margins of degenerate triangles: a triangle the test never accepts
// (zero normal) needs none; one whose solve is not bounded gets +inf.
TEST(RayBounds, DegenerateTrianglesMargins) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
                {0, 1, 2, 3, 4, 5, 6, 7, 8});
    lock_mesh_work_data(m.mesh);
    TriangleData tri;
    for (CUINT32 t = 0; t < 2; ++t) {
        get_triangle_face(m.mesh, t, tri);
        EXPECT_EQ(ray_triangle_margin(tri), 0.0) << t;
    }
    get_triangle_face(m.mesh, 2, tri);
    const double unit = ray_triangle_margin(tri);
    EXPECT_GT(unit, 0.0);
    EXPECT_LT(unit, 1e-5);
    // A plane far off the triangle's vertices widens the margin by its
    // distance at least; a NaN plane is never bounded.
    tri.plane.w += 0.5f;
    EXPECT_GT(ray_triangle_margin(tri), 0.5);
    tri.plane.w = kNaN;
    EXPECT_FALSE(ray_triangle_margin(tri) < kInf);
    unlock_mesh_work_data(m.mesh);
}

// Both walks against the plain scans, bit for bit (value, triangle, and t
// on a miss with candidates), on awkward soups and a height field, in metres
// and millimetres around +-2,000 units, under rotations, uneven scales
// and shears, with the mesh brought up to date or only fitted (the walks
// over the records), or moved away and back before every query (the plain
// walks at a fresh pose and at a pose walked once). Segments of length
// 1e6, 1e30, FLT_MAX and +inf are walked too, also from 1e4 units behind,
// and finite ones from 2^100 and past it; -inf, NaN and origins past 2^100
// with +inf take the scan.
TEST(RayBounds, WalksMatchTheLiteralScans) {
    std::mt19937 rng(23);
    struct Case {
        const char* name;
        Soup soup;
        double scale;
        double reach;
    } cases[] = {
        {"soup", awkward_soup(rng, 1500, 0.08f, 1.0f, 0.0f), 1.0, 0.5},
        {"soup far away, millimetres", awkward_soup(rng, 1500, 1e-3f, 0.02f, 2000.0f), 1.0, 0.0},
        {"soup at -2000", awkward_soup(rng, 900, 2.0f, 30.0f, -2000.0f), 3.0, 100.0},
        {"height field", height_field(30, 1.0f, 0.0f), 1.0, 1.0},
        {"height field far away", height_field(24, 0.05f, 1500.0f), 20.0, 0.0},
        {"doubled sphere", doubled_sphere(14, 20, 1.0f, 0.0f), 1.0, 0.5},
    };
    long pruned_walks = 0, long_walks = 0, hits = 0;
    for (Case& c : cases) {
        OwnedMesh literal(c.soup.vertices, c.soup.indices);
        OwnedMesh updated(c.soup.vertices, c.soup.indices);
        OwnedMesh fitted(c.soup.vertices, c.soup.indices);
        OwnedMesh moved(c.soup.vertices, c.soup.indices);
        for (int p = 0; p < 4; ++p) {
            const Matrix pose = p == 0 ? Matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}
                                       : random_pose(rng, c.scale, c.reach);
            Matrix aside = pose;
            aside[3] += 1.0f;
            for (OwnedMesh* m : {&literal, &updated, &fitted}) set_mesh_transform(m->mesh, pose.data());
            // Brought up to date with every node fitted (as before a batch),
            // or fitted lazily from the stale pose.
            constexpr std::uint64_t kMany = std::uint64_t{1} << 40;
            mesh_ray_margins_prepare(updated.mesh, kMany);
            {
                MeshWorkLock lock(fitted.mesh);
                mesh_node_boxes_fit(fitted.mesh);
                mesh_ray_margins_ready(fitted.mesh, kMany);
            }
            std::vector<Ray> rays = awkward_rays(rng, literal.mesh, 300);
            const std::size_t awkward = rays.size();
            constexpr float kLong[] = {1e6f, 1e30f, std::numeric_limits<float>::max(), kInf, -kInf, kNaN};
            for (std::size_t q = 0; q < awkward; q += 2) {
                const Ray r = rays[q];
                rays.push_back(Ray{r.o, r.d, kLong[q / 2 % 6]});
                const float len = std::sqrt(r.d.x * r.d.x + r.d.y * r.d.y + r.d.z * r.d.z);
                const Vec3 behind{r.o.x - 1e4f * r.d.x / len, r.o.y - 1e4f * r.d.y / len, r.o.z - 1e4f * r.d.z / len};
                rays.push_back(Ray{behind, r.d, q % 4 == 0 ? kInf : 1e6f});
            }
            rays.push_back(Ray{Vec3{kNaN, 0, 0}, Vec3{0, 0, 1}, 5.0f});
            rays.push_back(Ray{Vec3{0, 0, 0}, Vec3{kInf, 1, 0}, 5.0f});
            rays.push_back(Ray{rays[0].o, rays[0].d, kInf});
            rays.push_back(Ray{rays[1].o, rays[1].d, 3e38f});
            rays.push_back(Ray{Vec3{0x1.8p100f, 0, 0}, Vec3{-1, 0, 0}, kInf});
            // Finite segments from 2^100 (the records' float tests) and
            // beyond it (the plain walks).
            rays.push_back(Ray{Vec3{0x1p100f, 0.25f, 0.5f}, Vec3{-1, 0, 0}, 3e38f});
            rays.push_back(Ray{Vec3{0x1.8p100f, 0.25f, 0.5f}, Vec3{-1, 0, 0}, 3e38f});
            for (std::size_t q = 0; q < rays.size(); ++q) {
                const Ray& r = rays[q];
                RayHit want = filled(0x5a);
                const int w = literal_closest(literal.mesh, r, want);
                hits += w;
                const bool unbounded = !(r.tmax < 1e6f);
                for (OwnedMesh* m : {&updated, &fitted, &moved}) {
                    if (m == &moved) {
                        set_mesh_transform(m->mesh, aside.data());
                        set_mesh_transform(m->mesh, pose.data());
                    }
                    {
                        MeshWorkLock lock(m->mesh);
                        const bool walked = mesh_segment_walkable(m->mesh, r.o, r.d, r.tmax);
                        // +inf walks with an origin within 2^100; -inf and NaN never do.
                        const bool origin_near = std::fabs(r.o.x) <= 0x1p100f && std::fabs(r.o.y) <= 0x1p100f &&
                                                 std::fabs(r.o.z) <= 0x1p100f;
                        if (unbounded && std::isfinite(r.o.x + r.o.y + r.o.z + r.d.x + r.d.y + r.d.z)) {
                            ASSERT_EQ(walked, r.tmax > 0.0f && (r.tmax < kInf || origin_near)) << c.name << " ray " << q;
                        }
                        if (walked && m != &moved) {
                            ASSERT_TRUE(mesh_ray_margins_ready(m->mesh)) << c.name;
                            ++pruned_walks;
                            if (unbounded) ++long_walks;
                        }
                    }
                    RayHit got = filled(0x5a);
                    const int g = mesh_ray_closest_hit(m->mesh, r.o, r.d, r.tmax, got);
                    ASSERT_EQ(g, w) << c.name << " pose " << p << " ray " << q;
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c.name << " pose " << p << " ray " << q;
                    RayHit first = filled(0x33), first_want = filled(0x33);
                    ASSERT_EQ(mesh_ray_first_hit(m->mesh, r.o, r.d, r.tmax, first),
                              literal_first(literal.mesh, r, first_want))
                        << c.name << " pose " << p << " ray " << q;
                    ASSERT_EQ(std::memcmp(&first, &first_want, sizeof first), 0)
                        << c.name << " first, pose " << p << " ray " << q;
                    ASSERT_TRUE(m->unlocked());
                }
            }
        }
    }
    EXPECT_GT(pruned_walks, 5000);
    EXPECT_GT(long_walks, 2000);
    EXPECT_GT(hits, 2000);
}

// A stack of triangles across the z axis, in shuffled index order, each
// facing +z with its box around the axis but the axis outside it, except
// a few that the axis passes through: a ray down the axis meets every box,
// so the first-hit walk keeps far more pending nodes than its frontier
// holds before it finds the least accepted index, and walks the rest of
// the subtrees it cannot keep depth first.
TEST(RayBounds, FirstHitWalkWithMorePendingNodesThanItsFrontier) {
    constexpr int kLayers = 4000;
    std::mt19937 rng(7);
    std::vector<int> slot(kLayers);
    for (int k = 0; k < kLayers; ++k) slot[k] = k;
    std::shuffle(slot.begin(), slot.end(), rng);
    Soup soup;
    for (int k = 0; k < kLayers; ++k) {
        const float z = 0.01f * static_cast<float>(slot[k]);
        // Every 397th triangle holds the axis, the others leave it just
        // outside their hypotenuse; turned by quarter turns about z.
        const bool holds = k % 397 == 200;
        const float corner[3][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {holds ? -1.0f : 1.0f, holds ? 1.5f : 0.5f}};
        for (const auto& c : corner) {
            float x = c[0], y = c[1];
            for (int turn = 0; turn < k % 4; ++turn) {
                const float was = x;
                x = -y;
                y = was;
            }
            soup.vertices.insert(soup.vertices.end(), {x, y, z});
        }
        const std::uint32_t base = static_cast<std::uint32_t>(3 * k);
        soup.indices.insert(soup.indices.end(), {base, base + 1, base + 2});
    }
    OwnedMesh literal(soup.vertices, soup.indices);
    OwnedMesh walked(soup.vertices, soup.indices);
    mesh_ray_margins_prepare(walked.mesh, std::uint64_t{1} << 40);
    std::uniform_real_distribution<float> near(-0.05f, 0.05f);
    int hits = 0;
    for (int q = 0; q < 40; ++q) {
        const Ray r{Vec3{near(rng), near(rng), 50.0f}, Vec3{0.01f * near(rng), 0.01f * near(rng), -1.0f},
                    q % 2 ? kInf : 60.0f};
        {
            MeshWorkLock lock(walked.mesh);
            ASSERT_TRUE(mesh_segment_walkable(walked.mesh, r.o, r.d, r.tmax));
            ASSERT_TRUE(mesh_ray_margins_ready(walked.mesh));
        }
        RayHit got = filled(0x33), want = filled(0x33);
        const int w = literal_first(literal.mesh, r, want);
        hits += w;
        ASSERT_EQ(mesh_ray_first_hit(walked.mesh, r.o, r.d, r.tmax, got), w) << "ray " << q;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "ray " << q;
        got = filled(0x5a), want = filled(0x5a);
        ASSERT_EQ(mesh_ray_closest_hit(walked.mesh, r.o, r.d, r.tmax, got), literal_closest(literal.mesh, r, want));
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "closest, ray " << q;
    }
    EXPECT_GT(hits, 30);
}

// The records are made by the mesh that owns them, once its pose has
// been asked rays for a RAY_RECORD_TRIANGLES_PER_RAY-th of its
// triangles: before that, and in a view
// of a mesh that has none, the plain walks answer. A view reads the
// records its source made for the pose.
TEST(RayBounds, RecordsAreMadeByTheOwnerOnceThePoseIsAskedEnoughRays) {
    std::mt19937 rng(5);
    const Soup s = awkward_soup(rng, 640, 0.1f, 1.0f, 0.0f);
    OwnedMesh m(s.vertices, s.indices);
    mesh_world_prepare_all(m.mesh);
    MeshData copy = m.mesh;  // a record that reads m's data, as a view does
    {
        MeshWorkLock lock(copy);
        EXPECT_FALSE(mesh_ray_margins_ready(copy, 1000));
    }
    EXPECT_EQ(copy.ray_quads, nullptr);
    // The ray that brings the count to 640 / RAY_RECORD_TRIANGLES_PER_RAY
    // makes them.
    const int needed = static_cast<int>(640 / RAY_RECORD_TRIANGLES_PER_RAY);
    ASSERT_GT(needed, 1);
    const std::vector<Ray> rays = awkward_rays(rng, m.mesh, needed);
    for (int q = 0; q + 1 < needed; ++q) {
        RayHit hit;
        mesh_ray_closest_hit(m.mesh, rays[q].o, rays[q].d, rays[q].tmax, hit);
    }
    EXPECT_NE(m.mesh.ray_margin_epoch, m.mesh.epoch);
    RayHit hit;
    mesh_ray_first_hit(m.mesh, rays[needed - 1].o, rays[needed - 1].d, rays[needed - 1].tmax, hit);
    ASSERT_NE(m.mesh.ray_quads, nullptr);
    EXPECT_EQ(m.mesh.ray_margin_epoch, m.mesh.epoch);
    MeshData view = m.mesh;
    {
        MeshWorkLock lock(view);
        EXPECT_TRUE(mesh_ray_margins_ready(view));
    }
    // A new pose makes them stale; a batch of enough rays remakes them at once.
    const Matrix pose = random_pose(rng, 1.0, 0.3);
    set_mesh_transform(m.mesh, pose.data());
    mesh_ray_margins_prepare(m.mesh, static_cast<std::uint64_t>(needed - 1));
    EXPECT_NE(m.mesh.ray_margin_epoch, m.mesh.epoch);
    mesh_ray_margins_prepare(m.mesh, 1);
    EXPECT_EQ(m.mesh.ray_margin_epoch, m.mesh.epoch);
}

// The records as first written: every triangle read through
// get_triangle_face, its margin with std::fmax, rounded up with nextafter,
// and the largest below each node.
namespace literal_records {
double literal_triangle_margin(const TriangleData& triangle) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    constexpr CREAL EPS = 1e-7f;
    const CREAL n[3] = {-triangle.plane.x, -triangle.plane.y, -triangle.plane.z};
    // A zero normal makes direction . n zero: the test never accepts.
    if (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f) return 0.0;
    const CREAL nx = std::fabs(n[0]), ny = std::fabs(n[1]), nz = std::fabs(n[2]);
    int i, j, k;
    if (nx > ny && nx > nz) {
        i = 1, j = 2, k = 0;
    } else if (nx > ny || nz > ny) {
        i = 0, j = 1, k = 2;
    } else {
        i = 0, j = 2, k = 1;
    }
    const Vec3& p0 = triangle.vertices[0];
    const Vec3& p1 = triangle.vertices[1];
    const Vec3& p2 = triangle.vertices[2];
    const CREAL v0[3] = {p0.x, p0.y, p0.z};
    const CREAL e1f[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
    const CREAL e2f[3] = {p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
    double e1[3], e2[3], A[3];
    double largest = 0.0;
    for (int a = 0; a < 3; ++a) {
        e1[a] = e1f[a];
        e2[a] = e2f[a];
        A[a] = std::fabs(e1[a]) + std::fabs(e2[a]);
        largest = std::fmax(largest, std::fmax(std::fabs(e1[a]), std::fabs(e2[a])));
    }
    if (!(largest <= 0x1p60)) return INF;

    // Products of floats are exact in double; D has one rounding.
    const double P = std::fabs(e2[j] * e1[i]) + std::fabs(e1[j] * e2[i]);
    const double D = e2[j] * e1[i] - e1[j] * e2[i];
    const double Q = P + 2.0 * std::fabs(e2[i] * e2[j]);
    if (!(P >= 0x1p-80) || D == 0.0) return INF;
    const double cond = Q / std::fabs(D) * (1.0 + 0x1p-40);
    if (!(cond <= 0x1p20)) return INF;
    // The branch the test takes: v from row i when |E2j| < EPS, else row j.
    const bool row_i = std::fabs(e2f[j]) < EPS;
    const double pivot = row_i ? std::fabs(e2[i]) : std::fabs(e2[j]);
    const double other = row_i ? std::fabs(e1[i]) : std::fabs(e1[j]);
    if (!(pivot >= 0x1p-90)) return INF;
    const double rho = other / pivot * (1.0 + 0x1p-40);
    const double kappa = 0x1p-21 * cond + 0x1p-23;
    if (!(kappa * (1.0 + rho) <= 0.25)) return INF;
    constexpr double B = 1.0 + 0x1p-20;
    constexpr double U = 0x1p-24;
    const double a0 = 2.1 * U * B + rho * U * B + 0x1p-46;
    const double du = (4.0 / 3.0) * (kappa * (2.0 * B + a0) + 0x1p-46);
    const double dv = a0 + rho * du;
    const double h = double(EPS) + 0x1p-22 + du + dv;
    if (!(h <= 0.125)) return INF;

    // The plane's values at v0, v0 + E1 and v0 + E2, and their rounding.
    const double nd[3] = {n[0], n[1], n[2]};
    const double d = -double(triangle.plane.w);
    double nv0 = 0.0, ne1 = 0.0, ne2 = 0.0, scale = std::fabs(d);
    for (int a = 0; a < 3; ++a) {
        nv0 += nd[a] * double(v0[a]);
        ne1 += nd[a] * e1[a];
        ne2 += nd[a] * e2[a];
        scale += std::fabs(nd[a]) * (std::fabs(double(v0[a])) + A[a]);
    }
    const double s0 = nv0 - d;
    const double s1 = s0 + ne1;
    const double s2 = s0 + ne2;
    const double residual =
        std::fmax(std::fabs(s0), std::fmax(std::fabs(s1), std::fabs(s2))) + 0x1p-50 * scale + 0x1p-140;
    const double nk = std::fabs(nd[k]);
    if (!(residual < INF && std::fabs(d) < INF)) return INF;

    const double mi = (3.0 * h + 0x1p-21) * A[i];
    const double mj = (3.0 * h + 0x1p-21) * A[j];
    const double mk = (3.0 * h + 0x1p-21) * A[k] + ((1.0 + 6.0 * h) * residual + 0x1p-21 * std::fabs(d) + 0x1p-140) / nk +
                      0x1p-22 * (A[i] + A[j]);
    return std::fmax(mi, std::fmax(mj, mk)) * (1.0 + 0x1p-30) + 0x1p-120;
}

CREAL literal_kept(double m) {
    if (std::isnan(m)) return kInf;
    CREAL f = static_cast<CREAL>(m);
    if (double(f) < m) f = std::nextafter(f, kInf);
    return f;
}

// Per node: the largest kept margin below it.
std::vector<CREAL> node_margins(MeshData& mesh) {
    const MeshBvh& bvh = mesh.bvh;
    std::vector<CREAL> per_triangle(mesh_triangle_count(mesh)), per_node(bvh.node_count);
    TriangleData tri;
    for (CUINT32 t = 0; t < per_triangle.size(); ++t) {
        get_triangle_face(mesh, t, tri);
        per_triangle[t] = literal_kept(literal_triangle_margin(tri));
    }
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CREAL m = 0.0f;
        if (node.count == 0) {
            m = std::max(per_node[node.first], per_node[node.first + 1]);
        } else {
            for (CUINT32 q = node.first; q < node.first + node.count; ++q) m = std::max(m, per_triangle[bvh.order[q]]);
        }
        per_node[n] = m;
    }
    return per_node;
}

}  // namespace literal_records

// The records the pass makes, bit for bit against the literal computation:
// every record's boxes, margins, least indices and references and the
// root's margin, on awkward soups (slivers, needles, zero-area
// triangles), triangles too large to bound (an odd count) and a height
// field, at several poses, with the plane cache cold and partly filled;
// and ray_triangle_margin itself on
// those triangles with their plane moved off, made NaN or zero, and with a
// NaN or infinite corner.
TEST(RayBounds, RecordsMatchTheLiteralComputation) {
    std::mt19937 rng(41);
    Soup huge = awkward_soup(rng, 301, 0.5f, 1.0f, 0.0f);  // an odd count
    for (std::size_t k = 0; k < 60; ++k) huge.vertices[9 * k] *= 3e18f;
    const Soup soups[] = {awkward_soup(rng, 1200, 0.08f, 1.0f, 0.0f), awkward_soup(rng, 900, 1e-3f, 0.02f, 2000.0f),
                          huge, height_field(28, 1.0f, 0.0f), doubled_sphere(10, 16, 1.0f, 0.0f)};
    long compared = 0, ranged = 0;
    for (const Soup& s : soups) {
        OwnedMesh m(s.vertices, s.indices);
        for (int p = 0; p < 4; ++p) {
            const Matrix pose = p == 0 ? Matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}
                                       : random_pose(rng, 2.0, 1.0);
            set_mesh_transform(m.mesh, pose.data());
            // Fill the plane cache for a third of the triangles at some
            // poses: the pass computes planes, get_triangle_face reads them.
            if (p % 2 == 1)
                for (CUINT32 t = 0; t < m.triangle_count(); t += 3) m.triangle(t);
            mesh_ray_margins_prepare(m.mesh, std::uint64_t{1} << 40);
            MeshWorkLock lock(m.mesh);
            ASSERT_TRUE(mesh_ray_margins_ready(m.mesh));
            const std::vector<CREAL> expected = literal_records::node_margins(m.mesh);
            EXPECT_EQ(std::bit_cast<CUINT32>(m.mesh.root_ray_margin), std::bit_cast<CUINT32>(expected[0]));
            // From the root's record down: the lanes of the record of node n
            // are its children with the inner one of largest model surface
            // split into its children while fewer than four, each with its
            // node's box, margin and least index, and a range holding the
            // normal of every triangle below it the test can accept; a
            // lane of at most RAY_LEAF_MOST triangles refers to them, a
            // larger one to a record of its own, each record reached once.
            const MeshBvh& bvh = m.mesh.bvh;
            std::vector<CUINT32> span_first(bvh.node_count), span_count(bvh.node_count);
            for (CUINT32 n = bvh.node_count; n-- > 0;) {
                const BvhNode& node = bvh.nodes[n];
                span_first[n] = node.count > 0 ? node.first : span_first[node.first];
                span_count[n] = node.count > 0 ? node.count : span_count[node.first] + span_count[node.first + 1];
            }
            std::vector<char> reached(m.mesh.ray_quad_count, 0);
            std::vector<std::pair<CUINT32, CUINT32>> todo;  // (node, record)
            if (bvh.nodes[0].count == 0) todo.emplace_back(0, 0);
            while (!todo.empty()) {
                const auto [n, q] = todo.back();
                todo.pop_back();
                ASSERT_LT(q, m.mesh.ray_quad_count);
                ASSERT_FALSE(reached[q]) << q;
                reached[q] = 1;
                std::vector<CUINT32> lanes = {bvh.nodes[n].first, bvh.nodes[n].first + 1};
                while (lanes.size() < 4) {
                    std::size_t widest = lanes.size();
                    double most = -1.0;
                    for (std::size_t c = 0; c < lanes.size(); ++c) {
                        const BvhNode& node = bvh.nodes[lanes[c]];
                        const double e[3] = {double(node.hi[0]) - node.lo[0], double(node.hi[1]) - node.lo[1],
                                             double(node.hi[2]) - node.lo[2]};
                        const double area = e[0] * e[1] + e[1] * e[2] + e[2] * e[0];
                        if (node.count == 0 && area > most) widest = c, most = area;
                    }
                    if (widest == lanes.size()) break;
                    const CUINT32 first = bvh.nodes[lanes[widest]].first;
                    lanes[widest] = first;
                    lanes.push_back(first + 1);
                }
                const RayNodeQuad& quad = m.mesh.ray_quads[q];
                for (int c = 0; c < 4; ++c) {
                    if (c >= static_cast<int>(lanes.size())) {
                        ASSERT_EQ(quad.ref[c], RAY_NO_NODE);
                        continue;
                    }
                    const CUINT32 g = lanes[c];
                    const aabb3f& b = m.mesh.node_boxes[g];
                    const CREAL box[6] = {quad.lo[0][c], quad.hi[0][c], quad.lo[1][c],
                                          quad.hi[1][c], quad.lo[2][c], quad.hi[2][c]};
                    const CREAL want[6] = {b.minX, b.maxX, b.minY, b.maxY, b.minZ, b.maxZ};
                    ASSERT_EQ(std::memcmp(box, want, sizeof box), 0) << g;
                    ASSERT_EQ(std::bit_cast<CUINT32>(quad.margin[c]), std::bit_cast<CUINT32>(expected[g])) << g;
                    ASSERT_EQ(quad.least[c], bvh.least[g]) << g;
                    if (span_count[g] <= RAY_LEAF_MOST) {
                        ASSERT_EQ(quad.ref[c], RAY_LEAF_FLAG | span_count[g] << 28 | span_first[g]) << g;
                    } else {
                        ASSERT_EQ(quad.ref[c] & RAY_LEAF_FLAG, 0u) << g;
                        todo.emplace_back(g, quad.ref[c]);
                    }
                    ranged += m.mesh.ray_facing ? 1 : 0;
                    for (CUINT32 k = span_first[g]; k < span_first[g] + span_count[g] && m.mesh.ray_facing; ++k) {
                        TriangleData tri;
                        get_triangle_face(m.mesh, bvh.order[k], tri);
                        const float n3[3] = {-tri.plane.x, -tri.plane.y, -tri.plane.z};
                        if (std::isnan(n3[0]) || std::isnan(n3[1]) || std::isnan(n3[2])) continue;
                        for (int a = 0; a < 3; ++a) {
                            ASSERT_LE(quad.normal[0][a][c], double(n3[a]) * RAY_NORMAL_STEPS) << g;
                            ASSERT_GE(quad.normal[1][a][c], double(n3[a]) * RAY_NORMAL_STEPS) << g;
                        }
                    }
                    ++compared;
                }
            }
            EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), static_cast<long>(m.mesh.ray_quad_count));
            TriangleData tri;
            for (CUINT32 t = 0; t < mesh_triangle_count(m.mesh); ++t) {
                get_triangle_face(m.mesh, t, tri);
                // Planes off their triangle: moved, infinitely far, NaN; a
                // NaN normal (|n_k| = 0 with n = (NaN, 0, 0)) and a zero one.
                const Vec4 planes[] = {tri.plane,
                                       {tri.plane.x, tri.plane.y, tri.plane.z, tri.plane.w + 0.25f},
                                       {tri.plane.x, tri.plane.y, tri.plane.z, tri.plane.w - 3e30f},
                                       {tri.plane.x, tri.plane.y, tri.plane.z, kInf},
                                       {tri.plane.x, tri.plane.y, tri.plane.z, kNaN},
                                       {kNaN, tri.plane.y, tri.plane.z, tri.plane.w},
                                       {kNaN, 0.0f, 0.0f, tri.plane.w},
                                       {0.0f, 0.0f, 0.0f, tri.plane.w}};
                // And a corner with a NaN or infinite coordinate.
                for (int corner = -1; corner < 6; ++corner) {
                    TriangleData bent = tri;
                    if (corner >= 0) {
                        float* xyz = &bent.vertices[1 + corner % 2].x;
                        xyz[corner % 3] = corner < 3 ? kNaN : -kInf;
                    }
                    for (std::size_t c = 0; c < std::size(planes); ++c) {
                        TriangleData moved = bent;
                        moved.plane = planes[c];
                        const double a = ray_triangle_margin(moved);
                        const double b = literal_records::literal_triangle_margin(moved);
                        ASSERT_TRUE(std::memcmp(&a, &b, sizeof a) == 0) << t << " corner " << corner << " case " << c;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 4000);
    EXPECT_GT(ranged, 2000);
}
