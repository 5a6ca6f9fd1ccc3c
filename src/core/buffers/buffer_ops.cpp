// Function tables of the two buffer-manager kinds. A handle is the address
// of the memory itself for both kinds; only the system kind owns it.
#include "buffers.h"

#include <cstdlib>
#include <cstring>

namespace colmesh {
namespace {

// The heap entries report a refused block as a null handle instead of
// throwing: buffer creation turns that into status 1. A zero-size request
// still gets a distinct block so that a valid buffer never has a null handle.
BufferHandle system_alloc(CUINT32 size, CUINT32) {
    return std::calloc(size ? size : 1, 1);
}

BufferHandle system_alloc_from_data(const void* data, CUINT32 size, CUINT32) {
    void* block = std::malloc(size ? size : 1);
    if (block && size) std::memcpy(block, data, size);
    return block;
}

BufferHandle system_realloc(BufferHandle handle, CUINT32 old_size, CUINT32, CUINT32 new_size) {
    void* block = std::malloc(new_size ? new_size : 1);
    if (!block) return nullptr;  // the old block stays valid
    const CUINT32 keep = old_size < new_size ? old_size : new_size;
    if (handle && keep) std::memcpy(block, handle, keep);
    std::free(handle);
    return block;
}

void system_free(BufferHandle handle, CUINT32) { std::free(handle); }

BufferHandle shared_alloc(CUINT32, CUINT32) { return nullptr; }

BufferHandle shared_alloc_from_data(const void* data, CUINT32, CUINT32) {
    return const_cast<void*>(data);
}

// Wrapped memory belongs to the caller: it can neither be moved nor freed,
// so a resize only succeeds when the block is not asked to grow.
BufferHandle shared_realloc(BufferHandle handle, CUINT32 old_size, CUINT32, CUINT32 new_size) {
    return new_size <= old_size ? handle : nullptr;
}

void shared_free(BufferHandle, CUINT32) {}

void memory_download(BufferHandle handle, CUINT32 offset, void* destination, CUINT32 size) {
    if (size) std::memcpy(destination, static_cast<const char*>(handle) + offset, size);
}

void memory_upload(BufferHandle handle, CUINT32 offset, const void* source, CUINT32 size) {
    if (size) std::memcpy(static_cast<char*>(handle) + offset, source, size);
}

void memory_copy(BufferHandle source, CUINT32 source_offset, BufferHandle destination,
                 CUINT32 destination_offset, CUINT32 size) {
    // memmove: source and destination may be the same buffer.
    if (size)
        std::memmove(static_cast<char*>(destination) + destination_offset,
                     static_cast<const char*>(source) + source_offset, size);
}

}  // namespace

const BufferManagerOps SYSTEM_BUFFER_OPS = {
    system_alloc, system_alloc_from_data, system_realloc, system_free, memory_lock,
    memory_unlock, memory_download,       memory_upload,  memory_copy,
};

const BufferManagerOps SHARED_BUFFER_OPS = {
    shared_alloc, shared_alloc_from_data, shared_realloc, shared_free, memory_lock,
    memory_unlock, memory_download,       memory_upload,  memory_copy,
};

}  // namespace colmesh
