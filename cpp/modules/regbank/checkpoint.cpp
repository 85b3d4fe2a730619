// cpp/modules/regbank/checkpoint.cpp: saving a registry's checkpoint.
//
// A saving checkpoint writes the registry's two files (the ".ckpt" file with
// its node table, the ".json" file with its map form), each replacing the
// old one whole, and commits the folder for the task. Asked to check
// instead, it tells whether the timeline recorded changes, and empties it.
//
// The registry's lock is held only while the content is taken: the bytes of
// both files are made under it, all before any file is replaced, so that a
// content that one file cannot hold leaves both files as they were. The
// files are written and the folder committed after the lock is released,
// so the registry's users go on meanwhile. The checkpoints of one folder
// write and commit one at a time, in the order in which they took their
// content (SaveTurns).
#include "regbank.hpp"

#include "veltra/files.hpp"

#include <cerrno>
#include <functional>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::regbank {

void SaveTurns::wait(uint32_t ticket) noexcept {
    for (uint32_t now = serving_.load(std::memory_order_acquire); now != ticket;
         now = serving_.load(std::memory_order_acquire))
        futex_wait(serving_, now);
}

void SaveTurns::pass() noexcept {
    serving_.fetch_add(1, std::memory_order_release);
    futex_wake(serving_, INT_MAX);
}

namespace {

const Name n_nodes_property{"nodes"}, n_indent{"indent"}, n_json_suffix{".json"};

/// One checkpoint file as a save will write it.
struct FileBytes {
    std::string file;   ///< its path, as the file system takes it
    nb::object shown;   ///< its path, as a failure names it
    std::string bytes;  ///< its whole new content
};

/// Where `path` with `suffix` goes, and `bytes` to write there.
FileBytes file_bytes(nb::handle path, PyObject *suffix, std::string bytes) {
    FileBytes made;
    nb::object file = call_method(path, n_with_suffix, suffix);
    made.file = files::fs_path(file.ptr(), made.shown);
    made.bytes = std::move(bytes);
    return made;
}

/// Replaces the file `written` by one holding its bytes, so that a reader,
/// or a restore after a failure or a crash, finds either the old file or
/// the new one, whole: the content goes into a new file of the same folder,
/// reaches the disk, and is then renamed over the old one. The temporary
/// file's name ends in ".ckpt", which git ignores. With the folder's
/// repository given, this runs under its mutex, so that no file of the
/// folder changes while a commit of another registry of the home reads the
/// folder. An OSError naming the file on failure; the temporary file is
/// then gone.
void replace_file(const FileBytes &written, Repository *repository) {
    std::optional<std::lock_guard<Mutex>> hold;
    if (repository) hold.emplace(repository->mutex);
    if (int err = detached([&] { return files::replace_atomically(written.file, written.bytes, kTemporarySuffix); })) {
        errno = err;
        raise_from_errno(written.shown.ptr());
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

/// A checkpoint's turn among those that save into its folder: its ticket
/// is taken at construction, under the registry's lock; `begin` waits for
/// its turn, and the end passes it on, once it came.
class SaveTurn {
  public:
    /// Takes a ticket of `turns`, kept in `owner` (the repository handle or
    /// the registry's lock), which stays alive as long as this.
    SaveTurn(nb::handle owner, SaveTurns &turns) : owner_(nb::borrow(owner)), turns_(turns), ticket_(turns.take()) {}
    SaveTurn(const SaveTurn &) = delete;
    SaveTurn &operator=(const SaveTurn &) = delete;
    ~SaveTurn() {
        begin();
        turns_.pass();
    }
    void begin() {
        if (begun_) return;
        turns_.wait(ticket_);
        begun_ = true;
    }

  private:
    nb::object owner_;
    SaveTurns &turns_;
    const uint32_t ticket_;
    bool begun_ = false;
};

/// What a saving checkpoint writes and commits once its content is taken.
struct TakenContent {
    nb::object cpdir;       ///< the registry's checkpoint path, as it was
    FileBytes ckpt, json;   ///< the two files
    nb::object repository;  ///< the folder's repository handle, or None
    std::optional<SaveTurn> turn;  ///< its ticket for the folder's turn
};

/// Takes the content of a checkpoint of `cpdir`, a registry path that names
/// a file, from `content`: the bytes of the ".ckpt" file, its node table
/// in the codec's form, and of the ".json" file, its map form (what its
/// `snapshot` gives for "dict") as `dumps` writes it with indent 4, in
/// UTF-8; then takes a ticket for the folder's turn. Runs under the
/// registry's lock (and `content`'s, when it is another registry); writes
/// nothing.
void take_content(Registry &r, nb::handle content, nb::handle cpdir, TakenContent &taken) {
    State &st = r.st;
    // Another registry saved as this one's content runs the reads of its
    // node table under its own lock too.
    std::optional<Held> other;
    if (content.ptr() != r.self && has_registry_lock(st, content.ptr())) other.emplace(st, content.ptr());
    nb::object path = call(nb::handle(st.path), cpdir);
    nb::object handle = nb::steal(repository_of(st, r.self));
    taken.repository = handle.is_valid() ? handle : nb::none();

    nb::object table = get_attr(content, n_nodes_property);
    std::string table_bytes = ckpt::encode(st.types, table);
    if (has_registry_lock(st, content.ptr())) {
        // References repeat what they name in the map form: it is sized
        // before it is made, so that none takes more than its bound.
        Registry content_registry{st, content.ptr(), other ? *other : r.held};
        check_map_form_size(content_registry);
    }

    nb::object snapshot = nb::steal(compat::type_lookup(Py_TYPE(content.ptr()), n_snapshot));
    if (!snapshot.is_valid())
        raise(PyExc_AttributeError, "'%.200s' object has no attribute 'snapshot'", Py_TYPE(content.ptr())->tp_name);
    // The registry's own map form fails the checkpoint when a root's fails:
    // a file without the root would commit its loss. A class that makes its
    // map form itself is asked for it.
    nb::object own_snapshot = nb::steal(compat::type_lookup(reinterpret_cast<PyTypeObject *>(st.registry), n_snapshot));
    nb::object map = snapshot.ptr() == own_snapshot.ptr() && has_registry_lock(st, content.ptr())
                         ? file_form_of_nodes(st, content.ptr())
                         : file_form(st, call(snapshot, content, nb::handle(n_dict.get())).ptr(), content.ptr());
    nb::object indent = steal(PyLong_FromLong(4));
    nb::object text = call_kw(st.dumps, {map.ptr()}, {{n_indent, indent.ptr()}});
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "dumps gave '%.200s', not a text", Py_TYPE(text.ptr())->tp_name);
    std::string text_bytes(utf8(text));

    taken.cpdir = nb::borrow(cpdir);
    taken.ckpt = file_bytes(path, n_ckpt_suffix, std::move(table_bytes));
    taken.json = file_bytes(path, n_json_suffix, std::move(text_bytes));
    if (handle.is_valid()) {
        taken.turn.emplace(handle, reinterpret_cast<Repository *>(handle.ptr())->saves);
    } else {
        nb::object lock = get_attr(r.self, n_lock);
        taken.turn.emplace(lock, r.held.raw()->saves);
    }
}

/// The part of a saving checkpoint that runs under the registry's lock: the
/// timeline's state (`check_`), the path (no saving asked, or an unbound
/// registry), or the content taken into `taken` and invalid. A failure is
/// logged and its logged text answered.
nb::object locked_part(Registry &r, PyObject *save, PyObject *ckpt, PyObject *check_, TakenContent &taken) {
    auto run = [&]() -> nb::object {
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
        if (!truth(save) || !names_file(r.st, cpdir.ptr())) return steal(PyObject_Str(cpdir.ptr()));
        take_content(r, truth(ckpt) ? nb::handle(ckpt) : nb::handle(r.self), cpdir, taken);
        return {};
    };
    return recover(PyExc_Exception, run, [&](nb::handle error) {
        return report(r, n_error, format("Failed to save checkpoint: %U", error_text(error).ptr()));
    });
}

/// The part of a saving checkpoint that runs after the registry's lock is
/// released: calls `taken_call` (unless None), then, in the folder's turn,
/// writes the two files and commits the folder for `tid`; logs through the
/// registry's log, without its lock and once the turn has passed. A failure
/// is logged and its logged text answered, and no file is written after it.
nb::object unlocked_part(State &st, PyObject *self, PyObject *tid, PyObject *wicom, PyObject *taken_call,
                         TakenContent &taken) {
    std::vector<std::pair<PyObject *, nb::object>> lines;  // the commit's, logged after the turn
    Report keep = [&](PyObject *level, nb::handle text) {
        lines.emplace_back(level, nb::borrow(text));
        return nb::borrow(text);
    };
    auto pass_turn = [&] {
        taken.turn.reset();
        auto kept = std::move(lines);
        for (auto &[level, text] : kept) report(self, level, text);
    };
    auto run = [&]() -> nb::object {
        if (taken_call != Py_None) steal(PyObject_CallNoArgs(taken_call));
        taken.turn->begin();
        auto *repository =
            taken.repository.is_none() ? nullptr : reinterpret_cast<Repository *>(taken.repository.ptr());
        replace_file(taken.ckpt, repository);
        replace_file(taken.json, repository);
        nb::object id = commit_for_task(st, self, tid, taken.repository, keep);
        pass_turn();
        report(self, n_debug, format("Checkpoint saved to %S[%U]", taken.cpdir.ptr(), id.ptr()));
        if (truth(wicom)) return id;
        return steal(PyObject_Str(taken.cpdir.ptr()));
    };
    return recover(PyExc_Exception, run, [&](nb::handle error) {
        pass_turn();
        return report(self, n_error, format("Failed to save checkpoint: %U", error_text(error).ptr()));
    });
}

}  // namespace

nb::object checkpoint(State &st, PyObject *self, PyObject *save, PyObject *tid, PyObject *ckpt, PyObject *wicom,
                      PyObject *check_, PyObject *taken_call) {
    TakenContent taken;
    nb::object answer;
    {
        // Saving another registry as this one's content reads it under its
        // own lock too. Two registries saved into each other at the same
        // moment would wait on each other if each took its own lock first:
        // both locks are taken up front, always in the same order.
        std::optional<Held> first, second;
        if (ckpt != self && has_registry_lock(st, ckpt)) {
            const bool self_first = std::less<PyObject *>()(self, ckpt);
            first.emplace(st, self_first ? self : ckpt);
            second.emplace(st, self_first ? ckpt : self);
        }
        Held held(st, self);
        Registry r{st, self, held};
        answer = locked_part(r, save, ckpt, check_, taken);
    }
    if (answer.is_valid()) return answer;
    return unlocked_part(st, self, tid, wicom, taken_call, taken);
}

}  // namespace veltra::regbank
