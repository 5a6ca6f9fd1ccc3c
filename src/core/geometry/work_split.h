// Splitting n independent elements into contiguous chunks that workers take
// in turn. Results stored per chunk and joined in chunk order come out in
// element order whatever the number of workers or who took which chunk.
#pragma once

#include <cstddef>

namespace colmesh {

struct WorkSplit {
    std::size_t total;   // elements
    std::size_t chunk;   // elements per chunk (the last one may be shorter)
    std::size_t chunks;  // number of chunks; 0 for no elements
};

// Chunks small enough that `workers` workers stay busy to the end (about
// sixteen chunks each) and large enough that taking one costs little:
// between 1 and max_chunk elements.
inline WorkSplit work_split(std::size_t total, std::size_t workers, std::size_t max_chunk) {
    if (workers == 0) workers = 1;
    if (max_chunk == 0) max_chunk = 1;
    std::size_t chunk = total / (workers * 16);
    if (chunk < 1) chunk = 1;
    if (chunk > max_chunk) chunk = max_chunk;
    const std::size_t chunks = total == 0 ? 0 : (total + chunk - 1) / chunk;
    return WorkSplit{total, chunk, chunks};
}

inline std::size_t work_chunk_begin(const WorkSplit& split, std::size_t k) { return k * split.chunk; }

inline std::size_t work_chunk_end(const WorkSplit& split, std::size_t k) {
    const std::size_t end = (k + 1) * split.chunk;
    return end < split.total ? end : split.total;
}

}  // namespace colmesh
