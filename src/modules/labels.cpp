// labels: places text labels with leader lines on a plot's axes, clear of one another, of their
// anchors and of other plotted points, by a force layout in display pixels followed by exact
// geometric repairs. The axes object is used only through its own attributes and methods.

#define TAMUL_NUMPY_MAIN
#include "support/numpy.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "kernels/labels/common.hpp"
#include "kernels/labels/finalize.hpp"
#include "kernels/labels/forces.hpp"
#include "kernels/labels/prepare.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/scalars.hpp"

namespace tamul::labels_module {

using namespace tamul::py;
namespace kl = tamul::kern::labels;

namespace {

// Set once at start-up, kept for the life of the process.
struct Globals {
    PyObject* np = nullptr;           // numpy
    PyObject* column_stack = nullptr; // numpy.c_
    PyObject* default_rng = nullptr;  // numpy.random.default_rng
    PyObject* ptp = nullptr;          // numpy.ptp
    PyObject* empty_text = nullptr;   // ""
    PyObject* center = nullptr;       // "center"
    PyObject* default_linecolor = nullptr;  // "0.45"
    PyObject* kw_probe = nullptr;     // ("fontsize",)
    PyObject* kw_text = nullptr;      // ("fontsize", "ha", "va")
    PyObject* kw_plot = nullptr;      // ("lw", "color")
    PyObject* kw_any = nullptr;       // ("axis",)
    PyObject* float_name = nullptr;   // "float"
    PyObject* int_name = nullptr;     // "int"
    PyObject* none_name = nullptr;    // "None"
};
// exec_labels fills every field with an owned reference before `label` is added, and none is ever
// released.
Globals g;

// Returns a new reference, or throws with the Python error left set.
Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// callable(*args), with the last len(kwnames) of `args` passed by those keywords.
template <size_t N>
Ref invoke_py(PyObject* callable, PyObject* const (&args)[N], PyObject* kwnames = nullptr) {
    // Example: args {0, 0, "", fontsize} with kwnames ("fontsize",) give N - nkw = 3 positional
    // arguments, i.e. text(0, 0, "", fontsize=fontsize).
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return check(PyObject_Vectorcall(callable, args, N - nkw, kwnames));
}
Ref call0(PyObject* callable) { return check(PyObject_CallNoArgs(callable)); }

// Looks up the bound method, which is then called through invoke_py or call0.
Ref method(PyObject* obj, const char* name) { return attr(obj, name); }

Ref index(Py_ssize_t i) { return check(PyLong_FromSsize_t(i)); }

// np.c_[a, b]
Ref column_stack(PyObject* a, PyObject* b) {
    // c_ stacks one-dimensional inputs as columns, so n x values and n y values give an (n, 2)
    // array.
    Ref pair = check(PyTuple_Pack(2, a, b));
    return check(PyObject_GetItem(g.column_stack, pair.get()));
}

// The array a transform or NumPy call gave; anything else is refused with TypeError.
PyArrayObject* require_array(PyObject* obj, const char* what) {
    if (!PyArray_Check(obj))
        raise(PyExc_TypeError, "%s returned %.200s, not a NumPy array", what,
              Py_TYPE(obj)->tp_name);
    return reinterpret_cast<PyArrayObject*>(obj);
}

// Builds a Python-style tuple text of the array's shape. Example: a one-dimensional shape gives
// "(5,)" with its trailing comma, and a two-dimensional one gives "(3, 2)".
std::string shape_text(PyArrayObject* arr) {
    std::string s = "(";
    for (int d = 0; d < PyArray_NDIM(arr); ++d) {
        if (d) s += ", ";
        s += thousands(static_cast<int64_t>(PyArray_DIM(arr, d)));
    }
    if (PyArray_NDIM(arr) == 1) s += ",";
    return s + ")";
}

// Refuses an array that does not hold exactly `rows` rows of (x, y): the layout reads every
// row it is given and nothing beyond.
PyArrayObject* require_rows(PyObject* obj, npy_intp rows, const char* what) {
    // Shape is checked exactly. Example: for rows 3, (3, 2) passes, while (3, 3), (2, 2) and a
    // one-dimensional array raise ValueError.
    PyArrayObject* arr = require_array(obj, what);
    if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 0) != rows || PyArray_DIM(arr, 1) != 2)
        raise(PyExc_ValueError, "%s returned an array of shape %s, but (%s, 2) was expected", what,
              shape_text(arr).c_str(), thousands(static_cast<int64_t>(rows)).c_str());
    return arr;
}

// A C-contiguous, aligned float32 array of `rows` x 2 made from the result of a transform (a
// new one where the layout of `obj` differs; a copy anyway when `copy`).
Ref float32_rows(PyObject* obj, npy_intp rows, const char* what, bool copy = false) {
    PyArrayObject* arr = require_rows(obj, rows, what);
    // FORCECAST lets float64 transform results narrow to float32. WRITEABLE is requested because
    // the layout kernels write into arrays made here, such as centers_px.
    int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE |
                NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY;
    // scatter_pixels sets copy, so its points are reordered in a buffer of their own rather than
    // in the array the transform returned.
    if (copy) flags |= NPY_ARRAY_ENSURECOPY;
    return check(PyArray_FromArray(arr, PyArray_DescrFromType(NPY_FLOAT32), flags));
}

// ndim 1 gives shape (rows,), used for the per-label scalars; ndim 2 gives (rows, 2). zeros is
// used only for the velocities.
Ref new_float32(npy_intp rows, int ndim, bool zeros = false) {
    npy_intp dims[2] = {rows, 2};
    if (zeros) return check(PyArray_ZEROS(ndim, dims, NPY_FLOAT32, 0));
    return check(PyArray_EMPTY(ndim, dims, NPY_FLOAT32, 0));
}

// Only valid for arrays made by new_float32 or float32_rows, which are C-contiguous float32.
float* f32(const Ref& arr) {
    return static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
}

// max_iter and seed: an int as it stands, any other number by its integer conversion.
Ref integer_argument(PyObject* obj, const char* name) {
    // An exact int is kept as it is. bool, float and other numbers go through int(), so 7.9
    // becomes 7.
    if (PyLong_CheckExact(obj)) return Ref::borrow(obj);
    if (!PyNumber_Check(obj))
        raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected int, got %.200s)", name,
              Py_TYPE(obj)->tp_name);
    return check(PyNumber_Long(obj));
}

// A null `obj` means the argument was not passed.
double real_argument(PyObject* obj, double fallback) { return obj ? to_double(obj) : fallback; }

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

// Text width and height in pixels of every label, measured with one probe text that is taken
// off the axes again on every exit; when measuring fails, that failure is what is raised.
void measure_texts(PyObject* ax, PyObject* texts, PyObject* renderer, PyObject* fontsize,
                   npy_intp n, const Ref& sizes) {
    // The probe is created at (0, 0) with empty text and the requested fontsize, so each label is
    // measured at the size it will be drawn with.
    Ref text = method(ax, "text");
    Ref zero = index(0);
    Ref probe = invoke_py(text.get(), {zero.get(), zero.get(), g.empty_text, fontsize}, g.kw_probe);
    try {
        for (npy_intp i = 0; i < n; ++i) {
            Ref k = index(i);
            Ref item = check(PyObject_GetItem(texts, k.get()));
            // Each label is measured with the renderer of the canvas that call drew beforehand.
            invoke_py(method(probe.get(), "set_text").get(), {item.get()});
            Ref extent = invoke_py(method(probe.get(), "get_window_extent").get(), {renderer});
            Ref size = attr(extent.get(), "size");
            // Stores extent.size, a (width, height) pair, into row i of `sizes` through NumPy item
            // assignment.
            check_status(PyObject_SetItem(sizes.get(), k.get(), size.get()));
        }
    } catch (...) {
        // The C++ exception is turned into a Python error and taken out of the interpreter, so the
        // remove call can run without disturbing it. A failing remove is discarded, and the
        // measuring failure is restored and rethrown.
        set_error_from(std::current_exception());
        PyObject* failure = PyErr_GetRaisedException();
        Ref removed = Ref::steal(PyObject_CallMethod(probe.get(), "remove", nullptr));
        if (!removed) PyErr_Clear();
        PyErr_SetRaisedException(failure);
        throw ErrorAlreadySet{};
    }
    // On the normal path a failing remove is not discarded but raised.
    Ref remove = method(probe.get(), "remove");
    call0(remove.get());
}

// The scatter points that are not also anchors, in pixels, finite, sorted by ascending x.
Ref scatter_pixels(PyObject* x, PyObject* y, PyObject* x_scatter, PyObject* y_scatter,
                   PyObject* to_pixels) {
    Ref empty = new_float32(0, 2);
    // Only x_scatter is tested; when it is None, y_scatter is never looked at.
    if (x_scatter == Py_None) return empty;
    Ref scatter = column_stack(x_scatter, y_scatter);
    require_array(scatter.get(), "numpy.c_");
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    Ref zero = index(0), one = index(1), two = index(2);
    // The slices 0:1 and 1:2 keep each column two-dimensional, (m, 1), so comparing against the
    // anchors broadcasts. Example: 3 scatter points and 2 anchors give a 3 x 2 table of matches.
    Ref first = check(PySlice_New(zero.get(), one.get(), nullptr));
    Ref second = check(PySlice_New(one.get(), two.get(), nullptr));
    Ref key0 = check(PyTuple_Pack(2, all.get(), first.get()));
    Ref key1 = check(PyTuple_Pack(2, all.get(), second.get()));
    Ref column0 = check(PyObject_GetItem(scatter.get(), key0.get()));
    Ref column1 = check(PyObject_GetItem(scatter.get(), key1.get()));
    Ref same_x = check(PyObject_RichCompare(column0.get(), x, Py_EQ));
    Ref same_y = check(PyObject_RichCompare(column1.get(), y, Py_EQ));
    // A scatter point matches an anchor only when both of its coordinates equal that same
    // anchor's.
    Ref same = check(PyNumber_And(same_x.get(), same_y.get()));
    Ref any = method(same.get(), "any");
    // any(axis=1) is true for scatter rows that equal at least one anchor; the inversion below
    // keeps the others.
    Ref labeled = invoke_py(any.get(), {one.get()}, g.kw_any);
    Ref unlabeled = check(PyNumber_Invert(labeled.get()));
    Ref kept = check(PyObject_GetItem(scatter.get(), unlabeled.get()));
    PyArrayObject* kept_arr = require_array(kept.get(), "numpy indexing");
    // m is the number of scatter points left after dropping those that equal an anchor.
    npy_intp m = PyArray_NDIM(kept_arr) >= 1 ? PyArray_DIM(kept_arr, 0) : 0;
    if (m == 0) return empty;
    Ref px = invoke_py(to_pixels, {kept.get()});
    Ref points = float32_rows(px.get(), m, "transData.transform", true);
    // Returns how many leading rows are kept; only those rows are returned.
    uint64_t finite = kl::finite_points_by_x(f32(points), static_cast<uint64_t>(m));
    if (finite == static_cast<uint64_t>(m)) return points;
    // The leading rows of a C-contiguous array are a C-contiguous view.
    return check(PySequence_GetSlice(points.get(), 0, static_cast<Py_ssize_t>(finite)));
}

// params gives the argument order of `a`. The first 6 may be positional, the first 4 are required,
// and the rest are keyword-only, as the signature text shows.
struct Label {
    static constexpr const char* name = "label";
    static constexpr const char* params[] = {
        "ax",        "x",         "y",       "texts",    "x_scatter",
        "y_scatter", "attraction", "repulsion", "max_iter", "seed",
        "padding",   "box_padding", "fontsize", "linewidth", "linecolor"};
    static constexpr int num_positional = 6;
    static constexpr int num_required = 4;
    static constexpr const char* signature =
        "(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06, "
        "max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6, "
        "linecolor='0.45')";
    static constexpr const char* doc =
        "Draws texts[i] near the anchor (x[i], y[i]) of the axes `ax`, with a leader line from "
        "the anchor to the nearest point of the text, placing the texts clear of one another, "
        "of the anchors and of the points (x_scatter, y_scatter) (points equal to an anchor are "
        "left out). The placement runs in display pixels: the figure is drawn once, the texts "
        "are measured with one probe text, every label starts at its anchor plus a normal "
        "jitter of standard deviation `repulsion` pixels from numpy.random.default_rng(seed), "
        "then moves under at most `max_iter` iterations of repulsion between overlapping boxes "
        "and from points within `padding` pixels, attraction to its anchor and exchanges of "
        "crossing labels, and finally under exact moves that untangle crossing leader lines "
        "and split the remaining overlaps inside the axes box. Boxes are the texts grown by "
        "`box_padding` pixels on every side. Texts are drawn centred with `fontsize`, lines "
        "with width `linewidth` and colour `linecolor`.\n\n"
        "Returns None. Raises ValueError when x and y do not give one anchor per text (before "
        "the figure is drawn) or when texts is empty, OverflowError for a negative max_iter, "
        "TypeError when max_iter or seed is not a number, and whatever the axes object or "
        "NumPy raise; a signal handler's exception ends the call before anything is drawn.";

    static Ref call(Args a) {
        PyObject* ax = a[0];
        PyObject* x = a[1];
        PyObject* y = a[2];
        PyObject* texts = a[3];
        // Optional arguments that were not passed arrive as null and take their defaults here.
        // These defaults, the signature text and the kwdefaults built in publish_label must be
        // kept equal.
        PyObject* x_scatter = a[4] ? a[4] : Py_None;
        PyObject* y_scatter = a[5] ? a[5] : Py_None;
        double attraction = real_argument(a[6], 0.05);
        double repulsion = real_argument(a[7], 1e-6);
        // max_iter is only normalized to an int here; the range check comes later through
        // to_uint32, after the figure is drawn.
        Ref max_iter_obj = a[8] ? integer_argument(a[8], "max_iter") : index(4000);
        Ref seed = a[9] ? integer_argument(a[9], "seed") : index(0);
        double padding = real_argument(a[10], 4.0);
        double box_padding = real_argument(a[11], 4.0);
        // fontsize and linewidth are boxed once as Python floats, since every text and plot call
        // passes them.
        Ref fontsize = check(PyFloat_FromDouble(real_argument(a[12], 10.0)));
        Ref linewidth = check(PyFloat_FromDouble(real_argument(a[13], 0.6)));
        PyObject* linecolor = a[14] ? a[14] : g.default_linecolor;

        // PyObject_Length gives -1 with an error set when texts has no length.
        Py_ssize_t length = PyObject_Length(texts);
        if (length < 0) throw ErrorAlreadySet{};
        if (static_cast<uint64_t>(length) > UINT32_MAX)
            raise(PyExc_OverflowError, "texts has %s items, more than the 4,294,967,295 supported",
                  thousands(static_cast<int64_t>(length)).c_str());
        const uint32_t n = static_cast<uint32_t>(length);
        const npy_intp rows = static_cast<npy_intp>(n);
        // ex_px and ey_px are one-dimensional. finalize_label_layout and text_end_points fill them
        // with the pixel points where each leader line meets its text.
        Ref ex_px = new_float32(rows, 1);
        Ref ey_px = new_float32(rows, 1);

        // One anchor per text, checked before the axes are touched: the layout reads n rows of
        // every per-label array.
        Ref xy = column_stack(x, y);
        PyArrayObject* xy_arr = require_array(xy.get(), "numpy.c_");
        // The anchors must form two-dimensional rows of two values before their count is compared
        // with the number of texts.
        if (PyArray_NDIM(xy_arr) != 2 || PyArray_DIM(xy_arr, 1) != 2)
            raise(PyExc_ValueError,
                  "x and y stack into an array of shape %s, but one (x, y) row per label is "
                  "needed",
                  shape_text(xy_arr).c_str());
        if (PyArray_DIM(xy_arr, 0) != rows)
            raise(PyExc_ValueError, "x and y give %s anchors, but texts has %s labels",
                  thousands(static_cast<int64_t>(PyArray_DIM(xy_arr, 0))).c_str(),
                  thousands(static_cast<uint64_t>(n)).c_str());

        Ref figure = attr(ax, "figure");
        Ref canvas = attr(figure.get(), "canvas");
        // The canvas is drawn before the renderer and transData are read, so measuring and the
        // transforms see the figure as drawn.
        call0(method(canvas.get(), "draw").get());
        Ref renderer = call0(method(canvas.get(), "get_renderer").get());
        Ref trans = attr(ax, "transData");
        Ref to_pixels = method(trans.get(), "transform");
        Ref inverse = call0(method(trans.get(), "inverted").get());
        Ref to_data = method(inverse.get(), "transform");

        Ref xy_px_obj = invoke_py(to_pixels.get(), {xy.get()});
        // Anchors in pixels; a new array is made only when the transform's result is not already
        // C-contiguous, aligned, writable float32.
        Ref xy_px = float32_rows(xy_px_obj.get(), rows, "transData.transform");

        Ref sizes = new_float32(rows, 2);
        measure_texts(ax, texts, renderer.get(), fontsize.get(), rows, sizes);
        Ref half_width = new_float32(rows, 1);
        Ref half_height = new_float32(rows, 1);
        const float box_padding32 = static_cast<float>(box_padding);
        kl::half_extents(f32(sizes), n, box_padding32, f32(half_width), f32(half_height));

        Ref bbox = attr(ax, "bbox");
        Ref bounds_obj = attr(bbox.get(), "bounds");
        // The bounds are turned into a tuple and counted, which reproduces the messages of
        // unpacking `x0, y0, w, h = bbox.bounds`.
        Ref bounds = check(PySequence_Tuple(bounds_obj.get()));
        Py_ssize_t num_bounds = PyTuple_GET_SIZE(bounds.get());
        if (num_bounds > 4) raise(PyExc_ValueError, "too many values to unpack (expected 4)");
        if (num_bounds < 4)
            raise(PyExc_ValueError, "not enough values to unpack (expected 4, got %zd)",
                  num_bounds);
        const float bx0 = to_float(PyTuple_GET_ITEM(bounds.get(), 0));
        const float by0 = to_float(PyTuple_GET_ITEM(bounds.get(), 1));
        const float bw = to_float(PyTuple_GET_ITEM(bounds.get(), 2));
        const float bh = to_float(PyTuple_GET_ITEM(bounds.get(), 3));

        Ref scatter_px = scatter_pixels(x, y, x_scatter, y_scatter, to_pixels.get());

        Ref width = new_float32(rows, 1);
        // box_widths derives one width per label from its half width, and scale_widths rescales
        // them by NumPy's peak-to-peak spread. Example: widths 20, 50 and 80 have a spread of 60.
        kl::box_widths(f32(half_width), n, f32(width));
        // NumPy's spread, and NumPy's own error when texts is empty.
        Ref spread = invoke_py(g.ptp, {width.get()});
        kl::scale_widths(f32(width), n, to_float(spread.get()));

        // The same seed gives the same jitter: a (rows, 2) normal sample with mean 0 and standard
        // deviation `repulsion`.
        Ref rng = invoke_py(g.default_rng, {seed.get()});
        Ref normal = method(rng.get(), "normal");
        Ref loc = check(PyFloat_FromDouble(0.0));
        Ref scale = check(PyFloat_FromDouble(repulsion));
        Ref shape = check(Py_BuildValue("(nn)", rows, static_cast<npy_intp>(2)));
        Ref jitter = invoke_py(normal.get(), {loc.get(), scale.get(), shape.get()});
        Ref jitter32 = float32_rows(jitter.get(), rows, "Generator.normal");
        // centers_px starts as anchor plus jitter; run_label_forces then moves it in place.
        Ref start = check(PyNumber_Add(xy_px.get(), jitter32.get()));
        Ref centers_px = float32_rows(start.get(), rows, "numpy addition");
        Ref velocity = new_float32(rows, 2, true);

        // S is the area of the axes box in pixels; the minimum separation and the repulsion
        // strength both scale with it.
        const float S = bw * bh;
        const float min_sep2 = S * kl::min_sep2_fraction;
        // Example: a 400 x 300 pixel axes box gives S = 120,000 and S^1.5 of about 41,569,000, so
        // the default repulsion 1e-6 gives a strength of about 41.6.
        const float repulsion_strength =
            static_cast<float>(repulsion * static_cast<double>(std::pow(S, 1.5f)));
        // bounds are (x0, y0, width, height), turned here into corner coordinates.
        const kl::AxesBox box{bx0, by0, bx0 + bw, by0 + bh};
        // A negative or oversized max_iter raises only here, after the figure has been drawn and
        // the texts measured.
        const uint32_t max_iter = to_uint32(max_iter_obj.get());

        // The label view holds the movable centres, the fixed anchors and the half extents of all
        // n labels.
        const kl::Labels labels{f32(centers_px), f32(xy_px), f32(half_width), f32(half_height),
                                n};
        // The point count is read from the array itself, which may be 0 or a slice shorter than
        // the scatter given.
        const kl::Points points{
            f32(scatter_px),
            static_cast<uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(scatter_px.get()), 0))};
        // run_label_forces updates centers_px and velocity in place, and reads the scaled widths.
        kl::run_label_forces(labels, points, f32(width), f32(velocity),
                             {static_cast<float>(padding), box, static_cast<float>(attraction),
                              repulsion_strength, min_sep2, max_iter});
        // Signals are checked after each long kernel phase, and the last check comes before any
        // text or line is added to the axes.
        check_signals();
        kl::finalize_label_layout(labels, points, f32(ex_px), f32(ey_px),
                                  {box, static_cast<float>(padding)});
        check_signals();
        // text_end_points computes, for each label, where the leader line ends, from its centre,
        // anchor and half extents, with the box padding taken back out.
        kl::text_end_points(f32(centers_px), f32(xy_px), f32(half_width), f32(half_height), n,
                            box_padding32, f32(ex_px), f32(ey_px));

        // Converts the final centres and line ends back to data coordinates for ax.text and
        // ax.plot.
        Ref centers_data_obj = invoke_py(to_data.get(), {centers_px.get()});
        Ref ends = column_stack(ex_px.get(), ey_px.get());
        Ref ends_data_obj = invoke_py(to_data.get(), {ends.get()});
        PyArrayObject* centers_data =
            require_rows(centers_data_obj.get(), rows, "transData.inverted().transform");
        PyArrayObject* ends_data =
            require_rows(ends_data_obj.get(), rows, "transData.inverted().transform");

        Ref text = method(ax, "text");
        Ref plot = method(ax, "plot");
        // Reads element (i, j) as a Python scalar of the array's own dtype, as a new reference.
        auto item = [](PyArrayObject* arr, npy_intp i, npy_intp j) {
            return check(PyArray_GETITEM(arr, static_cast<const char*>(PyArray_GETPTR2(arr, i, j))));
        };
        for (npy_intp i = 0; i < rows; ++i) {
            Ref k = index(i);
            Ref label_text = check(PyObject_GetItem(texts, k.get()));
            Ref cx = item(centers_data, i, 0), cy = item(centers_data, i, 1);
            // Each text is drawn centred on its final position, with ha and va both "center".
            invoke_py(text.get(),
                 {cx.get(), cy.get(), label_text.get(), fontsize.get(), g.center, g.center},
                 g.kw_text);
            Ref xs = check(PyList_New(2)), ys = check(PyList_New(2));
            // PyList_SET_ITEM steals a reference, so each item is released into the list. The line
            // starts at the anchor as given in data coordinates, taken from xy_arr rather than
            // converted back from pixels.
            PyList_SET_ITEM(xs.get(), 0, item(xy_arr, i, 0).release());
            PyList_SET_ITEM(xs.get(), 1, item(ends_data, i, 0).release());
            PyList_SET_ITEM(ys.get(), 0, item(xy_arr, i, 1).release());
            PyList_SET_ITEM(ys.get(), 1, item(ends_data, i, 1).release());
            // The line is drawn with lw and color passed as keywords.
            invoke_py(plot.get(), {xs.get(), ys.get(), linewidth.get(), linecolor}, g.kw_plot);
        }
        return none();
    }
};

// The function object `label` as the module publishes it: the native function, carrying its
// positional and keyword-only defaults and its annotations (which a native function object has
// no place for). Calls go straight to the native function; its name, docstring and text
// signature are the native function's.
struct LabelFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // An owned reference to the native `label` function, to which every call is forwarded.
    PyObject* native;
    PyObject* defaults;     // (None, None)
    PyObject* kwdefaults;   // keyword-only name -> default
    PyObject* annotations;  // name -> "float" / "int"; "return" -> "None"
};

// nargsf, including any offset flag, and the keyword names are forwarded unchanged, so the native
// function parses the arguments and applies its own defaults.
PyObject* label_function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<LabelFunction*>(self)->native, args, nargsf,
                               kwnames);
}

// Fields may still be null if publish_label failed after allocating, hence the XDECREFs. An
// instance of a heap type holds a reference to its type, which is dropped last, after the memory
// is freed.
void label_function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<LabelFunction*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->native);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->kwdefaults);
    Py_XDECREF(f->annotations);
    type->tp_free(self);
    Py_DECREF(type);
}

// Attributes that belong to the native function.
PyObject* label_function_native_attr(PyObject* self, void* name) {
    // Returns a new reference from the native function, or null with its error set.
    return PyObject_GetAttrString(reinterpret_cast<LabelFunction*>(self)->native,
                                  static_cast<const char*>(name));
}

// The repr is the native function's own repr.
PyObject* label_function_repr(PyObject* self) {
    return PyObject_Repr(reinterpret_cast<LabelFunction*>(self)->native);
}

// Like a native function, it does not bind to instances when stored on a class.
PyObject* label_function_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// Py_T_OBJECT_EX raises AttributeError for a null field, and all members are read-only. The
// __vectorcalloffset__ entry tells type creation from a spec where the vectorcall pointer lives,
// which Py_TPFLAGS_HAVE_VECTORCALL needs.
PyMemberDef label_function_members[] = {
    {"__defaults__", Py_T_OBJECT_EX, offsetof(LabelFunction, defaults), Py_READONLY, nullptr},
    {"__kwdefaults__", Py_T_OBJECT_EX, offsetof(LabelFunction, kwdefaults), Py_READONLY,
     nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(LabelFunction, annotations), Py_READONLY,
     nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(LabelFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Every entry has a null setter, so assigning any of these attributes fails.
PyGetSetDef label_function_getset[] = {
    {"__name__", label_function_native_attr, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", label_function_native_attr, nullptr, nullptr,
     const_cast<char*>("__qualname__")},
    {"__doc__", label_function_native_attr, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__text_signature__", label_function_native_attr, nullptr, nullptr,
     const_cast<char*>("__text_signature__")},
    {"__module__", label_function_native_attr, nullptr, nullptr,
     const_cast<char*>("__module__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyVectorcall_Call routes ordinary calls through the stored vectorcall pointer as well.
PyType_Slot label_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(label_function_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(label_function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(label_function_get)},
    {Py_tp_members, label_function_members},
    {Py_tp_getset, label_function_getset},
    {0, nullptr}};

// DISALLOW_INSTANTIATION stops Python code from making instances; the only instance comes from
// publish_label through tp_alloc. IMMUTABLETYPE makes the type's attributes unassignable.
PyType_Spec label_function_spec = {
    TAMUL_MODULE_PATH ".label_function", sizeof(LabelFunction), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    label_function_slots};

// Replaces the module's native `label` by the function object that carries its defaults.
void publish_label(PyObject* module) {
    // This must run after add_function<Label> has set module.label.
    Ref native = attr(module, "label");
    Ref type = check(PyType_FromModuleAndSpec(module, &label_function_spec, nullptr));
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    // The default allocator zero-fills the object, so every field is null until it is set below,
    // and label_function_dealloc copes with a partial object if a later step throws.
    Ref obj = check(tp->tp_alloc(tp, 0));
    auto* f = reinterpret_cast<LabelFunction*>(obj.get());
    f->vectorcall = label_function_vectorcall;
    f->native = native.release();
    // These are the defaults of the two optional positional parameters, x_scatter and y_scatter.
    f->defaults = check(PyTuple_Pack(2, Py_None, Py_None)).release();
    // These values mirror the fallbacks in Label::call and its signature text, and a change to one
    // must be made to all three.
    Ref kwdefaults = check(Py_BuildValue("{s:d,s:d,s:i,s:i,s:d,s:d,s:d,s:d,s:O}", "attraction",
                                         0.05, "repulsion", 1e-6, "max_iter", 4000, "seed", 0,
                                         "padding", 4.0, "box_padding", 4.0, "fontsize", 10.0,
                                         "linewidth", 0.6, "linecolor", g.default_linecolor));
    f->kwdefaults = kwdefaults.release();
    Ref annotations = check(PyDict_New());
    for (const char* name : {"attraction", "repulsion", "padding", "box_padding", "fontsize",
                             "linewidth"})
        check_status(PyDict_SetItemString(annotations.get(), name, g.float_name));
    check_status(PyDict_SetItemString(annotations.get(), "max_iter", g.int_name));
    check_status(PyDict_SetItemString(annotations.get(), "seed", g.int_name));
    check_status(PyDict_SetItemString(annotations.get(), "return", g.none_name));
    f->annotations = annotations.release();
    // Replaces module.label; the native function stays reachable through f->native.
    check_status(PyObject_SetAttrString(module, "label", obj.get()));
}

// Builds a tuple of interned names in the form vectorcall expects for kwnames.
Ref interned_tuple(std::initializer_list<const char*> names) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* s = PyUnicode_InternFromString(name);
        // On failure the slots not yet filled are null, which tuple deallocation tolerates.
        if (!s) throw ErrorAlreadySet{};
        PyTuple_SET_ITEM(t.get(), i++, s);
    }
    return t;
}

// NumPy is checked and bound before any array API call, the globals are filled before `label` is
// added, and publish_label runs last because it reads the function that add_function stored.
void exec_labels(PyObject* module) {
    check_numpy_types();
    bind_numpy_api();
    import_global(module, "np", "numpy");
    // import_global stores numpy on the module as `np`, and it is read back from there.
    g.np = attr(module, "np").release();
    g.column_stack = attr(g.np, "c_").release();
    Ref random = attr(g.np, "random");
    g.default_rng = attr(random.get(), "default_rng").release();
    g.ptp = attr(g.np, "ptp").release();
    g.empty_text = check(PyUnicode_InternFromString("")).release();
    g.center = check(PyUnicode_InternFromString("center")).release();
    g.default_linecolor = check(PyUnicode_InternFromString("0.45")).release();
    g.kw_probe = interned_tuple({"fontsize"}).release();
    g.kw_text = interned_tuple({"fontsize", "ha", "va"}).release();
    g.kw_plot = interned_tuple({"lw", "color"}).release();
    g.kw_any = interned_tuple({"axis"}).release();
    g.float_name = check(PyUnicode_InternFromString("float")).release();
    g.int_name = check(PyUnicode_InternFromString("int")).release();
    g.none_name = check(PyUnicode_InternFromString("None")).release();
    add_function<Label>(module);
    publish_label(module);
}

}  // namespace

}  // namespace tamul::labels_module

TAMUL_DEFINE_MODULE(labels,
                    tamul::labels_module::exec_labels,
                    "Placement of text labels with leader lines on a plot's axes.")
