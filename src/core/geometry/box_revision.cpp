// Reference-counted write counter shared by the holders of one box storage.
#include "box_revision.h"

#include "types.h"

namespace colmesh {

// The creator already counts as a holder, so only further holders acquire: with one more the count
// is 2, the first release leaves 1 and the second frees the cell.
BoxRevision* box_revision_create() {
    BoxRevision* revision = static_cast<BoxRevision*>(core_malloc(sizeof(BoxRevision)));
    revision->value = 0;
    revision->holders = 1;
    return revision;
}

void box_revision_acquire(BoxRevision* revision) noexcept {
    if (revision != nullptr) revision->holders += 1;
}

void box_revision_release(BoxRevision* revision) noexcept {
    if (revision == nullptr) return;
    // The decrement is not atomic, so threads sharing a cell must serialise these calls.
    revision->holders -= 1;
    if (revision->holders == 0) core_free(revision);
}

void box_revision_bump(BoxRevision* revision) noexcept {
    if (revision != nullptr) revision->value += 1;
}

}  // namespace colmesh
