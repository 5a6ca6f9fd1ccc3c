// Buffer tables of the managers, reference counts, access locks and the
// typed views over buffers.
#include "buffers.h"

namespace colmesh {
namespace {

constexpr CUINT32 BUFFER_TABLE_INITIAL_CAPACITY = 2;

const BufferManagerOps* ops_of_kind(CUINT32 kind) {
    return kind == C_BUFFER_MANAGER_SYSTEM ? &SYSTEM_BUFFER_OPS : &SHARED_BUFFER_OPS;
}

// Puts a fresh block into a slot of the manager: the most recently released
// slot first, otherwise a new one at the end of the table. Returns 1 (and
// frees the block) when the table cannot grow.
int buffer_take_slot(BufferManager& manager, BufferHandle handle, CUINT32 size, BufferId* id) {
    CUINT32 slot;
    if (manager.free_slots.count > 0) {
        manager.free_slots.count -= 1;
        slot = manager.free_slots.items[manager.free_slots.count];
    } else {
        if (manager.buffers.count >= manager.buffers.capacity) {
            try {
                dynarray_grow(manager.buffers);
            } catch (const std::bad_alloc&) {
                manager.ops->free(handle, size);
                return 1;
            }
        }
        slot = manager.buffers.count;
        manager.buffers.count += 1;
    }
    BufferRecord& record = manager.buffers.items[slot];
    record.handle = handle;
    record.size = size;
    record.access = C_BUFFER_ACCESS_DEFAULT;
    record.lock_mode = 0;
    record.lock_count = 0;
    record.locked_data = nullptr;
    record.source = buffer_id_empty();
    record.ref_count = 0;
    if (id) *id = BufferId{&manager, slot};
    return 0;
}

}  // namespace

void init_buffer_managers(BufferManagerPair& pair) {
    // Everything is emptied before the first allocation, so that the pair
    // can be destroyed whichever allocation throws.
    for (CUINT32 k = 0; k < C_BUFFER_MANAGER__MAX; ++k) {
        pair[k].buffers = DynArray<BufferRecord>{nullptr, 0, 0};
        pair[k].free_slots = DynArray<CUINT32>{nullptr, 0, 0};
        pair[k].ops = ops_of_kind(k);
        pair[k].kind = static_cast<BufferManagerKind>(k);
    }
    for (CUINT32 k = 0; k < C_BUFFER_MANAGER__MAX; ++k) {
        dynarray_create(pair[k].buffers, BUFFER_TABLE_INITIAL_CAPACITY);
        dynarray_create(pair[k].free_slots, BUFFER_TABLE_INITIAL_CAPACITY);
    }
}

void destroy_buffer_manager(BufferManagerPair& pair, CUINT32 kind) {
    if (kind >= C_BUFFER_MANAGER__MAX) return;
    BufferManager& manager = pair[kind];
    if (manager.buffers.items) {
        const BufferManagerOps* ops = manager.ops ? manager.ops : ops_of_kind(kind);
        // Live buffers go regardless of locks and references: nothing can
        // use them once their manager is gone.
        for (CUINT32 i = 0; i < manager.buffers.count; ++i) {
            BufferRecord& record = manager.buffers.items[i];
            if (record.handle) ops->free(record.handle, record.size);
        }
        dynarray_release(manager.buffers);
    }
    if (manager.free_slots.items) dynarray_release(manager.free_slots);
}

int create_buffer(BufferManagerPair& pair, CUINT32 size, BufferId* id) {
    BufferManager& manager = pair[C_BUFFER_MANAGER_SYSTEM];
    if (!manager.buffers.items || !manager.ops) return 1;
    BufferHandle handle = manager.ops->alloc(size, C_BUFFER_ACCESS_DEFAULT);
    if (!handle) return 1;
    return buffer_take_slot(manager, handle, size, id);
}

int create_buffer_from_data(BufferManagerPair& pair, CUINT32 kind, const void* data, CUINT32 size, BufferId* id) {
    if (kind >= C_BUFFER_MANAGER__MAX) return 1;
    BufferManager& manager = pair[kind];
    if (!manager.buffers.items || !manager.ops) return 1;
    BufferHandle handle = manager.ops->alloc_from_data(data, size, C_BUFFER_ACCESS_DEFAULT);
    if (!handle) return 1;
    return buffer_take_slot(manager, handle, size, id);
}

int release_buffer(BufferId id) {
    BufferRecord* record = buffer_record(id);
    if (!record) return 1;
    if (record->lock_count > 0) return 1;
    if (record->ref_count > 0) {
        record->ref_count -= 1;
        if (record->ref_count > 0) return 2;
    }
    BufferManager& manager = *id.manager;
    manager.ops->free(record->handle, record->size);
    const BufferId source = record->source;
    record->handle = nullptr;  // the slot is free from here on
    release_buffer(source);
    // The table may have moved while the source was released.
    record = &manager.buffers.items[id.index];
    try {
        dynarray_append(manager.free_slots, id.index);
    } catch (const std::bad_alloc&) {
        // The memory is already given back; the slot is merely not reused.
    }
    record->handle = nullptr;
    record->size = 0;
    record->source = buffer_id_empty();
    return 0;
}

int copy_buffer(BufferId source, CUINT32 source_offset, BufferId destination, CUINT32 size) {
    const BufferRecord* from = buffer_record(source);
    const BufferRecord* to = buffer_record(destination);
    if (!from || !to) return 1;
    // A range outside either block is refused rather than copied.
    if (static_cast<std::uint64_t>(source_offset) + size > from->size || size > to->size) return 1;
    source.manager->ops->copy(from->handle, source_offset, to->handle, 0, size);
    return 0;
}

void init_buffer_array(BufferArray& array, BufferId id, std::int8_t stride, CUINT32 byte_offset, CUINT32 count) {
    array.buffer = id;
    array.data = nullptr;
    array.stride = stride;
    array.byte_offset = byte_offset;
    array.count = count;
    if (BufferRecord* record = buffer_record(id)) record->ref_count += 1;
}

int clone_buffer_array(const BufferArray& source, BufferManagerPair& pair, BufferArray& destination) {
    // The view's byte extent; one that does not fit the 32-bit buffer sizes
    // is refused instead of being cut short.
    const std::int64_t extent = static_cast<std::int64_t>(source.stride) * static_cast<std::int64_t>(source.count);
    BufferId id = buffer_id_empty();
    if (extent < 0 || extent > static_cast<std::int64_t>(UINT32_MAX) ||
        create_buffer(pair, static_cast<CUINT32>(extent), &id) != 0) {
        destination.buffer = buffer_id_empty();
        destination.data = nullptr;
        destination.stride = source.stride;
        destination.byte_offset = 0;
        destination.count = 0;
        return 1;
    }
    const CUINT32 size = static_cast<CUINT32>(extent);
    const BufferId from = source.buffer;  // source and destination may be one record
    const CUINT32 from_offset = source.byte_offset;
    destination.buffer = id;
    destination.data = nullptr;
    destination.stride = source.stride;
    destination.byte_offset = 0;
    destination.count = source.count;
    buffer_record(id)->ref_count = 1;
    return copy_buffer(from, from_offset, id, size);
}

int release_buffer_array(BufferArray& array) { return release_buffer(array.buffer); }

}  // namespace colmesh
