// cpp/modules/utility.cpp: the module veltra.bases.utility.
//
// Stateless helpers every layer uses: the time text, MD5 digest texts, error
// reports appended to day files, memory figures of processes, and the
// copying of documentation texts from the operations of one class to the
// same-named operations of another (`docstring`, `document`).
#include "veltra/core.hpp"
#include "veltra/files.hpp"
#include "veltra/procfs.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltra::utility {

namespace {

struct State : ModuleState {
    PyObject *update_wrapper = nullptr;  ///< functools.update_wrapper
};

const Name n_format_exception{"format_exception"}, n_empty{""}, n_dict{"__dict__"}, n_doc{"__doc__"},
    n_mro{"__mro__"};

// ---------------------------------------------------------------- timestamp

nb::object timestamp(Call &c) {
    auto [moment] = c.args<1>();
    return str(time_text(as_double(moment)));
}

// ---------------------------------------------------------------- hexdigest

nb::object hexdigest(Call &c) {
    auto [target] = c.args<1>();
    return md5_text(utf8(target));
}

// -------------------------------------------------------------------- trace

/// The host's description of the failure being handled, as the traceback
/// module formats it ("NoneType: None" when no failure is being handled).
std::string handled_failure_text() {
    nb::object failure = nb::steal(PyErr_GetHandledException());  // null when none is handled
    if (!failure.is_valid() || failure.is_none()) return "NoneType: None\n";
    nb::object traceback = steal(PyImport_ImportModule("traceback"));
    nb::object lines = call_method(traceback, n_format_exception, failure);
    nb::object joined = steal(PyUnicode_Join(n_empty, lines.ptr()));
    return std::string(utf8(joined));
}

nb::object trace(Call &c) {
    auto [path, error] = c.args<2>();
    nb::object folder;
    std::string dir = files::fs_path(path, folder);

    // The record is put together first and appended in one write, so that
    // reports of threads failing at the same moment never interleave.
    std::string record = "\r\n";
    record += local_time("%Y-%m-%d %H:%M:%S", time(nullptr));
    record += ' ';
    record += utf8(error);
    record += handled_failure_text();
    std::string file = dir + "/" + local_time("%d", time(nullptr)) + ".bug";

    int err = detached([&] {
        int e = files::make_folders(dir);
        return e ? e : files::write_whole(file, record, /*append=*/true);
    });
    if (err) {
        errno = err;
        raise_from_errno(folder.ptr());
    }
    return {};
}

// ------------------------------------------------------------ memory figures

[[noreturn]] void raise_process_error(int err, long pid) {
    PyObject *type = err == EACCES || err == EPERM ? PyExc_PermissionError : PyExc_ProcessLookupError;
    const char *what = type == PyExc_PermissionError ? "access denied" : "process PID not found";
    if (type == PyExc_ProcessLookupError) err = ESRCH;
    nb::object message = steal(PyUnicode_FromFormat("%s (pid=%ld)", what, pid));
    nb::object error = steal(PyObject_CallFunction(type, "iO", err, message.ptr()));
    PyErr_SetObject(type, error.ptr());
    throw_error();
}

nb::object get_memory_by_pid(Call &c) {
    auto [pid, children] = c.args<2>();
    int overflow = 0;
    const long process = PyLong_AsLongAndOverflow(pid, &overflow);
    if (process == -1 && PyErr_Occurred()) throw_error();
    const bool with_children = truth(children);
    if (overflow || process <= 0) raise_process_error(ESRCH, overflow ? -1 : process);

    uint64_t total = 0;
    long failed = 0;
    // A descendant that ended since the listing no longer counts.
    const int err = detached([&] {
        return procfs::resident_total(process, with_children ? procfs::descendants(process) : std::vector<long>{},
                                      total, failed);
    });
    if (err) raise_process_error(err, failed);
    return steal(PyFloat_FromDouble(procfs::mebibytes(total)));
}

nb::object get_memory_by_name(Call &c) {
    auto [name] = c.args<1>();
    std::string wanted;
    const bool is_text = PyUnicode_Check(name);
    if (is_text) wanted = std::string(utf8(name));

    struct Outcome {
        int err = 0;
        long failed = 0;
        bool found = false;
        uint64_t total = 0;
    };
    Outcome out;
    if (is_text) {
        out = detached([&] {
            Outcome o;
            for (long pid : procfs::list_pids()) {
                std::string current;
                int err = procfs::process_name(pid, current);
                if (err == ESRCH) continue;  // ended while the list was walked
                if (err) { o.err = err; o.failed = pid; return o; }
                if (current != wanted) continue;
                uint64_t bytes = 0;
                err = procfs::resident_bytes(pid, bytes);
                if (err == ESRCH) continue;
                if (err) { o.err = err; o.failed = pid; return o; }
                // Several processes of one name count together.
                o.found = true;
                o.total += bytes;
            }
            return o;
        });
    }
    if (out.err) raise_process_error(out.err, out.failed);
    nb::object figure = out.found ? steal(PyFloat_FromDouble(procfs::mebibytes(out.total))) : steal(PyLong_FromLong(0));
    char line[64];
    std::snprintf(line, sizeof line, "%.2f MB", out.found ? procfs::mebibytes(out.total) : 0.0);
    call(import_from("builtins", "print"), str(line));
    return figure;
}

// -------------------------------------------------------- docstring, document

/// The members that `cls` defines itself, in definition order: a list of
/// (name, member) pairs taken at once, so that the walk over them is not
/// disturbed by changes to the class.
nb::object own_members(nb::handle cls) {
    nb::object names = get_attr(cls, n_dict);
    nb::object items = steal(PyMapping_Items(names.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
            raise(PyExc_TypeError, "the namespace of %R does not give (name, member) pairs", cls.ptr());
    }
    return items;
}

/// Sets the documentation text of `function` to that of `source`; false,
/// with nothing changed, when either step fails with an attribute error.
bool copy_doc(PyObject *function, PyObject *source) {
    nb::object failed =
        failure_of(PyExc_AttributeError, [&] { set_attr(function, n_doc, get_attr(source, n_doc)); });
    return !failed.is_valid();
}

/// `wrapped`: copies the texts of the sources onto the plain functions of the
/// class and of its ancestors (the root type excepted) and returns the class.
/// Closure: (sattr, cls).
nb::object docstring_wrapped(Call &c) {
    PyObject *sattr = PyTuple_GET_ITEM(c.closure, 0), *cls = PyTuple_GET_ITEM(c.closure, 1);
    nb::object order = steal(PySequence_Tuple(get_attr(cls, n_mro).ptr()));
    const Py_ssize_t count = PyTuple_GET_SIZE(order.ptr()) - 1;  // the root type is left alone
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object members = own_members(PyTuple_GET_ITEM(order.ptr(), i));
        const Py_ssize_t size = PyList_GET_SIZE(members.ptr());
        for (Py_ssize_t j = 0; j < size; ++j) {
            PyObject *pair = PyList_GET_ITEM(members.ptr(), j);
            PyObject *name = PyTuple_GET_ITEM(pair, 0), *member = PyTuple_GET_ITEM(pair, 1);
            if (!is_plain_function(member)) continue;
            PyObject *source = nullptr;
            if (!check(PyDict_GetItemRef(sattr, name, &source))) continue;  // no source defines it
            nb::object held = nb::steal(source);
            // A source member without a text sets null: the function loses its own.
            copy_doc(member, source);
        }
    }
    return nb::borrow(cls);
}

const FunctionDef docstring_wrapped_def{"wrapped", docstring_wrapped, {var_args(), var_kwargs("kwds")}};

/// `wrapper`: turns the class into `wrapped`, which stands for it and carries
/// its name, qualified name, module, documentation text and a reference back.
/// Closure: sattr.
nb::object docstring_wrapper(Call &c) {
    auto [cls] = c.args<1>();
    nb::object bound = nb::make_tuple(nb::handle(c.closure), nb::handle(cls));
    nb::object wrapped =
        make_closure(c.module, docstring_wrapped_def, "docstring.<locals>.wrapper.<locals>.wrapped", bound);
    call(nb::handle(c.state<State>().update_wrapper), wrapped, cls);
    return wrapped;
}

const FunctionDef docstring_wrapper_def{"wrapper", docstring_wrapper, {Param("cls")}};

nb::object docstring(Call &c) {
    auto [src] = c.args<1>();
    // The members that the sources define themselves, a later source's
    // member replacing an earlier one's of the same name.
    nb::object sattr = steal(PyDict_New());
    nb::object sources = steal(PySequence_Tuple(src));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sources.ptr()); ++i) {
        nb::object members = own_members(PyTuple_GET_ITEM(sources.ptr(), i));
        const Py_ssize_t size = PyList_GET_SIZE(members.ptr());
        for (Py_ssize_t j = 0; j < size; ++j) {
            PyObject *pair = PyList_GET_ITEM(members.ptr(), j);
            check(PyDict_SetItem(sattr.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
        }
    }
    return make_closure(c.module, docstring_wrapper_def, "docstring.<locals>.wrapper", sattr);
}

nb::object document(Call &c) {
    auto [target, based] = c.args<2>();
    nb::object members = own_members(target);
    const Py_ssize_t size = PyList_GET_SIZE(members.ptr());
    for (Py_ssize_t j = 0; j < size; ++j) {
        PyObject *pair = PyList_GET_ITEM(members.ptr(), j);
        PyObject *name = PyTuple_GET_ITEM(pair, 0), *member = PyTuple_GET_ITEM(pair, 1);
        if (!is_plain_function(member)) continue;
        // Ordinary member access: what `based` inherits counts too.
        nb::object source;
        if (failure_of(PyExc_AttributeError, [&] { source = get_attr(based, name); }).is_valid()) continue;
        copy_doc(member, source.ptr());
    }
    return {};
}

const FunctionDef timestamp_def{"timestamp", timestamp, {Param("moment", Check::number).def(0.0)}};
const FunctionDef hexdigest_def{"hexdigest", hexdigest, {Param("target", Check::exact_str)}};
const FunctionDef trace_def{"trace", trace, {Param("path"), Param("error", Check::exact_str).def("")}};
const FunctionDef get_memory_by_pid_def{
    "get_memory_by_pid", get_memory_by_pid, {Param("pid", Check::exact_int), Param("children").def(false)}};
const FunctionDef get_memory_by_name_def{"get_memory_by_name", get_memory_by_name, {Param("name")}};
const FunctionDef docstring_def{"docstring", docstring, {Param("src", Check::exact_list)}};
const FunctionDef document_def{"document", document, {Param("target"), Param("based")}};

void exec(nb::handle module, State &st) {
    st.update_wrapper = st.keep(import_from("functools", "update_wrapper"));
    for (const FunctionDef *def : {&timestamp_def, &hexdigest_def, &trace_def, &get_memory_by_pid_def,
                                   &get_memory_by_name_def, &docstring_def, &document_def})
        add_function(module, *def);
    // The lock of the shared layer, with threading.Lock's interface, for the
    // Python code that many threads of a server enter at once (the recorder).
    check(PyModule_AddObjectRef(module.ptr(), "Lock", new_python_lock_type(module).ptr()));
}

}  // namespace

}  // namespace veltra::utility

VELTRA_MODULE(utility, veltra::utility::State, veltra::utility::exec)
