/*
 * Turns Python arguments into plain C++ arrays and counts, then runs C++ work over them on a set
 * of threads with the interpreter lock released. Converted inputs are float copies, so workers
 * read them without touching Python objects. The threads share one Pool: they draw chunk numbers
 * from an atomic counter, while the calling thread waits, reports progress and checks signals. A
 * Python error or a C++ exception sets a stop flag, and the threads are joined before either is
 * passed on. Meshes must be marked before the run and stay marked until it ends.
 */
#include "batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace colmesh::binding {

// ---------------------------------------------------------------------------
// threads and progress.

int batch_threads(PyObject* obj, unsigned* out) noexcept {
    std::int32_t threads;
    if (to_int32(obj, &threads) < 0) return -1;
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (all cores) or a positive number of threads");
        return -1;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the fallback to 1. A
    // positive request is passed on as given; batch_workers lowers it later.
    if (threads == 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        *out = cores > 0 ? cores : 1;
    } else {
        *out = static_cast<unsigned>(threads);
    }
    return 0;
}

int batch_progress(PyObject* obj) noexcept {
    if (obj == Py_None || PyCallable_Check(obj)) return 0;
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return -1;
}

// ---------------------------------------------------------------------------
// Array inputs.

namespace {

// numpy.asarray(obj) when its dtype holds real numbers (kind b, i, u, f).
Ref real_array(PyObject* obj, const char* param) {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    if (!array) return Ref();
    Ref dtype = Ref::steal(PyObject_GetAttrString(array.get(), "dtype"));
    if (!dtype) return Ref();
    Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind) return Ref();
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (k == nullptr) return Ref();
    // Requires exactly one letter out of four, so complex, object, string and date dtypes are
    // refused before numpy_array gets to convert them.
    if (k[0] == '\0' || k[1] != '\0' || (k[0] != 'b' && k[0] != 'i' && k[0] != 'u' && k[0] != 'f')) {
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers (got dtype %S)", param, dtype.get());
        return Ref();
    }
    return array;
}

Py_ssize_t array_ndim(PyObject* array) {
    Ref ndim = Ref::steal(PyObject_GetAttrString(array, "ndim"));
    if (!ndim) return -1;
    return PyLong_AsSsize_t(ndim.get());
}

}  // namespace

// Converts to float64 first and then narrows each value with creal_from_double. The rows left in
// out tell the two accepted forms apart: -1 for one shared value set, otherwise the row count,
// which may be 0.
int batch_input(PyObject* obj, const char* param, Py_ssize_t width, BatchInput& out) {
    Ref array = real_array(obj, param);
    if (!array) return -1;
    const Py_ssize_t ndim = array_ndim(array.get());
    if (ndim < 0 && PyErr_Occurred()) return -1;
    Ref converted = numpy_array(array.get(), "float64");
    if (!converted) return -1;
    // Any shape is acquired as it is; the shape is judged below.
    Py_buffer probe{};
    if (PyObject_GetBuffer(converted.get(), &probe, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
    bool shape_ok;
    Py_ssize_t rows = -1;
    if (width > 0) {
        // With width 3, shape (3,) leaves rows at -1 and is shared by all elements, while (1, 3)
        // gives rows 1 and must agree with the other inputs' counts.
        shape_ok = (probe.ndim == 2 && probe.shape[1] == width) || (probe.ndim == 1 && probe.shape[0] == width);
        if (probe.ndim == 2) rows = probe.shape[0];
    } else {
        shape_ok = probe.ndim == 0 || probe.ndim == 1;
        if (probe.ndim == 1) rows = probe.shape[0];
    }
    // The buffer is released before the error is raised; the message depends only on param and
    // width.
    if (!shape_ok) {
        PyBuffer_Release(&probe);
        if (width > 0)
            PyErr_Format(PyExc_ValueError, "%s must have shape (n, %zd) or (%zd,)", param, width, width);
        else
            PyErr_Format(PyExc_ValueError, "%s must be a number or have shape (n,)", param);
        return -1;
    }
    // len is in bytes: shape (5, 3) gives 120 / 8 = 15 values.
    const std::size_t count = static_cast<std::size_t>(probe.len / sizeof(double));
    const double* values = static_cast<const double*>(probe.buf);
    out.values.resize(count);
    for (std::size_t i = 0; i < count; ++i) out.values[i] = creal_from_double(values[i]);
    PyBuffer_Release(&probe);
    out.rows = rows;
    out.width = width;
    return 0;
}

// Stores the matrices one after another, 16 floats each, so pose i starts at out[16 * i]. The
// function is noexcept, so std::bad_alloc is turned into a Python MemoryError here.
int batch_poses(PyObject* obj, std::vector<float>& out, std::size_t* count) noexcept {
    try {
        Ref array = real_array(obj, "poses");
        if (!array) return -1;
        Ref converted = numpy_array(array.get(), "float32");
        if (!converted) return -1;
        Py_buffer view{};
        if (PyObject_GetBuffer(converted.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
        if (view.ndim != 3 || view.shape[1] != 4 || view.shape[2] != 4) {
            PyBuffer_Release(&view);
            PyErr_SetString(PyExc_ValueError, "poses must have shape (n, 4, 4)");
            return -1;
        }
        const std::size_t n = static_cast<std::size_t>(view.shape[0]);
        const float* values = static_cast<const float*>(view.buf);
        out.assign(values, values + n * 16);
        PyBuffer_Release(&view);
        *count = n;
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// The first input that has rows sets the count and each later one is compared with it; shared
// inputs are skipped. A count of 0 is valid and leads to an empty batch.
int batch_rows(const BatchNamedInput* inputs, std::size_t count, std::size_t* rows) noexcept {
    const BatchNamedInput* first = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const BatchNamedInput& in = inputs[i];
        if (in.input->rows < 0) continue;
        if (first == nullptr) {
            first = &in;
        } else if (in.input->rows != first->input->rows) {
            PyErr_Format(PyExc_ValueError, "%s has %zd rows but %s has %zd", first->param, first->input->rows,
                         in.param, in.input->rows);
            return -1;
        }
    }
    // With everything shared, nothing says how many results are wanted, even for a single query.
    // The names are joined for the message, for example "one of centers, radii must give one row
    // per query".
    if (first == nullptr) {
        Ref names = Ref::steal(PyUnicode_FromString(""));
        for (std::size_t i = 0; i < count && names; ++i) {
            Ref next = Ref::steal(PyUnicode_FromFormat(i == 0 ? "%U%s" : "%U, %s", names.get(), inputs[i].param));
            names = next;
        }
        if (!names) return -1;
        PyErr_Format(PyExc_ValueError, "one of %U must give one row per query", names.get());
        return -1;
    }
    *rows = static_cast<std::size_t>(first->input->rows);
    return 0;
}

// ---------------------------------------------------------------------------
// Meshes in use.

int mesh_require_idle(const MeshData& mesh) noexcept {
    if (mesh.batch_users == 0) return 0;
    PyErr_SetString(PyExc_RuntimeError, kMeshInUseMessage);
    return -1;
}

// Lowers the count once per add call, so a mesh that was added twice goes back to its earlier
// value.
MeshBatchUse::~MeshBatchUse() {
    for (MeshData* mesh : meshes_) mesh->batch_users -= 1;
}

void MeshBatchUse::add(MeshData& mesh) {
    // The count is raised only once the mesh is on the list.
    meshes_.push_back(&mesh);
    mesh.batch_users += 1;
}

// ---------------------------------------------------------------------------
// Outputs.

Ref batch_array(const char* dtype, Py_ssize_t rows, Py_ssize_t columns, void** data) noexcept {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref shape = columns > 0 ? Ref::steal(Py_BuildValue("(nn)", rows, columns)) : Ref::steal(Py_BuildValue("(n)", rows));
    if (!shape) return Ref();
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "empty", "Os", shape.get(), dtype));
    if (!array) return Ref();
    Py_buffer view{};
    // Asking for a C-contiguous writable buffer makes sure that callers can fill the storage by
    // plain index, such as 3 * i + 1 for the second column of row i.
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) return Ref();
    // The array owns its storage and stays alive in the returned reference.
    *data = view.buf;
    PyBuffer_Release(&view);
    return array;
}

Ref batch_table(const char* const* names, const Ref* values, std::size_t count) noexcept {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return Ref();
    for (std::size_t i = 0; i < count; ++i) {
        // The dict takes its own references, so the caller's values stay valid and are released by
        // their own Refs.
        if (PyDict_SetItemString(table.get(), names[i], values[i].get()) < 0) return Ref();
    }
    return table;
}

// ---------------------------------------------------------------------------
// Worker pool.

unsigned batch_workers(unsigned threads, std::size_t total, std::size_t min_per_worker) noexcept {
    if (min_per_worker == 0) min_per_worker = 1;
    // Rounds up: 1000 elements at 256 per worker make 4 useful workers, so 8 threads asked become
    // 4. With no elements this is 0 and the return below raises it to 1.
    const std::size_t useful = (total + min_per_worker - 1) / min_per_worker;
    std::size_t workers = threads < useful ? threads : useful;
    return workers < 1 ? 1u : static_cast<unsigned>(workers);
}

namespace {

// State of one batch_run call, living on its stack. The mutex guards running and failure; the
// counters and the stop flag are atomic, so taking a chunk needs no lock.
struct Pool {
    const WorkSplit& split;
    const BatchWork& work;
    std::atomic<std::size_t> next_chunk{0};
    // Elements finished, counted by whole chunks and used only for progress reports.
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    unsigned running = 0;
    std::exception_ptr failure;

    Pool(const WorkSplit& s, const BatchWork& w) : split(s), work(w) {}

    // Takes chunks until none are left or stop is set. A chunk already started runs to its end, so
    // stopping takes effect between chunks.
    void worker(unsigned index) {
        try {
            std::size_t since_wake = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // Each fetch_add returns a different number, so no chunk is run twice. The counter
                // may go past split.chunks, once for each worker that finds nothing left.
                const std::size_t k = next_chunk.fetch_add(1, std::memory_order_relaxed);
                if (k >= split.chunks) break;
                const std::size_t begin = work_chunk_begin(split, k);
                const std::size_t end = work_chunk_end(split, k);
                work(index, k, begin, end);
                done.fetch_add(end - begin, std::memory_order_relaxed);
                since_wake += end - begin;
                if (since_wake >= BATCH_PROGRESS_STEP) {
                    since_wake = 0;
                    // Sent without the mutex, so the waiter can miss it; its 100 ms timeout limits
                    // the delay.
                    wake.notify_one();
                }
            }
        } catch (...) {
            // The first exception is kept and later ones are dropped. This lock ends with the
            // block; the mutex is not recursive, so the lock taken below would otherwise hang.
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
        std::lock_guard<std::mutex> lock(mutex);
        running -= 1;
        wake.notify_one();
    }
};

int call_progress(PyObject* progress, std::size_t done, std::size_t total) {
    if (progress == Py_None) return 0;
    Ref result = Ref::steal(PyObject_CallFunction(progress, "nn", static_cast<Py_ssize_t>(done),
                                                  static_cast<Py_ssize_t>(total)));
    return result ? 0 : -1;
}

}  // namespace

int batch_run(const WorkSplit& split, unsigned workers, PyObject* progress, const BatchWork& work) {
    // An empty batch starts no threads but still makes its one closing progress call, with (0, 0).
    if (split.chunks == 0) return call_progress(progress, 0, 0);
    if (workers < 1) workers = 1;
    Pool pool(split, work);
    std::vector<std::thread> threads;
    // Reserved while the interpreter lock is still held and no thread exists, so a failed
    // allocation can simply leave the function.
    threads.reserve(workers);
    // Set before any thread starts, because a quick worker may subtract itself at once.
    pool.running = workers;
    bool python_error = false;
    PyThreadState* saved = PyEval_SaveThread();
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads.emplace_back([&pool, w] { pool.worker(w); });
        } catch (...) {
            // A thread that cannot start leaves its share to the others.
            std::lock_guard<std::mutex> lock(pool.mutex);
            // Takes off the workers that will not run: with 8 asked and a failure at w = 3, 5 are
            // subtracted and the 3 started ones remain.
            pool.running -= workers - w;
            break;
        }
    }
    if (threads.empty()) {
        // Not even one thread: the calling thread does the work.
        pool.running = 1;
        // Returns only when the work is over, so running is 0 and the waiting loop is skipped;
        // just the closing progress call is made.
        pool.worker(0);
    }
    std::size_t reported = 0;
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        while (pool.running > 0) {
            pool.wake.wait_for(lock, std::chrono::milliseconds(100));
            // After a Python error the loop only waits for the workers to leave; progress is not
            // called again with that error pending.
            if (pool.running == 0 || python_error) continue;
            const std::size_t done = pool.done.load(std::memory_order_relaxed);
            // Reports are at least a step apart: after one at 5000 the next needs 9096. The full
            // total is left to the closing call.
            const bool report = progress != Py_None && done >= reported + BATCH_PROGRESS_STEP && done < split.total;
            // The mutex is given up before waiting for the interpreter lock and running Python
            // code, so workers that finish meanwhile are not held up. The loop condition rereads
            // running after locking again, which covers wake-ups missed in between.
            lock.unlock();
            PyEval_RestoreThread(saved);
            if (PyErr_CheckSignals() < 0 || (report && call_progress(progress, done, split.total) < 0)) {
                python_error = true;
                pool.stop.store(true);
            }
            if (report) reported = done;
            saved = PyEval_SaveThread();
            lock.lock();
        }
    }
    // Joining comes before the interpreter lock is taken back and before failure is read; after it
    // no worker can touch pool or the caller's data.
    for (std::thread& t : threads) t.join();
    PyEval_RestoreThread(saved);
    if (pool.failure) {
        // A worker's exception wins over a Python error from progress or a signal, which is
        // cleared so that two errors are not pending together.
        PyErr_Clear();
        std::rethrow_exception(pool.failure);
    }
    if (python_error) return -1;
    return call_progress(progress, split.total, split.total);
}

}  // namespace colmesh::binding
