// A shared count of writes to one box storage. Everything that can change
// the boxes (the mesh's own update, item writes on the set that owns the
// storage, writes through linked box views) bumps it before writing, and a
// cache derived from the boxes remembers the value it was built for. The
// cell is reference counted, so it lives as long as the last of its holders
// (a mesh and the set it handed its boxes to may die in either order).
#pragma once

#include <cstdint>

namespace colmesh {

struct BoxRevision {
    std::uint64_t value;    // wraps around; caches only compare for equality
    std::uint32_t holders;  // the cell is freed when this drops to 0
};

// A new cell with value 0 and one holder. Throws std::bad_alloc.
BoxRevision* box_revision_create();

// Each of these does nothing for a null cell (storage that no cache reads).
void box_revision_acquire(BoxRevision* revision) noexcept;
void box_revision_release(BoxRevision* revision) noexcept;
void box_revision_bump(BoxRevision* revision) noexcept;

}  // namespace colmesh
