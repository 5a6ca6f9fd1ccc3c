// The simplifier against its literal form (simplify_literal.h): every run
// must export the same positions and indices, bit for bit, on closed and
// open meshes, meshes with seams, holes and degenerate triangles, and real
// scans, at many targets and threshold exponents, also when one state is
// reused from run to run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ply_reader.h"
#include "simplify/simplifier.h"
#include "simplify/simplifier_state.h"
#include "simplify_literal.h"

namespace {

// Builds a list of meshes, simplifies each with the production simplifier and with the literal
// one, and compares the exported buffers. A Mesh goes through run_literal for the expected result
// and through run_state for the actual one; both return an Exported, which same() compares.
// run_state works on a state owned by the caller, so one routine serves a fresh state, a state
// reused across meshes and the shared one from simplifier_state(). Loading must come before
// simplifying, and simplifying before export.
struct Mesh {
    std::string name;
    std::vector<float> v;
    std::vector<std::int32_t> i;
    // Rounds down, as v holds three floats per vertex. index_count() below does not round, so an
    // incomplete last triple still reaches the simplifiers.
    std::int32_t vertex_count() const { return static_cast<std::int32_t>(v.size() / 3); }
    std::int32_t index_count() const { return static_cast<std::int32_t>(i.size()); }
};

struct Exported {
    std::vector<float> v;
    std::vector<std::int32_t> i;
};

// Small deterministic generator, so the meshes are the same everywhere.
struct Lcg {
    std::uint64_t state;
    double next() {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined and gives the same sequence
        // on each platform.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so the
        // result lies in [0, 1).
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// (nx + 1) x (ny + 1) vertices, two triangles per cell; z from `height`.
template <class Height>
Mesh grid(const std::string& name, int nx, int ny, Height height) {
    Mesh m{name, {}, {}};
    for (int y = 0; y <= ny; ++y)
        for (int x = 0; x <= nx; ++x) {
            m.v.push_back(static_cast<float>(x) / static_cast<float>(nx));
            m.v.push_back(static_cast<float>(y) / static_cast<float>(ny));
            // height is called once per vertex, row by row. A callback that draws from a generator
            // depends on this order to give the same mesh again.
            m.v.push_back(static_cast<float>(height(x, y)));
        }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            // With nx = 12 the first cell has a = 0, b = 1, c = 13, d = 14 and yields the
            // triangles 0 1 14 and 0 14 13, which share the diagonal a-d and wind the same way.
            const std::int32_t a = y * (nx + 1) + x, b = a + 1, c = a + nx + 1, d = c + 1;
            m.i.insert(m.i.end(), {a, b, d, a, d, c});
        }
    return m;
}

Mesh torus(int nu, int nv) {
    Mesh m{"torus", {}, {}};
    const double pi = 3.14159265358979323846;
    for (int u = 0; u < nu; ++u)
        for (int w = 0; w < nv; ++w) {
            const double a = 2 * pi * u / nu, b = 2 * pi * w / nv;
            // The tube radius stays between 0.33 and 0.37, well below the ring radius of 1, so the
            // surface does not meet itself.
            const double r = 0.35 + 0.02 * std::sin(5 * a) * std::cos(3 * b);
            m.v.push_back(static_cast<float>((1 + r * std::cos(b)) * std::cos(a)));
            m.v.push_back(static_cast<float>((1 + r * std::cos(b)) * std::sin(a)));
            m.v.push_back(static_cast<float>(r * std::sin(b)));
        }
    // The modulo joins the last ring to the first and closes each ring, so the mesh has no border.
    // With nu = 30 and nv = 16, id(30, 0) is 0 again.
    auto id = [&](int u, int w) { return static_cast<std::int32_t>((u % nu) * nv + w % nv); };
    for (int u = 0; u < nu; ++u)
        for (int w = 0; w < nv; ++w) {
            const std::int32_t a = id(u, w), b = id(u + 1, w), c = id(u + 1, w + 1), d = id(u, w + 1);
            m.i.insert(m.i.end(), {a, b, c, a, c, d});
        }
    return m;
}

std::vector<Mesh> meshes() {
    std::vector<Mesh> out;
    out.push_back(grid("flat grid", 12, 9, [](int, int) { return 0.0; }));
    Lcg rng{7};
    out.push_back(grid("random heights", 30, 20, [&](int, int) { return 0.05 * rng.next(); }));
    out.push_back(grid("waves", 40, 30, [](int x, int y) { return 0.1 * std::sin(0.4 * x) * std::cos(0.3 * y); }));
    out.push_back(torus(40, 25));

    // The torus cut open along one ring: the ring's vertices are duplicated,
    // so the cut is a border on both sides.
    Mesh seam = torus(30, 16);
    seam.name = "torus with a cut";
    const std::int32_t ring = 16, first_copy = seam.vertex_count();
    seam.v.insert(seam.v.end(), seam.v.begin(), seam.v.begin() + 3 * ring);
    // The last 6 * 16 = 96 indices are the strip between ring 29 and ring 0. Ring 29 has the
    // indices 464 to 479, so the test below 16 picks just ring 0 and moves it to the copies from
    // 480 on. The first strip keeps the original vertices.
    for (std::size_t k = seam.i.size() - 6 * ring; k < seam.i.size(); ++k)
        if (seam.i[k] < ring) seam.i[k] += first_copy;
    out.push_back(seam);

    // Holes, triangles with a repeated vertex, a collinear triangle, unused
    // vertices and an incomplete last triple.
    Mesh odd = torus(24, 14);
    odd.name = "holes and degenerate triangles";
    Lcg pick{11};
    std::vector<std::int32_t> kept;
    // Drops about 8% of the triangles, always whole triples, so the remaining ones keep their
    // corners and order.
    for (std::size_t t = 0; t < odd.i.size(); t += 3)
        if (pick.next() > 0.08) kept.insert(kept.end(), odd.i.begin() + t, odd.i.begin() + t + 3);
    kept.insert(kept.end(), {5, 5, 6, 40, 41, 41, 100, 100, 100});
    odd.v.insert(odd.v.end(), {9, 9, 9, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1.5f, 1.5f, 1.5f});
    const std::int32_t n = odd.vertex_count();
    // The torus has 24 * 14 = 336 vertices and four were added, so n is 340. Vertices 337 to 339
    // lie on the line x = y = z and form the collinear triangle, 336 stays unused, and the final 0
    // is the incomplete triple.
    kept.insert(kept.end(), {n - 3, n - 2, n - 1, 0});
    odd.i = kept;
    out.push_back(odd);

    for (const char* file : {"bunny.ply", "dragon_res4.ply"}) {
        const ply_test::PlyMesh p = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/" + file);
        // A file that cannot be read is skipped here. The test notices by the count: six generated
        // meshes and two files make the eight it asks for.
        if (p.ok) out.push_back(Mesh{file, p.vertices, p.indices});
    }
    return out;
}

// Uses a new literal state per call, so the expected result cannot depend on earlier runs.
Exported run_literal(const Mesh& m, std::int32_t target, double exponent) {
    literal_simplifier::Simplifier s;
    literal_simplifier::load_into(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    literal_simplifier::simplify_to_count(s, target, exponent);
    Exported e;
    literal_simplifier::simplifier_export(s, e.v, e.i);
    return e;
}

Exported run_state(colmesh::Simplifier& s, const Mesh& m, std::int32_t target, double exponent) {
    colmesh::simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    colmesh::simplify_to_count(s, target, exponent);
    Exported e;
    colmesh::simplifier_export(s, e.v, e.i);
    return e;
}

bool same(const Exported& a, const Exported& b) {
    // Sizes are compared first, so memcmp stays inside both buffers, and the empty case never
    // hands it a null pointer. Comparing bytes tells -0 from +0, which == on floats would not.
    return a.v.size() == b.v.size() && a.i == b.i &&
           (a.v.empty() || std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(SimplifyEquivalence, EveryRunExportsWhatTheLiteralSimplifierExports) {
    const std::vector<Mesh> all = meshes();
    ASSERT_GE(all.size(), 8u) << "example meshes missing";
    colmesh::Simplifier reused;  // carries capacity and stale records from run to run
    for (const Mesh& m : all) {
        const std::int32_t n = m.index_count() / 3;
        // For the flat grid n is 216, giving the targets 216, 215, 108, 21, 2, 0 and -1: from
        // nothing to remove down to counts no mesh can go below.
        for (std::int32_t target : {n, n - 1, n / 2, n / 10, n / 100, 0, -1}) {
            for (double exponent : {7.0, 5.0, 9.5}) {
                // The other exponents run at one target, which limits the number of slow literal
                // runs.
                if (exponent != 7.0 && target != n / 10) continue;
                const Exported expected = run_literal(m, target, exponent);
                colmesh::Simplifier fresh;
                EXPECT_TRUE(same(run_state(fresh, m, target, exponent), expected))
                    << m.name << " to " << target << ", exponent " << exponent;
                // The generated meshes grow from 216 to 2400 triangles and then shrink again, so
                // the reused state meets both larger and smaller inputs than its last one.
                EXPECT_TRUE(same(run_state(reused, m, target, exponent), expected))
                    << m.name << " to " << target << " on a reused state";
            }
        }
    }
}

TEST(SimplifyEquivalence, TrimKeepsTheResultAndTheNextRunsAlike) {
    const Mesh m = torus(400, 250);  // 200,000 triangles: arrays above what a trim keeps
    colmesh::Simplifier& s = colmesh::simplifier_state();
    const Exported expected = run_literal(m, 20000, 7.0);
    // The calls without a state argument are expected to work on the object s refers to; the
    // capacity checks below rely on that.
    colmesh::simplifier_load(m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    colmesh::simplify_to_count(20000, 7.0);
    const std::size_t refs_before = s.refs.capacity();
    // Trimming comes between simplifying and exporting, so the export shows whether the result
    // survived the release of memory.
    colmesh::simplifier_trim();
    EXPECT_LT(s.refs.capacity(), refs_before);
    EXPECT_EQ(s.triangles.capacity(), s.triangles.size());
    EXPECT_EQ(s.vertices.capacity(), s.vertices.size());
    Exported after_trim;
    colmesh::simplifier_export(after_trim.v, after_trim.i);
    EXPECT_TRUE(same(after_trim, expected));
    // Loads the full mesh again into the trimmed arrays, which must grow back without changing the
    // result.
    EXPECT_TRUE(same(run_state(s, m, 20000, 7.0), expected));
}
