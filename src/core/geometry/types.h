// Value records shared by the whole core: scalars, vectors, the 4x4
// transform, the axis-aligned box with its tests, index pairs, and the
// growable array every query writes its results into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace colmesh {

using CREAL = float;
using CUINT32 = std::uint32_t;

struct Vec3 {
    CREAL x, y, z;
};

// A plane: normal (x, y, z) and offset w; signed distance of p is n.p - w.
struct Vec4 {
    CREAL x, y, z, w;
};

// Row-major 4x4 matrix: m[0..3] is row 0.
struct Mat4 {
    CREAL m[16];
};

// Interleaved order: min and max of one axis side by side.
struct aabb3f {
    CREAL minX, maxX, minY, maxY, minZ, maxZ;
};

struct IndexPair {
    CUINT32 first;
    CUINT32 second;
};

constexpr CREAL CREAL_MAX = 3.40282347e38f;

inline aabb3f aabb_empty() {
    return aabb3f{CREAL_MAX, -CREAL_MAX, CREAL_MAX, -CREAL_MAX, CREAL_MAX, -CREAL_MAX};
}

// Touching boxes overlap; a comparison with NaN is false, so NaN never
// separates. The order of the six tests is fixed because the pruning
// loops exit at the first separating axis.
inline bool aabb_overlap(const aabb3f& a, const aabb3f& b) {
    if (a.minX > b.maxX) return false;
    if (b.minX > a.maxX) return false;
    if (a.minY > b.maxY) return false;
    if (b.minY > a.maxY) return false;
    if (a.minZ > b.maxZ) return false;
    if (b.minZ > a.maxZ) return false;
    return true;
}

inline aabb3f aabb_union(const aabb3f& a, const aabb3f& b) {
    aabb3f r;
    r.minX = a.minX < b.minX ? a.minX : b.minX;
    r.maxX = a.maxX > b.maxX ? a.maxX : b.maxX;
    r.minY = a.minY < b.minY ? a.minY : b.minY;
    r.maxY = a.maxY > b.maxY ? a.maxY : b.maxY;
    r.minZ = a.minZ < b.minZ ? a.minZ : b.minZ;
    r.maxZ = a.maxZ > b.maxZ ? a.maxZ : b.maxZ;
    return r;
}

// Invalid (min > max) exactly on the axes where the boxes are disjoint.
inline aabb3f aabb_intersection(const aabb3f& a, const aabb3f& b) {
    aabb3f r;
    r.minX = a.minX > b.minX ? a.minX : b.minX;
    r.maxX = a.maxX < b.maxX ? a.maxX : b.maxX;
    r.minY = a.minY > b.minY ? a.minY : b.minY;
    r.maxY = a.maxY < b.maxY ? a.maxY : b.maxY;
    r.minZ = a.minZ > b.minZ ? a.minZ : b.minZ;
    r.maxZ = a.maxZ < b.maxZ ? a.maxZ : b.maxZ;
    return r;
}

// ---- heap blocks -------------------------------------------------------
// The core never continues with a null block: a refused allocation throws
// std::bad_alloc, which the binding turns into MemoryError. Records are
// left in a state their release functions can still handle.

inline void* core_malloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void* core_calloc(std::size_t count, std::size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void core_free(void* p) { std::free(p); }

// New block of new_size bytes holding the first min(old, new) bytes of the
// old block; the old block is freed. On failure the old block stays valid.
// realloc gives exactly that, and for large blocks it can move pages
// instead of copying them, which keeps the count + 64 growth of big result
// arrays from turning quadratic in copied bytes.
inline void* core_resize_block(void* old_block, std::size_t old_size, std::size_t new_size) {
    (void)old_size;
    void* p = std::realloc(old_block, new_size ? new_size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// ---- growable array ----------------------------------------------------
// Grows to exactly count + 64 elements when full (not doubling). T must be
// a plain record: elements are moved with memcpy.

constexpr CUINT32 DYNARRAY_DEFAULT_CAPACITY = 64;
constexpr CUINT32 DYNARRAY_GROWTH = 64;

template <typename T>
struct DynArray {
    T* items;
    CUINT32 count;
    CUINT32 capacity;
};

template <typename T>
inline void dynarray_create(DynArray<T>& a, CUINT32 capacity = DYNARRAY_DEFAULT_CAPACITY) {
    a.items = nullptr;
    a.count = 0;
    a.capacity = 0;
    a.items = static_cast<T*>(core_malloc(sizeof(T) * static_cast<std::size_t>(capacity)));
    a.capacity = capacity;
}

template <typename T>
inline void dynarray_grow(DynArray<T>& a) {
    const std::size_t new_capacity = static_cast<std::size_t>(a.count) + DYNARRAY_GROWTH;
    if (new_capacity > UINT32_MAX) throw std::bad_alloc();
    a.items = static_cast<T*>(core_resize_block(a.items, sizeof(T) * static_cast<std::size_t>(a.capacity),
                                                sizeof(T) * new_capacity));
    a.capacity = static_cast<CUINT32>(new_capacity);
}

template <typename T>
inline void dynarray_append(DynArray<T>& a, const T& value) {
    const T v = value;  // value may live in the block that grow frees
    if (a.count >= a.capacity) dynarray_grow(a);
    a.items[a.count] = v;
    a.count += 1;
}

template <typename T>
inline void dynarray_clear(DynArray<T>& a) {
    a.count = 0;
}

template <typename T>
inline void dynarray_release(DynArray<T>& a) {
    core_free(a.items);
    a.items = nullptr;
    a.count = 0;
    a.capacity = 0;
}

// A fixed-size scratch block for the length of one call, freed on every
// exit, the throwing ones included. `zeroed` fills it with zero bytes.
template <typename T>
struct ScratchArray {
    T* items = nullptr;
    explicit ScratchArray(std::size_t count, bool zeroed = false)
        : items(static_cast<T*>(zeroed ? core_calloc(count, sizeof(T)) : core_malloc(sizeof(T) * count))) {}
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    ~ScratchArray() { core_free(items); }
};

// Owns a DynArray for the length of a scope (binding and tests); the core
// records themselves stay plain.
template <typename T>
struct ScopedDynArray {
    DynArray<T> a{nullptr, 0, 0};
    explicit ScopedDynArray(CUINT32 capacity = DYNARRAY_DEFAULT_CAPACITY) { dynarray_create(a, capacity); }
    ~ScopedDynArray() { dynarray_release(a); }
    ScopedDynArray(const ScopedDynArray&) = delete;
    ScopedDynArray& operator=(const ScopedDynArray&) = delete;
};

}  // namespace colmesh
