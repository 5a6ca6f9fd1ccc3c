// Buffer managers: slot reuse, table growth, reference counts, lock modes,
// system copies against shared wraps, buffer-array views and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/buffers/buffers.h"

using namespace colmesh;

namespace {

// Destroying both managers frees buffers that are still locked or referenced, so a test may stop
// early or leave buffers behind without cleaning up itself.
struct ManagerPair {
    BufferManagerPair pair;
    ManagerPair() { init_buffer_managers(pair); }
    ~ManagerPair() {
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    BufferManager& system() { return pair[C_BUFFER_MANAGER_SYSTEM]; }
    // Returns an id in the system manager. The new buffer starts without a reference;
    // init_buffer_array adds the first one. If creation fails the test is marked failed but still
    // runs on with the returned id.
    BufferId make(CUINT32 size) {
        BufferId id = buffer_id_empty();
        EXPECT_EQ(create_buffer(pair, size, &id), 0);
        return id;
    }
};

}  // namespace

TEST(BufferManagers, InitGivesBothKindsTablesOfTwo) {
    ManagerPair m;
    // A manager's position in the pair is also its kind, and create_buffer_from_data selects the
    // manager by that number.
    for (CUINT32 k = 0; k < C_BUFFER_MANAGER__MAX; ++k) {
        EXPECT_EQ(m.pair[k].kind, k);
        EXPECT_EQ(m.pair[k].buffers.count, 0u);
        EXPECT_EQ(m.pair[k].buffers.capacity, 2u);
        EXPECT_EQ(m.pair[k].free_slots.capacity, 2u);
    }
    EXPECT_EQ(m.pair[0].ops, &SYSTEM_BUFFER_OPS);
    EXPECT_EQ(m.pair[1].ops, &SHARED_BUFFER_OPS);
}

TEST(BufferManagers, ThirdBufferGrowsTableToCountPlus64) {
    ManagerPair m;
    m.make(8);
    m.make(8);
    EXPECT_EQ(m.system().buffers.capacity, 2u);
    // The table is full at 2 of 2, so it grows to its count plus 64, which is 66. Growth may move
    // the records, so keep ids across a create and not record pointers.
    const BufferId third = m.make(8);
    EXPECT_EQ(third.index, 2u);
    EXPECT_EQ(m.system().buffers.count, 3u);
    EXPECT_EQ(m.system().buffers.capacity, 66u);
}

TEST(BufferManagers, MostRecentlyReleasedSlotIsReusedFirst) {
    ManagerPair m;
    std::vector<BufferId> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(m.make(4));
    // Released slots are stacked: 3 goes in first and 5 on top, so the next two buffers get 5 and
    // then 3. Validity is checked before the slots are handed out again, because an id names its
    // manager and slot.
    EXPECT_EQ(release_buffer(ids[3]), 0);
    EXPECT_EQ(release_buffer(ids[5]), 0);
    EXPECT_FALSE(buffer_id_valid(ids[3]));
    EXPECT_EQ(m.make(4).index, 5u);
    EXPECT_EQ(m.make(4).index, 3u);
    EXPECT_EQ(m.make(4).index, 7u);  // free list empty: the table grows
}

TEST(BufferManagers, ReleaseDropsReferencesUntilTheLast) {
    ManagerPair m;
    const BufferId id = m.make(16);
    // The count is set by hand to stand for two holders. Releasing returns 2 while a reference
    // remains, 0 when the buffer is freed and 1 when the call is refused, so a nonzero result is
    // not always a failure.
    buffer_record(id)->ref_count = 2;
    EXPECT_EQ(release_buffer(id), 2);
    ASSERT_TRUE(buffer_id_valid(id));
    EXPECT_EQ(buffer_record(id)->ref_count, 1);
    EXPECT_EQ(release_buffer(id), 0);
    EXPECT_FALSE(buffer_id_valid(id));
    // The freed slot stays in the table with size 0 and its index goes on the free list; other ids
    // keep their positions.
    EXPECT_EQ(m.system().buffers.items[id.index].size, 0u);
    EXPECT_EQ(m.system().free_slots.count, 1u);
    EXPECT_EQ(release_buffer(id), 1);  // already free
}

TEST(BufferManagers, ReadLocksNestAndShareThePointer) {
    ManagerPair m;
    const BufferId id = m.make(16);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(lock_buffer(id, C_BUFFER_LOCK_READ, &first), 0);
    ASSERT_EQ(lock_buffer(id, C_BUFFER_LOCK_READ, &second), 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Nested read locks share one pointer and only raise the count. The pointer is cleared by the
    // last unlock, so both holders must be done before it goes.
    EXPECT_EQ(buffer_record(id)->lock_count, 2u);

    EXPECT_EQ(unlock_buffer(id), 0);
    EXPECT_EQ(buffer_record(id)->locked_data, first);
    EXPECT_EQ(unlock_buffer(id), 0);
    EXPECT_EQ(buffer_record(id)->locked_data, nullptr);
    EXPECT_EQ(unlock_buffer(id), 1);
}

TEST(BufferManagers, OtherModeWhileLockedAndReleaseWhileLockedAreRefused) {
    ManagerPair m;
    const BufferId id = m.make(16);
    // With one reference left, a release would normally free the buffer, so the lock is the only
    // thing that can stop it below.
    buffer_record(id)->ref_count = 1;
    void* p = nullptr;
    ASSERT_EQ(lock_buffer(id, C_BUFFER_LOCK_READ, &p), 0);
    void* q = nullptr;
    // A write lock cannot join a read lock. The refusal has to leave the mode, count and pointer
    // untouched, or the reader's later unlock would no longer match.
    EXPECT_EQ(lock_buffer(id, C_BUFFER_LOCK_WRITE, &q), 1);
    const BufferRecord* record = buffer_record(id);
    EXPECT_EQ(record->lock_mode, C_BUFFER_LOCK_READ);
    EXPECT_EQ(record->lock_count, 1u);
    EXPECT_EQ(record->locked_data, p);

    // The lock is checked before the reference is dropped: the count is still 1 afterwards, and
    // the same release succeeds once the buffer is unlocked.
    EXPECT_EQ(release_buffer(id), 1);
    EXPECT_TRUE(buffer_id_valid(id));
    EXPECT_EQ(record->ref_count, 1);
    EXPECT_EQ(unlock_buffer(id), 0);
    EXPECT_EQ(release_buffer(id), 0);
}

TEST(BufferManagers, InvalidIdsFailEveryOperation) {
    ManagerPair m;
    // Three ways for an id to be invalid: no manager, slot 0 of a table with room for 2 but
    // nothing in it, and an index past the end. The second shows that the count matters and not
    // the capacity.
    const BufferId ids[] = {buffer_id_empty(), BufferId{&m.system(), 0}, BufferId{&m.system(), 99}};
    for (const BufferId& id : ids) {
        void* p = nullptr;
        EXPECT_EQ(release_buffer(id), 1);
        EXPECT_EQ(lock_buffer(id, C_BUFFER_LOCK_READ, &p), 1);
        EXPECT_EQ(unlock_buffer(id), 1);
        EXPECT_EQ(copy_buffer(id, 0, id, 0), 1);
    }
    const char data[4] = {1, 2, 3, 4};
    BufferId id = buffer_id_empty();
    // Kinds are 0 and 1, so 2 must be refused before it is used as an index into the pair.
    EXPECT_EQ(create_buffer_from_data(m.pair, 2, data, 4, &id), 1);
    EXPECT_EQ(m.system().buffers.count, 0u);
}

TEST(BufferManagers, CreateOnAManagerWithoutStorageFails) {
    BufferManagerPair pair;
    init_buffer_managers(pair);
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
    BufferId id = buffer_id_empty();
    // A destroyed manager has no table, and creating a buffer must fail instead of quietly growing
    // a new one.
    EXPECT_EQ(create_buffer(pair, 8, &id), 1);
    EXPECT_EQ(create_buffer_from_data(pair, C_BUFFER_MANAGER_SYSTEM, &id, 4, &id), 1);
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);  // no storage: left alone
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
}

TEST(BufferManagers, RefusedHeapBlockReportsFailureAndTakesNoSlot) {
    ManagerPair m;
    // Works on a copy so that the shared table of operations stays as it is for other tests.
    BufferManagerOps refusing = SYSTEM_BUFFER_OPS;
    refusing.alloc = [](CUINT32, CUINT32) -> BufferHandle { return nullptr; };
    refusing.alloc_from_data = [](const void*, CUINT32, CUINT32) -> BufferHandle { return nullptr; };
    m.system().ops = &refusing;
    BufferId id = buffer_id_empty();
    const int data = 1;
    EXPECT_EQ(create_buffer(m.pair, 8, &id), 1);
    EXPECT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SYSTEM, &data, 4, &id), 1);
    // The memory block is obtained before a slot is taken, so a refused block leaves no
    // half-filled record in the table.
    EXPECT_EQ(m.system().buffers.count, 0u);
    // Needed before the test ends: refusing is a local that is destroyed before m, and the
    // destructor of m would otherwise work through a dangling pointer.
    m.system().ops = &SYSTEM_BUFFER_OPS;
}

TEST(BufferManagers, CreatedMemoryIsZeroAndSystemCopiesWhileSharedWraps) {
    ManagerPair m;
    void* p = nullptr;
    const BufferId zero = m.make(64);
    ASSERT_EQ(lock_buffer(zero, C_BUFFER_LOCK_READ, &p), 0);
    const std::vector<unsigned char> zeros(64, 0);
    EXPECT_EQ(std::memcmp(p, zeros.data(), 64), 0);
    unlock_buffer(zero);

    float caller[4] = {1.f, 2.f, 3.f, 4.f};
    BufferId copied = buffer_id_empty();
    BufferId shared = buffer_id_empty();
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SYSTEM, caller, sizeof caller, &copied), 0);
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SHARED, caller, sizeof caller, &shared), 0);
    EXPECT_EQ(shared.manager, &m.pair[C_BUFFER_MANAGER_SHARED]);
    // Changing the caller's array after both buffers exist tells a copy from a wrap. The system
    // buffer still reads 1, while the shared one returns the caller's own address.
    caller[0] = 42.f;

    ASSERT_EQ(lock_buffer(copied, C_BUFFER_LOCK_READ, &p), 0);
    EXPECT_NE(p, caller);
    EXPECT_EQ(static_cast<float*>(p)[0], 1.f);
    EXPECT_EQ(static_cast<float*>(p)[3], 4.f);
    unlock_buffer(copied);
    ASSERT_EQ(lock_buffer(shared, C_BUFFER_LOCK_READ, &p), 0);
    EXPECT_EQ(p, caller);
    unlock_buffer(shared);

    // Releasing and destroying the shared buffer never frees the caller's
    // memory (the sanitizer build would report it).
    EXPECT_EQ(release_buffer(shared), 0);
    // The array lives on the stack, so its value must survive the release of the wrapping buffer.
    EXPECT_EQ(caller[0], 42.f);
}

TEST(BufferManagers, CopyBufferCopiesFromOffsetAndRefusesRangesOutsideTheBlocks) {
    ManagerPair m;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    BufferId source = buffer_id_empty();
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SHARED, bytes, 16, &source), 0);
    const BufferId target = m.make(8);
    // Arguments are source, source offset, target and size. Bytes hold their index plus one, so
    // copying 8 bytes from offset 4 brings over 5 to 12.
    EXPECT_EQ(copy_buffer(source, 4, target, 8), 0);
    void* p = nullptr;
    lock_buffer(target, C_BUFFER_LOCK_READ, &p);
    EXPECT_EQ(static_cast<unsigned char*>(p)[0], 5);
    EXPECT_EQ(static_cast<unsigned char*>(p)[7], 12);
    unlock_buffer(target);
    EXPECT_EQ(copy_buffer(source, 12, target, 8), 1);  // past the source
    EXPECT_EQ(copy_buffer(source, 0, target, 9), 1);   // past the destination
}

TEST(BufferArrays, InitTakesAReferenceOnlyForAValidId) {
    ManagerPair m;
    const BufferId id = m.make(24);
    BufferArray a;
    // The arguments after the id are stride, byte offset and element count: 2 elements of 12 bytes
    // fill the 24-byte buffer. The data pointer stays null until the array is locked.
    init_buffer_array(a, id, 12, 0, 2);
    EXPECT_EQ(buffer_record(id)->ref_count, 1);
    EXPECT_EQ(a.data, nullptr);
    BufferArray none;
    init_buffer_array(none, buffer_id_empty(), 12, 0, 0);
    EXPECT_EQ(lock_buffer_array(none, C_BUFFER_LOCK_READ), 1);
    EXPECT_EQ(none.data, nullptr);
    // Unlocking an array that holds no lock succeeds and does nothing, even with an invalid id,
    // whereas locking and releasing it report failure.
    EXPECT_EQ(unlock_buffer_array(none), 0);
    EXPECT_EQ(release_buffer_array(none), 1);
    EXPECT_EQ(release_buffer_array(a), 0);
}

TEST(BufferArrays, SecondLockOfAnArrayAddsNoBufferLock) {
    ManagerPair m;
    const BufferId id = m.make(48);
    BufferArray a;
    init_buffer_array(a, id, 12, 8, 3);
    ASSERT_EQ(lock_buffer_array(a, C_BUFFER_LOCK_READ), 0);
    void* base = buffer_record(id)->locked_data;
    // The array points at its first element, so its byte offset of 8 is already included and must
    // not be added again.
    EXPECT_EQ(a.data, static_cast<char*>(base) + 8);
    // An array holds at most one lock on its buffer. Repeating the call succeeds without raising
    // the count, so a single unlock is enough afterwards.
    EXPECT_EQ(lock_buffer_array(a, C_BUFFER_LOCK_READ), 0);
    EXPECT_EQ(buffer_record(id)->lock_count, 1u);
    EXPECT_EQ(release_buffer_array(a), 1);  // still locked
    EXPECT_EQ(unlock_buffer_array(a), 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(buffer_record(id)->lock_count, 0u);
    EXPECT_EQ(release_buffer_array(a), 0);
}

TEST(BufferArrays, FailedUnlockKeepsData) {
    ManagerPair m;
    const BufferId id = m.make(12);
    BufferArray a;
    init_buffer_array(a, id, 12, 0, 1);
    ASSERT_EQ(lock_buffer_array(a, C_BUFFER_LOCK_WRITE), 0);
    void* data = a.data;
    ASSERT_EQ(unlock_buffer(id), 0);  // the lock is ended behind the array's back
    // The buffer has no lock left to end, so its refusal is passed on and the array keeps its
    // pointer instead of looking unlocked.
    EXPECT_EQ(unlock_buffer_array(a), 1);
    EXPECT_EQ(a.data, data);
    release_buffer_array(a);
}

TEST(BufferArrays, CloneCopiesFromTheByteOffsetIntoAFreshBuffer) {
    ManagerPair m;
    float values[12];
    for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i);
    BufferId id = buffer_id_empty();
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SHARED, values, sizeof values, &id), 0);
    // The offset of 24 bytes skips 6 floats, and 2 elements of 12 bytes cover floats 6 to 11.
    BufferArray source;
    init_buffer_array(source, id, 12, 24, 2);  // elements start at float 6

    BufferArray clone;
    // The clone goes into the system manager although its source wraps caller memory. It holds
    // only the viewed elements, 2 * 12 = 24 bytes, and therefore starts at offset 0 with its own
    // single reference.
    ASSERT_EQ(clone_buffer_array(source, m.pair, clone), 0);
    EXPECT_EQ(clone.buffer.manager, &m.system());
    EXPECT_EQ(clone.byte_offset, 0u);
    EXPECT_EQ(clone.stride, 12);
    EXPECT_EQ(clone.count, 2u);
    EXPECT_EQ(clone.data, nullptr);
    const BufferRecord* record = buffer_record(clone.buffer);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 24u);
    EXPECT_EQ(record->ref_count, 1);
    ASSERT_EQ(lock_buffer_array(clone, C_BUFFER_LOCK_READ), 0);
    const float* copied = static_cast<const float*>(clone.data);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(copied[i], static_cast<float>(6 + i));
    unlock_buffer_array(clone);
    EXPECT_EQ(release_buffer_array(clone), 0);
    EXPECT_EQ(release_buffer_array(source), 0);
}

TEST(BufferArrays, CloneOfAnArrayBeyond32BitBytesIsRefused) {
    ManagerPair m;
    const BufferId id = m.make(12);
    BufferArray source;
    // 0x20000000 elements of 12 bytes are 6442450944 bytes. Cut to 32 bits that would be
    // 0x80000000, a plausible but wrong size, so the product must be checked in wider arithmetic.
    // The array itself accepts the count without comparing it with the 12-byte buffer.
    init_buffer_array(source, id, 12, 0, 0x20000000u);  // 6 GiB of elements
    BufferArray clone;
    EXPECT_EQ(clone_buffer_array(source, m.pair, clone), 1);
    EXPECT_EQ(clone.buffer.manager, nullptr);
    EXPECT_EQ(clone.buffer.index, C_BUFFER_EMPTY_INDEX);
    // Just the source buffer occupies a slot; the refusal comes before anything is created, and
    // the clone is left with an empty id.
    EXPECT_EQ(m.system().buffers.count, 1u);
    release_buffer_array(source);
}

TEST(BufferManagers, DestroyFreesLockedAndReferencedBuffers) {
    // Run under the sanitizer build: any block left behind is a leak report.
    BufferManagerPair pair;
    init_buffer_managers(pair);
    BufferId a = buffer_id_empty(), b = buffer_id_empty(), c = buffer_id_empty();
    ASSERT_EQ(create_buffer(pair, 32, &a), 0);
    ASSERT_EQ(create_buffer(pair, 32, &b), 0);
    ASSERT_EQ(create_buffer(pair, 32, &c), 0);
    void* p = nullptr;
    lock_buffer(a, C_BUFFER_LOCK_WRITE, &p);
    buffer_record(b)->ref_count = 5;
    release_buffer(c);  // a free slot in between is skipped
    // Teardown ignores locks and reference counts, so pointers and ids from this manager are dead
    // afterwards. The manager record itself remains, which is why buffer_id_valid can still be
    // asked about a.
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
    EXPECT_EQ(pair[C_BUFFER_MANAGER_SYSTEM].buffers.items, nullptr);
    EXPECT_EQ(pair[C_BUFFER_MANAGER_SYSTEM].buffers.count, 0u);
    EXPECT_EQ(pair[C_BUFFER_MANAGER_SYSTEM].buffers.capacity, 0u);
    EXPECT_EQ(pair[C_BUFFER_MANAGER_SYSTEM].free_slots.items, nullptr);
    EXPECT_FALSE(buffer_id_valid(a));
    destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
}

TEST(BufferOps, SharedKindNeverAllocatesOrFrees) {
    int word = 7;
    EXPECT_EQ(SHARED_BUFFER_OPS.alloc(16, 6), nullptr);
    EXPECT_EQ(SHARED_BUFFER_OPS.alloc_from_data(&word, 4, 6), &word);
    // Shrinking within the caller's 4 bytes returns the same pointer, while growing to 8 returns
    // null because wrapped memory cannot be extended.
    EXPECT_EQ(SHARED_BUFFER_OPS.realloc(&word, 4, 6, 2), &word);
    EXPECT_EQ(SHARED_BUFFER_OPS.realloc(&word, 4, 6, 8), nullptr);
    SHARED_BUFFER_OPS.free(&word, 4);
    EXPECT_EQ(word, 7);
}

TEST(BufferOps, SystemReallocKeepsThePrefix) {
    const unsigned char data[4] = {9, 8, 7, 6};
    void* block = SYSTEM_BUFFER_OPS.alloc_from_data(data, 4, 6);
    ASSERT_NE(block, nullptr);
    // The block may move when resized, so the returned pointer replaces the old one. Going from 4
    // bytes to 2 keeps the first two values.
    block = SYSTEM_BUFFER_OPS.realloc(block, 4, 6, 2);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(block)[0], 9);
    EXPECT_EQ(static_cast<unsigned char*>(block)[1], 8);
    SYSTEM_BUFFER_OPS.free(block, 2);
    // Freeing null with size 0 must be accepted.
    SYSTEM_BUFFER_OPS.free(nullptr, 0);
}
