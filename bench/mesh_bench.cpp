// Mesh build and re-pose costs: create_mesh_from_data + update_mesh_data and
// set_mesh_transform + update_mesh_data, per triangle, for the bunny and a
// generated mesh of 1,000,000 triangles.
//
//   mesh_bench [path/to/bunny.ply]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/mesh/mesh.h"

using namespace colmesh;

namespace {

// Vertices are flat x, y, z triples and indices are three per triangle, so the counts passed to
// the mesh are these sizes divided by 3 and taken as they are.
struct Geometry {
    std::string name;
    std::vector<float> vertices;
    std::vector<CUINT32> indices;
};

// Binary little-endian PLY with float x, y, z vertices and triangle faces
// given as a list of uchar count and int (or uint) indices.
bool read_ply(const std::string& path, Geometry& g) {
    // Binary mode keeps the bytes after the header free of newline translation. A false return can
    // leave g partly filled; main then drops it.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::size_t vertex_count = 0, face_count = 0, vertex_props = 0;
    std::string current;
    // The header is read as text. getline also takes the newline after end_header, so the stream
    // then stands on the first byte of the vertex data.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "format") {
            std::string format;
            words >> format;
            if (format != "binary_little_endian") return false;
        } else if (word == "element") {
            std::size_t n = 0;
            words >> current >> n;
            (current == "vertex" ? vertex_count : face_count) = n;
        } else if (word == "property") {
            std::string type;
            words >> type;
            if (current == "vertex") {
                if (type != "float") return false;
                // The number of properties sets the size of a vertex record: x, y, z and three
                // normals make 6 floats, or 24 bytes.
                ++vertex_props;
            } else if (type == "list") {
                std::string count_type, item_type;
                words >> count_type >> item_type;
                if (count_type != "uchar" || (item_type != "int" && item_type != "uint")) return false;
            }
        } else if (word == "end_header") {
            break;
        }
    }
    // This also rejects a file without a usable header, where the count is still 0.
    if (vertex_props < 3) return false;
    std::vector<float> row(vertex_props);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        // Whole records are read so that extra properties are stepped over, but just the first
        // three floats are kept. The bytes go into floats unchanged, which needs a little-endian
        // host.
        if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(4 * vertex_props))) return false;
        g.vertices.insert(g.vertices.end(), row.begin(), row.begin() + 3);
    }
    for (std::size_t f = 0; f < face_count; ++f) {
        unsigned char n = 0;
        CUINT32 corner[3];
        // The count byte is checked before the corners are read, since a face with another number
        // of corners would shift the position of what follows.
        if (!in.read(reinterpret_cast<char*>(&n), 1) || n != 3) return false;
        if (!in.read(reinterpret_cast<char*>(corner), sizeof corner)) return false;
        g.indices.insert(g.indices.end(), corner, corner + 3);
    }
    return true;
}

// Makes (columns + 1) * (rows + 1) vertices in the x-z plane with y as a small height, and two
// triangles per cell. grid(1000, 500) gives 501,501 vertices and 1,000,000 triangles.
Geometry grid(CUINT32 columns, CUINT32 rows) {
    Geometry g;
    g.name = "grid " + std::to_string(2ull * columns * rows) + " tris";
    for (CUINT32 i = 0; i <= rows; ++i)
        for (CUINT32 j = 0; j <= columns; ++j) {
            g.vertices.push_back(0.01f * static_cast<float>(j));
            // The remainder gives heights from 0 to 0.024 in a repeatable pattern, so the surface
            // is uneven without random numbers.
            g.vertices.push_back(0.002f * static_cast<float>((i * 7 + j * 3) % 13));
            g.vertices.push_back(0.01f * static_cast<float>(i));
        }
    for (CUINT32 i = 0; i < rows; ++i)
        for (CUINT32 j = 0; j < columns; ++j) {
            // A row holds columns + 1 vertices. With 1000 columns, cell i = 1, j = 2 has a = 1003,
            // b = 1004, c = 2004 and d = 2005. Both triangles share the edge b-c and wind the same
            // way, facing +y.
            const CUINT32 a = i * (columns + 1) + j, b = a + 1, c = a + columns + 1, d = c + 1;
            g.indices.insert(g.indices.end(), {a, c, b, b, c, d});
        }
    return g;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
    double best = 1e30;
    double median = 0;
};

// Sorts the caller's vector in place and needs at least one sample. For an even count the median
// is the upper of the two middle values: 14 samples give index 7.
Timing summarise(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return Timing{samples.front(), samples[samples.size() / 2]};
}

void run(const Geometry& g, int repeats) {
    const CUINT32 vertex_count = static_cast<CUINT32>(g.vertices.size() / 3);
    const CUINT32 index_count = static_cast<CUINT32>(g.indices.size());
    const double triangles = static_cast<double>(index_count / 3);

    std::vector<double> create_samples, transform_samples;
    for (int r = 0; r < repeats; ++r) {
        // New managers and an empty mesh for each repeat keep one build from reusing the storage
        // of the last; setting them up is not timed.
        BufferManagerPair pair;
        init_buffer_managers(pair);
        MeshData mesh;
        mesh_init_empty(mesh);
        Clock::time_point start = Clock::now();
        create_mesh_from_data(pair, mesh, g.vertices.data(), vertex_count, g.indices.data(), index_count);
        // The update belongs to the timed span, so the sample covers the build and the work left
        // to the update.
        update_mesh_data(mesh);
        create_samples.push_back(seconds_since(start));

        // Alternate between two poses so that every call changes the matrix.
        const float angle = 0.1f + 0.01f * static_cast<float>(r);
        // Row-major matrices with the translation in the fourth column. The second pose also
        // changes with r through angle.
        const CREAL poses[2][16] = {
            {1, 0, 0, 0.5f, 0, 1, 0, -0.25f, 0, 0, 1, 0.125f, 0, 0, 0, 1},
            {0.995f, -angle, 0, 0, angle, 0.995f, 0, 0.3f, 0, 0, 1, 0, 0, 0, 0, 1},
        };
        // Two samples per repeat, so the transform median rests on twice as many values as the
        // create median.
        for (int k = 0; k < 2; ++k) {
            start = Clock::now();
            set_mesh_transform(mesh, poses[k]);
            update_mesh_data(mesh);
            transform_samples.push_back(seconds_since(start));
        }
        // The mesh goes before the managers it was created from.
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    const Timing create = summarise(create_samples);
    const Timing transform = summarise(transform_samples);
    std::printf("%-22s %9.0f  %-32s %10.3f %10.3f %9.2f\n", g.name.c_str(), triangles,
                "create_mesh_from_data + update", create.median * 1e3, create.best * 1e3,
                create.median * 1e9 / triangles);
    std::printf("%-22s %9.0f  %-32s %10.3f %10.3f %9.2f\n", g.name.c_str(), triangles,
                "set_mesh_transform + update", transform.median * 1e3, transform.best * 1e3,
                transform.median * 1e9 / triangles);
}

}  // namespace

int main(int argc, char** argv) {
    std::string bunny_path = argc > 1 ? argv[1] : std::string(__FILE__);
    // Keeps the directory with its slash. Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, so the path becomes relative to the working directory.
    if (argc <= 1) bunny_path = bunny_path.substr(0, bunny_path.rfind('/') + 1) + "../examples/data/bunny.ply";

    std::vector<Geometry> meshes;
    Geometry bunny;
    bunny.name = "bunny";
    if (read_ply(bunny_path, bunny))
        meshes.push_back(bunny);
    else
        std::fprintf(stderr, "cannot read %s; bunny skipped\n", bunny_path.c_str());
    meshes.push_back(grid(1000, 500));

    std::printf("%-22s %9s  %-32s %10s %10s %9s\n", "mesh", "triangles", "operation", "median ms", "best ms",
                "ns/tri");
    // The limit is in indices, so 300,000 means 100,000 triangles. The generated grid has
    // 3,000,000 indices and gets 7 repeats.
    for (const Geometry& g : meshes) run(g, g.indices.size() < 300000 ? 200 : 7);
    return 0;
}
