// Candidate triangles for the shape and ray queries, found with block
// bounds over the mesh's triangle boxes instead of a scan of every box.
//
// The boxes are shared with the set they were handed to, and Python code
// can rewrite them there at any time. Every writer bumps the shared
// revision cell before it writes, so bounds built for an older value of
// the cell (or for another box array) are stale and are rebuilt here on
// the next search.
#include <cstdint>
#include <new>

#include "mesh.h"

namespace colmesh {
namespace {

// Below this many boxes a plain scan costs about as much as the walk.
constexpr CUINT32 MESH_BLOCKS_MIN_BOXES = 64;

// Costs in units of one plain box-query scan over all boxes: a ray scan,
// building the blocks, and choosing the order of the boxes (once per mesh).
constexpr std::uint64_t RAY_SCAN_WORK = 3;
constexpr std::uint64_t BOX_SCAN_WORK = 1;
constexpr std::uint64_t BUILD_WORK = 4;
constexpr std::uint64_t ORDER_WORK = 30;

// Block bounds describing the mesh's boxes as they are now, or null when
// the plain scan is to run (scan_work: what that scan costs).
//
// After the boxes change, the first searches scan plainly until the scans
// have cost about what building the blocks costs, and only then build: a
// mesh that is moved before every search or two so never pays much more
// than the scans did, and a mesh searched often pays the build once.
const BoxBlocks* current_blocks(MeshData& mesh, std::uint64_t scan_work) {
    const BoxSet& set = mesh.box_set;
    const BoxRevision* revision = mesh.box_revision;
    if (revision == nullptr || set.boxes == nullptr || set.count < MESH_BLOCKS_MIN_BOXES) return nullptr;
    BoxBlocks& blocks = mesh.box_blocks;
    if (blocks.built && blocks.source == set.boxes && blocks.box_count == set.count &&
        blocks.revision == revision->value)
        return &blocks;

    if (blocks.scan_source != set.boxes || blocks.scan_revision != revision->value) {
        blocks.scan_source = set.boxes;
        blocks.scan_revision = revision->value;
        blocks.scan_work = 0;
    }
    const std::uint64_t cost = BUILD_WORK + (box_blocks_order_ready(blocks, set.count) ? 0 : ORDER_WORK);
    if (blocks.scan_work < cost) {
        blocks.scan_work += scan_work;
        return nullptr;
    }
    try {
        box_blocks_build(blocks, set.boxes, set.count);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the scan needs no memory of its own
    }
    blocks.revision = revision->value;
    return &blocks;
}

}  // namespace

bool mesh_box_blocks_current(const MeshData& mesh) {
    const BoxSet& set = mesh.box_set;
    const BoxBlocks& blocks = mesh.box_blocks;
    return mesh.box_revision != nullptr && set.boxes != nullptr && blocks.built && blocks.source == set.boxes &&
           blocks.box_count == set.count && blocks.revision == mesh.box_revision->value;
}

void mesh_box_blocks_prepare(MeshData& mesh) {
    const BoxSet& set = mesh.box_set;
    if (mesh_box_blocks_current(mesh) || mesh.box_revision == nullptr || set.boxes == nullptr ||
        set.count < MESH_BLOCKS_MIN_BOXES)
        return;
    BoxBlocks& blocks = mesh.box_blocks;
    const std::uint64_t revision = mesh.box_revision->value;
    if (blocks.scan_source != set.boxes || blocks.scan_revision != revision || blocks.scan_work == 0) {
        // First request for these boxes: only note it. A mesh that moves
        // between requests never pays for a build it cannot reuse.
        blocks.scan_source = set.boxes;
        blocks.scan_revision = revision;
        blocks.scan_work = 1;
        return;
    }
    try {
        box_blocks_build(blocks, set.boxes, set.count);
    } catch (const std::bad_alloc&) {
        return;  // searches keep scanning plainly
    }
    blocks.revision = revision;
}

void mesh_box_candidates(MeshData& mesh, const aabb3f& box, DynArray<CUINT32>& indices) {
    const BoxBlocks* blocks = current_blocks(mesh, BOX_SCAN_WORK);
    if (blocks == nullptr) {
        boxset_box_query(box, mesh.box_set, indices);
        return;
    }
    box_blocks_box_query(*blocks, box, mesh.box_set, indices);
}

void mesh_ray_candidates(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t,
                         DynArray<CUINT32>& indices) {
    const BoxBlocks* blocks = current_blocks(mesh, RAY_SCAN_WORK);
    if (blocks == nullptr) {
        boxset_ray_query(origin, direction, max_t, mesh.box_set, indices);
        return;
    }
    box_blocks_ray_query(*blocks, origin, direction, max_t, mesh.box_set, indices);
}

}  // namespace colmesh
