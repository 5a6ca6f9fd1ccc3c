// Per-call times of the shape and ray queries on a real mesh and on a
// generated 1,000,000-triangle mesh.
//
//   shapes_bench [data_dir] [calls]
//
// data_dir (empty for the default) is examples/data beside this source
// unless given; calls defaults to 10000.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../tests/core/ply_reader.h"
#include "bench_data.h"
#include "core/collision/shapes.h"

using namespace colmesh;

namespace {

// Times sphere, capsule, ray and plane queries against a scanned mesh and a generated one. Main
// builds each BenchMesh in turn and hands it to bench_mesh, which draws the inputs first and then
// passes one lambda per query to time_query. Each timing becomes a Row in a vector shared by both
// meshes, and the table is printed once both are done. BenchMesh keeps its own vertex array beside
// the mesh, and the query inputs are placed from it.
struct BenchMesh {
    BufferManagerPair pair;
    MeshData mesh;
    std::vector<float> vertices;

    // The argument has been moved from, so the body must read the member. update_mesh_data runs
    // here, outside the timed loops.
    BenchMesh(std::vector<float> v, const std::vector<std::uint32_t>& indices) : vertices(std::move(v)) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size() / 3), indices.data(),
                              static_cast<CUINT32>(indices.size()));
        update_mesh_data(mesh);
    }
    ~BenchMesh() {
        // Buffer ids hold the address of their manager, so the mesh has to go while both managers
        // still exist.
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    // A copy would carry buffer ids that still point into the first object's pair, and both
    // destructors would release them.
    BenchMesh(const BenchMesh&) = delete;
    BenchMesh& operator=(const BenchMesh&) = delete;

    CUINT32 vertex_count() const { return static_cast<CUINT32>(vertices.size() / 3); }
    Vec3 vertex(CUINT32 i) const { return Vec3{vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
};

// A wavy height field of 500 x 1000 quads, two triangles each.
void make_grid(std::vector<float>& v, std::vector<std::uint32_t>& idx) {
    // Gives 501 x 1001 = 501,501 vertices and 500 x 1000 x 2 = 1,000,000 triangles.
    const CUINT32 nx = 500, ny = 1000;
    for (CUINT32 j = 0; j <= ny; ++j)
        for (CUINT32 i = 0; i <= nx; ++i) {
            const float x = static_cast<float>(i) * 0.01f, y = static_cast<float>(j) * 0.01f;
            v.insert(v.end(), {x, y, 0.05f * std::sin(3.0f * x) * std::cos(2.0f * y)});
        }
    for (CUINT32 j = 0; j < ny; ++j)
        for (CUINT32 i = 0; i < nx; ++i) {
            // A row holds nx + 1 vertices, so c and d lie one row above a and b. For i = 0, j = 1
            // the corners are 501, 502, 1002 and 1003. Both triangles share the diagonal a-d and
            // wind counterclockwise seen from +z.
            const CUINT32 a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
            idx.insert(idx.end(), {a, b, d, a, d, c});
        }
}

struct Row {
    std::string mesh, query;
    int calls;
    double total_ms;
    double mean_results;
};

// Each run(i) returns its number of results. The clock is read only around the whole loop, so its
// own cost is spread over the calls; calls must be at least 1 for the mean.
template <typename F>
Row time_query(const std::string& mesh, const std::string& query, int calls, F&& run) {
    double results = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) results += run(i);
    const auto end = std::chrono::steady_clock::now();
    return Row{mesh, query, calls, std::chrono::duration<double, std::milli>(end - start).count(), results / calls};
}

void bench_mesh(const std::string& name, BenchMesh& m, int calls, std::vector<Row>& rows) {
    const aabb3f& b = m.mesh.box_set.global_bound;
    const float extent = std::max({b.maxX - b.minX, b.maxY - b.minY, b.maxZ - b.minZ});
    const Vec3 centre{(b.minX + b.maxX) * 0.5f, (b.minY + b.maxY) * 0.5f, (b.minZ + b.maxZ) * 0.5f};
    // The fixed seed repeats the same draws on each run, so the order of the draws below is part
    // of the workload.
    std::mt19937 rng(1);
    std::uniform_int_distribution<CUINT32> pick(0, m.vertex_count() - 1);
    std::uniform_real_distribution<float> jitter(-0.01f * extent, 0.01f * extent);
    std::normal_distribution<float> gauss(0.0f, 1.0f);

    std::vector<Vec3> points(calls), others(calls), directions(calls);
    std::vector<Vec4> planes(calls);
    for (int i = 0; i < calls; ++i) {
        const Vec3 p = m.vertex(pick(rng));
        points[i] = Vec3{p.x + jitter(rng), p.y + jitter(rng), p.z + jitter(rng)};
        others[i] = Vec3{points[i].x + 2 * jitter(rng), points[i].y + 2 * jitter(rng), points[i].z + 2 * jitter(rng)};
        // Three normal deviates scaled to unit length give directions spread evenly over the
        // sphere. The plane offset w stays 0 until the cap loop sets it.
        const Vec3 n{gauss(rng), gauss(rng), gauss(rng)};
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        planes[i] = Vec4{n.x / len, n.y / len, n.z / len, 0.0f};
    }
    // Rays from a sphere around the mesh towards random vertices; with
    // tmax 2 they run past their target.
    std::vector<Vec3> origins(calls);
    for (int i = 0; i < calls; ++i) {
        const Vec3 p = m.vertex(pick(rng));
        Vec3 away{gauss(rng), gauss(rng), gauss(rng)};
        const float len = std::sqrt(away.x * away.x + away.y * away.y + away.z * away.z);
        // The half diagonal of a box is at most 0.87 of its longest side, so a start at distance
        // extent from the centre lies outside the bound.
        origins[i] = Vec3{centre.x + away.x / len * extent, centre.y + away.y / len * extent,
                          centre.z + away.z / len * extent};
        // Left at full length: origin plus direction is the target vertex, which puts it at t = 1.
        directions[i] = Vec3{p.x - origins[i].x, p.y - origins[i].y, p.z - origins[i].z};
    }
    // Planes cutting a thin cap off the mesh: offset just past the least
    // vertex along the normal, so few vertices are reported.
    for (Vec4& pl : planes) {
        float lowest = 3.4e38f;
        // Sampling one vertex in 97 keeps the setup short: 5,171 instead of 501,501 per plane on
        // the grid. The sampled least can lie above the true one, which makes the cap somewhat
        // deeper.
        for (CUINT32 v = 0; v < m.vertex_count(); v += 97) {
            const Vec3 p = m.vertex(v);
            lowest = std::min(lowest, pl.x * p.x + pl.y * p.y + pl.z * p.z);
        }
        pl.w = lowest + 0.002f * extent;
    }

    // A point is up to 1% of the extent off its vertex on each axis, up to 1.73% in all, so a
    // sphere of this radius need not reach that vertex.
    const float radius = 0.01f * extent;
    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    ScopedDynArray<Vec4> below;
    rows.push_back(time_query(name, "sphere", calls, [&](int i) {
        mesh_sphere_collision(m.mesh, points[i], radius, contacts.a, 0);
        return contacts.a.count;
    }));
    // Built before the timer starts, so that only the query itself is measured.
    std::vector<CapsuleData> capsules(calls);
    for (int i = 0; i < calls; ++i) capsules[i] = CapsuleData{radius, points[i], others[i]};
    rows.push_back(time_query(name, "capsule", calls, [&](int i) {
        mesh_capsule_collision(m.mesh, capsules[i], contacts.a, 0);
        return contacts.a.count;
    }));
    RayHit hit;
    rows.push_back(time_query(name, "ray first", calls, [&](int i) {
        // A hit counts as one result, so the mean is the share of rays that hit.
        return static_cast<CUINT32>(mesh_ray_first_hit(m.mesh, origins[i], directions[i], 2.0f, hit));
    }));
    rows.push_back(time_query(name, "ray closest", calls, [&](int i) {
        return static_cast<CUINT32>(mesh_ray_closest_hit(m.mesh, origins[i], directions[i], 2.0f, hit));
    }));
    rows.push_back(time_query(name, "plane", calls, [&](int i) {
        mesh_plane_collision(m.mesh, planes[i], below.a, 0);
        return below.a.count;
    }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data_dir = bench_data_dir(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1, which keeps the divisions by calls
    // defined.
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;

    std::vector<Row> rows;
    {
        // Each mesh lives in its own block, so the first is destroyed before the second is built.
        const ply_test::PlyMesh ply = ply_test::read_ply(data_dir + "/dragon_res3.ply");
        if (!ply.ok) {
            std::fprintf(stderr, "dragon_res3.ply: %s\n", ply.error.c_str());
            return 1;
        }
        std::vector<std::uint32_t> idx(ply.indices.begin(), ply.indices.end());
        BenchMesh m(ply.vertices, idx);
        bench_mesh("dragon_res3 (47,794 tris)", m, calls, rows);
    }
    {
        std::vector<float> v;
        std::vector<std::uint32_t> idx;
        make_grid(v, idx);
        BenchMesh m(std::move(v), idx);
        bench_mesh("grid (1,000,000 tris)", m, calls, rows);
    }

    std::printf("%-26s %-12s %8s %12s %12s %12s\n", "mesh", "query", "calls", "total ms", "us/call", "results/call");
    for (const Row& r : rows)
        std::printf("%-26s %-12s %8d %12.1f %12.2f %12.2f\n", r.mesh.c_str(), r.query.c_str(), r.calls, r.total_ms,
                    1000.0 * r.total_ms / r.calls, r.mean_results);
    return 0;
}
