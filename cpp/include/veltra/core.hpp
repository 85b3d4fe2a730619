// veltra/core.hpp: the shared layer that every extension module includes.
#pragma once

#include "veltra/compat.hpp"
#include "veltra/errors.hpp"
#include "veltra/names.hpp"
#include "veltra/function.hpp"
#include "veltra/classes.hpp"
#include "veltra/module.hpp"
#include "veltra/sync.hpp"
#include "veltra/timefmt.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace veltra {

/// Reads the member `name` of `obj` (a new reference); throws on failure.
inline nb::object get_attr(nb::handle obj, PyObject *name) {
    return steal(PyObject_GetAttr(obj.ptr(), name));
}

/// Sets the member `name` of `obj`; throws on failure.
inline void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

/// Calls `callable` with positional arguments; throws on failure.
template <typename... Args>
nb::object call(nb::handle callable, Args... args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// Calls the method `name` of `obj` with positional arguments; throws on failure.
template <typename... Args>
nb::object call_method(nb::handle obj, PyObject *name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv,
                                           (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// Calls `callable` with positional arguments and keyword arguments given as
/// (name, value) pairs; throws on failure.
nb::object call_kw(PyObject *callable, std::initializer_list<PyObject *> positional,
                   std::initializer_list<std::pair<PyObject *, PyObject *>> keywords);

/// The multiprocessing context of every process, queue, lock and shared
/// integer of the system: 'forkserver', which forks no process that runs
/// threads (the default of 3.14 on Linux). Everything handed to a process is
/// therefore pickled, and classes are found again by import.
nb::object process_context();

/// The digest text of `data`: its MD5 digest as 32 lower-case hexadecimal digits.
nb::object md5_text(std::string_view data);

/// A new str made by PyUnicode_FromFormat; throws on failure.
nb::object format(const char *fmt, ...);

/// Whether `a` and `b` are equal texts; never fails (non-texts are unequal
/// unless they are the same object).
inline bool same_text(PyObject *a, PyObject *b) noexcept {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

/// Whether `a == b` holds as the host compares them; throws on failure.
inline bool values_equal(nb::handle a, nb::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

/// A new tuple or list of the given objects.
nb::object tuple_of(std::initializer_list<nb::handle> items);
nb::object list_of(std::initializer_list<nb::handle> items);

/// A new str from UTF-8 text.
inline nb::object str(const char *text) { return steal(PyUnicode_FromString(text)); }
inline nb::object str(const std::string &text) {
    return steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

/// The UTF-8 form of a str (valid while the str lives); throws on failure.
inline std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw_error();
    return {data, static_cast<size_t>(size)};
}

/// The position of the first surrogate code point (U+D800 to U+DFFF) in the
/// str `text`, or -1 when it holds none. No UTF-8 text holds one: a str with
/// one (a name decoded with "surrogateescape", say) cannot reach a file, the
/// store or git as the text it is.
Py_ssize_t surrogate_at(PyObject *text) noexcept;

/// Refuses, before it is recorded anywhere, a str that UTF-8 cannot hold: a
/// ValueError "<what> <the text's repr> holds the surrogate U+.... (character n), ...".
void check_storable_text(const char *what, PyObject *text);

/// The text of `value` (its str when it is no str) as a log line shows it:
/// every control character, and the line and paragraph separators, written
/// "\xNN" or "\uNNNN", as the log file writes a surrogate. A client's text
/// (a user, system, task or status name, a path, an error text that quotes
/// one) enters a log message through this, so that it cannot end the line
/// and add lines of its own; the text returned to the caller may keep it.
/// A text without such a character is answered as it is.
nb::object loggable(nb::handle value);

/// Logs `text` through the level operation `level` of `logger` as one line
/// (`loggable`) and answers what the logger answered, or `text` as given
/// when the line shows it escaped: the caller gets its own text back.
nb::object log_one_line(nb::handle logger, PyObject *level, nb::handle text);

/// Refuses a system name that is not one file name of a system's folder of
/// checkpoints (it is empty, holds "/" or a null character, or it is too long for the
/// names of the files made of it: more than 215 bytes in UTF-8) with a
/// ValueError "Refused system name ...", or one that is no str with a
/// TypeError. Login, mount, attach and adduser refuse the same names, so
/// that no user is attached to a system that it cannot log into.
void check_system_name(nb::handle system);

/// Python truth of `obj`; throws on failure.
inline bool truth(nb::handle obj) { return check(PyObject_IsTrue(obj.ptr())) != 0; }

inline nb::object flag(bool value) { return nb::borrow(value ? Py_True : Py_False); }

}  // namespace veltra
