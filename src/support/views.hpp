#pragma once
// Typed array views over the buffer protocol: element type, dimension count, C-contiguity and
// writability are checked when the view is taken; nothing is copied. None gives an empty view.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/common/span.hpp"
#include "support/dtype.hpp"
#include "support/python.hpp"

namespace tamul::py {

namespace detail {
// Takes the buffer of `obj` with the checks of a view; on failure sets the Python exception
// and throws ErrorAlreadySet. Returns false for None (nothing held).
bool acquire_view(PyObject* obj, Py_buffer* buf, Dtype dtype, int ndim, bool writable);
}  // namespace detail

// A view of one array argument. T is the element type as the kernel sees it; a const T accepts
// read-only arrays, a non-const T demands a writable array. N is the number of dimensions.
template <class T, int N = 1>
class View {
    static_assert(N == 1 || N == 2, "views have one or two dimensions");
    using Element = std::remove_const_t<T>;

public:
    View() = default;
    explicit View(PyObject* obj) {
        held_ = detail::acquire_view(obj, &buf_, dtype_of<Element>(), N, !std::is_const_v<T>);
        if (held_) {
            data_ = static_cast<T*>(buf_.buf);
            for (int i = 0; i < N; ++i) shape_[i] = static_cast<uint64_t>(buf_.shape[i]);
        }
    }
    View(View&& other) noexcept { *this = std::move(other); }
    View& operator=(View&& other) noexcept {
        if (this != &other) {
            reset();
            buf_ = other.buf_;
            held_ = std::exchange(other.held_, false);
            data_ = std::exchange(other.data_, nullptr);
            for (int i = 0; i < N; ++i) shape_[i] = std::exchange(other.shape_[i], 0);
        }
        return *this;
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { reset(); }

    T* data() const { return data_; }
    uint64_t shape(int i) const { return shape_[i]; }
    // Number of elements along the first dimension (the length of a 1-D view).
    uint64_t size() const { return shape_[0]; }
    uint64_t rows() const { return shape_[0]; }
    uint64_t cols() const { return N == 2 ? shape_[1] : 1; }
    uint64_t count() const { return N == 2 ? shape_[0] * shape_[1] : shape_[0]; }
    bool empty() const { return count() == 0; }
    T& operator[](uint64_t i) const { return data_[i]; }

    Span<T> span() const { return {data_, count()}; }
    Span<const Element> cspan() const { return {data_, count()}; }
    Span2<T> span2() const { return {data_, shape_[0], cols()}; }

private:
    void reset() {
        if (held_) PyBuffer_Release(&buf_);
        held_ = false;
    }

    Py_buffer buf_{};
    bool held_ = false;
    T* data_ = nullptr;
    uint64_t shape_[N] = {};
};

}  // namespace tamul::py
