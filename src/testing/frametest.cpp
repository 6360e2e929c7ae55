// Test-only module: drives the call frame where Python alone cannot reach a behaviour (failures
// of each native kind injected in chosen workers, signal checks inside regions, logical workers
// on fewer OS threads, the unraisable report, binding native exports from any module).

#include <csignal>
#include <chrono>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <omp.h>

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/module.hpp"
#include "support/native_exports.hpp"
#include "support/parallel.hpp"
#include "support/scalars.hpp"
#include "support/views.hpp"

namespace tamul::frametest {

using namespace tamul::py;

namespace {

std::string as_string(PyObject* obj) {
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!s) throw ErrorAlreadySet{};
    return std::string(s, static_cast<size_t>(size));
}

// Throws a failure of the named kind.
[[noreturn]] void throw_kind(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "bad_typeid") throw std::bad_typeid();
    if (kind == "domain_error") throw std::domain_error("domain");
    if (kind == "invalid_argument") throw std::invalid_argument("invalid");
    if (kind == "ios_failure") throw std::ios_base::failure("stream");
    if (kind == "out_of_range") throw std::out_of_range("range");
    if (kind == "overflow_error") throw std::overflow_error("overflow");
    if (kind == "range_error") throw std::range_error("range error");
    if (kind == "underflow_error") throw std::underflow_error("underflow");
    if (kind == "runtime_error") throw std::runtime_error("runtime");
    if (kind == "python") {
        AcquireLock lock;
        PyErr_SetString(PyExc_LookupError, "pending python error");
        throw ErrorAlreadySet{};
    }
    throw 42;  // a failure without any description
}

// raise_native(kind): the failure translated on the calling thread.
struct RaiseNative {
    static constexpr const char* name = "raise_native";
    static constexpr const char* params[] = {"kind"};
    static Ref call(Args a) {
        std::string kind = as_string(a[0]);
        if (kind == "python") {
            PyErr_SetString(PyExc_LookupError, "pending python error");
            throw ErrorAlreadySet{};
        }
        throw_kind(kind);
    }
};

// fail_in_region(num_workers, failing, kind, stop, items, done, work=None, native=False):
// worker t runs `items` items, counting them in done[t]; a worker listed in `failing` throws
// before one of its items. Returns None when nothing failed, or raises.
// `failing` is a dict {worker: (item, delay_ms)} or {worker: (item, delay_ms, kind)}: the
// worker sleeps delay_ms before it throws `kind` (its own, or the common one). `stop` True:
// workers test keep_going before each item (a static-split loop); False: workers finish their
// share. `work`: the region's work items, which decide its OS threads (None: unknown, as many
// OS threads as workers). `native`: run in native_region and raise its failure afterwards.
struct FailInRegion {
    static constexpr const char* name = "fail_in_region";
    static constexpr const char* params[] = {"num_workers", "failing", "kind", "stop",
                                             "items",       "done",    "work", "native"};
    static constexpr int num_required = 6;
    static Ref call(Args a) {
        uint32_t num_workers = to_uint32(a[0]);
        PyObject* failing = a[1];
        std::string kind = as_string(a[2]);
        bool stop = to_bool(a[3]);
        uint32_t items = to_uint32(a[4]);
        View<uint32_t> done(a[5]);
        uint64_t work = a[6] && a[6] != Py_None ? to_uint64(a[6]) : unknown_work;
        bool native = a[7] && to_bool(a[7]);
        if (done.size() < num_workers) raise(PyExc_ValueError, "done too short");
        // Items take 0.2 ms each and workers below a failed one go on: keep a call within
        // seconds even on one OS thread.
        if (uint64_t{items} * num_workers > 200000)
            raise(PyExc_ValueError, "at most 200,000 items in all");
        std::vector<int64_t> fail_item(num_workers, -1), fail_delay(num_workers, 0);
        std::vector<std::string> fail_kind(num_workers, kind);
        Ref keys = check(PyDict_Keys(failing));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            uint32_t t = to_uint32(key);
            PyObject* spec = PyDict_GetItem(failing, key);  // borrowed
            if (t >= num_workers || !PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 2 ||
                PyTuple_GET_SIZE(spec) > 3)
                raise(PyExc_ValueError, "bad failing spec");
            fail_item[t] = to_int64(PyTuple_GET_ITEM(spec, 0));
            fail_delay[t] = to_int64(PyTuple_GET_ITEM(spec, 1));
            if (PyTuple_GET_SIZE(spec) == 3) fail_kind[t] = as_string(PyTuple_GET_ITEM(spec, 2));
        }
        for (uint32_t t = 0; t < num_workers; ++t) done[t] = 0;
        auto body = [&](auto& w) {
            uint32_t t = w.index();
            for (uint32_t i = 0; i < items; ++i) {
                if (stop && !w.keep_going()) return;
                if (fail_item[t] == static_cast<int64_t>(i)) {
                    if (fail_delay[t])
                        std::this_thread::sleep_for(std::chrono::milliseconds(fail_delay[t]));
                    throw_kind(fail_kind[t]);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                done[t] += 1;
            }
        };
        if (native) {
            std::exception_ptr failure = native_region(num_workers, body, work);
            if (failure) std::rethrow_exception(failure);
        } else {
            parallel_region(num_workers, body, with_work(work));
        }
        return none();
    }
};

// region_threads(num_workers, seen): every logical worker writes its OS thread number + 1 into
// seen[t]; returns the number of OS threads the runtime granted.
struct RegionThreads {
    static constexpr const char* name = "region_threads";
    static constexpr const char* params[] = {"num_workers", "seen"};
    static Ref call(Args a) {
        uint32_t num_workers = to_uint32(a[0]);
        View<uint32_t> seen(a[1]);
        if (seen.size() < num_workers) raise(PyExc_ValueError, "seen too short");
        std::vector<int> granted(1, 0);
        parallel_region(num_workers, [&](Worker& w) {
            seen[w.index()] = static_cast<uint32_t>(omp_get_thread_num()) + 1;
            if (w.index() == 0) granted[0] = omp_get_num_threads();
        });
        return check(PyLong_FromLong(granted[0]));
    }
};

// signal_in_region(num_workers, signum): worker 0, on the calling thread, raises the signal
// and checks; the others check repeatedly until told to stop. Returns the number of checks
// the other workers made (the handler's exception is raised instead when it raises).
struct SignalInRegion {
    static constexpr const char* name = "signal_in_region";
    static constexpr const char* params[] = {"num_workers", "signum"};
    static Ref call(Args a) {
        uint32_t num_workers = to_uint32(a[0]);
        int signum = to_int32(a[1]);
        std::atomic<uint64_t> checks{0};
        parallel_region(
            num_workers,
            [&](Worker& w) {
                if (w.index() == 0) {
                    std::raise(signum);
                    w.check_signals();
                    return;
                }
                for (int i = 0; i < 2000 && w.check_signals(); ++i) {
                    checks.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            },
            {.checks_signals = true});
        return check(PyLong_FromUnsignedLongLong(checks.load()));
    }
};

// signal_serial(signum): the serial form's check under the held lock.
struct SignalSerial {
    static constexpr const char* name = "signal_serial";
    static constexpr const char* params[] = {"signum"};
    static Ref call(Args a) {
        int signum = to_int32(a[0]);
        SerialControl control;
        std::raise(signum);
        control.check_signals();
        control.finish();
        return none();
    }
};

// report(kind): the unraisable report of a routine that cannot raise, from a worker thread
// that does not hold the lock.
struct Report {
    static constexpr const char* name = "report";
    static constexpr const char* params[] = {"kind"};
    static Ref call(Args a) {
        std::string kind = as_string(a[0]);
        std::exception_ptr e;
        try {
            throw_kind(kind);
        } catch (...) {
            e = std::current_exception();
        }
        ReleaseLock unlocked;
        std::thread([&] { report_unraisable(e, TAMUL_QUALNAME("report")); }).join();
        return none();
    }
};

// convert_uint32(obj) / static_split(n, T): the conversions and the split as the frame sees them.
struct ConvertUint32 {
    static constexpr const char* name = "convert_uint32";
    static constexpr const char* params[] = {"value"};
    static Ref call(Args a) { return check(PyLong_FromUnsignedLong(to_uint32(a[0]))); }
};

struct StaticSplit {
    static constexpr const char* name = "static_split";
    static constexpr const char* params[] = {"n", "num_threads"};
    static Ref call(Args a) {
        uint64_t n = to_uint64(a[0]);
        uint32_t T = to_uint32(a[1]);
        if (T == 0) raise(PyExc_ValueError, "no threads");
        Ref out = check(PyList_New(T));
        for (uint32_t t = 0; t < T; ++t) {
            Range<uint64_t> r = static_split<uint64_t>(n, T, t);
            PyList_SET_ITEM(out.get(), t, check(Py_BuildValue("(KK)", r.begin, r.end)).release());
        }
        return out;
    }
};

// views(ro, rw): a read-only int32 vector and a writable float64 matrix; returns their shapes.
struct Views {
    static constexpr const char* name = "views";
    static constexpr const char* params[] = {"ro", "rw"};
    static Ref call(Args a) {
        View<const int32_t> ro(a[0]);
        View<double, 2> rw(a[1]);
        return check(Py_BuildValue("(K(KK))", ro.size(), rw.rows(), rw.cols()));
    }
};

// variant_key(x, flags, y, n): variants over x (1-D) and y (2-D); returns the chosen key.
struct VariantKey {
    static constexpr const char* name = "variant_key";
    static constexpr const char* params[] = {"x", "flags", "y", "n"};
    static constexpr Decider deciders[] = {{0, 1}, {2, 2}};
    using variants = Variants<V<int32_t, float>, V<int32_t, double>, V<int64_t, float>,
                              V<uint32_t, uint64_t>>;
    template <class X, class Y>
    static Ref call(Args a) {
        View<const X> x(a[0]);
        View<const Byte> flags(a[1]);
        View<const Y, 2> y(a[2]);
        (void)to_uint32(a[3]);
        Dtype sig[2] = {dtype_of<X>(), dtype_of<Y>()};
        return check(PyUnicode_FromString(detail::variant_key(sig, 2).c_str()));
    }
};

// The same under the rule where an unknown element type tells nothing.
struct VariantKeyLenient : VariantKey {
    static constexpr const char* name = "variant_key_lenient";
    static constexpr DispatchRule dispatch = DispatchRule::unknown_tells_nothing;
};

// keyword_only(a, b, *, c, d=None): the binding of keyword-only parameters with defaults.
struct KeywordOnly {
    static constexpr const char* name = "keyword_only";
    static constexpr const char* params[] = {"a", "b", "c", "d"};
    static constexpr int num_positional = 2;
    static constexpr int num_required = 3;
    static Ref call(Args a) {
        PyObject* d = a[3] ? a[3] : Py_None;
        return check(Py_BuildValue("(OOOO)", a[0], a[1], a[2], d));
    }
};

// bind_from(module_path): binds get_thread_offset, srand and bin_count_nogil from any module
// the way an importer does; returns the number of bound entry points.
struct BindFrom {
    static constexpr const char* name = "bind_from";
    static constexpr const char* params[] = {"module_path"};
    static Ref call(Args a) {
        std::string path = as_string(a[0]);
        KernelEntries entries;
        bind_exports(path.c_str(), {Export::get_thread_offset, Export::srand, Export::bin_count_nogil},
                     entries);
        int bound = (entries.get_thread_offset_int32 != nullptr) +
                    (entries.get_thread_offset_int64 != nullptr) + (entries.srand != nullptr) +
                    (entries.bin_count_nogil_int32 != nullptr) +
                    (entries.bin_count_nogil_uint32 != nullptr) +
                    (entries.bin_count_nogil_int64 != nullptr) +
                    (entries.bin_count_nogil_uint64 != nullptr);
        return check(PyLong_FromLong(bound));
    }
};

void exec_frametest(PyObject* module) {
    add_function<RaiseNative>(module);
    add_function<FailInRegion>(module);
    add_function<RegionThreads>(module);
    add_function<SignalInRegion>(module);
    add_function<SignalSerial>(module);
    add_function<Report>(module);
    add_function<ConvertUint32>(module);
    add_function<StaticSplit>(module);
    add_function<Views>(module);
    add_function<VariantKey>(module);
    add_function<VariantKeyLenient>(module);
    add_function<KeywordOnly>(module);
    add_function<BindFrom>(module);
}

}  // namespace

}  // namespace tamul::frametest

TAMUL_DEFINE_MODULE(_frametest,
                    tamul::frametest::exec_frametest,
                    "Test-only functions that drive the shared call frame.")
