// hdf5: parallel positioned reads of dataset bytes at caller-located file offsets, and decoding
// of variable-length string datasets through the file's global heap collections.
//
// The workers of the reading phases never take the interpreter lock: they report read failures
// through an atomic error number, faults in the file through per-worker records, and signals
// through the call's interrupt channel. The calling thread turns these into exceptions between
// the phases. A file is outside input: every size and address taken from it is checked before it
// sizes an allocation or a read.

#define TAMUL_NUMPY_MAIN
#include "support/numpy.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/hdf5/global_heap.hpp"
#include "kernels/hdf5/read_all.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/interrupt.hpp"
#include "support/module.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::hdf5 {

using namespace tamul::py;
namespace k = tamul::kern::hdf5;

namespace {

// The module object, for the globals the interrupt channel calls (threading, set_wakeup_fd,
// socketpair). Set once at start-up; the module record holds the reference.
PyObject* this_module = nullptr;

std::string decimal(uint64_t n) { return std::to_string(n); }

// Bytes the file descriptor holds, for bounding what the file's own fields ask for; the largest
// value when the descriptor is neither a regular file nor a block device.
uint64_t file_size_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return UINT64_MAX;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
    }
    return UINT64_MAX;
}

// One entry of large_fixed_arrays, held for the call (the list may change while the lock is
// released; the buffer export keeps the array from being resized under the workers).
class HeldArray {
public:
    HeldArray(PyObject* list, Py_ssize_t i) {
        PyObject* entry = PyList_GET_ITEM(list, i);  // borrowed
        if (!PyArray_Check(entry)) {
            if (entry == Py_None) {
                // Taking nbytes of None fails with the interpreter's AttributeError.
                Ref nbytes = check(PyObject_GetAttrString(entry, "nbytes"));
            }
            raise(PyExc_TypeError, "large_fixed_arrays[%zd] must be a NumPy array, not %s", i,
                  Py_TYPE(entry)->tp_name);
        }
        auto* array = reinterpret_cast<PyArrayObject*>(entry);
        if (!PyArray_IS_C_CONTIGUOUS(array))
            raise(PyExc_ValueError, "large_fixed_arrays[%zd] is not C-contiguous", i);
        if (!PyArray_ISWRITEABLE(array))
            raise(PyExc_ValueError, "large_fixed_arrays[%zd] is read-only", i);
        // A file is outside input: its bytes must never become object pointers.
        if (PyDataType_REFCHK(PyArray_DESCR(array)))
            raise(PyExc_ValueError,
                  "large_fixed_arrays[%zd] holds Python objects, which cannot be overwritten with "
                  "a file's bytes",
                  i);
        array_ = Ref::borrow(entry);
        check_status(PyObject_GetBuffer(entry, &buf_, PyBUF_SIMPLE | PyBUF_WRITABLE));
        held_ = true;
        nbytes_ = static_cast<int64_t>(PyArray_NBYTES(array));
    }
    HeldArray(HeldArray&& o) noexcept
        : array_(std::move(o.array_)), buf_(o.buf_), held_(std::exchange(o.held_, false)),
          nbytes_(o.nbytes_) {}
    HeldArray(const HeldArray&) = delete;
    ~HeldArray() {
        if (held_) PyBuffer_Release(&buf_);
    }
    unsigned char* data() const { return static_cast<unsigned char*>(buf_.buf); }
    int64_t nbytes() const { return nbytes_; }

private:
    Ref array_;
    Py_buffer buf_{};
    bool held_ = false;
    int64_t nbytes_ = 0;
};

[[noreturn]] void raise_read_error(int32_t error) {
    if (error == -1) raise(PyExc_EOFError, "pread() reached unexpected EOF");
    Ref os = check(PyImport_ImportModule("os"));
    Ref text = check(PyObject_CallMethod(os.get(), "strerror", "i", static_cast<int>(error)));
    Ref message = check(PyUnicode_FromFormat("pread() failed: %U", text.get()));
    PyErr_SetObject(PyExc_OSError, message.get());
    throw ErrorAlreadySet{};
}

const char* fault_text(k::CollectionFault f) {
    switch (f) {
        case k::CollectionFault::header_past_end:
            return "its header lies past the end of the file";
        case k::CollectionFault::smaller_than_header:
            return "its size is smaller than its header";
        case k::CollectionFault::past_end:
            return "its size reaches past the end of the file";
        case k::CollectionFault::overlaps:
            return "its size reaches into the next collection";
        default:
            return "";
    }
}

[[noreturn]] void raise_collection_fault(uint64_t dataset,
                                         uint64_t address,
                                         k::CollectionFault f,
                                         uint64_t size = 0) {
    std::string size_text = size ? " (size " + decimal(size) + ")" : std::string();
    raise(PyExc_ValueError, "vlen dataset %s: corrupt global heap collection at address %s%s: %s",
          thousands(dataset).c_str(), decimal(address).c_str(), size_text.c_str(), fault_text(f));
}

// The call's reading phases, with interruption: a phase stopped by a wake-up byte closes the
// channel and runs the signal handlers on the calling thread. A handler that raises (Ctrl-C:
// KeyboardInterrupt) ends the call with its exception, raised once; otherwise a new channel is
// opened and the phase goes on from where each worker stopped.
class PhaseRunner {
public:
    // `work` is the call's bytes to read in items of bytes_per_item, for the number of OS
    // threads worth starting.
    PhaseRunner(k::ReadPlan& plan, InterruptHooks hooks, uint64_t work)
        : plan_(plan), hooks_(std::move(hooks)), work_(work) {
        open();
    }

    template <class Body>
    void run_reading(Body&& body) {
        plan_.reset_cursors();
        for (;;) {
            plan_.shared.interrupted.store(0);
            run_region(body);
            if (!plan_.shared.is_interrupted()) break;
            channel_->close();
            InterruptChannel::run_signal_handlers();
            if (plan_.shared.has_error()) break;  // the read error stands; nothing to resume
            open();
            // A signal that came between the two channels is pending without a byte.
            InterruptChannel::run_signal_handlers();
        }
        if (int32_t error = plan_.shared.error.load()) raise_read_error(error);
    }

    template <class Body>
    void run_plain(Body&& body) {
        run_region(body);
    }

    void close() { channel_->close(); }

private:
    void open() {
        channel_.reset();
        channel_.emplace(hooks_);
        plan_.shared.poll = [](void* c) noexcept { return static_cast<InterruptChannel*>(c)->poll(); };
        plan_.shared.poll_context = &*channel_;
    }

    template <class Body>
    void run_region(Body& body) {
        std::exception_ptr failure =
            native_region(plan_.num_threads, [&](NativeWorker& w) { body(w.index()); }, work_);
        if (failure) std::rethrow_exception(failure);
    }

    k::ReadPlan& plan_;
    InterruptHooks hooks_;
    uint64_t work_;
    std::optional<InterruptChannel> channel_;
};

// A read or copy of this many bytes counts as one item of work (see items_per_os_thread): a
// thread is worth starting for every half megabyte or so.
constexpr uint64_t bytes_per_item = 16;

// The bytes a call reads directly: contiguous datasets, its chunks and its string references
// (the strings' own bytes are not known yet; they follow the references).
uint64_t direct_bytes(const k::ReadPlan& plan) {
    uint64_t total = 0;
    for (const k::ContiguousTarget& c : plan.contiguous) total += static_cast<uint64_t>(c.byte_count);
    const uint64_t* bounds = plan.chunks.thread_boundaries;
    for (uint64_t c = bounds[0]; c < bounds[plan.num_threads]; ++c) total += plan.chunks.byte_sizes[c];
    for (const k::VlenDataset& v : plan.vlen) total += v.num_strings * plan.ref_size();
    return total;
}

// Chunks: T + 1 non-decreasing boundaries, inside every chunk array, and a destination for
// every chunk that has bytes. A longer boundary array is fine: with num_threads 0 a caller cannot
// know T and may pass boundaries for any team it expects; only the first T + 1 are read.
void check_chunks(k::ReadPlan& plan,
                  const View<uint64_t>& file_offsets,
                  const View<uint64_t>& byte_sizes,
                  const View<uint64_t>& destinations,
                  const View<uint64_t>& thread_boundaries) {
    const uint64_t T = plan.num_threads;
    const uint64_t num_boundaries = T + 1;
    if (thread_boundaries.size() < num_boundaries)
        raise(PyExc_ValueError, "chunk_thread_boundaries has %s entries, but %s threads need %s",
              thousands(thread_boundaries.size()).c_str(), thousands(T).c_str(),
              thousands(num_boundaries).c_str());
    const uint64_t* bounds = thread_boundaries.data();
    uint64_t bad = k::first_decrease(bounds, num_boundaries);
    if (bad < num_boundaries)
        raise(PyExc_ValueError, "chunk_thread_boundaries decreases at entry %s (%s after %s)",
              thousands(bad).c_str(), thousands(bounds[bad]).c_str(),
              thousands(bounds[bad - 1]).c_str());
    uint64_t last = bounds[T];
    if (last > std::min({file_offsets.size(), byte_sizes.size(), destinations.size()}))
        raise(PyExc_ValueError,
              "chunk_thread_boundaries ends at chunk %s, but the chunk arrays hold %s, %s and %s "
              "entries",
              thousands(last).c_str(), thousands(file_offsets.size()).c_str(),
              thousands(byte_sizes.size()).c_str(), thousands(destinations.size()).c_str());
    plan.chunks = {file_offsets.data(), byte_sizes.data(), destinations.data(), bounds};
    uint64_t null_chunk = k::first_null_destination(plan.chunks, bounds[0], last);
    if (null_chunk < last)
        raise(PyExc_ValueError, "chunk %s has %s bytes but destination address 0",
              thousands(null_chunk).c_str(), thousands(byte_sizes[null_chunk]).c_str());
}

// Contiguous datasets: the whole buffers of C-contiguous, writable arrays, held for the call.
std::vector<HeldArray> hold_contiguous(k::ReadPlan& plan,
                                       PyObject* arrays,  // borrowed: list or None
                                       const View<uint64_t>& file_offsets) {
    std::vector<HeldArray> held;
    const uint64_t n = file_offsets.size();
    if (n == 0) return held;
    if (arrays == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    uint64_t given = static_cast<uint64_t>(PyList_GET_SIZE(arrays));
    if (given < n)
        raise(PyExc_ValueError,
              "large_fixed_arrays has %s entries, fewer than the %s of large_fixed_file_offsets",
              thousands(given).c_str(), thousands(n).c_str());
    held.reserve(n);
    plan.contiguous.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        held.emplace_back(arrays, static_cast<Py_ssize_t>(i));
        plan.contiguous.push_back({held.back().data(), held.back().nbytes(), file_offsets[i]});
    }
    return held;
}

// String datasets: counts and sizes checked, scratch arrays for the references taken, and each
// dataset with strings listed as large or small. Returns the file's size (the largest value
// when no dataset has strings or the descriptor has no size).
uint64_t plan_vlen(k::ReadPlan& plan,
                   const View<uint64_t>& file_offsets,
                   const View<uint64_t>& num_strings) {
    // One count per dataset of vlen_file_offsets; a longer count array is read in part.
    const uint64_t num_vlen = file_offsets.size();
    if (num_strings.size() < num_vlen)
        raise(PyExc_ValueError,
              "vlen_num_strings has %s entries, fewer than the %s of vlen_file_offsets",
              thousands(num_strings.size()).c_str(), thousands(num_vlen).c_str());
    bool any_strings = false;
    for (uint64_t d = 0; d < num_vlen; ++d) {
        uint64_t n = num_strings[d];
        if (n > UINT32_MAX)
            raise(PyExc_ValueError, "vlen dataset %s has %s strings; at most %s are supported",
                  thousands(d).c_str(), thousands(n).c_str(),
                  thousands(uint64_t{UINT32_MAX}).c_str());
        any_strings |= n > 0;
    }
    if (any_strings) {
        if (plan.length_size < 1 || plan.length_size > 8)
            raise(PyExc_ValueError, "length_size is %u; it must be 1 to 8", plan.length_size);
        if (plan.offset_size < 1 || plan.offset_size > 8)
            raise(PyExc_ValueError, "offset_size is %u; it must be 1 to 8", plan.offset_size);
    }
    // One look at the file's size bounds everything the file itself asks for, and keeps a
    // reference array that cannot be in the file from sizing scratch arrays.
    const uint64_t file_size = any_strings ? file_size_of(plan.shared.fd) : UINT64_MAX;
    const uint64_t R = plan.ref_size();
    plan.vlen.resize(num_vlen);
    for (uint64_t d = 0; d < num_vlen; ++d) {
        k::VlenDataset& v = plan.vlen[d];
        v.file_offset = file_offsets[d];
        v.num_strings = num_strings[d];
        uint64_t n = v.num_strings;
        if (n == 0) continue;
        if (v.file_offset > file_size || n * R > file_size - v.file_offset)
            raise(PyExc_EOFError, "pread() reached unexpected EOF");
        v.raw_references = k::uninitialised<unsigned char>(n * R);
        v.addresses = k::uninitialised<uint64_t>(n);
        v.object_indices = k::uninitialised<uint32_t>(n);
        v.sorted_orders = k::uninitialised<uint32_t>(n);
        (n >= k::large_vlen_threshold ? plan.large_vlen_indices : plan.small_vlen_indices)
            .push_back(static_cast<uint32_t>(d));
    }
    return file_size;
}

// The lookup stride from the largest object index; an index above 16 bits names no heap object.
void find_lookup_stride(k::ReadPlan& plan) {
    uint32_t max_object_index = 0;
    for (uint64_t d = 0; d < plan.vlen.size(); ++d) {
        const k::VlenDataset& v = plan.vlen[d];
        if (v.num_strings == 0) continue;
        k::IndexScan scan = k::scan_object_indices(v.object_indices.get(), v.num_strings);
        if (scan.first_too_large < v.num_strings) {
            uint64_t e = scan.first_too_large;
            raise(PyExc_ValueError,
                  "vlen dataset %s, element %s: object %s is absent from the global heap "
                  "collection at address %s (heap object indices are below 65,536)",
                  thousands(d).c_str(), thousands(e).c_str(),
                  decimal(v.object_indices[e]).c_str(), decimal(v.addresses[e]).c_str());
        }
        max_object_index = std::max(max_object_index, scan.max_index);
    }
    plan.lookup_stride = uint64_t{max_object_index} + 1;
}

// Elements grouped by collection, per dataset in order; the gather of a large dataset's sorted
// addresses runs as a phase without polls. Every collection's header must lie in the file.
void group_by_collection(k::ReadPlan& plan, PhaseRunner& phases, uint64_t file_size) {
    uint64_t max_n = 0;
    for (const k::VlenDataset& v : plan.vlen) max_n = std::max(max_n, v.num_strings);
    std::vector<uint64_t> sorted_addresses(max_n);
    for (uint64_t d = 0; d < plan.vlen.size(); ++d) {
        k::VlenDataset& v = plan.vlen[d];
        const uint64_t n = v.num_strings;
        if (n == 0) continue;
        k::sort_by_address(v.addresses.get(), v.sorted_orders.get(), n);
        if (n >= k::large_vlen_threshold) {
            phases.run_plain([&](uint32_t t) {
                Range<uint64_t> r = k::proportional_range(n, t, plan.num_threads);
                k::gather_sorted_addresses(v.addresses.get(), v.sorted_orders.get(), r.begin,
                                           r.end, sorted_addresses.data());
            });
        } else {
            k::gather_sorted_addresses(v.addresses.get(), v.sorted_orders.get(), 0, n,
                                       sorted_addresses.data());
        }
        k::list_collections(sorted_addresses.data(), n, v.unique_addresses, v.group_boundaries);
        const uint64_t c = v.num_collections();
        v.collection_sizes.assign(c, 0);
        v.collection_offsets.assign(c, 0);
        k::CollectionCheck bad = k::check_collection_addresses(v.unique_addresses.data(), c,
                                                               file_size, plan.length_size);
        if (bad.fault != k::CollectionFault::none)
            raise_collection_fault(d, v.unique_addresses[bad.collection], bad.fault);
    }
}

Ref new_array(uint64_t length, int type, bool zeroed) {
    if (length > static_cast<uint64_t>(NPY_MAX_INTP)) throw std::bad_alloc();
    npy_intp dims = static_cast<npy_intp>(length);
    return check(zeroed ? PyArray_ZEROS(1, &dims, type, 0) : PyArray_EMPTY(1, &dims, type, 0));
}

template <class T>
T* array_data(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// After the size fields: each dataset's collections checked against the file and one another,
// their offsets and total, the result offsets arrays (zero-filled), the collection buffers and
// string positions, and the lookup tables.
std::vector<Ref> prepare_collections(k::ReadPlan& plan, uint64_t file_size) {
    std::vector<Ref> offsets_arrays;
    offsets_arrays.reserve(plan.vlen.size());
    for (uint64_t d = 0; d < plan.vlen.size(); ++d) {
        k::VlenDataset& v = plan.vlen[d];
        const uint64_t c = v.num_collections();
        k::CollectionCheck bad = k::check_collection_sizes(
            v.unique_addresses.data(), v.collection_sizes.data(), c, file_size, plan.length_size);
        if (bad.fault != k::CollectionFault::none)
            raise_collection_fault(d, v.unique_addresses[bad.collection], bad.fault,
                                   v.collection_sizes[bad.collection]);
        if (!k::collection_offsets(v.collection_sizes.data(), v.collection_offsets.data(), c,
                                   &v.buffer_total))
            raise(PyExc_ValueError,
                  "vlen dataset %s: its global heap collections are too large together",
                  thousands(d).c_str());
        offsets_arrays.push_back(new_array(v.num_strings + 1, NPY_INT64, true));
        v.offsets_out = array_data<int64_t>(offsets_arrays.back());
        if (v.num_strings == 0) continue;
        v.string_offsets = k::uninitialised<uint64_t>(v.num_strings);
        v.buffer = k::uninitialised<unsigned char>(v.buffer_total);
    }
    if (!plan.vlen.empty()) {
        uint64_t entries = 0;
        if (__builtin_mul_overflow(uint64_t{plan.num_threads}, plan.lookup_stride, &entries) ||
            entries > UINT64_MAX / sizeof(uint64_t))
            throw std::bad_alloc();
        plan.lookup_offsets = k::uninitialised<uint64_t>(entries);
        plan.lookup_lengths = k::uninitialised<uint64_t>(entries);
        plan.lookup_stamps = std::make_unique<uint64_t[]>(entries);  // 0: never recorded
    }
    return offsets_arrays;
}

[[noreturn]] void raise_element_fault(const k::ElementFault& f) {
    raise(PyExc_ValueError,
          "vlen dataset %s, element %s: object %s is absent from the global heap collection at "
          "address %s",
          thousands(uint64_t{f.dataset}).c_str(), thousands(f.element).c_str(),
          decimal(f.object_index).c_str(), decimal(f.address).c_str());
}

// End offsets from the lengths, then each data array, as long as the dataset's collections
// together or as its strings together when elements share heap objects.
std::vector<Ref> create_data_arrays(k::ReadPlan& plan) {
    std::vector<Ref> data_arrays;
    data_arrays.reserve(plan.vlen.size());
    for (uint64_t d = 0; d < plan.vlen.size(); ++d) {
        k::VlenDataset& v = plan.vlen[d];
        if (!k::running_sums(v.offsets_out, v.num_strings))
            raise(PyExc_ValueError, "vlen dataset %s: its strings are too long together",
                  thousands(d).c_str());
        uint64_t strings_total = static_cast<uint64_t>(v.offsets_out[v.num_strings]);
        data_arrays.push_back(new_array(std::max(v.buffer_total, strings_total), NPY_UINT8, false));
        v.data_out = array_data<unsigned char>(data_arrays.back());
    }
    return data_arrays;
}

Ref list_of(std::vector<Ref>& items) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

struct ReadAllDatasets {
    static constexpr const char* name = "read_all_datasets";
    static constexpr const char* doc =
        "Reads an HDF5 file's stored bytes through the open descriptor fd with parallel "
            "positioned reads: each contiguous dataset into the whole buffer of its array in "
            "large_fixed_arrays (which must not hold Python objects), each chunk to its "
            "destination address, and each variable-length string dataset by following its "
            "references through the global heap. Returns (offsets, data): per string dataset, an "
            "int64 offsets array and a uint8 bytes array. Raises ValueError for inconsistent "
            "arguments or a malformed file, OSError for a failed read, KeyboardInterrupt on "
            "Ctrl-C.";
    static constexpr const char* params[] = {
        "fd",
        "large_fixed_arrays",
        "large_fixed_file_offsets",
        "chunk_file_offsets",
        "chunk_byte_sizes",
        "chunk_destinations",
        "chunk_thread_boundaries",
        "vlen_file_offsets",
        "vlen_num_strings",
        "length_size",
        "offset_size",
        "num_threads",
    };

    static Ref call(Args a) {
        int fd = to_int32(a[0]);
        PyObject* large_fixed_arrays = a[1];  // borrowed
        if (large_fixed_arrays != Py_None && !PyList_Check(large_fixed_arrays))
            raise(PyExc_TypeError,
                  "Argument 'large_fixed_arrays' has incorrect type (expected list, got %s)",
                  Py_TYPE(large_fixed_arrays)->tp_name);
        View<uint64_t> large_fixed_file_offsets(a[2]);
        View<uint64_t> chunk_file_offsets(a[3]);
        View<uint64_t> chunk_byte_sizes(a[4]);
        View<uint64_t> chunk_destinations(a[5]);
        View<uint64_t> chunk_thread_boundaries(a[6]);
        View<uint64_t> vlen_file_offsets(a[7]);
        View<uint64_t> vlen_num_strings(a[8]);

        // Everything the call allocates lives in the plan and is released on every exit.
        k::ReadPlan plan;
        plan.length_size = to_uint32(a[9]);
        plan.offset_size = to_uint32(a[10]);
        plan.num_threads = team_maximum(to_uint32(a[11]));  // T, resolved once
        plan.shared.fd = fd;

        check_chunks(plan, chunk_file_offsets, chunk_byte_sizes, chunk_destinations,
                     chunk_thread_boundaries);
        std::vector<HeldArray> held =
            hold_contiguous(plan, large_fixed_arrays, large_fixed_file_offsets);
        const uint64_t file_size = plan_vlen(plan, vlen_file_offsets, vlen_num_strings);
        plan.faults.assign(plan.num_threads, k::ElementFault{});

        PhaseRunner phases(plan, InterruptHooks::from_globals(this_module),
                           direct_bytes(plan) / bytes_per_item);

        // Phase 1: contiguous bytes, chunks and string references.
        phases.run_reading([&](uint32_t t) { plan.phase_raw(t); });
        find_lookup_stride(plan);
        group_by_collection(plan, phases, file_size);  // phase 2 inside

        // Phase 3: the collections' size fields.
        phases.run_reading([&](uint32_t t) { plan.phase_sizes(t); });
        std::vector<Ref> offsets_arrays = prepare_collections(plan, file_size);

        // Phase 4: collections, walks and the element map.
        phases.run_reading([&](uint32_t t) { plan.phase_collections(t); });
        if (plan.has_fault()) raise_element_fault(plan.faults[plan.first_faulty_worker.load()]);
        plan.lookup_offsets.reset();
        plan.lookup_lengths.reset();
        plan.lookup_stamps.reset();
        std::vector<Ref> data_arrays = create_data_arrays(plan);

        // Phase 5: the strings' bytes.
        if (!plan.vlen.empty()) phases.run_plain([&](uint32_t t) { plan.phase_copy(t); });

        phases.close();
        Ref offsets_list = list_of(offsets_arrays);
        Ref data_list = list_of(data_arrays);
        return check(PyTuple_Pack(2, offsets_list.get(), data_list.get()));
    }
};

void exec_hdf5(PyObject* module) {
    this_module = module;
    import_global(module, "threading", "threading");
    bind_numpy_api();
    import_global_from(module, "set_wakeup_fd", "signal", "set_wakeup_fd");
    import_global_from(module, "socketpair", "socket", "socketpair");
    add_function<ReadAllDatasets>(module);
}

}  // namespace

}  // namespace tamul::hdf5

TAMUL_DEFINE_MODULE(hdf5,
                    tamul::hdf5::exec_hdf5,
                    "Parallel positioned reads of HDF5 datasets: contiguous and chunked bytes, and variable-length strings.")
