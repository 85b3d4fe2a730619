// cpp/modules/regbank/checkpoint.cpp: saving a registry's checkpoint.
//
// A saving checkpoint writes the registry's two files (the ".ckpt" file with
// its node table, the ".json" file with its map form), each replacing the
// old one whole, and commits the folder for the task, under the folder's
// repository handle's lock. Asked to check instead, it tells whether the
// timeline recorded changes, and empties it.
#include "regbank.hpp"

#include "veltra/files.hpp"

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::regbank {

namespace {

const Name n_nodes_property{"nodes"}, n_indent{"indent"}, n_json_suffix{".json"};

/// Replaces a file by one holding `content`, so that a reader, or a restore
/// after a failure or a crash, finds either the old file or the new one,
/// whole: the content goes into a new file of the same folder, reaches the
/// disk, and is then renamed over the old one. The temporary file's name
/// ends in ".ckpt", which git ignores. With the folder's repository given,
/// this runs under its mutex, so that no file of the folder changes while
/// a commit of another registry of the home reads the folder. An OSError
/// naming the file on failure; the temporary file is then gone.
void replace_file(PyObject *path, std::string_view content, Repository *repository) {
    nb::object shown;
    std::string file = files::fs_path(path, shown);
    std::optional<std::lock_guard<Mutex>> hold;
    if (repository) hold.emplace(repository->mutex);
    if (int err = detached([&] { return files::replace_atomically(file, content, kTemporarySuffix); })) {
        errno = err;
        raise_from_errno(shown.ptr());
    }
}

/// Whether `obj` carries a registry lock, as every object that
/// OrvelRegistry.__new__ made does.
bool has_registry_lock(State &st, PyObject *obj) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(obj, n_lock, &found));
    nb::object lock = nb::steal(found);
    return found && PyObject_TypeCheck(found, st.lock_type);
}

/// Writes the two checkpoint files of `cpdir` with `content`: the ".ckpt"
/// file with its node table, then the ".json" file with its map form (what
/// its `snapshot` gives for "dict") as `dumps` writes it with indent 4.
void save_files(Registry &r, nb::handle content, PyObject *cpdir) {
    State &st = r.st;
    // Another registry saved as this one's content runs the reads of its
    // node table under its own lock too.
    std::optional<Held> other;
    if (content.ptr() != r.self && has_registry_lock(st, content.ptr())) other.emplace(st, content.ptr());
    nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
    nb::object handle = nb::steal(repository_of(st, r.self));
    auto *repository = handle.is_valid() ? reinterpret_cast<Repository *>(handle.ptr()) : nullptr;

    nb::object table = get_attr(content, n_nodes_property);
    std::string encoded = ckpt::encode(st.types, table);
    replace_file(call_method(path, n_with_suffix, n_ckpt_suffix.get()).ptr(), encoded, repository);

    nb::object snapshot = nb::steal(compat::type_lookup(Py_TYPE(content.ptr()), n_snapshot));
    if (!snapshot.is_valid())
        raise(PyExc_AttributeError, "'%.200s' object has no attribute 'snapshot'", Py_TYPE(content.ptr())->tp_name);
    nb::object map = file_form(st, call(snapshot, content, nb::handle(n_dict.get())).ptr(), content.ptr());
    nb::object indent = steal(PyLong_FromLong(4));
    nb::object text = call_kw(st.dumps, {map.ptr()}, {{n_indent, indent.ptr()}});
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "dumps gave '%.200s', not a text", Py_TYPE(text.ptr())->tp_name);
    replace_file(call_method(path, n_with_suffix, n_json_suffix.get()).ptr(), utf8(text), repository);
}

/// `checkpoint` with the locks taken: answers the timeline's state (`check_`)
/// or saves and commits (`save`), as `OrvelRegistry.checkpoint` says.
nb::object save_checkpoint(Registry &r, PyObject *save, PyObject *tid, PyObject *ckpt, PyObject *wicom,
                           PyObject *check_) {
    auto save_task = [&]() -> nb::object {
        if (truth(check_)) {
            nb::object copied = history(r, true);
            report(r, n_info, steal(PyObject_Str(copied.ptr())));
            for (const Name *kind : {&n_update, &n_delete, &n_create, &n_remove}) {
                nb::object entries = steal(PyObject_GetItem(copied.ptr(), *kind));
                if (truth(entries)) return flag(true);
            }
            return flag(false);
        }
        nb::object cpdir = get_attr(r.self, n_cpdir);
        if (truth(save) && names_file(r.st, cpdir.ptr())) {
            save_files(r, truth(ckpt) ? nb::handle(ckpt) : nb::handle(r.self), cpdir.ptr());
            nb::object id = commit(r, tid);
            report(r, n_debug, format("Checkpoint saved to %S[%U]", cpdir.ptr(), id.ptr()));
            if (truth(wicom)) return id;
        }
        return steal(PyObject_Str(cpdir.ptr()));
    };
    return recover(PyExc_Exception, save_task, [&](nb::handle error) {
        return report(r, n_error, format("Failed to save checkpoint: %U", error_text(error).ptr()));
    });
}


}  // namespace

nb::object checkpoint(State &st, PyObject *self, PyObject *save, PyObject *tid, PyObject *ckpt, PyObject *wicom,
                      PyObject *check_) {
    // Saving another registry as this one's content reads it under its own
    // lock too. Two registries saved into each other at the same moment
    // would wait on each other if each took its own lock first: both locks
    // are taken up front, always in the same order.
    std::optional<Held> first, second;
    if (ckpt != self && has_registry_lock(st, ckpt)) {
        const bool self_first = std::less<PyObject *>()(self, ckpt);
        first.emplace(st, self_first ? self : ckpt);
        second.emplace(st, self_first ? ckpt : self);
    }
    Held held(st, self);
    Registry r{st, self, held};
    return save_checkpoint(r, save, tid, ckpt, wicom, check_);
}

}  // namespace veltra::regbank
