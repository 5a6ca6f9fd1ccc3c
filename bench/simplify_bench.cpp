// Benchmark of the mesh simplifier: one full run (load, simplify to the
// target, export) per case, each case in its own child process so that the
// peak resident memory (getrusage maxrss) belongs to that case alone.
//
//   simplify_bench [data folder]     (default: examples/data of the source tree)
//
// Prints one table row per case: input and result triangle counts, the best
// wall time of the repetitions, input triangles per second, peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/core/ply_reader.h"
#include "bench_data.h"
#include "simplify/simplifier.h"

namespace {

// Runs each case in a forked child, one after another, and prints a row for each from the parent.
// The child calls run_case, which reads or generates the mesh, times the repetitions and fills an
// Outcome. That struct comes back through a pipe as raw bytes, while the peak memory comes from
// wait4 when the child is reaped. A failed case is reported and counted without stopping the
// others, and makes the exit status 1.
struct Mesh {
    std::vector<float> v;
    std::vector<std::int32_t> i;
};

// Closed torus of nu x nv quads, 2 nu nv triangles, with a small
// deterministic ripple so that errors are not all alike.
Mesh torus(int nu, int nv) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    // The cast comes first so that the product is formed in size_t rather than int.
    m.v.reserve(static_cast<std::size_t>(nu) * nv * 3);
    for (int u = 0; u < nu; ++u)
        for (int w = 0; w < nv; ++w) {
            const double a = 2 * pi * u / nu, b = 2 * pi * w / nv;
            // The tube radius varies between 0.34 and 0.36 around a ring of radius 1.
            const double r = 0.35 + 0.01 * std::sin(7 * a) * std::cos(5 * b);
            m.v.push_back(static_cast<float>((1 + r * std::cos(b)) * std::cos(a)));
            m.v.push_back(static_cast<float>((1 + r * std::cos(b)) * std::sin(a)));
            m.v.push_back(static_cast<float>(r * std::sin(b)));
        }
    // Wrapping both indices joins the last row and column to the first without duplicate vertices.
    // For 1000 x 500 the last quad has a = 499999, b = 499, c = 0 and d = 499500.
    auto id = [&](int u, int w) { return static_cast<std::int32_t>((u % nu) * nv + w % nv); };
    m.i.reserve(static_cast<std::size_t>(nu) * nv * 6);
    for (int u = 0; u < nu; ++u)
        for (int w = 0; w < nv; ++w) {
            const std::int32_t a = id(u, w), b = id(u + 1, w), c = id(u + 1, w + 1), d = id(u, w + 1);
            m.i.insert(m.i.end(), {a, b, c, a, c, d});
        }
    return m;
}

struct Case {
    std::string name;
    std::string file;  // empty: generated torus
    // Share of the input triangles to keep.
    double fraction;
    int repeats;
};

// Must stay plain data without pointers or strings, because its bytes are written to a pipe and
// read in another process.
struct Outcome {
    std::int64_t triangles_in;
    std::int64_t triangles_out;
    double seconds;
    int ok;
};

Outcome run_case(const Case& c, const std::string& data_dir) {
    // ok stays 0 until the last step, so an early return reports failure.
    Outcome o{0, 0, 0, 0};
    Mesh m;
    if (c.file.empty()) {
        m = torus(1000, 500);
    } else {
        ply_test::PlyMesh p = ply_test::read_ply(data_dir + "/" + c.file);
        if (!p.ok) {
            std::fprintf(stderr, "%s: %s\n", c.file.c_str(), p.error.c_str());
            return o;
        }
        m.v = std::move(p.vertices);
        m.i = std::move(p.indices);
    }
    const auto vertex_count = static_cast<std::int32_t>(m.v.size() / 3);
    const auto index_count = static_cast<std::int32_t>(m.i.size());
    // The product is cut to a whole count: the torus has 3,000,000 indices, so 1,000,000 triangles
    // and a target of 100,000 at 0.1.
    const auto target = static_cast<std::int32_t>(static_cast<double>(index_count / 3) * c.fraction);
    o.triangles_in = index_count / 3;
    o.seconds = 1e300;
    for (int r = 0; r < c.repeats; ++r) {
        std::vector<float> out_v;
        std::vector<std::int32_t> out_i;
        const auto t0 = std::chrono::steady_clock::now();
        // The three calls share no object, only the simplifier's own state, so their order
        // matters. Loading again in each repetition starts it from the full mesh, and the load is
        // part of the measured time.
        colmesh::simplifier_load(m.v.data(), vertex_count, m.i.data(), index_count);
        colmesh::simplify_to_count(target, 7.0);
        colmesh::simplifier_export(out_v, out_i);
        const auto t1 = std::chrono::steady_clock::now();
        o.seconds = std::min(o.seconds, std::chrono::duration<double>(t1 - t0).count());
        o.triangles_out = static_cast<std::int64_t>(out_i.size() / 3);
    }
    o.ok = 1;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data_dir = bench_data_dir(argc, argv);
    const std::vector<Case> cases = {
        {"bunny", "bunny.ply", 0.5, 9},
        {"bunny", "bunny.ply", 0.1, 9},
        {"dragon_res4", "dragon_res4.ply", 0.5, 5},
        {"dragon_res4", "dragon_res4.ply", 0.1, 5},
        {"dragon_res3", "dragon_res3.ply", 0.5, 3},
        {"dragon_res3", "dragon_res3.ply", 0.1, 3},
        {"torus_1m", "", 0.1, 1},
    };
    std::printf("%-12s %6s %10s %10s %10s %14s %12s\n", "mesh", "target", "tris_in", "tris_out", "time_ms",
                "tris_in_per_s", "peak_rss_mb");
    int failures = 0;
    for (const Case& c : cases) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            close(fds[0]);
            const Outcome o = run_case(c, data_dir);
            const ssize_t written = write(fds[1], &o, sizeof o);
            // _exit skips the stdio flush. The child inherits any table text still buffered in
            // stdout, and a normal exit would print it a second time.
            _exit(written == static_cast<ssize_t>(sizeof o) ? 0 : 1);
        }
        // The parent must drop its write end before reading; otherwise a child that died without
        // writing would leave the read waiting forever instead of returning 0.
        close(fds[1]);
        Outcome o{0, 0, 0, 0};
        const ssize_t got = read(fds[0], &o, sizeof o);
        close(fds[0]);
        int status = 0;
        struct rusage usage {};
        // Reaps this child and returns its usage alone, not a maximum over all the children so
        // far.
        wait4(pid, &status, 0, &usage);
        // A case counts only if the whole struct arrived, run_case finished and the child exited
        // normally with 0.
        if (got != static_cast<ssize_t>(sizeof o) || !o.ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-12s %5.0f%% failed\n", c.name.c_str(), c.fraction * 100);
            failures += 1;
            continue;
        }
        // ru_maxrss is in kilobytes on Linux, so 204,800 prints as 200.0 MB. It covers the child's
        // whole life, including reading or generating the mesh.
        std::printf("%-12s %5.0f%% %10lld %10lld %10.2f %14.0f %12.1f\n", c.name.c_str(), c.fraction * 100,
                    static_cast<long long>(o.triangles_in), static_cast<long long>(o.triangles_out), o.seconds * 1e3,
                    static_cast<double>(o.triangles_in) / o.seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    return failures == 0 ? 0 : 1;
}
