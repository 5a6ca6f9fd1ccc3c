// Tiny reader for the binary little-endian triangle PLY files of the test
// data: float x, y, z per vertex (other vertex properties are skipped when
// they are 4-byte scalars) and `list uchar int|uint vertex_indices` faces.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ply_test {

// Loads a triangle mesh from a PLY file into flat arrays and reports format and read errors
// through the returned struct. The header gives the element counts and the layout of a vertex
// record; the body is then read in sequence, vertices before faces. ok stays false until the last
// check, so a failed result may hold partly filled arrays and must be tested before use.
struct PlyMesh {
    std::vector<float> vertices;         // x, y, z per vertex
    std::vector<std::int32_t> indices;   // three per triangle
    bool ok = false;
    std::string error;

    std::int32_t vertex_count() const { return static_cast<std::int32_t>(vertices.size() / 3); }
    std::int32_t triangle_count() const { return static_cast<std::int32_t>(indices.size() / 3); }
};

inline PlyMesh read_ply(const std::string& path) {
    PlyMesh m;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        m.error = "cannot open " + path;
        return m;
    }
    std::string line;
    std::getline(f, line);
    // Matches only at position 0, so a trailing carriage return on the line does no harm.
    if (line.rfind("ply", 0) != 0) {
        m.error = "not a PLY file";
        return m;
    }
    long vertex_count = -1, face_count = -1;
    std::vector<std::string> vertex_props;
    std::string current;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string w;
        words >> w;
        if (w == "format") {
            std::string fmt;
            words >> fmt;
            if (fmt != "binary_little_endian") {
                m.error = "only binary_little_endian is read";
                return m;
            }
        } else if (w == "element") {
            // current remembers the latest element, so the property lines that follow are credited
            // to it; only those of vertex are recorded.
            words >> current;
            long n = 0;
            words >> n;
            if (current == "vertex") vertex_count = n;
            else if (current == "face") face_count = n;
        } else if (w == "property" && current == "vertex") {
            std::string type, name;
            words >> type >> name;
            // Every accepted type is 4 bytes wide, which lets a record be read as stride floats.
            if (type != "float" && type != "float32" && type != "int" && type != "uint") {
                m.error = "unsupported vertex property type " + type;
                return m;
            }
            vertex_props.push_back(name);
        } else if (w == "end_header") {
            break;
        }
    }
    // A count still at -1 means its element line never appeared; a count of 0 passes.
    if (vertex_count < 0 || face_count < 0 || vertex_props.size() < 3) {
        m.error = "missing vertex or face element";
        return m;
    }
    const std::size_t stride = vertex_props.size();
    std::vector<float> row(stride);
    m.vertices.reserve(static_cast<std::size_t>(vertex_count) * 3);
    for (long k = 0; k < vertex_count; ++k) {
        f.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(stride * sizeof(float)));
        // Looping over the axes outside gives x, y, z order whatever the header's order: for
        // properties z, x, y it pushes row[1], row[2], row[0].
        for (const char* axis : {"x", "y", "z"})
            for (std::size_t p = 0; p < stride; ++p)
                if (vertex_props[p] == axis) m.vertices.push_back(row[p]);
    }
    m.indices.reserve(static_cast<std::size_t>(face_count) * 3);
    for (long k = 0; k < face_count; ++k) {
        unsigned char n = 0;
        f.read(reinterpret_cast<char*>(&n), 1);
        // n starts at 0, so data that ends before a count byte is also reported here, not as
        // truncation.
        if (n != 3) {
            m.error = "faces must be triangles";
            return m;
        }
        std::int32_t tri[3];
        f.read(reinterpret_cast<char*>(tri), sizeof(tri));
        m.indices.insert(m.indices.end(), tri, tri + 3);
    }
    // A failed read leaves the stream in its failed state, so one test after the loops covers the
    // reads before it, such as a last face cut short.
    if (!f) {
        m.error = "file is truncated";
        return m;
    }
    m.ok = m.vertices.size() == static_cast<std::size_t>(vertex_count) * 3;
    if (!m.ok) m.error = "vertex element lacks x, y or z";
    return m;
}

}  // namespace ply_test
