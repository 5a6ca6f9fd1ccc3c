// A growable list for the scratch data of one call that keeps its first N
// items in the object itself (on the caller's stack) and moves to the heap
// only beyond that: the small walks of the shape queries then make no
// allocation at all. T must be a plain record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "types.h"

namespace colmesh {

template <typename T, std::size_t N>
class StackList {
public:
    StackList() = default;
    StackList(const StackList&) = delete;
    StackList& operator=(const StackList&) = delete;
    ~StackList() {
        if (items_ != local_) core_free(items_);
    }

    T* data() { return items_; }
    const T* data() const { return items_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    void clear() { count_ = 0; }

    void push_back(const T& value) {
        if (count_ == capacity_) grow(capacity_ * 2);
        items_[count_++] = value;
    }

    // Room for at least n items; the contents after the first size() are
    // undefined until written.
    void resize(std::size_t n) {
        if (n > capacity_) grow(n > capacity_ * 2 ? n : capacity_ * 2);
        count_ = n;
    }

private:
    void grow(std::size_t capacity) {
        T* block = static_cast<T*>(core_malloc(sizeof(T) * capacity));
        std::memcpy(block, items_, sizeof(T) * count_);
        if (items_ != local_) core_free(items_);
        items_ = block;
        capacity_ = capacity;
    }

    T local_[N];
    T* items_ = local_;
    std::size_t count_ = 0;
    std::size_t capacity_ = N;
};

// `from` into `to` in ascending order of key(record) (a 32-bit number),
// ties in list order, through 64-bit keys (key above position), which
// move faster than the records.
template <typename T, std::size_t N, typename Key>
void stack_list_sort_by(const StackList<T, N>& from, StackList<T, N>& to, Key key) {
    const std::size_t n = from.size();
    StackList<std::uint64_t, N> keys;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = std::uint64_t{key(from[i])} << 32 | i;
    std::sort(keys.begin(), keys.end());
    to.resize(n);
    for (std::size_t i = 0; i < n; ++i) to[i] = from[keys[i] & 0xFFFFFFFFu];
}

}  // namespace colmesh
