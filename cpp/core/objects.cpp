// cpp/core/objects.cpp: small helpers for making and calling Python objects.
#include "veltra/core.hpp"
#include "veltra/md5.hpp"

#include <cstdarg>
#include <iterator>
#include <string>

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

namespace {

/// Whether a log line shows `ch` escaped: a control character (C0, DEL, C1)
/// or one of the separators that split lines as a line break does.
constexpr bool escaped_in_log(Py_UCS4 ch) noexcept {
    return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || ch == 0x2028 || ch == 0x2029;
}

}  // namespace

nb::object loggable(nb::handle value) {
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : steal(PyObject_Str(value.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t first = 0;
    while (first < length && !escaped_in_log(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return text;
    // As the log file writes a surrogate: "\xNN" below U+0100, else "\uNNNN".
    static constexpr char digits[] = "0123456789abcdef";
    std::u32string shown;
    shown.reserve(static_cast<size_t>(length) + 16);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!escaped_in_log(ch)) {
            shown.push_back(ch);
            continue;
        }
        const int width = ch < 0x100 ? 2 : 4;
        shown.push_back(U'\\');
        shown.push_back(width == 2 ? U'x' : U'u');
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) shown.push_back(digits[(ch >> shift) & 0xF]);
    }
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), static_cast<Py_ssize_t>(shown.size())));
}

nb::object log_one_line(nb::handle logger, PyObject *level, nb::handle text) {
    nb::object shown = loggable(text);
    nb::object answer = call_method(logger, level, shown);
    return shown.ptr() == text.ptr() ? answer : nb::borrow(text);
}

void check_system_name(nb::handle system) {
    if (!PyUnicode_Check(system.ptr()))
        raise(PyExc_TypeError, "the system name must be a str, not %.200s", Py_TYPE(system.ptr())->tp_name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(system.ptr());
    // The empty name is no system: a user whose row names it is attached to
    // none, and login refuses it ("not attached to any system").
    if (length == 0)
        raise(PyExc_ValueError, "Refused system name '': a system name is one file name, not the empty text");
    for (Py_UCS4 refused : {Py_UCS4('/'), Py_UCS4('\0')}) {
        Py_ssize_t at = PyUnicode_FindChar(system.ptr(), refused, 0, length, 1);
        if (at == -2) throw_error();
        if (at >= 0)
            raise(PyExc_ValueError,
                  "Refused system name %R: a system name is one file name, without \"/\" or a null character",
                  system.ptr());
    }
    // The longest file made of the name is a checkpoint's temporary file:
    // "." + name + ".ckpt." + process id + "-" + serial number + ".ckpt",
    // at most 40 bytes besides the name, and a file name holds 255 bytes.
    constexpr Py_ssize_t kLongest = 255 - 40;
    const int kind = PyUnicode_KIND(system.ptr());
    const void *data = PyUnicode_DATA(system.ptr());
    Py_ssize_t bytes = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bytes += ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    }
    if (bytes > kLongest)
        raise(PyExc_ValueError,
              "Refused system name %.40R...: a system name is one file name, of at most %zd bytes in UTF-8, "
              "not %zd",
              system.ptr(), kLongest, bytes);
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
