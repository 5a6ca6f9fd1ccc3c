// The batch functions: one call runs many queries of one kind over NumPy
// arrays (poses against a fixed mesh, rays, spheres, capsules) and returns
// NumPy arrays, each element exactly what the single-call function gives
// for it. The work runs without the interpreter lock on views of the meshes
// at their poses and on private copies of a mesh the workers pose
// (batch.h).
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "batch.h"
#include "core/collision/mesh_mesh.h"
#include "core/collision/shapes.h"
#include "core/mesh/mesh_posed.h"
#include "module.h"
#include "trimesh.h"

namespace colmesh::binding {
namespace {

// A view of a mesh for one worker (mesh_view_make).
struct MeshViewRecord {
    MeshData view;
    // The record is initialised before mesh_view_make fills it, so the destructor works on an
    // initialised record even if the view is not made.
    MeshViewRecord() { mesh_init_empty(view); }
    ~MeshViewRecord() { mesh_view_destroy(view); }
    // A copy would make two destructors release the same view.
    MeshViewRecord(const MeshViewRecord&) = delete;
    MeshViewRecord& operator=(const MeshViewRecord&) = delete;
};

// One contact array per worker, each with the capacity a single call
// starts with; a worker clears and refills its own for every query.
class WorkerContacts {
public:
    // All arrays are made up front on the calling thread. The vector does not change afterwards,
    // so workers can look up their own entries at the same time without a lock.
    explicit WorkerContacts(unsigned workers) {
        for (unsigned w = 0; w < workers; ++w)
            arrays_.push_back(std::make_unique<ScopedDynArray<ContactData>>(CONTACT_ARRAY_CAPACITY));
    }
    // Worker w's array; called by worker w only.
    ContactArray& get(unsigned w) { return arrays_[w]->a; }

private:
    // Held by pointer, so an array stays at its address while the vector grows.
    std::vector<std::unique_ptr<ScopedDynArray<ContactData>>> arrays_;
};

// What each worker queries for a mesh at its own pose: a view of it, all
// views reading the one set of world data brought up to date under the
// interpreter lock (made once per pose, so a mesh queried by batch after
// batch pays for it once); private copies when the mesh cannot be viewed.
class WorkerReaders {
public:
    // Must run under the interpreter lock, since it works on the caller's own record. Either
    // views_ or copies_ is filled, and viewed_ records which one get has to use.
    WorkerReaders(MeshData& source, unsigned workers) : source_(source) {
        MeshViewSource held;
        viewed_ = mesh_view_begin(source, held);
        if (!viewed_) {
            // WorkerCopies may put off the copying until a worker first asks for its copy.
            copies_ = std::make_unique<WorkerCopies>(source, workers);
            return;
        }
        views_.resize(workers);
        for (auto& view : views_) {
            view = std::make_unique<MeshViewRecord>();
            // Every view is made from the same held source, so adding workers does not repeat the
            // work of mesh_view_begin.
            mesh_view_make(held, view->view);
        }
    }
    ~WorkerReaders() {
        // The views read data belonging to the source, so they go before mesh_view_end gives that
        // data up. With private copies there was no successful begin and so no end.
        views_.clear();
        if (viewed_) mesh_view_end(source_);
    }
    // A second object would call mesh_view_end again for a single begin.
    WorkerReaders(const WorkerReaders&) = delete;
    WorkerReaders& operator=(const WorkerReaders&) = delete;

    // Worker w's reader; called by worker w only.
    MeshData& get(unsigned w) { return viewed_ ? views_[w]->view : copies_->get(w); }

private:
    MeshData& source_;
    bool viewed_ = false;
    std::vector<std::unique_ptr<MeshViewRecord>> views_;
    std::unique_ptr<WorkerCopies> copies_;
};

int require_trimesh(PyObject* obj, const char* param) { return require_instance(obj, trimesh_type(), param); }

// One contact of a table, with the index of the element it belongs to.
struct ContactRow {
    // The index in the whole input, not within the chunk, so rows need no adjustment when the
    // chunks are joined.
    std::uint32_t element;
    ContactData contact;
};
using ChunkRows = std::vector<std::vector<ContactRow>>;

// Copies the contacts out of the worker's scratch array, which the next query overwrites. No
// contacts means no rows, so an element may be absent from the table.
void append_rows(std::vector<ContactRow>& rows, std::size_t element, const ContactArray& contacts,
                 CUINT32 limit) {
    // With 2 contacts and limit 1 just the first is kept; passing contacts.count as the limit
    // keeps them all.
    const CUINT32 n = contacts.count < limit ? contacts.count : limit;
    for (CUINT32 k = 0; k < n; ++k) rows.push_back(ContactRow{static_cast<std::uint32_t>(element), contacts.items[k]});
}

// The table {index_name, point, normal, depth, feature1, feature2} of the
// rows of every chunk, in chunk order. Values are the single calls' values:
// float64 copies of the 32-bit results, the features as int64.
Ref contact_table(const char* index_name, const ChunkRows& chunks) {
    // Counts first so that the arrays can be allocated at their final size. A total of 0 gives a
    // table of empty arrays, not an error.
    std::size_t total = 0;
    for (const auto& rows : chunks) total += rows.size();
    const Py_ssize_t n = static_cast<Py_ssize_t>(total);
    // Uninitialised until batch_array succeeds, so they are not read before the check of values
    // below.
    void *index_data, *point_data, *normal_data, *depth_data, *f1_data, *f2_data;
    Ref values[6] = {
        batch_array("int64", n, 0, &index_data),  batch_array("float64", n, 3, &point_data),
        batch_array("float64", n, 3, &normal_data), batch_array("float64", n, 0, &depth_data),
        batch_array("int64", n, 0, &f1_data),     batch_array("int64", n, 0, &f2_data),
    };
    for (const Ref& v : values)
        if (!v) return Ref();
    auto* index = static_cast<std::int64_t*>(index_data);
    auto* point = static_cast<double*>(point_data);
    auto* normal = static_cast<double*>(normal_data);
    auto* depth = static_cast<double*>(depth_data);
    auto* f1 = static_cast<std::int64_t*>(f1_data);
    auto* f2 = static_cast<std::int64_t*>(f2_data);
    // Runs on across chunks and is not reset, which keeps the rows in element order for any number
    // of threads. Row 2 fills point[6] to point[8].
    std::size_t i = 0;
    for (const auto& rows : chunks) {
        for (const ContactRow& row : rows) {
            const ContactData& c = row.contact;
            index[i] = row.element;
            point[3 * i] = c.point.x;
            point[3 * i + 1] = c.point.y;
            point[3 * i + 2] = c.point.z;
            normal[3 * i] = c.normal.x;
            normal[3 * i + 1] = c.normal.y;
            normal[3 * i + 2] = c.normal.z;
            depth[i] = c.depth;
            f1[i] = c.feature1;
            f2[i] = c.feature2;
            ++i;
        }
    }
    // Must stay in the order of values above, because batch_table pairs names and arrays by
    // position.
    const char* const names[6] = {index_name, "point", "normal", "depth", "feature1", "feature2"};
    return batch_table(names, values, 6);
}

// Reads three consecutive floats, so v must come from an input of width 3.
Vec3 vec3_of(const float* v) { return Vec3{v[0], v[1], v[2]}; }

// Each element's worth of a copy of the meshes: below this, a worker costs
// more to set up than it saves.
constexpr std::size_t kMinPosesPerWorker = 16;
// For 1000 rays this allows at most 4 workers, however many threads are asked; up to 256 rays run
// on one.
constexpr std::size_t kMinQueriesPerWorker = 256;
// The chunk limit given to work_split. Progress counts and the stop flag work by whole chunks, so
// larger chunks make a batch slower to report and to stop.
constexpr std::size_t kMaxPosesPerChunk = 64;
constexpr std::size_t kMaxQueriesPerChunk = 1024;

// ---------------------------------------------------------------------------
// Docstrings (text signature first).

constexpr const char* kCollidePosesDoc =
    "collide_poses(moving, fixed, poses, first_only=True, threads=1, progress=None)\n--\n\n"
    "Collides ``moving`` at each of ``poses`` with ``fixed`` at its current pose.\n\n"
    "Element i is exactly ``trimesh_trimesh_collision(moving, fixed, first_only)``\n"
    "with ``moving`` posed at ``poses[i]`` (stored as given, as a transform to a\n"
    "matrix that differs from the current one). ``moving`` keeps its own pose.\n\n"
    ":param moving: the mesh to pose\n:param fixed: the mesh it is tested against\n"
    ":param poses: (n, 4, 4) array of matrices\n"
    ":param first_only: stop at the first contact of each pose\n"
    ":param threads: worker threads, 0 for all cores\n"
    ":param progress: None or a callable called with (done, total)\n"
    ":return: with first_only, a bool array (n,): whether each pose touches;\n"
    "    else a dict of arrays, one row per contact in pose order: pose (int64),\n"
    "    point (n, 3), normal (n, 3), depth, feature1 (moving's triangle),\n"
    "    feature2 (fixed's triangle)\n";

// Python takes the first line, up to the -- marker, as the text signature. The defaults written
// there are only text and must be kept equal to the values array in ray_hits.
constexpr const char* kRayHitsDoc =
    "ray_hits(mesh, origins, directions, tmax, closest=True, threads=1, progress=None)\n--\n\n"
    "Casts one ray per row: exactly ``trimesh_ray_closest_collision`` (or, with\n"
    "closest=False, ``trimesh_ray_collision``) for each origin, direction, tmax.\n\n"
    ":param origins: (n, 3) or (3,) array\n:param directions: (n, 3) or (3,) array\n"
    ":param tmax: number or (n,) array\n"
    ":return: dict of arrays: hit (bool), t, triangle (int64, -1 for a miss),\n"
    "    u, v, point (n, 3), normal (n, 3); t, u, v, point, normal are NaN\n"
    "    for a miss\n";

constexpr const char* kSphereContactsDoc =
    "sphere_contacts(mesh, centers, radii, first_only=False, threads=1, progress=None)\n--\n\n"
    "Exactly ``trimesh_sphere_collision`` for each centre and radius.\n\n"
    ":param centers: (n, 3) or (3,) array\n:param radii: number or (n,) array\n"
    ":return: dict of arrays, one row per contact in query order: query (int64),\n"
    "    point (n, 3), normal (n, 3), depth, feature1, feature2\n";

constexpr const char* kCapsuleContactsDoc =
    "capsule_contacts(mesh, points1, points2, radii, first_only=False, threads=1, progress=None)\n--\n\n"
    "Exactly ``trimesh_capsule_collision`` for each pair of end points and radius.\n\n"
    ":param points1: (n, 3) or (3,) array\n:param points2: (n, 3) or (3,) array\n"
    ":param radii: number or (n,) array\n"
    ":return: dict of arrays, one row per contact in query order: query (int64),\n"
    "    point (n, 3), normal (n, 3), depth, feature1, feature2\n";

// Names no threads or progress parameter, because this function runs one query on the calling
// thread.
constexpr const char* kPlaneVerticesDoc =
    "plane_vertices(mesh, plane)\n--\n\n"
    "The vertices on or behind the plane, as ``trimesh_plane_collision`` gives\n"
    "them, as two arrays.\n\n"
    ":param plane: (a, b, c, d) of ax + by + cz + d = 0\n"
    ":return: (points (m, 3), penetrations (m,)) float64 arrays\n";

// The order here fixes the index of each argument in the values array of collide_poses, such as
// values[3] for first_only; a change must be made in both places.
const char* const kCollidePosesParams[] = {"moving", "fixed", "poses", "first_only", "threads", "progress"};
const char* const kRayHitsParams[] = {"mesh", "origins", "directions", "tmax", "closest", "threads", "progress"};
const char* const kSphereParams[] = {"mesh", "centers", "radii", "first_only", "threads", "progress"};
const char* const kCapsuleParams[] = {"mesh", "points1", "points2", "radii", "first_only", "threads", "progress"};
const char* const kPlaneParams[] = {"mesh", "plane"};

// The 3 matches the leading null entries of values in collide_poses; the parameters after them
// have defaults.
constexpr Signature kCollidePosesSignature = make_signature("collide_poses", kCollidePosesParams, 3);
constexpr Signature kRayHitsSignature = make_signature("ray_hits", kRayHitsParams, 4);
constexpr Signature kSphereSignature = make_signature("sphere_contacts", kSphereParams, 3);
constexpr Signature kCapsuleSignature = make_signature("capsule_contacts", kCapsuleParams, 4);
constexpr Signature kPlaneSignature = make_signature("plane_vertices", kPlaneParams, 2);

// The static reference is kept for the life of the process, so the values arrays can borrow the
// object without counting it.
PyObject* default_threads() {
    static PyObject* one = PyLong_FromLong(1);
    return one;
}

// ---------------------------------------------------------------------------
// collide_poses

PyObject* collide_poses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The work runs inside guard because allocations here may throw and batch_run rethrows a
    // worker's C++ exception; this function itself catches neither.
    return guard("colmesh.collide_poses", [&]() -> Ref {
        // Filled with the defaults beforehand, so an argument the caller leaves out keeps its
        // entry.
        PyObject* values[6] = {nullptr, nullptr, nullptr, Py_True, default_threads(), Py_None};
        if (parse_arguments(kCollidePosesSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "moving") < 0 || require_trimesh(values[1], "fixed") < 0) return Ref();
        int first_only;
        unsigned threads;
        if (to_flag(values[3], &first_only) < 0 || batch_threads(values[4], &threads) < 0 ||
            batch_progress(values[5]) < 0) {
            return Ref();
        }
        std::vector<float> poses;
        std::size_t n = 0;
        // Converting an array-like can run Python code of the caller, so it is finished before the
        // meshes are marked and their data is taken.
        if (batch_poses(values[2], poses, &n) < 0) return Ref();
        MeshData& moving = *trimesh_record(values[0]);
        MeshData& fixed = *trimesh_record(values[1]);
        // When one object is passed for both, posing moving also moves fixed. Each worker then
        // tests its posed copy against itself, as the single call would.
        const bool self = &moving == &fixed;

        // Declared before the copies and readers and so destroyed after them: the meshes stay
        // marked until their shape and views have been given back.
        MeshBatchUse use;
        use.add(moving);
        if (!self) use.add(fixed);
        // 100 poses at 16 per worker allow up to 7 workers. The same number sizes the copies, the
        // readers and the scratch arrays, since batch_run passes worker numbers below it.
        const unsigned workers = batch_workers(threads, n, kMinPosesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxPosesPerChunk);
        // Takes the shape of moving under the interpreter lock; the workers then pose their own
        // copies, so the caller's mesh keeps its pose.
        WorkerCopies moving_copies(moving, workers);
        std::unique_ptr<WorkerReaders> fixed_readers;
        // Not needed for a mesh tested against itself; the worker function below then does not
        // touch the null pointer.
        if (!self) fixed_readers = std::make_unique<WorkerReaders>(fixed, workers);

        void* hit_data = nullptr;
        Ref hits;
        if (first_only) {
            // The workers write straight into this array, one bool per pose at the pose's own
            // index, so no joining is needed.
            hits = batch_array("bool", static_cast<Py_ssize_t>(n), 0, &hit_data);
            if (!hits) return Ref();
        }
        // One list per chunk, not per worker. A chunk is run by one worker, so its list needs no
        // lock, and reading the lists by chunk number gives pose order.
        ChunkRows chunks(first_only ? 0 : split.chunks);
        WorkerContacts scratch(workers);

        auto* hit = static_cast<bool*>(hit_data);
        // Runs without the interpreter lock, so it must not use Python objects. Capturing by
        // reference works because batch_run joins its threads before it returns.
        const int rc = batch_run(split, workers, values[5], [&](unsigned w, std::size_t k, std::size_t b, std::size_t e) {
            MeshData& m = moving_copies.get(w);
            MeshData& f = self ? m : fixed_readers->get(w);
            ContactArray& contacts = scratch.get(w);
            for (std::size_t i = b; i < e; ++i) {
                // Matrix i is the 16 floats from 16 * i, so pose 2 reads poses[32] to poses[47].
                // The copy is posed anew for each element, so nothing depends on which poses this
                // worker handled before.
                mesh_pose_as_transform(moving, m, &poses[16 * i]);
                if (first_only) {
                    // Only whether the pose touches is returned, which is
                    // the same for the pairs in any order.
                    hit[i] = mesh_mesh_touch(m, f);
                } else {
                    // first_only is 0 on this branch, so all contacts of the pose are collected.
                    mesh_mesh_collision(m, f, contacts, first_only);
                    append_rows(chunks[k], i, contacts, contacts.count);
                }
            }
        });
        // The Python error is already set; results of chunks that did finish are dropped.
        if (rc < 0) return Ref();
        if (first_only) return hits;
        return contact_table("pose", chunks);
    });
}

// ---------------------------------------------------------------------------
// ray_hits

PyObject* ray_hits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.ray_hits", [&]() -> Ref {
        // Four required arguments, then closest, threads and progress with their defaults. The
        // entries are borrowed references.
        PyObject* values[7] = {nullptr, nullptr, nullptr, nullptr, Py_True, default_threads(), Py_None};
        if (parse_arguments(kRayHitsSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        int closest;
        unsigned threads;
        if (to_flag(values[4], &closest) < 0 || batch_threads(values[5], &threads) < 0 ||
            batch_progress(values[6]) < 0) {
            return Ref();
        }
        BatchInput origins, directions, tmax;
        // Width 3 accepts (n, 3) or one (3,) shared by all rays; width 0 does the same for a
        // number per ray or a single number.
        if (batch_input(values[1], "origins", 3, origins) < 0 || batch_input(values[2], "directions", 3, directions) < 0 ||
            batch_input(values[3], "tmax", 0, tmax) < 0) {
            return Ref();
        }
        const BatchNamedInput named[] = {{"origins", &origins}, {"directions", &directions}, {"tmax", &tmax}};
        std::size_t n;
        // 100 origins with one direction and one tmax give n = 100. If all three are shared this
        // fails, so a single ray needs at least one input with a row, such as origins of shape (1,
        // 3).
        if (batch_rows(named, 3, &n) < 0) return Ref();
        MeshData& mesh = *trimesh_record(values[0]);

        MeshBatchUse use;
        use.add(mesh);
        const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
        // Called under the interpreter lock and before the readers are made, so that the views are
        // taken from a mesh already prepared for n rays.
        mesh_ray_margins_prepare(mesh, n);
        WorkerReaders readers(mesh, workers);

        const Py_ssize_t rows = static_cast<Py_ssize_t>(n);
        void *hit_data, *t_data, *tri_data, *u_data, *v_data, *point_data, *normal_data;
        // Allocated before the run because each ray has exactly one row, hit or miss. The order
        // must match names at the end.
        Ref out[7] = {
            batch_array("bool", rows, 0, &hit_data),    batch_array("float64", rows, 0, &t_data),
            batch_array("int64", rows, 0, &tri_data),   batch_array("float64", rows, 0, &u_data),
            batch_array("float64", rows, 0, &v_data),   batch_array("float64", rows, 3, &point_data),
            batch_array("float64", rows, 3, &normal_data),
        };
        // The data pointers are set only for arrays that were made, so this check has to come
        // before the casts.
        for (const Ref& r : out)
            if (!r) return Ref();
        auto* hit = static_cast<bool*>(hit_data);
        auto* t = static_cast<double*>(t_data);
        auto* tri = static_cast<std::int64_t*>(tri_data);
        auto* u = static_cast<double*>(u_data);
        auto* v = static_cast<double*>(v_data);
        auto* point = static_cast<double*>(point_data);
        auto* normal = static_cast<double*>(normal_data);
        // Chosen once for the whole batch; both functions take the same arguments, so the loop has
        // no further branch on closest.
        const auto query = closest ? mesh_ray_closest_hit : mesh_ray_first_hit;
        const double nan = std::numeric_limits<double>::quiet_NaN();

        // The chunk number is not needed: results go to row i, and since chunks do not overlap, no
        // two workers write the same row.
        const int rc = batch_run(split, workers, values[6], [&](unsigned w, std::size_t, std::size_t b, std::size_t e) {
            MeshData& m = readers.get(w);
            for (std::size_t i = b; i < e; ++i) {
                RayHit h{};
                const bool found =
                    query(m, vec3_of(origins.row(i)), vec3_of(directions.row(i)), tmax.scalar(i), h) != 0;
                // numpy.empty leaves the storage uninitialised, so both branches below must write
                // every column of row i.
                hit[i] = found;
                if (found) {
                    t[i] = h.t;
                    tri[i] = h.triangle;
                    u[i] = h.u;
                    v[i] = h.v;
                    point[3 * i] = h.point.x;
                    point[3 * i + 1] = h.point.y;
                    point[3 * i + 2] = h.point.z;
                    normal[3 * i] = h.normal.x;
                    normal[3 * i + 1] = h.normal.y;
                    normal[3 * i + 2] = h.normal.z;
                } else {
                    t[i] = u[i] = v[i] = nan;
                    // An int64 column cannot hold NaN, so -1 marks the miss; a caller indexing
                    // with it has to check hit first.
                    tri[i] = -1;
                    for (int a = 0; a < 3; ++a) point[3 * i + a] = normal[3 * i + a] = nan;
                }
            }
        });
        if (rc < 0) return Ref();
        const char* const names[7] = {"hit", "t", "triangle", "u", "v", "point", "normal"};
        return batch_table(names, out, 7);
    });
}

// ---------------------------------------------------------------------------
// sphere_contacts, capsule_contacts

PyObject* sphere_contacts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.sphere_contacts", [&]() -> Ref {
        // first_only is False by default here, unlike in collide_poses, so all contacts are
        // returned unless the caller asks otherwise.
        PyObject* values[6] = {nullptr, nullptr, nullptr, Py_False, default_threads(), Py_None};
        if (parse_arguments(kSphereSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        int first_only;
        unsigned threads;
        if (to_flag(values[3], &first_only) < 0 || batch_threads(values[4], &threads) < 0 ||
            batch_progress(values[5]) < 0) {
            return Ref();
        }
        BatchInput centers, radii;
        if (batch_input(values[1], "centers", 3, centers) < 0 || batch_input(values[2], "radii", 0, radii) < 0)
            return Ref();
        const BatchNamedInput named[] = {{"centers", &centers}, {"radii", &radii}};
        std::size_t n;
        // Either input may be shared: 50 centres with one radius give 50 queries, and one centre
        // with 50 radii does too.
        if (batch_rows(named, 2, &n) < 0) return Ref();
        MeshData& mesh = *trimesh_record(values[0]);

        // Marked after the inputs are converted and released after the readers, since locals are
        // destroyed in reverse order.
        MeshBatchUse use;
        use.add(mesh);
        const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
        WorkerReaders readers(mesh, workers);
        // The number of contacts is not known beforehand, so rows are collected by chunk and the
        // arrays are made afterwards.
        ChunkRows chunks(split.chunks);
        WorkerContacts scratch(workers);

        const int rc = batch_run(split, workers, values[5], [&](unsigned w, std::size_t k, std::size_t b, std::size_t e) {
            MeshData& m = readers.get(w);
            ContactArray& contacts = scratch.get(w);
            for (std::size_t i = b; i < e; ++i) {
                // Shared inputs need no special case: row and scalar return the single value set
                // for each i when rows is -1.
                mesh_sphere_collision(m, vec3_of(centers.row(i)), radii.scalar(i), contacts,
                                      static_cast<std::uint8_t>(first_only));
                append_rows(chunks[k], i, contacts, contacts.count);
            }
        });
        if (rc < 0) return Ref();
        // Built once the interpreter lock is held again, as it creates NumPy arrays. If query 0
        // has two contacts, query 1 none and query 2 one, the query column reads 0, 0, 2.
        return contact_table("query", chunks);
    });
}

PyObject* capsule_contacts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.capsule_contacts", [&]() -> Ref {
        // radii is required too, so first_only sits at index 4 here, against 3 in sphere_contacts.
        PyObject* values[7] = {nullptr, nullptr, nullptr, nullptr, Py_False, default_threads(), Py_None};
        if (parse_arguments(kCapsuleSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        int first_only;
        unsigned threads;
        if (to_flag(values[4], &first_only) < 0 || batch_threads(values[5], &threads) < 0 ||
            batch_progress(values[6]) < 0) {
            return Ref();
        }
        BatchInput points1, points2, radii;
        if (batch_input(values[1], "points1", 3, points1) < 0 || batch_input(values[2], "points2", 3, points2) < 0 ||
            batch_input(values[3], "radii", 0, radii) < 0) {
            return Ref();
        }
        // Listed in parameter order, because a mismatch is reported against the first input that
        // has rows: with 3 points1 and 4 radii the message names points1 first.
        const BatchNamedInput named[] = {{"points1", &points1}, {"points2", &points2}, {"radii", &radii}};
        std::size_t n;
        if (batch_rows(named, 3, &n) < 0) return Ref();
        MeshData& mesh = *trimesh_record(values[0]);

        MeshBatchUse use;
        use.add(mesh);
        // 600 capsules at 256 per worker allow up to 3 workers.
        const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
        WorkerReaders readers(mesh, workers);
        ChunkRows chunks(split.chunks);
        WorkerContacts scratch(workers);

        const int rc = batch_run(split, workers, values[6], [&](unsigned w, std::size_t k, std::size_t b, std::size_t e) {
            MeshData& m = readers.get(w);
            ContactArray& contacts = scratch.get(w);
            for (std::size_t i = b; i < e; ++i) {
                // Built anew for each query on the worker's own stack, so workers share nothing
                // but the inputs they read.
                CapsuleData capsule;
                capsule.radius = radii.scalar(i);
                capsule.point1 = vec3_of(points1.row(i));
                capsule.point2 = vec3_of(points2.row(i));
                mesh_capsule_collision(m, capsule, contacts, static_cast<std::uint8_t>(first_only));
                // The first triangle that touches may deliver two contacts;
                // the single call keeps the first.
                append_rows(chunks[k], i, contacts, first_only ? 1 : contacts.count);
            }
        });
        if (rc < 0) return Ref();
        return contact_table("query", chunks);
    });
}

// ---------------------------------------------------------------------------
// plane_vertices: one query, which reads every vertex of the mesh at its
// pose; it runs on the mesh itself like the single call.

PyObject* plane_vertices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.plane_vertices", [&]() -> Ref {
        PyObject* values[2] = {};
        if (parse_arguments(kPlaneSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        BatchInput plane;
        if (batch_input(values[1], "plane", 4, plane) < 0) return Ref();
        // Shape (4,) leaves rows at -1. Any two-dimensional input is refused, even (1, 4), so
        // row(0) below has its four values.
        if (plane.rows >= 0) {
            PyErr_SetString(PyExc_ValueError, "plane must have shape (4,)");
            return Ref();
        }
        const float* p = plane.row(0);
        ScopedDynArray<Vec4> found(64);
        // Runs on the calling thread with no release of the interpreter lock here, so the mesh is
        // neither marked in use nor copied. The vertices found go into found, and the mesh is not
        // read again while the arrays are made.
        mesh_plane_collision(*trimesh_record(values[0]), Vec4{p[0], p[1], p[2], p[3]}, found.a, 0);
        // May be 0, when no vertex is on or behind the plane; both arrays are then empty.
        const Py_ssize_t m = static_cast<Py_ssize_t>(found.a.count);
        void *point_data, *depth_data;
        Ref points = batch_array("float64", m, 3, &point_data);
        Ref depths = batch_array("float64", m, 0, &depth_data);
        if (!points || !depths) return Ref();
        auto* point = static_cast<double*>(point_data);
        auto* depth = static_cast<double*>(depth_data);
        for (Py_ssize_t i = 0; i < m; ++i) {
            const Vec4& q = found.a.items[i];
            // The first three components are the vertex and the fourth its penetration, so one
            // Vec4 is split over a row of points and an entry of depths.
            point[3 * i] = q.x;
            point[3 * i + 1] = q.y;
            point[3 * i + 2] = q.z;
            depth[i] = q.w;
        }
        // The tuple takes its own references, so points and depths can drop theirs on return.
        return Ref::steal(PyTuple_Pack(2, points.get(), depths.get()));
    });
}

// Casts through a function type without arguments, which compilers accept without the warning that
// a direct cast between unlike function types can give. Python casts it back according to the
// method flags before calling.
template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// These flags make Python pass an argument array, its count and a tuple of keyword names, which is
// the parameter list of the functions above; the two must change together.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Outside the unnamed namespace so that other source files can refer to it. Python reads the table
// up to the entry of nulls, so new functions go before that.
PyMethodDef batch_functions[] = {
    {"collide_poses", as_cfunction<collide_poses>(), kFlags, kCollidePosesDoc},
    {"ray_hits", as_cfunction<ray_hits>(), kFlags, kRayHitsDoc},
    {"sphere_contacts", as_cfunction<sphere_contacts>(), kFlags, kSphereContactsDoc},
    {"capsule_contacts", as_cfunction<capsule_contacts>(), kFlags, kCapsuleContactsDoc},
    {"plane_vertices", as_cfunction<plane_vertices>(), kFlags, kPlaneVerticesDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace colmesh::binding
