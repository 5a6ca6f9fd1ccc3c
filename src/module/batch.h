// Conventions shared by the batch functions (one call, many queries over
// NumPy arrays): argument conversion and its messages, the `threads` and
// `progress` parameters, the marking of meshes in use, output arrays and
// the worker pool that runs the core work without the interpreter lock.
//
// How a batch function is put together:
//   1. parse with parse_arguments; convert threads (batch_threads) and
//      progress (batch_progress); convert the array inputs (BatchInput);
//      agree on the element count (batch_rows);
//   2. mark the meshes in use (MeshBatchUse) and, still under the
//      interpreter lock, prepare what the workers read
//      (core/mesh/mesh_posed.h): a view per worker of a mesh at its own
//      pose (mesh_view_begin brings its world data up to date once), or the
//      shape of a mesh the workers pose, from which each builds a private
//      copy. Workers never write the caller's mesh records, so single-call
//      queries from other threads stay safe while a batch runs, and the
//      mutators refuse (mesh_require_idle);
//   3. allocate fixed-size outputs (batch_array) or per-chunk result lists;
//   4. batch_run: the chunks of work_split are handed to the workers; per
//      chunk results joined in chunk order are in element order for every
//      thread count.
//
// Error protocol as in conventions.h: int 0 / -1 with a Python error set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "conventions.h"
#include "core/geometry/work_split.h"
#include "core/mesh/mesh.h"
#include "core/mesh/mesh_posed.h"

namespace colmesh::binding {

// ---------------------------------------------------------------------------
// threads and progress.

// threads=: an integer (to_int32); 0 means every core the machine has
// (std::thread::hardware_concurrency, at least 1). ValueError "threads must
// be 0 (all cores) or a positive number of threads" below 0.
int batch_threads(PyObject* obj, unsigned* out) noexcept;
// progress=: None or a callable, called progress(done, total) under the
// interpreter lock about every BATCH_PROGRESS_STEP elements and once at
// the end with (total, total). An exception from it stops the batch and is
// raised by the batch call. TypeError "progress must be callable or None".
int batch_progress(PyObject* obj) noexcept;
constexpr std::size_t BATCH_PROGRESS_STEP = 4096;

// ---------------------------------------------------------------------------
// Array inputs.

// An input of `width` values per element ((n, width), or (width,) for one
// value set shared by all elements) or of one value per element (width 0:
// (n,), or a scalar shared by all). Any array-like of real numbers (bool,
// integer or floating dtype, any strides) is accepted; each value is
// converted as the single-call functions convert a number: to double, then
// rounded to a 32-bit float. Errors: TypeError "<param> must hold real
// numbers (got dtype <dtype>)"; ValueError "<param> must have shape (n, 3)
// or (3,)" / "<param> must be a number or have shape (n,)".
struct BatchInput {
    std::vector<float> values;
    Py_ssize_t rows = -1;  // -1: one value set shared by every element
    Py_ssize_t width = 0;
    const float* row(std::size_t i) const noexcept {
        const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 1;
        return values.data() + (rows < 0 ? 0 : i * w);
    }
    float scalar(std::size_t i) const noexcept { return *row(i); }
};
int batch_input(PyObject* obj, const char* param, Py_ssize_t width, BatchInput& out);

// The poses argument: an array-like of shape (n, 4, 4) converted to 32-bit
// floats as TriMesh.transform converts one matrix. ValueError "poses must
// have shape (n, 4, 4)"; TypeError as batch_input.
int batch_poses(PyObject* obj, std::vector<float>& out, std::size_t* count) noexcept;

// The element count of inputs given per element; every input with rows
// must have the same count. ValueError "<a> has 3 rows but <b> has 4", or
// "one of <names> must give one row per query" when all are shared.
struct BatchNamedInput {
    const char* param;
    const BatchInput* input;
};
int batch_rows(const BatchNamedInput* inputs, std::size_t count, std::size_t* rows) noexcept;

// ---------------------------------------------------------------------------
// Meshes in use.

// RuntimeError kMeshInUseMessage while a batch holds the mesh: every call
// that changes a mesh (its pose, its boxes) asks first. Box writes through
// the mesh's set and views ask through boxes_before_write (aabb.h), which
// throws std::runtime_error with the same message inside their guards.
inline constexpr const char* kMeshInUseMessage =
    "TriMesh is in use by a batch query: its pose and boxes cannot change until the batch ends";
int mesh_require_idle(const MeshData& mesh) noexcept;

// Marks meshes in use for the scope of a batch call (a count, so batches
// sharing a mesh nest, and a mesh named twice is counted twice). Create and
// destroy under the interpreter lock only.
class MeshBatchUse {
public:
    MeshBatchUse() = default;
    MeshBatchUse(const MeshBatchUse&) = delete;
    MeshBatchUse& operator=(const MeshBatchUse&) = delete;
    ~MeshBatchUse();
    void add(MeshData& mesh);  // may throw std::bad_alloc

private:
    std::vector<MeshData*> meshes_;
};

// ---------------------------------------------------------------------------
// Outputs.

// numpy.empty(shape, dtype=<dtype>) with shape (rows,) when columns is 0,
// else (rows, columns); *data receives its C-contiguous storage.
// dtype: "float64", "int64", "bool".
Ref batch_array(const char* dtype, Py_ssize_t rows, Py_ssize_t columns, void** data) noexcept;

// A dict of the given names and values, in that order.
Ref batch_table(const char* const* names, const Ref* values, std::size_t count) noexcept;

// ---------------------------------------------------------------------------
// Worker pool.

// The number of workers for `total` elements and `threads` asked: no more
// than there are chunks worth a copy of the meshes (about min_per_worker
// elements each), at least 1.
unsigned batch_workers(unsigned threads, std::size_t total, std::size_t min_per_worker) noexcept;

// work(worker, chunk, begin, end) for every chunk of split, on `workers`
// threads started for the call, the interpreter lock released meanwhile;
// worker is in [0, workers) and owns whatever the caller set up for it.
// work must not touch Python objects; it may throw (std::bad_alloc). The
// calling thread waits, calling progress (if not None) and checking for
// signals every so often with the lock held. Returns 0, or -1 with the
// Python error of progress or of a signal handler (the remaining chunks
// are skipped); a worker's C++ exception is rethrown after every worker
// has stopped (for the guard).
using BatchWork = std::function<void(unsigned worker, std::size_t chunk, std::size_t begin, std::size_t end)>;
int batch_run(const WorkSplit& split, unsigned workers, PyObject* progress, const BatchWork& work);

// ---------------------------------------------------------------------------
// Meshes the workers pose themselves.

// A worker's own copy of a mesh with its own buffer managers.
struct PrivateMesh {
    BufferManagerPair managers;
    MeshData mesh;
    PrivateMesh() {
        init_buffer_managers(managers);
        mesh_init_empty(mesh);
    }
    ~PrivateMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(managers, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(managers, C_BUFFER_MANAGER_SHARED);
    }
    PrivateMesh(const PrivateMesh&) = delete;
    PrivateMesh& operator=(const PrivateMesh&) = delete;
};

// One private copy of a mesh per worker, for a mesh the workers pose
// themselves. Each worker builds its own on first use from the mesh's
// shape, taken under the interpreter lock, so the copies are made in
// parallel and the mesh record is not touched meanwhile; a mesh whose shape
// cannot be taken is copied for every worker up front.
class WorkerCopies {
public:
    WorkerCopies(MeshData& source, unsigned workers) : source_(source), copies_(workers) {
        shared_ = mesh_shape_take(source, shape_);
        if (shared_) return;
        for (auto& copy : copies_) {
            copy = std::make_unique<PrivateMesh>();
            mesh_clone_posed(source, copy->managers, copy->mesh);
        }
    }
    ~WorkerCopies() {
        copies_.clear();
        if (shared_) mesh_shape_release(source_);
    }
    WorkerCopies(const WorkerCopies&) = delete;
    WorkerCopies& operator=(const WorkerCopies&) = delete;

    // Worker w's copy; called by worker w only.
    MeshData& get(unsigned w) {
        std::unique_ptr<PrivateMesh>& copy = copies_[w];
        if (!copy) {
            auto made = std::make_unique<PrivateMesh>();
            mesh_copy_from_shape(shape_, made->managers, made->mesh);
            copy = std::move(made);
        }
        return copy->mesh;
    }

private:
    MeshData& source_;
    bool shared_ = false;
    MeshShape shape_{};
    std::vector<std::unique_ptr<PrivateMesh>> copies_;
};

}  // namespace colmesh::binding
