// snn: the shared-nearest-neighbour graph with Jaccard weights, from a neighbour matrix.

#define TAMUL_NUMPY_MAIN
#include "support/numpy.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/snn/graph.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::snn_module {

using namespace tamul::py;
namespace ks = tamul::kern::snn;

namespace {

// get_thread_offset of both index types: bound so that the import fails without them; the row
// split of this module is the plain static split.
KernelEntries kernel;

// NumPy's type objects that extension modules rely on: each must be a type, no smaller than the
// structure this module was compiled against (dtype and ndarray as the shared check has it).
void check_numpy_type_objects() {
    check_numpy_types();
    Ref numpy = check(PyImport_ImportModule("numpy"));
    const struct {
        const char* name;
        Py_ssize_t size;
    } types[] = {{"dtype", sizeof(PyArray_Descr)},
                 {"flatiter", sizeof(PyArrayIterObject)},
                 {"broadcast", sizeof(PyArrayMultiIterObject)},
                 {"ndarray", sizeof(PyArrayObject_fields)},
                 {"generic", sizeof(PyObject)},
                 {"number", sizeof(PyObject)},
                 {"integer", sizeof(PyObject)},
                 {"signedinteger", sizeof(PyObject)},
                 {"unsignedinteger", sizeof(PyObject)},
                 {"inexact", sizeof(PyObject)},
                 {"floating", sizeof(PyObject)},
                 {"complexfloating", sizeof(PyObject)},
                 {"flexible", sizeof(PyObject)},
                 {"character", sizeof(PyObject)},
                 {"ufunc", sizeof(PyObject)}};
    for (const auto& t : types) {
        Ref type = check(PyObject_GetAttrString(numpy.get(), t.name));
        if (!PyType_Check(type.get()))
            raise(PyExc_TypeError, "numpy.%s is not a type object", t.name);
        Py_ssize_t size = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
        if (size < t.size)
            raise(PyExc_ValueError,
                  "numpy.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                  "header, got %zd from PyObject",
                  t.name, t.size, size);
    }
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

// A new 1-D array of `length` elements of `type`, uninitialised.
Ref new_array(uint64_t length, int type) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    return check(PyArray_SimpleNew(1, dims, type));
}

// Workers of a team of `team`: one per OS thread the region can have, since each holds a count
// per cell and logical workers beyond the cap would only share threads.
uint32_t scratch_workers(uint32_t team) {
    return team <= 1 ? 1 : std::min(team, detail::os_thread_cap());
}

// Row blocks of the reverse index: each holds a count per cell, and beyond the threads of a
// machine more blocks only cost memory.
constexpr uint32_t max_reverse_blocks = 16;

// Builds the reverse index, by blocks of rows in regions of up to max_reverse_blocks workers when
// the team has more than one; false when an entry of the first num_cells rows is not a cell.
bool build_reverse_index(const uint32_t* neighbors, uint64_t num_cells, uint64_t k,
                         uint32_t team, ks::ReverseIndex& reverse) {
    const uint64_t entries = num_cells * k;
    const uint32_t blocks = std::min(team, max_reverse_blocks);
    if (blocks <= 1 || entries > UINT32_MAX) {
        if (ks::first_entry_out_of_range(neighbors, num_cells, k) != UINT64_MAX) return false;
        reverse = ks::reverse_index(neighbors, num_cells, k);
        return true;
    }
    std::vector<uint32_t> counts(uint64_t{blocks} * num_cells);
    std::vector<char> bad(blocks);
    parallel_region(
        blocks,
        [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(num_cells);
            uint32_t* own = counts.data() + w.index() * num_cells;
            bad[w.index()] = !ks::count_block(neighbors, num_cells, k, r.begin, r.end, own);
        },
        with_work(entries));
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return false;
    reverse.indptr.resize(num_cells + 1);
    reverse.indices.resize(entries);
    ks::block_offsets(counts.data(), blocks, num_cells, reverse.indptr.data());
    parallel_region(
        blocks,
        [&](Worker& w) {
            Range<uint64_t> r = w.static_range<uint64_t>(num_cells);
            uint32_t* own = counts.data() + w.index() * num_cells;
            ks::place_block(neighbors, k, r.begin, r.end, own, reverse.indices.data());
        },
        with_work(entries));
    return true;
}

// Runs pass(begin, end, scratch) over the positions of the visiting order: serially on the
// calling thread (lock held) for a team of at most 1, otherwise as a region of scratch.size()
// workers over static_split ranges, each with scratch of its own.
template <class Pass>
void run_pass(uint32_t team, uint64_t num_cells, std::vector<ks::Scratch>& scratch, Pass&& pass) {
    if (team <= 1) {
        pass(uint64_t{0}, num_cells, scratch[0]);
        return;
    }
    parallel_region(static_cast<uint32_t>(scratch.size()), [&](Worker& w) {
        Range<uint64_t> r = w.static_range<uint64_t>(num_cells);
        if (r.size() == 0) return;
        pass(r.begin, r.end, scratch[w.index()]);
    });
}

struct Snn {
    static constexpr const char* name = "snn";
    static constexpr const char* params[] = {"neighbors",
                                             "cellchecked_to_full_map",
                                             "indptr",
                                             "min_shared_neighbors",
                                             "neighbors_key",
                                             "num_threads"};
    static constexpr const char* doc =
        "Shared-nearest-neighbour graph with Jaccard weights.\n\n"
        "Row i of neighbors (uint32, cells x k) lists the k neighbours of cell i. Two cells "
        "sharing s members of their neighbourhoods (each cell counted in its own) are joined when "
        "s >= min_shared_neighbors, with the weight s / (2(k + 1) - s). With an empty (or None) "
        "cellchecked_to_full_map (int64) the graph's rows and columns are the cells; otherwise "
        "cell i is row cellchecked_to_full_map[i] of a graph over the full dataset, whose other "
        "rows are empty. Fills indptr (int64, rows + 1 entries) with the row pointers and returns "
        "(indices, data): new uint32 column and float32 weight arrays, each row's edges in "
        "increasing cell order. Raises ValueError when an entry of neighbors is not a cell (the "
        "message names obsm[neighbors_key]), when neighbors has no entries, and when indptr or "
        "the map does not fit the matrix; TypeError for a neighbors_key that is neither str nor "
        "None.";

    static Ref call(Args a) {
        View<const uint32_t, 2> neighbors(a[0]);
        View<const int64_t> map(a[1]);
        View<int64_t> indptr(a[2]);
        uint32_t min_shared_neighbors = to_uint32(a[3]);
        PyObject* neighbors_key = a[4];  // borrowed
        if (neighbors_key != Py_None && !PyUnicode_CheckExact(neighbors_key))
            raise(PyExc_TypeError,
                  "Argument 'neighbors_key' has incorrect type (expected str, got %.200s)",
                  Py_TYPE(neighbors_key)->tp_name);
        uint32_t num_threads = to_uint32(a[5]);

        const bool mapped = map.size() != 0;
        const uint64_t num_cells = mapped ? map.size() : neighbors.rows();
        const uint64_t k = neighbors.cols();
        if (mapped && a[0] == Py_None) raise(PyExc_TypeError, "'NoneType' is not iterable");
        if (num_cells == 0 || k == 0)
            raise(PyExc_ValueError, "neighbors has no entries (shape (%s, %s))",
                  thousands(neighbors.rows()).c_str(), thousands(k).c_str());
        // Cells and rows are 32-bit numbers; the weight's base 2(k + 1) is one too.
        if (num_cells > UINT32_MAX)
            raise(PyExc_ValueError, "%s cells, more than the 4,294,967,295 supported",
                  thousands(num_cells).c_str());
        if (k > INT32_MAX)
            raise(PyExc_ValueError, "neighbors has %s columns, more than the 2,147,483,647 "
                  "supported", thousands(k).c_str());
        if (neighbors.rows() < num_cells)
            raise(PyExc_ValueError,
                  "neighbors has %s rows, but cellchecked_to_full_map has %s entries",
                  thousands(neighbors.rows()).c_str(), thousands(num_cells).c_str());
        if (!mapped && indptr.size() != num_cells + 1)
            raise(PyExc_ValueError, "indptr has %s entries, but neighbors has %s rows (expected %s)",
                  thousands(indptr.size()).c_str(), thousands(num_cells).c_str(),
                  thousands(num_cells + 1).c_str());
        if (mapped) {
            // Every cell owns a row of its own within indptr, and its number fits a column.
            if (indptr.size() == 0) raise(PyExc_ValueError, "indptr has no entries");
            const uint64_t num_rows = indptr.size() - 1;
            std::vector<bool> taken(num_rows);
            for (uint64_t i = 0; i < num_cells; ++i) {
                int64_t row = map[i];
                if (row < 0 || static_cast<uint64_t>(row) >= num_rows || row > UINT32_MAX)
                    raise(PyExc_ValueError,
                          "cellchecked_to_full_map[%s] is %s, outside the %s rows of indptr",
                          thousands(i).c_str(), thousands(row).c_str(),
                          thousands(num_rows).c_str());
                if (taken[row])
                    raise(PyExc_ValueError,
                          "cellchecked_to_full_map lists row %s more than once",
                          thousands(row).c_str());
                taken[row] = true;
            }
        }

        const uint32_t team = team_clamped(num_threads, num_cells);
        ks::ReverseIndex reverse;
        if (!build_reverse_index(neighbors.data(), num_cells, k, team, reverse))
            raise(PyExc_ValueError,
                  "some nearest-neighbor indices in obsm[%R] are >= the total number of cells, "
                  "%s. This may happen if you subset this SingleCell dataset between neighbors() "
                  "and shared_neighbors(); if so, make sure to run neighbors() after, not before, "
                  "subsetting.",
                  neighbors_key, thousands(num_cells).c_str());
        check_signals();

        // (k + 1)^2 covers a row of distinct cells; a short, very wide matrix never needs that
        // many, and a buffer grows when it must.
        const uint64_t reserve = std::min((k + 1) * (k + 1), num_cells * k + k);
        const uint32_t workers = scratch_workers(team);
        std::vector<ks::Scratch> scratch;
        scratch.reserve(workers);
        for (uint32_t t = 0; t < workers; ++t) scratch.emplace_back(num_cells, reserve);
        std::vector<uint32_t> order(num_cells);
        ks::locality_order(neighbors.data(), num_cells, k, order.data());
        ks::Graph g;
        g.neighbors = neighbors.data();
        g.num_cells = num_cells;
        g.k = k;
        g.map = mapped ? map.data() : nullptr;
        g.reverse = &reverse;
        g.min_shared_neighbors = min_shared_neighbors;

        int64_t* rows = indptr.data();
        if (mapped) std::fill_n(rows, indptr.size(), int64_t{0});
        run_pass(team, num_cells, scratch, [&](uint64_t begin, uint64_t end, ks::Scratch& w) {
            ks::count_rows(g, order.data(), begin, end, w, rows);
        });
        check_signals();
        const int64_t nnz = ks::counts_to_offsets(rows, indptr.size());

        Ref indices = new_array(static_cast<uint64_t>(nnz), NPY_UINT32);
        Ref data = new_array(static_cast<uint64_t>(nnz), NPY_FLOAT32);
        auto* indices_data = static_cast<uint32_t*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices.get())));
        auto* weights = static_cast<float*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
        run_pass(team, num_cells, scratch, [&](uint64_t begin, uint64_t end, ks::Scratch& w) {
            ks::fill_rows(g, order.data(), begin, end, w, rows, indices_data, weights);
        });
        return check(PyTuple_Pack(2, indices.get(), data.get()));
    }
};

void exec_snn(PyObject* module) {
    check_numpy_type_objects();
    bind_exports(kernel_module_path, {Export::get_thread_offset}, kernel);
    bind_numpy_api();
    add_function<Snn>(module);
}

}  // namespace

}  // namespace tamul::snn_module

TAMUL_DEFINE_MODULE(snn, tamul::snn_module::exec_snn,
                    "Shared-nearest-neighbour graph with Jaccard weights.")
