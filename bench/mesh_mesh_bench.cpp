// Mesh-mesh collision timings on the example meshes: bunny against a
// displaced bunny, the dragon (res3) against a rotated copy, and a
// 599-triangle part of the bunny (exhaustive pair search). Prints per-call
// times, candidate pairs, raw and merged contacts, and the merge time of
// the largest raw contact set; then first contacts asked again and again
// at one pose of new meshes, also with the pose left to the queries (the
// module's state after TriMesh.transform), call by call.
//
// Then a pose sweep as in bench/workloads_meshmesh.py: the dragon scaled to
// the bunny's size, moved to random poses around the bunny; per pose the
// transform plus the first contact, all contacts, or the touch test of the
// pose batches (median and mean per pose).
//
// Usage: mesh_mesh_bench [data dir]   (default: examples/data of the tree)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/core/ply_reader.h"
#include "bench_data.h"
#include "core/collision/mesh_mesh.h"
#include "core/collision/triangle_triangle.h"

using namespace colmesh;
using Clock = std::chrono::steady_clock;

namespace {

struct Mesh {
    BufferManagerPair pair;
    MeshData mesh;
    // With update false the pose is left to the queries, as the module
    // leaves it after TriMesh.transform.
    Mesh(const std::vector<Vec3>& v, const std::vector<CUINT32>& idx, const Mat4& transform, bool update = true) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, v.data(), static_cast<CUINT32>(v.size()), idx.data(),
                              static_cast<CUINT32>(idx.size()));
        set_mesh_transform(mesh, transform.m);
        if (update) update_mesh_data(mesh);
    }
    ~Mesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
};

struct Model {
    std::vector<Vec3> vertices;
    std::vector<CUINT32> indices;
    Vec3 centre{0, 0, 0};
};

bool load(const std::string& path, Model& model, CUINT32 max_triangles = 0xffffffffu) {
    const ply_test::PlyMesh m = ply_test::read_ply(path);
    if (!m.ok) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), m.error.c_str());
        return false;
    }
    Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    for (std::size_t k = 0; k + 2 < m.vertices.size(); k += 3) {
        const Vec3 v{m.vertices[k], m.vertices[k + 1], m.vertices[k + 2]};
        model.vertices.push_back(v);
        lo = Vec3{std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = Vec3{std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
    }
    const std::size_t n = std::min<std::size_t>(m.indices.size() / 3, max_triangles) * 3;
    for (std::size_t k = 0; k < n; ++k) model.indices.push_back(static_cast<CUINT32>(m.indices[k]));
    model.centre = Vec3{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    return true;
}

Mat4 identity() { return Mat4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

Mat4 translation(CREAL x, CREAL y, CREAL z) { return Mat4{{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}}; }

// Rotation by angle (radians) about the y axis through point c.
Mat4 rotation_y_about(double angle, const Vec3& c) {
    const double co = std::cos(angle), si = std::sin(angle);
    const double tx = c.x - (co * c.x + si * c.z);
    const double tz = c.z - (-si * c.x + co * c.z);
    return Mat4{{CREAL(co), 0, CREAL(si), CREAL(tx), 0, 1, 0, 0, CREAL(-si), 0, CREAL(co), CREAL(tz), 0, 0, 0, 1}};
}

// Uniformly distributed rotations from random unit quaternions, placed at
// centre + (u - 0.5) * 2 * size per axis.
std::vector<Mat4> random_poses(std::size_t n, const Vec3& lo, const Vec3& hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<Mat4> out;
    const double c[3] = {0.5 * (double(lo.x) + hi.x), 0.5 * (double(lo.y) + hi.y), 0.5 * (double(lo.z) + hi.z)};
    const double s[3] = {double(hi.x) - lo.x, double(hi.y) - lo.y, double(hi.z) - lo.z};
    for (std::size_t k = 0; k < n; ++k) {
        double q[4];
        double len = 0;
        for (double& v : q) {
            v = normal(rng);
            len += v * v;
        }
        len = std::sqrt(len);
        const double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
        double t[3];
        for (int a = 0; a < 3; ++a) t[a] = c[a] + (uniform(rng) - 0.5) * s[a] * 2.0;
        out.push_back(Mat4{{CREAL(1 - 2 * (y * y + z * z)), CREAL(2 * (x * y - z * w)), CREAL(2 * (x * z + y * w)),
                            CREAL(t[0]), CREAL(2 * (x * y + z * w)), CREAL(1 - 2 * (x * x + z * z)),
                            CREAL(2 * (y * z - x * w)), CREAL(t[1]), CREAL(2 * (x * z - y * w)),
                            CREAL(2 * (y * z + x * w)), CREAL(1 - 2 * (x * x + y * y)), CREAL(t[2]), 0, 0, 0, 1}});
    }
    return out;
}

CUINT32 candidate_pairs(const MeshData& a, const MeshData& b) {
    ScopedDynArray<IndexPair> pairs;
    if (boxset_has_sort_data(a.box_set) && boxset_has_sort_data(b.box_set))
        boxset_pairs_sorted(a.box_set, b.box_set, pairs.a);
    else
        boxset_pairs_brute(a.box_set, b.box_set, pairs.a);
    return pairs.a.count;
}

// The contacts before merging, gathered the way the query does.
void raw_contacts(MeshData& a, MeshData& b, ContactArray& raw) {
    raw.count = 0;
    ScopedDynArray<IndexPair> pairs;
    if (boxset_has_sort_data(a.box_set) && boxset_has_sort_data(b.box_set))
        boxset_pairs_sorted(a.box_set, b.box_set, pairs.a);
    else
        boxset_pairs_brute(a.box_set, b.box_set, pairs.a);
    lock_mesh_work_data(a);
    lock_mesh_work_data(b);
    auto one_side = [](const Vec4& p, const TriangleData& t) {
        CREAL s[3];
        for (int i = 0; i < 3; ++i) s[i] = p.x * t.vertices[i].x + p.y * t.vertices[i].y + p.z * t.vertices[i].z - p.w;
        return s[1] * s[0] > 0.0f && s[2] * s[0] > 0.0f;
    };
    for (CUINT32 k = 0; k < pairs.a.count; ++k) {
        TriangleData t1, t2;
        get_triangle_data(a, pairs.a.items[k].first, t1);
        get_triangle_data(b, pairs.a.items[k].second, t2);
        if (one_side(t2.plane, t1) || one_side(t1.plane, t2)) continue;
        TriangleContact tc;
        if (!triangle_triangle_contact(t1, t2, tc)) continue;
        for (CUINT32 p = 0; p < tc.point_count; ++p)
            dynarray_append(raw, ContactData{tc.points[p], tc.normal, tc.depth, &a, &b, pairs.a.items[k].first,
                                             pairs.a.items[k].second});
    }
    unlock_mesh_work_data(a);
    unlock_mesh_work_data(b);
}

// Median and minimum over repeated runs (at least 3, about 0.3 s).
template <typename F>
void time_it(F&& f, double& median_us, double& min_us) {
    std::vector<double> samples;
    const auto start = Clock::now();
    while (samples.size() < 3 || (samples.size() < 1000 && Clock::now() - start < std::chrono::milliseconds(300))) {
        const auto t0 = Clock::now();
        f();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    median_us = samples[samples.size() / 2];
    min_us = samples.front();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = bench_data_dir(argc, argv);
    Model bunny, bunny_part, dragon;
    if (!load(dir + "/bunny.ply", bunny) || !load(dir + "/bunny.ply", bunny_part, 599) ||
        !load(dir + "/dragon_res3.ply", dragon))
        return 1;

    const Mat4 shift = translation(1.0f, 0.5f, 0.3f);
    auto b1 = std::make_unique<Mesh>(bunny.vertices, bunny.indices, identity());
    auto b2 = std::make_unique<Mesh>(bunny.vertices, bunny.indices, shift);
    auto bp1 = std::make_unique<Mesh>(bunny_part.vertices, bunny_part.indices, identity());
    auto bp2 = std::make_unique<Mesh>(bunny_part.vertices, bunny_part.indices, shift);
    auto d1 = std::make_unique<Mesh>(dragon.vertices, dragon.indices, identity());
    auto d2 = std::make_unique<Mesh>(dragon.vertices, dragon.indices, rotation_y_about(0.5, dragon.centre));
    auto d10 = std::make_unique<Mesh>(dragon.vertices, dragon.indices,
                                      rotation_y_about(10.0 * 3.14159265358979323846 / 180.0, dragon.centre));

    struct Case {
        const char* name;
        Mesh* a;
        Mesh* b;
    };
    const Case cases[] = {
        {"bunny vs bunny+(1,0.5,0.3)", b1.get(), b2.get()},
        {"bunny599 vs bunny599+(1,0.5,0.3)", bp1.get(), bp2.get()},
        {"dragon_res3 vs rotated 0.5 rad (y)", d1.get(), d2.get()},
        {"dragon_res3 vs rotated 10 deg (y)", d1.get(), d10.get()},
    };

    std::printf("%-36s %13s %6s %10s %12s %9s %9s %12s %12s\n", "case", "tris", "first", "pairs", "search_us", "raw",
                "merged", "median_us", "min_us");
    ScopedDynArray<ContactData> largest_raw(CONTACT_ARRAY_CAPACITY);
    const char* largest_name = "";
    for (const Case& c : cases) {
        CUINT32 pairs = 0;
        double pair_median_us = 0, pair_min_us = 0;
        time_it([&] { pairs = candidate_pairs(c.a->mesh, c.b->mesh); }, pair_median_us, pair_min_us);
        ScopedDynArray<ContactData> raw(CONTACT_ARRAY_CAPACITY);
        raw_contacts(c.a->mesh, c.b->mesh, raw.a);
        const CUINT32 raw_all = raw.a.count;
        if (raw.a.count > largest_raw.a.count) {
            std::swap(raw.a, largest_raw.a);
            largest_name = c.name;
        }
        for (int first_only : {0, 1}) {
            ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
            double median_us = 0, min_us = 0;
            time_it([&] { mesh_mesh_collision(c.a->mesh, c.b->mesh, out.a, first_only); }, median_us, min_us);
            const CUINT32 raw_count = first_only ? out.a.count : raw_all;
            std::printf("%-36s %6u/%-6u %6d %10u %12.1f %9u %9u %12.1f %12.1f\n", c.name,
                        mesh_triangle_count(c.a->mesh), mesh_triangle_count(c.b->mesh), first_only, pairs,
                        pair_median_us, raw_count, out.a.count, median_us, min_us);
        }
    }

    // A pose asked again and again for its first contact only (a part at
    // rest on a fixture): new meshes, so that no all-contacts call has been
    // made at the pose; the median and the mean over the first 1000 calls
    // (the mean includes a fitting of the node boxes once it pays off).
    std::printf("\nfirst contact only, 1000 calls at one pose on new meshes\n%-36s %12s %12s\n", "case", "median_us",
                "mean_us");
    auto repeated = [](const char* name, const Model& model, const Mat4& pose_b) {
        Mesh a(model.vertices, model.indices, identity()), b(model.vertices, model.indices, pose_b);
        ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
        std::vector<double> samples;
        double total = 0;
        for (int k = 0; k < 1000; ++k) {
            const auto t0 = Clock::now();
            mesh_mesh_collision(a.mesh, b.mesh, out.a, 1);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            total += samples.back();
        }
        std::sort(samples.begin(), samples.end());
        std::printf("%-36s %12.1f %12.1f\n", name, samples[samples.size() / 2], total / 1000);
    };
    repeated("bunny vs bunny+(1,0.5,0.3)", bunny, shift);
    repeated("dragon_res3 vs rotated 10 deg (y)", dragon,
             rotation_y_about(10.0 * 3.14159265358979323846 / 180.0, dragon.centre));

    // The same pose as the module's benchmark row meets it: a at the
    // identity of its construction, b posed and left to the queries. Per
    // call number, the median over 20 new pairs of meshes (the first calls
    // at a pose compute world data and wait for the branch predictors to
    // learn the walk), then the median of calls 50 to 200.
    {
        const Mat4 pose_b = rotation_y_about(10.0 * 3.14159265358979323846 / 180.0, dragon.centre);
        std::vector<std::vector<double>> calls(6);
        std::vector<double> later;
        ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
        for (int round = 0; round < 20; ++round) {
            Mesh a(dragon.vertices, dragon.indices, identity()), b(dragon.vertices, dragon.indices, pose_b, false);
            for (int k = 0; k < 200; ++k) {
                const auto t0 = Clock::now();
                mesh_mesh_collision(a.mesh, b.mesh, out.a, 1);
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                if (k < 6) calls[k].push_back(us);
                if (k >= 50) later.push_back(us);
            }
        }
        std::printf("\nfirst contact, dragon_res3 vs rotated 10 deg (y), b posed without an update\n%-12s", "call");
        for (int k = 0; k < 6; ++k) std::printf(" %9d", k + 1);
        std::printf(" %9s\n%-12s", "50-200", "median_us");
        for (std::vector<double>& c : calls) {
            std::sort(c.begin(), c.end());
            std::printf(" %9.1f", c[c.size() / 2]);
        }
        std::sort(later.begin(), later.end());
        std::printf(" %9.1f\n", later[later.size() / 2]);
    }

    ScopedDynArray<ContactData> merged(CONTACT_ARRAY_CAPACITY);
    double median_us = 0, min_us = 0;
    time_it([&] { merge_contacts(largest_raw.a, merged.a); }, median_us, min_us);
    std::printf("\nmerge of the largest raw set (%s): %u -> %u contacts, median %.1f us, min %.1f us\n",
                largest_name, largest_raw.a.count, merged.a.count, median_us, min_us);

    // Pose sweep: the dragon scaled to the bunny's diagonal, centred on its
    // own origin, at random poses around the bunny.
    Vec3 blo{1e30f, 1e30f, 1e30f}, bhi{-1e30f, -1e30f, -1e30f}, dlo = blo, dhi = bhi;
    for (const Vec3& v : bunny.vertices) {
        blo = Vec3{std::min(blo.x, v.x), std::min(blo.y, v.y), std::min(blo.z, v.z)};
        bhi = Vec3{std::max(bhi.x, v.x), std::max(bhi.y, v.y), std::max(bhi.z, v.z)};
    }
    for (const Vec3& v : dragon.vertices) {
        dlo = Vec3{std::min(dlo.x, v.x), std::min(dlo.y, v.y), std::min(dlo.z, v.z)};
        dhi = Vec3{std::max(dhi.x, v.x), std::max(dhi.y, v.y), std::max(dhi.z, v.z)};
    }
    auto diag = [](const Vec3& a, const Vec3& b) {
        const double x = double(b.x) - a.x, y = double(b.y) - a.y, z = double(b.z) - a.z;
        return std::sqrt(x * x + y * y + z * z);
    };
    const double scale = diag(blo, bhi) / diag(dlo, dhi);
    std::vector<Vec3> scaled;
    for (const Vec3& v : dragon.vertices)
        scaled.push_back(Vec3{CREAL((v.x - dragon.centre.x) * scale), CREAL((v.y - dragon.centre.y) * scale),
                              CREAL((v.z - dragon.centre.z) * scale)});
    const std::size_t pose_count = argc > 2 ? std::size_t(std::atoi(argv[2])) : 1000;
    const std::vector<Mat4> poses = random_poses(pose_count, blo, bhi, 11);
    auto fixed = std::make_unique<Mesh>(bunny.vertices, bunny.indices, identity());
    auto moving = std::make_unique<Mesh>(scaled, dragon.indices, identity());
    std::printf("\npose sweep, %zu poses of the scaled dragon around the bunny (transform + query, per pose)\n",
                poses.size());
    std::printf("%-24s %10s %12s %12s\n", "query", "touching", "median_us", "mean_us");
    for (int kind : {1, 0, 2}) {
        std::vector<double> samples;
        std::size_t touching = 0;
        for (int round = 0; round < 3; ++round) {
            touching = 0;
            for (const Mat4& pose : poses) {
                ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
                const auto t0 = Clock::now();
                set_mesh_transform(moving->mesh, pose.m);
                bool hit;
                if (kind == 2) {
                    hit = mesh_mesh_touch(moving->mesh, fixed->mesh);
                } else {
                    mesh_mesh_collision(fixed->mesh, moving->mesh, out.a, kind);
                    hit = out.a.count > 0;
                }
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                touching += hit;
            }
        }
        double sum = 0;
        for (double x : samples) sum += x;
        std::sort(samples.begin(), samples.end());
        std::printf("%-24s %10zu %12.2f %12.2f\n", kind == 1 ? "first contact" : kind == 0 ? "all contacts" : "touch",
                    touching, samples[samples.size() / 2], sum / double(samples.size()));
    }
    return 0;
}
