// cpp/core/objects.cpp: small helpers for making and calling Python objects.
#include "veltra/core.hpp"
#include "veltra/md5.hpp"

#include <cstdarg>
#include <iterator>

namespace veltra {

nb::object call_kw(PyObject *callable, std::initializer_list<PyObject *> positional,
                   std::initializer_list<std::pair<PyObject *, PyObject *>> keywords) {
    PyObject *argv[17];
    if (positional.size() + keywords.size() + 1 > std::size(argv)) raise(PyExc_SystemError, "too many arguments");
    size_t n = 1;  // argv[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (PyObject *arg : positional) argv[n++] = arg;
    nb::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t k = 0;
    for (auto [key, value] : keywords) {
        PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(key));
        argv[n++] = value;
    }
    return steal(PyObject_Vectorcall(callable, argv + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keywords.size() ? names.ptr() : nullptr));
}

nb::object process_context() {
    nb::object get_context = import_from("multiprocessing", "get_context");
    return call(get_context, str("forkserver"));
}

nb::object md5_text(std::string_view data) {
    PyObject *text = PyUnicode_New(32, 127);
    if (!text) throw_error();
    md5_hex(data, reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text)));
    return nb::steal(text);
}

nb::object format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyObject *text = PyUnicode_FromFormatV(fmt, args);
    va_end(args);
    return steal(text);
}

Py_ssize_t surrogate_at(PyObject *text) noexcept {
    // One byte a character holds no surrogate; the wider kinds are scanned.
    const int kind = PyUnicode_KIND(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void *data = PyUnicode_DATA(text);
    const auto scan = [&](const auto *chars) -> Py_ssize_t {
        for (Py_ssize_t i = 0; i < length; ++i)
            if (chars[i] >= 0xD800 && chars[i] <= 0xDFFF) return i;
        return -1;
    };
    if (kind == PyUnicode_2BYTE_KIND) return scan(static_cast<const Py_UCS2 *>(data));
    if (kind == PyUnicode_4BYTE_KIND) return scan(static_cast<const Py_UCS4 *>(data));
    return -1;
}

void check_storable_text(const char *what, PyObject *text) {
    const Py_ssize_t at = surrogate_at(text);
    if (at < 0) return;
    raise(PyExc_ValueError, "%s %.80R holds the surrogate U+%04X (character %zd), which no UTF-8 text holds", what,
          text, static_cast<unsigned>(PyUnicode_READ_CHAR(text, at)), at);
}

nb::object tuple_of(std::initializer_list<nb::handle> items) {
    nb::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (nb::handle item : items) PyTuple_SET_ITEM(tuple.ptr(), i++, Py_NewRef(item.ptr()));
    return tuple;
}

nb::object list_of(std::initializer_list<nb::handle> items) {
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (nb::handle item : items) PyList_SET_ITEM(list.ptr(), i++, Py_NewRef(item.ptr()));
    return list;
}

}  // namespace veltra
