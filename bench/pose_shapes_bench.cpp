// Per-pose cost of the core's shape queries: a height field (2 x 1, as in
// the Python pose_scaling workload) set to a random pose, then one sphere
// or capsule query near its surface. Reports the median and the mean per
// call at three mesh sizes, for the first query at a pose (all contacts and
// first_only) and for a second query at the same pose.
//
//   pose_shapes_bench [poses]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/collision/shapes.h"

using namespace colmesh;

namespace {

// Flat x, y, z vertices, three indices per triangle and the mean side length, from which run takes
// the query radius.
struct Field {
    std::vector<float> v;
    std::vector<std::uint32_t> idx;
    double mean_edge = 0;
};

// The wavy field of bench/common.py: 2 * cx * cy triangles over 2 x 1.
Field make_field(int cx, int cy) {
    Field f;
    for (int j = 0; j <= cy; ++j)
        for (int i = 0; i <= cx; ++i) {
            const double x = 2.0 * i / cx, y = 1.0 * j / cy;
            // run repeats this formula to place its query points; a change here must be made there
            // too, or the spheres no longer lie near the surface.
            const double z = 0.04 * std::sin(9.0 * x) * std::cos(7.0 * y) + 0.015 * std::sin(31.0 * x + 17.0 * y) +
                             0.05 * x * y;
            f.v.insert(f.v.end(), {float(x), float(y), float(z)});
        }
    const std::uint32_t row = cx + 1;
    // The first pass writes one triangle of every cell and the second pass the other, so the two
    // halves of a cell lie cx * cy triangles apart in the index list.
    for (int pass = 0; pass < 2; ++pass)
        for (int j = 0; j < cy; ++j)
            for (int i = 0; i < cx; ++i) {
                // With cx = 192 a row has 193 vertices, so cell i = 2, j = 1 has a = 195, b = 196,
                // c = 388 and d = 389. Both triangles contain the diagonal a-d.
                const std::uint32_t a = j * row + i, b = a + 1, c = a + row, d = a + row + 1;
                if (pass == 0)
                    f.idx.insert(f.idx.end(), {a, b, d});
                else
                    f.idx.insert(f.idx.end(), {a, d, c});
            }
    double total = 0;
    for (std::size_t t = 0; t < f.idx.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const float* p = &f.v[3 * f.idx[t + k]];
            // The remainder wraps the third corner back to the first, closing the triangle.
            const float* q = &f.v[3 * f.idx[t + (k + 1) % 3]];
            total += std::sqrt(double(p[0] - q[0]) * (p[0] - q[0]) + double(p[1] - q[1]) * (p[1] - q[1]) +
                               double(p[2] - q[2]) * (p[2] - q[2]));
        }
    // There are as many indices as triangle sides, so this is the mean over sides; an edge shared
    // by two triangles counts twice.
    f.mean_edge = total / f.idx.size();
    return f;
}

struct Stat {
    double median_us, mean_us, results;
};

// Times the calls one by one and averages the values they return. count must be at least 1, as it
// is both a divisor and the source of the median index.
template <typename F>
Stat time_each(int count, F&& call) {
    std::vector<double> times(count);
    double results = 0;
    for (int i = 0; i < count; ++i) {
        const auto a = std::chrono::steady_clock::now();
        results += call(i);
        const auto b = std::chrono::steady_clock::now();
        times[i] = std::chrono::duration<double, std::micro>(b - a).count();
    }
    double mean = 0;
    for (double t : times) mean += t;
    mean /= count;
    // nth_element puts just the middle value in place, which is enough for the median and cheaper
    // than a full sort.
    std::nth_element(times.begin(), times.begin() + count / 2, times.end());
    return Stat{times[count / 2], mean, results / count};
}

void run(int cx, int cy, int poses) {
    Field f = make_field(cx, cy);
    BufferManagerPair pair;
    init_buffer_managers(pair);
    MeshData mesh;
    mesh_init_empty(mesh);
    create_mesh_from_data(pair, mesh, f.v.data(), CUINT32(f.v.size() / 3), f.idx.data(), CUINT32(f.idx.size()));
    update_mesh_data(mesh);
    const CUINT32 tris = CUINT32(f.idx.size() / 3);
    // The radius follows the mesh resolution, so a query covers a similar number of triangles at
    // each mesh size instead of more on finer meshes.
    const float r = float(2.0 * f.mean_edge);

    // Random rotations, each taking a random surface point (a vertex moved
    // into its cell) to the origin; the sphere at the origin, moved along z
    // within one radius.
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::vector<CREAL>> mats(poses);
    std::vector<Vec3> centres(poses);
    for (int k = 0; k < poses; ++k) {
        double q[4];
        double len = 0;
        // Four normal draws scaled to unit length give a quaternion, and so a rotation, without a
        // preferred direction.
        for (double& c : q) {
            c = gauss(rng);
            len += c * c;
        }
        len = std::sqrt(len);
        for (double& c : q) c /= len;
        const double w = q[0], x = q[1], y = q[2], z = q[3];
        const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                                {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                                {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
        const double px = 2.0 * unit(rng), py = unit(rng);
        // The point comes from the smooth formula while the mesh is flat between its vertices, so
        // it lies close to the surface and not exactly on it.
        const double pz = 0.04 * std::sin(9.0 * px) * std::cos(7.0 * py) + 0.015 * std::sin(31.0 * px + 17.0 * py) +
                          0.05 * px * py;
        const double p[3] = {px, py, pz};
        mats[k].assign(16, 0.0f);
        for (int i = 0; i < 3; ++i) {
            double t = 0;
            for (int j = 0; j < 3; ++j) {
                mats[k][4 * i + j] = CREAL(R[i][j]);
                // Builds t = -R p, so that R p + t = 0 and the chosen surface point lands on the
                // origin.
                t -= R[i][j] * p[j];
            }
            mats[k][4 * i + 3] = CREAL(t);
        }
        // assign left the last row at zero; this one completes it to 0, 0, 0, 1.
        mats[k][15] = 1.0f;
        // Along the rotated normal direction (roughly R e_z) within a radius.
        const double s = (2 * unit(rng) - 1) * r;
        centres[k] = Vec3{float(R[0][2] * s), float(R[1][2] * s), float(R[2][2] * s)};
    }

    ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
    std::vector<CapsuleData> capsules(poses);
    for (int k = 0; k < poses; ++k) {
        const Vec3 c = centres[k];
        // The axis runs from -r to r in x about the sphere centre and rises by r / 2 in y, so it
        // is not parallel to a coordinate axis.
        capsules[k] = CapsuleData{r, Vec3{c.x - r, c.y, c.z}, Vec3{c.x + r, c.y + 0.5f * r, c.z}};
    }
    // No update_mesh_data follows the transform, so what the query needs at the new pose is
    // computed inside the timed call.
    auto sphere_at_pose = [&](int k, std::uint8_t first) {
        set_mesh_transform(mesh, mats[k].data());
        mesh_sphere_collision(mesh, centres[k], r, out.a, first);
        return double(out.a.count);
    };
    const Stat all = time_each(poses, [&](int k) { return sphere_at_pose(k, 0); });
    // The offset starts this pass at another pose, but the remainder still takes it through the
    // full set once, so its figures compare with those of the pass before.
    const Stat first = time_each(poses, [&](int k) { return sphere_at_pose((k + 1) % poses, 1); });
    // A second sphere at the same place and pose, timed alone.
    std::vector<double> again(poses);
    for (int k = 0; k < poses; ++k) {
        // Untimed: it sets the pose and makes the first query there, so the timed call below meets
        // a pose that has already been queried.
        sphere_at_pose((k + 2) % poses, 0);
        const auto a = std::chrono::steady_clock::now();
        mesh_sphere_collision(mesh, centres[(k + 2) % poses], r, out.a, 0);
        const auto b = std::chrono::steady_clock::now();
        again[k] = std::chrono::duration<double, std::micro>(b - a).count();
    }
    std::vector<double> again_sorted = again;
    std::nth_element(again_sorted.begin(), again_sorted.begin() + poses / 2, again_sorted.end());
    double again_mean = 0;
    for (double t : again) again_mean += t;
    again_mean /= poses;
    const Stat capsule = time_each(poses, [&](int k) {
        set_mesh_transform(mesh, mats[(k + 3) % poses].data());
        mesh_capsule_collision(mesh, capsules[(k + 3) % poses], out.a, 0);
        return double(out.a.count);
    });
    std::printf("%9u  %-28s %8.2f %8.2f %8.1f\n", tris, "pose + sphere (all)", all.median_us, all.mean_us, all.results);
    std::printf("%9u  %-28s %8.2f %8.2f %8.1f\n", tris, "pose + sphere (first_only)", first.median_us, first.mean_us,
                first.results);
    // The loop for this row gathers no counts; it uses the same spheres and poses as the first
    // pass, so that pass supplies the results column.
    std::printf("%9u  %-28s %8.2f %8.2f %8.1f\n", tris, "second sphere, same pose", again_sorted[poses / 2],
                again_mean, all.results);
    std::printf("%9u  %-28s %8.2f %8.2f %8.1f\n", tris, "pose + capsule (all)", capsule.median_us, capsule.mean_us,
                capsule.results);
    destroy_mesh(mesh);
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which the lower limit turns into 10 poses; this
    // also keeps the divisions by poses valid.
    const int poses = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    std::printf("%9s  %-28s %8s %8s %8s\n", "triangles", "call", "median", "mean", "results");
    std::printf("%9s  %-28s %8s %8s %8s\n", "", "", "us", "us", "");
    // Twice as many columns as rows makes the cells square on the 2 x 1 field. The three sizes are
    // 36,864, 200,704 and 1,000,000 triangles.
    run(192, 96, poses);
    run(448, 224, poses);
    run(1000, 500, poses);
    return 0;
}
