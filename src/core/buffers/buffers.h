// Buffer managers (heap-owning "system" kind and caller-memory "shared"
// kind), reference-counted buffers with read/write lock modes, and typed
// strided views over buffers.
#pragma once

#include "../geometry/types.h"

namespace colmesh {

enum BufferManagerKind : CUINT32 {
    C_BUFFER_MANAGER_SYSTEM = 0,
    C_BUFFER_MANAGER_SHARED = 1,
    C_BUFFER_MANAGER__MAX = 2,
};

constexpr CUINT32 C_BUFFER_LOCK_READ = 1;
constexpr CUINT32 C_BUFFER_LOCK_WRITE = 2;
constexpr CUINT32 C_BUFFER_ACCESS_DEFAULT = 6;
constexpr CUINT32 C_BUFFER_EMPTY_INDEX = 0xFFFE;

using BufferHandle = void*;

struct BufferManagerOps {
    BufferHandle (*alloc)(CUINT32 size, CUINT32 access);
    BufferHandle (*alloc_from_data)(const void* data, CUINT32 size, CUINT32 access);
    BufferHandle (*realloc)(BufferHandle handle, CUINT32 old_size, CUINT32 access, CUINT32 new_size);
    void (*free)(BufferHandle handle, CUINT32 size);
    void* (*lock)(BufferHandle handle, CUINT32 mode);
    void (*unlock)(BufferHandle handle);
    void (*download)(BufferHandle handle, CUINT32 offset, void* destination, CUINT32 size);
    void (*upload)(BufferHandle handle, CUINT32 offset, const void* source, CUINT32 size);
    void (*copy)(BufferHandle source, CUINT32 source_offset, BufferHandle destination,
                 CUINT32 destination_offset, CUINT32 size);
};

struct BufferManager;

struct BufferId {
    BufferManager* manager;  // null: no buffer
    CUINT32 index;
};

struct BufferRecord {
    BufferHandle handle;  // null marks a free slot
    CUINT32 size;
    CUINT32 access;
    CUINT32 lock_mode;
    CUINT32 lock_count;
    void* locked_data;
    BufferId source;
    std::int32_t ref_count;
};

struct BufferManager {
    DynArray<BufferRecord> buffers;
    DynArray<CUINT32> free_slots;
    const BufferManagerOps* ops;
    BufferManagerKind kind;
};

// A manager pair, indexed by BufferManagerKind.
using BufferManagerPair = BufferManager[C_BUFFER_MANAGER__MAX];

struct BufferArray {
    BufferId buffer;
    void* data;  // element 0 while locked, else null
    std::int8_t stride;
    CUINT32 byte_offset;
    CUINT32 count;
};

// Lock and unlock of both managers' memory, which is always in place: the
// handle is the data.
inline void* memory_lock(BufferHandle handle, CUINT32) { return handle; }
inline void memory_unlock(BufferHandle) {}

extern const BufferManagerOps SYSTEM_BUFFER_OPS;
extern const BufferManagerOps SHARED_BUFFER_OPS;

inline BufferId buffer_id_empty() { return BufferId{nullptr, C_BUFFER_EMPTY_INDEX}; }

void init_buffer_managers(BufferManagerPair& pair);
void destroy_buffer_manager(BufferManagerPair& pair, CUINT32 kind);
int create_buffer(BufferManagerPair& pair, CUINT32 size, BufferId* id);
int create_buffer_from_data(BufferManagerPair& pair, CUINT32 kind, const void* data, CUINT32 size, BufferId* id);
int release_buffer(BufferId id);
int copy_buffer(BufferId source, CUINT32 source_offset, BufferId destination, CUINT32 size);

void init_buffer_array(BufferArray& array, BufferId id, std::int8_t stride, CUINT32 byte_offset, CUINT32 count);
int clone_buffer_array(const BufferArray& source, BufferManagerPair& pair, BufferArray& destination);
int release_buffer_array(BufferArray& array);

// The lookups and locks below are inline: every query locks the work data
// of its meshes, so these run a few times per call and are mostly a
// count taken or given back.

inline bool buffer_id_valid(BufferId id) {
    if (!id.manager || !id.manager->buffers.items) return false;
    if (id.index >= id.manager->buffers.count) return false;
    return id.manager->buffers.items[id.index].handle != nullptr;
}

// Null for an invalid id.
inline BufferRecord* buffer_record(BufferId id) {
    return buffer_id_valid(id) ? &id.manager->buffers.items[id.index] : nullptr;
}

// A buffer already locked in the same mode is only counted once more (and
// gives the pointer of the first lock); another mode is refused with 1.
// The manager's lock and unlock are called for the first lock and the
// last unlock only.
inline int lock_buffer(BufferId id, CUINT32 mode, void** data) {
    BufferRecord* record = buffer_record(id);
    if (!record) return 1;
    if (record->lock_count > 0) {
        if (mode != record->lock_mode) return 1;
        record->lock_count += 1;
        if (data) *data = record->locked_data;
        return 0;
    }
    record->lock_mode = mode;
    // memory_lock (both managers' own) is known here and not called
    // through the table; any other lock is.
    void* (*const lock)(BufferHandle, CUINT32) = id.manager->ops->lock;
    record->locked_data = lock == &memory_lock ? record->handle : lock(record->handle, mode);
    record->lock_count = 1;
    if (data) *data = record->locked_data;
    return 0;
}

inline int unlock_buffer(BufferId id) {
    BufferRecord* record = buffer_record(id);
    if (!record || record->lock_count == 0) return 1;
    if (record->lock_count > 1) {
        record->lock_count -= 1;
        return 0;
    }
    void (*const unlock)(BufferHandle) = id.manager->ops->unlock;
    if (unlock != &memory_unlock) unlock(record->handle);
    record->locked_data = nullptr;
    record->lock_count = 0;
    return 0;
}

// A view holds at most one lock of its buffer: locking a locked view, or
// unlocking an unlocked one, does nothing.
inline int lock_buffer_array(BufferArray& array, CUINT32 mode) {
    if (array.data) return 0;
    void* pointer = nullptr;
    const int status = lock_buffer(array.buffer, mode, &pointer);
    if (status == 0) array.data = static_cast<char*>(pointer) + array.byte_offset;
    return status;
}

inline int unlock_buffer_array(BufferArray& array) {
    if (!array.data) return 0;
    const int status = unlock_buffer(array.buffer);
    if (status != 0) return status;
    array.data = nullptr;
    return 0;
}

}  // namespace colmesh
