// Cost of the per-pose records of the ray walks (the triangle margins and
// normals and the node records, mesh_ray_margins_ready) per triangle, on a
// height field of 1,000,000 triangles at alternating poses, the world data
// brought up to date and the node boxes fitted beforehand (as before a
// batch of rays).
//
//   ray_records_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/collision/ray_bounds.h"
#include "core/mesh/mesh.h"
#include "core/mesh/mesh_world.h"

using namespace colmesh;

namespace {

using Clock = std::chrono::steady_clock;

void height_field(CUINT32 columns, CUINT32 rows, std::vector<float>& v, std::vector<CUINT32>& idx) {
    for (CUINT32 i = 0; i <= rows; ++i)
        for (CUINT32 j = 0; j <= columns; ++j) {
            v.push_back(0.01f * static_cast<float>(j));
            v.push_back(0.01f * static_cast<float>(i));
            v.push_back(0.002f * static_cast<float>((i * 7 + j * 3) % 13));
        }
    for (CUINT32 i = 0; i < rows; ++i)
        for (CUINT32 j = 0; j < columns; ++j) {
            const CUINT32 a = i * (columns + 1) + j, b = a + 1, c = a + columns + 1, d = c + 1;
            idx.insert(idx.end(), {a, b, c, b, d, c});
        }
}

}  // namespace

int main() {
    std::vector<float> v;
    std::vector<CUINT32> idx;
    height_field(1000, 500, v, idx);
    BufferManagerPair managers;
    init_buffer_managers(managers);
    MeshData mesh;
    mesh_init_empty(mesh);
    create_mesh_from_data(managers, mesh, v.data(), static_cast<CUINT32>(v.size() / 3), idx.data(),
                          static_cast<CUINT32>(idx.size()));
    const double triangles = static_cast<double>(idx.size() / 3);
    std::vector<double> samples;
    for (int r = 0; r < 9; ++r) {
        const CREAL a = 0.1f + 0.01f * static_cast<CREAL>(r);
        const CREAL pose[16] = {0.995f, -a, 0, 0.5f, a, 0.995f, 0, -0.25f, 0, 0, 1, 0.125f, 0, 0, 0, 1};
        set_mesh_transform(mesh, pose);
        mesh_world_prepare_all(mesh);
        MeshWorkLock lock(mesh);
        mesh_node_boxes_fit(mesh);
        const Clock::time_point start = Clock::now();
        const bool ready = mesh_ray_margins_ready(mesh, std::uint64_t{1} << 40);
        samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ready) {
            std::fprintf(stderr, "records not made\n");
            return 1;
        }
    }
    std::sort(samples.begin(), samples.end());
    std::printf("ray records, %.0f triangles: median %.2f ms, best %.2f ms, %.1f ns per triangle\n", triangles,
                samples[samples.size() / 2] * 1e3, samples.front() * 1e3, samples[samples.size() / 2] * 1e9 / triangles);
    destroy_mesh(mesh);
    destroy_buffer_manager(managers, C_BUFFER_MANAGER_SYSTEM);
    destroy_buffer_manager(managers, C_BUFFER_MANAGER_SHARED);
    return 0;
}
