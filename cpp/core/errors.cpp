// cpp/core/errors.cpp: turning C++ failures into Python errors.
#include "veltra/errors.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>

namespace veltra {

// Adds no Python error of its own: the caller must already have one set, as after a failed C API
// call.
void throw_error() { throw ErrorAlreadySet{}; }

// Sets an exception of type from a format using the C API's formatting codes, then throws so that
// C++ callers unwind to the point that hands the error back to Python.
void raise(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw ErrorAlreadySet{};
}

// Builds an OSError naming filename from the current errno, so errno must still hold the failure's
// code when this runs.
void raise_from_errno(PyObject *filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    throw ErrorAlreadySet{};
}

// Gives the str() of an exception. If str() itself fails, that failure is discarded and the type's
// name is used instead, so a text comes back unless making that fallback fails too.
nb::object error_text(nb::handle error) {
    PyObject *text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromString(Py_TYPE(error.ptr())->tp_name);
    }
    return steal(text);
}

// Formats "kind@where: text", where %S shows where by its str().
nb::object failure_line(nb::handle error, nb::handle where) {
    return steal(PyUnicode_FromFormat("%U@%S: %U", error_kind(error).ptr(), where.ptr(), error_text(error).ptr()));
}

void raise_argument_type(const char *name, const char *expected, PyObject *given) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          name, expected, Py_TYPE(given)->tp_name);
}

namespace {

/// The lowest stack address at which this thread still has its margin left;
/// 0 until the thread first asks, 1 when the stack bounds are unknown.
thread_local uintptr_t stack_floor = 0;

// Keeps a margin of a quarter of the stack, at most 1 MiB. An 8 MiB stack gets a floor 1 MiB above
// its low end; a 2 MiB stack gets one 512 KiB above. When the bounds can't be read it returns 1,
// which no frame address lies below, so the check never fires.
uintptr_t find_stack_floor() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void *low = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (failed || !low || size == 0) return 1;
    size_t margin = size / 4;
    if (margin > (size_t{1} << 20)) margin = size_t{1} << 20;
    return reinterpret_cast<uintptr_t>(low) + margin;
}

}  // namespace

bool stack_nearly_exhausted() noexcept {
    // The stack grows downwards on every platform this system runs on (Linux x86-64).
    if (stack_floor == 0) stack_floor = find_stack_floor();
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_floor;
}

// Must run inside a catch handler, since the bare throw rethrows the exception being handled. The
// order of catch clauses matters. ErrorAlreadySet and python_error carry an error that already
// exists, and nanobind's typed failures map to matching exceptions. bad_alloc becomes MemoryError,
// and everything else becomes SystemError.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "an operation failed without setting an error");
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's typed failures (type, value, index, ...) keep their type.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            // Other kinds keep RuntimeError.
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace veltra
