// veltra/errors.hpp: how C++ code reports failures and how they reach Python.
//
// C++ code inside the modules fails in one way: it sets a Python error and
// throws `ErrorAlreadySet` (through `throw_error()` or one of the `raise_*`
// helpers). Every entry point from Python (functions, module set-up) runs its
// body inside `guard`, which turns any C++ exception into a Python error, so
// that no C++ exception ever crosses into the interpreter.
#pragma once

#include "veltra/compat.hpp"

#include <nanobind/nanobind.h>

#include <cstdarg>
#include <utility>

namespace veltra {

namespace nb = nanobind;

/// Thrown after a Python error has been set; carries nothing itself.
struct ErrorAlreadySet {};

/// Throws `ErrorAlreadySet`; the caller has set the Python error.
[[noreturn]] void throw_error();

/// Sets `type` with a printf-style message (PyErr_Format) and throws.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

/// Sets OSError (or its errno subclass) from `errno`, naming `filename`, and throws.
[[noreturn]] void raise_from_errno(PyObject *filename = nullptr);

/// Takes ownership of a new reference; throws when it is null (error set).
inline nb::object steal(PyObject *obj) {
    if (!obj) throw_error();
    return nb::steal(obj);
}

/// Borrows a reference that must not be null.
inline nb::object borrow(PyObject *obj) { return nb::borrow(obj); }

/// Throws when a C API status result signals failure (-1).
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}

/// Converts the C++ exception being handled into a Python error. Call only
/// from inside a catch block.
void set_error_from_current_exception() noexcept;

/// Runs `body` and returns its result; any exception becomes a Python error
/// and `fail` is returned instead.
template <typename Result, typename Body>
Result guard(Result fail, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_current_exception();
        return fail;
    }
}

/// Runs `body`. When it fails with an error of `kinds` (an exception class
/// or a tuple of them), that error is taken and returned; when it succeeds,
/// the result is invalid. Any other failure goes on to the caller.
template <typename Body>
nb::object failure_of(PyObject *kinds, Body &&body) {
    try {
        std::forward<Body>(body)();
        return {};
    } catch (...) {
        set_error_from_current_exception();
    }
    if (!PyErr_ExceptionMatches(kinds)) throw_error();
    return nb::steal(PyErr_GetRaisedException());
}

/// The answer of an operation that reports its expected failures instead of
/// raising them: runs `body` and returns its answer; when it fails with an
/// error of `kinds`, returns what `on_failure(error)` answers (as a rule the
/// text that logging the failure gave back). Other failures go on.
template <typename Body, typename OnFailure>
nb::object recover(PyObject *kinds, Body &&body, OnFailure &&on_failure) {
    nb::object answer;
    nb::object error = failure_of(kinds, [&] { answer = std::forward<Body>(body)(); });
    if (error.is_valid()) return std::forward<OnFailure>(on_failure)(error);
    return answer;
}

/// The text of an error as the host shows it (`str(error)`: a key error shows
/// its key in quotes), or its type's name when that text cannot be made;
/// throws only when neither can be made (memory exhausted).
nb::object error_text(nb::handle error);

/// The name of an error's type ("KeyError").
inline nb::object error_kind(nb::handle error) { return steal(PyType_GetName(Py_TYPE(error.ptr()))); }

/// How a monitor reports a failure in one line: the error's type name, "@",
/// `where` (the thread it happened on), ": " and the error's text.
nb::object failure_line(nb::handle error, nb::handle where);

/// Makes `error` the failure being handled for as long as it lives, as inside
/// an `except` block, so that what describes "the failure being handled" (an
/// error report, `sys.exception()`) finds it; the previous one comes back at
/// the end of the scope.
class Handling {
  public:
    explicit Handling(nb::handle error) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(error.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *previous_;  ///< the failure handled before, or null
};

/// The text "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
/// as a TypeError, and throws.
[[noreturn]] void raise_argument_type(const char *name, const char *expected, PyObject *given);

/// Whether the calling thread's stack is nearly used up: less than a margin
/// (a quarter of the stack, at most 1 MiB) is left below the caller's frame.
bool stack_nearly_exhausted() noexcept;

/// Counts one level of C++ recursion (a nested tree, a chain of calls back
/// into Python) against the interpreter's recursion limit for as long as it
/// lives, so that deep nesting and reference cycles raise RecursionError
/// instead of exhausting the stack. Besides the interpreter's count it checks
/// the stack itself: the count alone does not know how large the C++ frames
/// between two levels are. Throws when either limit is reached.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (stack_nearly_exhausted())
            raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace veltra
