// One ray per call on the dragon (res3), in the core alone: the rays of
// bench/workloads_rays.py (from a sphere around the mesh towards random
// points of its box, tmax 2.5 diagonals; drawn here with the C++ generator,
// so the same distribution, not the same rays), once the pose's ray records
// are made. Per query: the median, mean and tail of the time per call, and
// the hit count.
//
//   ray_walk_bench [data dir]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/core/ply_reader.h"
#include "bench_data.h"
#include "core/collision/ray_bounds.h"
#include "core/collision/shapes.h"
#include "core/mesh/mesh.h"
#include "core/mesh/mesh_world.h"

using namespace colmesh;
using Clock = std::chrono::steady_clock;

namespace {

struct Ray {
    Vec3 origin, direction;
};

struct Stats {
    double median, mean, p90, p99;
};

Stats stats(std::vector<double> ns) {
    double sum = 0.0;
    for (const double v : ns) sum += v;
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) { return ns[static_cast<std::size_t>(q * double(ns.size() - 1))]; };
    return Stats{at(0.5), sum / double(ns.size()), at(0.9), at(0.99)};
}

template <typename Query>
void run(const char* name, MeshData& mesh, const std::vector<Ray>& rays, CREAL tmax, Query query) {
    // Every ray timed alone, over several rounds; per ray its least time.
    std::vector<double> best(rays.size(), 1e30);
    int hits = 0;
    for (int round = 0; round < 7; ++round) {
        hits = 0;
        for (std::size_t k = 0; k < rays.size(); ++k) {
            RayHit hit;
            const auto t0 = Clock::now();
            hits += query(mesh, rays[k].origin, rays[k].direction, tmax, hit);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            best[k] = std::min(best[k], ns);
        }
    }
    const Stats s = stats(best);
    std::printf("%-28s median %7.1f ns  mean %7.1f  p90 %7.1f  p99 %7.1f  hits %d / %zu\n", name, s.median, s.mean,
                s.p90, s.p99, hits, rays.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = bench_data_dir(argc, argv);
    const ply_test::PlyMesh m = ply_test::read_ply(dir + "/dragon_res3.ply");
    if (!m.ok) {
        std::fprintf(stderr, "dragon_res3.ply: %s\n", m.error.c_str());
        return 1;
    }
    std::vector<CUINT32> indices(m.indices.begin(), m.indices.end());
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    for (std::size_t k = 0; k + 2 < m.vertices.size(); k += 3)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], double(m.vertices[k + a]));
            hi[a] = std::max(hi[a], double(m.vertices[k + a]));
        }
    const double diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                      (hi[2] - lo[2]) * (hi[2] - lo[2]));
    std::mt19937_64 rng(400);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<Ray> rays(10000);
    for (Ray& r : rays) {
        double u[3] = {normal(rng), normal(rng), normal(rng)};
        const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        double o[3], d[3];
        for (int a = 0; a < 3; ++a) {
            o[a] = 0.5 * (lo[a] + hi[a]) + u[a] / ul * diagonal;
            d[a] = lo[a] + (0.1 + 0.8 * uniform(rng)) * (hi[a] - lo[a]) - o[a];
        }
        const double dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        r.origin = Vec3{float(o[0]), float(o[1]), float(o[2])};
        r.direction = Vec3{float(d[0] / dl), float(d[1] / dl), float(d[2] / dl)};
    }
    const CREAL tmax = static_cast<CREAL>(2.5 * diagonal);

    BufferManagerPair managers;
    init_buffer_managers(managers);
    MeshData mesh;
    mesh_init_empty(mesh);
    create_mesh_from_data(managers, mesh, m.vertices.data(), static_cast<CUINT32>(m.vertices.size() / 3),
                          indices.data(), static_cast<CUINT32>(indices.size()));
    std::printf("dragon_res3, %zu triangles, %zu rays\n", indices.size() / 3, rays.size());
    // The records are made once the pose has been asked enough rays.
    for (const Ray& r : rays) {
        RayHit hit;
        mesh_ray_first_hit(mesh, r.origin, r.direction, tmax, hit);
    }
    run("first hit", mesh, rays, tmax, mesh_ray_first_hit);
    run("first hit, tmax = inf", mesh, rays, INFINITY, mesh_ray_first_hit);
    run("closest hit", mesh, rays, tmax, mesh_ray_closest_hit);
    run("closest hit, tmax = inf", mesh, rays, INFINITY, mesh_ray_closest_hit);
    destroy_mesh(mesh);
    destroy_buffer_manager(managers, C_BUFFER_MANAGER_SYSTEM);
    destroy_buffer_manager(managers, C_BUFFER_MANAGER_SHARED);
    return 0;
}
