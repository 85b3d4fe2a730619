// cpp/modules/regbank.cpp: the module veltra.bases.regbank.
//
// `OrvelRegistry`, the parameter tree of one system: the node table of root
// nodes, the dotted paths that reach members inside them, the declared
// variable patterns that redirect paths through alias texts, the operation
// timeline, the construction of a registry from its checkpoint files or
// from a map, and its snapshots. Every registry runs its operations one at a
// time under a re-entrant lock of its own; the git repository of a checkpoint
// folder is one handle per folder, shared by every registry of a home.
//
// `Snapshot`, the override view over one registry: a cache of overrides by
// path that hides the registry's values, and formulas that compute overrides
// from other values (formula.hpp).
//
// A saving checkpoint replaces the registry's two files and commits the
// folder for a task, under the folder's handle's lock.
#include "veltra/core.hpp"
#include "veltra/files.hpp"
#include "veltra/tree.hpp"

#include "ckpt.hpp"
#include "deepcopy.hpp"
#include "formula.hpp"

#include <git2.h>
#include <git2/sys/repository.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace veltra::regbank {

namespace {

struct State : ModuleState {
    ckpt::Types types;                        ///< the record classes that a checkpoint file may hold
    PyTypeObject *object = nullptr;           ///< OrvelObject: nodes and subtrees
    PyObject *node = nullptr;                 ///< OrvelNode: the class of root nodes built from maps
    PyTypeObject *attribute = nullptr;        ///< OrvelAttribute: value cells
    PyTypeObject *task = nullptr;             ///< OrvelTask: the values of task nodes
    PyObject *logger = nullptr;               ///< tavelink.OrvelLogger
    PyObject *printer = nullptr;              ///< tavelink.OrvelPrint
    PyObject *loads = nullptr;                ///< tavelink.loads
    PyObject *dumps = nullptr;                ///< tavelink.dumps, which writes the ".json" checkpoint
    PyObject *match = nullptr;                ///< re.match
    PyObject *path = nullptr;                 ///< pathlib.Path
    PyObject *makedirs = nullptr;             ///< os.makedirs
    PyObject *registry = nullptr;             ///< OrvelRegistry
    PyTypeObject *lock_type = nullptr;        ///< RegistryLock
    PyTypeObject *repository_type = nullptr;  ///< Repository
    PyObject *no_args = nullptr;              ///< the empty tuple
    PyObject *query_failures = nullptr;       ///< the failures that `query` reports instead of raising
    PyObject *write_failures = nullptr;       ///< the failures that `update` and `delete` report
    PyObject *node_failures = nullptr;        ///< the failures that `create` and `remove` report
    Mutex repositories_lock;                  ///< guards `repositories`; one opening or initialisation at a time
    PyObject *repositories = nullptr;         ///< real path of a checkpoint folder -> weak reference to its handle
    PyObject *snapshot = nullptr;             ///< Snapshot
    PyObject *deepcopy = nullptr;             ///< copy.deepcopy, for content that DeepCopy does not copy itself (and the timeline copies)
    PyObject *print = nullptr;                ///< builtins.print
    PyObject *query_dict = nullptr;           ///< mivo.query_dict_from_string
    PyObject *update_dict = nullptr;          ///< mivo.update_dict_by_string
};

const Name n_source{"source"}, n_regex{"_OrvelRegistry__regex"}, n_cruds{"_OrvelRegistry__cruds"},
    n_cpdir{"cpdir"}, n_log{"log"}, n_cpgit{"cpgit"}, n_nodes{"_OrvelRegistry__nodes"},
    n_lock{"_OrvelRegistry__lock"}, n_update{"update"}, n_delete{"delete"}, n_create{"create"},
    n_remove{"remove"}, n_dict{"dict"}, n_object{"object"}, n_data{"data"}, n_todict{"todict"},
    n_debug{"debug"}, n_info{"info"}, n_warning{"warning"}, n_error{"error"}, n_empty{""}, n_star{"*"},
    n_dot{"."}, n_parent{"parent"}, n_stem{"stem"}, n_name{"name"}, n_suffix{"suffix"},
    n_with_suffix{"with_suffix"}, n_json{"json"}, n_ckpt{"ckpt"}, n_ckpt_suffix{".ckpt"},
    n_node_created{"NodeCreated"}, n_node_removed{"NodeRemoved"}, n_registry_title{"Registry"},
    n_dev{"dev"}, n_etc{"etc"}, n_var{"var"}, n_usr{"usr"}, n_registry{"registry"},
    n_snapshot_title{"Snapshot"}, n_cache{"cache"}, n_base{"_Snapshot__base"}, n_private_parse{"_Snapshot__parse"},
    n_private_merge{"_Snapshot__merge"}, n_query{"query"}, n_parse{"parse"}, n_setlink{"setlink"},
    n_getlink{"getlink"}, n_declare{"declare"}, n_variable{"variable"}, n_snapshot{"snapshot"},
    n_nodes_property{"nodes"}, n_indent{"indent"}, n_json_suffix{".json"}, n_clear{"clear"};

/// How deep `query` operations of one registry may run inside one another
/// (through references, the map form of trees and `parse`) before the next
/// one fails with a recursion error; the stack holds that many easily.
constexpr size_t kQueryDepthLimit = 100;

// ------------------------------------------------------------ text helpers

/// Whether `obj` is a text whose first character is `first`.
bool begins_with(PyObject *obj, Py_UCS4 first) noexcept {
    return PyUnicode_Check(obj) && PyUnicode_GET_LENGTH(obj) > 0 && PyUnicode_READ_CHAR(obj, 0) == first;
}

nb::object substring(PyObject *text, Py_ssize_t start, Py_ssize_t end) {
    return steal(PyUnicode_Substring(text, start, end));
}

/// The position of `ch` in `text` (forward or from the end), or -1.
Py_ssize_t find(PyObject *text, Py_UCS4 ch, bool from_end = false) {
    Py_ssize_t at = PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), from_end ? -1 : 1);
    if (at == -2) throw_error();
    return at;
}

// -------------------------------------------------------------- reports

/// Logs `text` at `level` through the registry's logger and returns the
/// logger's answer.
nb::object report(PyObject *self, PyObject *level, nb::handle text) {
    nb::object log = get_attr(self, n_log);
    return call_method(log, level, text);
}

/// The checkpoint report of a file: "Checkpoint[" + its modification time +
/// "] loaded from: " + the path, or the text of the failure to read that time.
nb::object checkpoint_report(PyObject *file) {
    return recover(
        PyExc_Exception,
        [&] {
            nb::object shown;
            std::string name = files::fs_path(file, shown);
            struct stat info{};
            int err = detached([&] { return stat(name.c_str(), &info) == 0 ? 0 : errno; });
            if (err) {
                errno = err;
                raise_from_errno(shown.ptr());
            }
            std::string when = local_time("%Y-%m-%d %H:%M:%S %a", info.st_mtime);
            return format("Checkpoint[%s] loaded from: %S", when.c_str(), file);
        },
        [](nb::handle error) { return error_text(error); });
}

/// The three lines of the checkpoint folder's ".gitignore": git ignores the
/// ".ckpt" files; the middle line is a comment.
constexpr std::string_view kGitignore = "*.ckpt\n# *.py[cod]\n**/__pycache__";

// -------------------------------------------------------- registry lock
//
// Every operation of a registry holds its lock from entry to return. The lock
// is re-entrant and stays held while the operation calls into Python (the
// map form of trees asking the registry again, observers of cells, loggers,
// `re`): the nested calls of the same thread take it again at once, and
// other threads wait for it detached from the interpreter (PyMutex), so a
// holder that waits for the interpreter (a collection, say) never deadlocks
// with them. A holder that waits for another thread which itself waits for
// this registry would deadlock: the registry calls only code that its users
// hand it (observers, loggers), and that code must not do so.

/// One `query` running on a registry: its arguments, borrowed from its caller.
struct QueryCall {
    PyObject *path, *keyword, *qtype;
    bool parser;
};

/// The lock of one registry, kept in the registry's slot `__lock`.
struct RegistryLock {
    PyObject_HEAD
    RecursiveMutex mutex;           ///< held by every operation of the registry
    std::vector<QueryCall> queries; ///< the holder's `query` operations running inside one another, outermost first
};

PyObject *lock_make(PyTypeObject *type) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *lock = reinterpret_cast<RegistryLock *>(self);
    new (&lock->mutex) RecursiveMutex();
    new (&lock->queries) std::vector<QueryCall>();
    return self;
}

void lock_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    auto *lock = reinterpret_cast<RegistryLock *>(self);
    lock->queries.~vector();
    lock->mutex.~RecursiveMutex();
    type->tp_free(self);
    Py_DECREF(type);
}

/// Copies of a registry get locks of their own.
PyObject *lock_copy(PyObject *self, PyObject *) { return lock_make(Py_TYPE(self)); }

PyMethodDef lock_methods[] = {
    {"__copy__", lock_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", lock_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lock_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(lock_dealloc)},
    {Py_tp_methods, lock_methods},
    {Py_tp_doc, const_cast<char *>("The lock of one OrvelRegistry.")},
    {0, nullptr},
};

PyType_Spec lock_spec{"veltra.bases.regbank.RegistryLock", sizeof(RegistryLock), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      lock_slots};

/// Holds the lock of a registry for as long as it lives.
class Held {
  public:
    Held(State &st, PyObject *self) {
        PyObject *found = nullptr;
        check(PyObject_GetOptionalAttr(self, n_lock, &found));
        lock_ = nb::steal(found);
        if (!found || !PyObject_TypeCheck(found, st.lock_type))
            raise(PyExc_TypeError, "'%.200s' object was not made by OrvelRegistry.__new__", Py_TYPE(self)->tp_name);
        if (!raw()->mutex.lock()) throw_error();
    }
    ~Held() { raw()->mutex.unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    RegistryLock *raw() const noexcept { return reinterpret_cast<RegistryLock *>(lock_.ptr()); }

  private:
    nb::object lock_;  ///< kept alive while held, whatever happens to the slot
};

/// Counts one `query` inside the ones that its thread already runs on this
/// registry. It fails with a recursion error, before the query does anything,
/// beyond the depth limit and also when it repeats a query that is running
/// already: a read changes nothing, so the repetition would recur until the
/// limit, and every level of a cycle that `parse` or a reference report
/// catches would be read again above it, at a cost that doubles per level.
class QueryFrame {
  public:
    QueryFrame(RegistryLock *lock, const QueryCall &call) : lock_(lock) {
        auto &running = lock_->queries;
        if (running.size() >= kQueryDepthLimit)
            raise(PyExc_RecursionError, "maximum depth of nested registry queries exceeded");
        for (const QueryCall &other : running) {
            if (other.parser == call.parser && same_text(other.path, call.path) &&
                same_text(other.keyword, call.keyword) && same_text(other.qtype, call.qtype))
                raise(PyExc_RecursionError, "the registry query of %R runs into itself", call.path);
        }
        running.push_back(call);
    }
    ~QueryFrame() { lock_->queries.pop_back(); }
    QueryFrame(const QueryFrame &) = delete;
    QueryFrame &operator=(const QueryFrame &) = delete;

  private:
    RegistryLock *lock_;
};

/// A registry whose lock the calling thread holds.
struct Registry {
    State &st;
    PyObject *self;
    RegistryLock *lock;
};

// ------------------------------------------------------ git repositories

/// The git repository of one checkpoint folder; every registry of a home
/// shares the one handle of its folder.
struct Repository {
    PyObject_HEAD
    git_repository *repo;  ///< the open repository, owned by the handle
    PyObject *weakrefs;    ///< weak references to the handle
    Mutex mutex;           ///< one git operation at a time: a libgit2 repository is not safe for two threads at once
};

void repository_dealloc(PyObject *self) {
    auto *handle = reinterpret_cast<Repository *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (handle->weakrefs) PyObject_ClearWeakRefs(self);
    if (handle->repo) git_repository_free(handle->repo);
    handle->mutex.~Mutex();
    type->tp_free(self);
    Py_DECREF(type);
}

/// The text form names the repository's git folder.
PyObject *repository_repr(PyObject *self) {
    return guard<PyObject *>(nullptr, [&]() -> PyObject * {
        const char *path = git_repository_path(reinterpret_cast<Repository *>(self)->repo);
        std::string folder = path ? path : "";
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return PyUnicode_FromFormat("<Repository \"%s\">", folder.c_str());
    });
}

/// A handle stands for its folder's repository: copies of a registry share it.
PyObject *repository_same(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *repository_read(PyObject *self, PyObject *args, PyObject *kwargs);

PyMethodDef repository_methods[] = {
    {"__copy__", repository_same, METH_NOARGS, nullptr},
    {"__deepcopy__", repository_same, METH_O, nullptr},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repository_read)),
     METH_VARARGS | METH_KEYWORDS,
     "read(commit, name)\n--\n\nThe bytes of the file `name` as the commit `commit` (40 hexadecimal digits) "
     "holds it."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef repository_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Repository, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot repository_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(repository_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(repository_repr)},
    {Py_tp_methods, repository_methods},
    {Py_tp_members, repository_members},
    {Py_tp_doc, const_cast<char *>("The git repository of a registry's checkpoint folder.")},
    {0, nullptr},
};

PyType_Spec repository_spec{"veltra.bases.regbank.Repository", sizeof(Repository), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            repository_slots};

/// Raises the last libgit2 failure of this thread (its text, as a RuntimeError).
[[noreturn]] void raise_git(const std::string &message) { raise(PyExc_RuntimeError, "%s", message.c_str()); }

std::string git_failure_text() {
    const git_error *error = git_error_last();
    return error && error->message ? error->message : "unknown git error";
}

/// The live handle kept for `key`, or invalid. Call with the table's lock held.
nb::object cached_repository(State &st, PyObject *key) {
    PyObject *ref = nullptr;
    check(PyDict_GetItemRef(st.repositories, key, &ref));
    if (!ref) return {};
    nb::object weak = nb::steal(ref);
    PyObject *handle = nullptr;
    check(PyWeakref_GetRef(weak.ptr(), &handle));
    return nb::steal(handle);
}

/// The repository handle of the checkpoint folder `folder`: the folder's own
/// repository when it holds an entry ".git", else a new non-bare repository
/// initialised there. Never looks for a repository in the folders above.
nb::object open_repository(State &st, PyObject *folder) {
    nb::object shown;
    std::string dir = files::fs_path(folder, shown);
    struct Opened {
        int err = 0;
        std::string real;
        std::string failure;
    } opened;
    opened = detached([&] {
        Opened o;
        char *real = realpath(dir.c_str(), nullptr);
        if (!real) {
            o.err = errno;
            return o;
        }
        o.real = real;
        std::free(real);
        return o;
    });
    if (opened.err) {
        errno = opened.err;
        raise_from_errno(shown.ptr());
    }
    nb::object key = steal(PyUnicode_DecodeFSDefaultAndSize(opened.real.data(),
                                                            static_cast<Py_ssize_t>(opened.real.size())));
    git_repository *repo = nullptr;
    {
        // Looking the folder up, and opening or initialising it, run one at a
        // time: two registries of one new home never initialise the same
        // folder at once, and a folder that has a handle gets no second one.
        std::lock_guard<Mutex> hold(st.repositories_lock);
        if (nb::object handle = cached_repository(st, key.ptr()); handle.is_valid()) return handle;
        int rc = detached([&] {
            struct stat info{};
            const bool has_git = lstat((opened.real + "/.git").c_str(), &info) == 0;
            int status = has_git ? git_repository_open_ext(&repo, opened.real.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                                           nullptr)
                                 : git_repository_init(&repo, opened.real.c_str(), 0);
            if (status < 0) opened.failure = git_failure_text();
            return status;
        });
        if (rc < 0) raise_git(opened.failure);
    }
    auto *made = reinterpret_cast<Repository *>(st.repository_type->tp_alloc(st.repository_type, 0));
    if (!made) {
        git_repository_free(repo);
        throw_error();
    }
    made->repo = repo;
    made->weakrefs = nullptr;
    new (&made->mutex) Mutex();
    nb::object handle = nb::steal(reinterpret_cast<PyObject *>(made));
    nb::object weak = steal(PyWeakref_NewRef(handle.ptr(), nullptr));
    nb::object kept;
    {
        std::lock_guard<Mutex> hold(st.repositories_lock);
        // Another thread may have opened the folder meanwhile: the first
        // handle stays the one of the folder.
        kept = cached_repository(st, key.ptr());
        if (!kept.is_valid()) check(PyDict_SetItem(st.repositories, key.ptr(), weak.ptr()));
    }
    return kept.is_valid() ? kept : handle;
}

// ------------------------------------------------------------- members

/// The node table of a registry.
nb::object node_table(PyObject *self) {
    nb::object table = get_attr(self, n_nodes);
    if (!PyDict_Check(table.ptr()))
        raise(PyExc_TypeError, "the node table must be a dict, not '%.200s'", Py_TYPE(table.ptr())->tp_name);
    return table;
}

/// Writes `key` with `value` into the timeline map `kind`.
void record(PyObject *self, PyObject *kind, PyObject *key, PyObject *value) {
    nb::object timeline = get_attr(self, n_cruds);
    nb::object entries = steal(PyObject_GetItem(timeline.ptr(), kind));
    check(PyObject_SetItem(entries.ptr(), key, value));
}

/// A new timeline: four new empty maps, in their fixed order.
nb::object new_timeline() {
    nb::object timeline = steal(PyDict_New());
    for (const Name *kind : {&n_update, &n_delete, &n_create, &n_remove}) {
        nb::object entries = steal(PyDict_New());
        check(PyDict_SetItem(timeline.ptr(), *kind, entries.ptr()));
    }
    return timeline;
}

/// Whether the walk of a path may read and write members of `obj`: trees,
/// cells and task records keep their data as members; other values have none.
bool takes_members(State &st, PyObject *obj) noexcept {
    return PyObject_TypeCheck(obj, st.object) || PyObject_TypeCheck(obj, st.attribute) ||
           PyObject_TypeCheck(obj, st.task);
}

/// Whether `obj` is a cell and `name` its value, the property `data`.
bool is_cell_data(State &st, PyObject *obj, PyObject *name) noexcept {
    return PyObject_TypeCheck(obj, st.attribute) && same_text(name, n_data);
}

/// The member `name` of `obj` as a registry path reaches it (a new
/// reference), or invalid when there is none. Only the data of trees, cells
/// and task records is reachable, through their member tables: never an
/// operation, a class internal or a special name.
nb::object read_member(State &st, PyObject *obj, PyObject *name) {
    if (tree::is_special_name(name) || !takes_members(st, obj)) return {};
    if (is_cell_data(st, obj, name)) return get_attr(obj, n_data);
    nb::object table = tree::members(obj);
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), name, &found));
    return nb::steal(found);
}

/// Sets the member `name` of `obj`; false when `obj` takes no such member.
bool write_member(State &st, PyObject *obj, PyObject *name, PyObject *value) {
    if (tree::is_special_name(name) || !takes_members(st, obj)) return false;
    if (is_cell_data(st, obj, name)) {
        set_attr(obj, n_data, value);
        return true;
    }
    nb::object table = tree::members(obj);
    check(PyDict_SetItem(table.ptr(), name, value));
    return true;
}

/// Removes the member `name` of `obj`; false when there is no such member.
bool remove_member(State &st, PyObject *obj, PyObject *name) {
    if (tree::is_special_name(name) || !takes_members(st, obj) || is_cell_data(st, obj, name)) return false;
    nb::object table = tree::members(obj);
    return check(PyDict_Pop(table.ptr(), name, nullptr)) == 1;
}

/// The map form of a tree, made by the tree type's own `todict`.
nb::object map_form(PyObject *tree_obj, PyObject *parent) {
    nb::object todict = nb::steal(compat::type_lookup(Py_TYPE(tree_obj), n_todict));
    if (!todict.is_valid())
        raise(PyExc_AttributeError, "'%.200s' object has no map form", Py_TYPE(tree_obj)->tp_name);
    return call(todict, nb::handle(tree_obj), nb::handle(parent));
}

// --------------------------------------------------------------- reads

nb::object query(Registry &r, PyObject *path, PyObject *keyword, PyObject *qtype, bool parser);

struct Walked {
    nb::object root;    ///< the root node name
    nb::object object;  ///< the object that the path designates
};

Walked evaluate(Registry &r, PyObject *path) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(path);
    const Py_ssize_t dot = find(path, '.');
    nb::object root = dot < 0 ? nb::borrow(path) : substring(path, 0, dot);
    nb::object components;
    if (dot >= 0) {
        Py_ssize_t end = length;
        if (end > dot + 1 && PyUnicode_READ_CHAR(path, end - 1) == '.') --end;
        if (end > dot + 1) {
            nb::object part = substring(path, dot + 1, end);
            components = steal(PyUnicode_Split(part.ptr(), n_dot, -1));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
                PyObject *name = PyList_GET_ITEM(components.ptr(), i);
                if (!PyUnicode_IsIdentifier(name))
                    raise(PyExc_SyntaxError, "invalid member name %R: \"-\" maybe included which is not allowed!",
                          name);
            }
        }
    }
    nb::object table = node_table(r.self);
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), root.ptr(), &found));
    if (!found) raise(PyExc_KeyError, "%R not found!", root.ptr());
    nb::object object = nb::steal(found);
    if (components.is_valid()) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
            object = read_member(r.st, object.ptr(), PyList_GET_ITEM(components.ptr(), i));
            if (!object.is_valid()) raise(PyExc_AttributeError, "%U not found!", path);
        }
    }
    return {root, object};
}

nb::object parse(Registry &r, PyObject *path) {
    // A failure of the search leaves the path as it is.
    auto search = [&]() -> nb::object {
        // A private copy: the code that the search runs may declare patterns.
        nb::object declared = get_attr(r.self, n_regex);
        nb::object patterns = steal(PySequence_List(declared.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.ptr()); ++i) {
            PyObject *pattern = PyList_GET_ITEM(patterns.ptr(), i);
            if (!PyUnicode_Check(pattern)) continue;
            nb::object match;
            auto search_one = [&] { match = call(nb::handle(r.st.match), nb::handle(pattern), nb::handle(path)); };
            // Not a usable expression: passed over.
            if (failure_of(PyExc_Exception, search_one).is_valid()) continue;
            if (match.is_none()) continue;
            nb::object zero = steal(PyLong_FromLong(0));
            nb::object prefix = steal(PyObject_GetItem(match.ptr(), zero.ptr()));
            nb::object value = query(r, prefix.ptr(), n_empty, n_dict, false);
            if (!PyUnicode_Check(value.ptr())) continue;
            const Py_ssize_t value_length = PyUnicode_GET_LENGTH(value.ptr());
            if (begins_with(value.ptr(), '@')) {
                // The prefix's last component, in every place of the path,
                // becomes the alias name.
                const Py_ssize_t last = find(prefix.ptr(), '.', true);
                if (last < 0) return nb::borrow(path);
                nb::object component = substring(prefix.ptr(), last + 1, PyUnicode_GET_LENGTH(prefix.ptr()));
                if (PyUnicode_GET_LENGTH(component.ptr()) == 0) return nb::borrow(path);
                nb::object alias = substring(value.ptr(), 1, value_length);
                return steal(PyUnicode_Replace(path, component.ptr(), alias.ptr(), -1));
            }
            if (begins_with(value.ptr(), '&')) {
                // A reference ends the search: the path goes on from the
                // referenced path in place of the matched prefix.
                nb::object target = substring(value.ptr(), 1, value_length);
                nb::object rest = substring(path, PyUnicode_GET_LENGTH(prefix.ptr()), PyUnicode_GET_LENGTH(path));
                return steal(PyUnicode_Concat(target.ptr(), rest.ptr()));
            }
        }
        return nb::borrow(path);
    };
    return recover(PyExc_Exception, search, [&](nb::handle) { return nb::borrow(path); });
}

nb::object listing(Registry &r, PyObject *path, PyObject *keyword) {
    nb::object names;
    if (same_text(path, n_dot)) {
        names = steal(PyDict_Keys(node_table(r.self).ptr()));
    } else {
        nb::object object = evaluate(r, path).object;
        if (!PyObject_TypeCheck(object.ptr(), r.st.object))
            raise(PyExc_AttributeError, "'%.200s' object has no map form", Py_TYPE(object.ptr())->tp_name);
        nb::object map = map_form(object.ptr(), Py_None);
        names = steal(PyMapping_Keys(map.ptr()));
    }
    PyObject *start = same_text(keyword, n_star) ? n_empty.get() : keyword;
    nb::object kept = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        PyObject *name = PyList_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) continue;
        Py_ssize_t begins = PyUnicode_Tailmatch(name, start, 0, PY_SSIZE_T_MAX, -1);
        if (begins < 0) throw_error();
        if (begins) check(PyList_Append(kept.ptr(), name));
    }
    check(PyList_Sort(kept.ptr()));
    return kept;
}

nb::object query(Registry &r, PyObject *path_given, PyObject *keyword, PyObject *qtype, bool parser) {
    QueryFrame frame(r.lock, {path_given, keyword, qtype, parser});
    RecursionGuard guard(" while querying the registry");
    nb::object path = nb::borrow(path_given);
    auto read = [&]() -> nb::object {
        if (parser) path = parse(r, path_given);
        if (PyUnicode_GET_LENGTH(keyword) > 0) return listing(r, path.ptr(), keyword);
        nb::object object = evaluate(r, path.ptr()).object;
        if (same_text(qtype, n_dict)) {
            if (PyObject_TypeCheck(object.ptr(), r.st.object)) return map_form(object.ptr(), r.self);
            if (parser && begins_with(object.ptr(), '&')) {
                nb::object target = substring(object.ptr(), 1, PyUnicode_GET_LENGTH(object.ptr()));
                return recover(
                    PyExc_RecursionError, [&] { return query(r, target.ptr(), n_empty, n_dict, true); },
                    [&](nb::handle) {
                        return report(r.self, n_warning, format("circular reference detected: %U", path.ptr()));
                    });
            }
            return object;
        }
        if (same_text(qtype, n_object)) return object;
        raise(PyExc_TypeError, "qtype can only be either 'dict' or 'object'");
    };
    return recover(r.st.query_failures, read, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to query %U: %U", path.ptr(), error_text(error).ptr()));
    });
}

nb::object getlink(Registry &r, PyObject *path) {
    nb::object value = query(r, path, n_empty, n_dict, false);
    if (begins_with(value.ptr(), '@') || begins_with(value.ptr(), '&')) return value;
    return report(r.self, n_warning, format("%U: not a link!", path));
}

// --------------------------------------------------------------- writes

nb::object modify(Registry &r, PyObject *path, PyObject *value, PyObject *mtype, bool withobj) {
    const bool deleting = same_text(mtype, n_delete);
    if (!deleting && !same_text(mtype, n_update)) raise(PyExc_ValueError, "mtype can only be either 'delete' or 'update'");
    const Py_ssize_t dot = find(path, '.', true);
    if (dot < 0) raise(PyExc_SyntaxError, "%U is not allowed for root node!", mtype);
    nb::object parent_path = substring(path, 0, dot);
    nb::object name = substring(path, dot + 1, PyUnicode_GET_LENGTH(path));
    nb::object parent;
    if (failure_of(PyExc_AttributeError, [&] { parent = evaluate(r, parent_path.ptr()).object; }).is_valid())
        raise(PyExc_AttributeError, "%U not found!", path);
    nb::object message, member;
    if (deleting) {
        if (!remove_member(r.st, parent.ptr(), name.ptr())) raise(PyExc_AttributeError, "%U not found!", path);
        message = format("%U deleted!", path);
    } else {
        nb::object current = read_member(r.st, parent.ptr(), name.ptr());
        message = current.is_valid()
                      ? format("%U updated to %S!", path, value)
                      : format("%U was not found in %U and will be added!", name.ptr(), parent_path.ptr());
        if (current.is_valid() && PyObject_TypeCheck(current.ptr(), r.st.attribute)) {
            // The cell stays; its data setter notifies its observers.
            set_attr(current, n_data, value);
            member = current;
        } else {
            member = PyDict_Check(value) ? call(nb::handle(reinterpret_cast<PyObject *>(r.st.object)), nb::handle(value))
                                         : nb::borrow(value);
            if (!write_member(r.st, parent.ptr(), name.ptr(), member.ptr()))
                raise(PyExc_AttributeError, "%U not found!", path);
        }
    }
    record(r.self, mtype, path, value);
    nb::object answer = report(r.self, n_debug, message);
    if (!withobj) return answer;
    return steal(PyTuple_Pack(2, answer.ptr(), member.is_valid() ? member.ptr() : Py_None));
}

nb::object update(Registry &r, PyObject *path_given, PyObject *value) {
    nb::object path = nb::borrow(path_given);
    auto write = [&] {
        // An alias text is written at the path itself, so that a path that
        // a pattern redirects can receive one.
        if (!begins_with(value, '@')) path = parse(r, path_given);
        nb::object pair = modify(r, path.ptr(), value, n_update, true);
        return nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
    };
    return recover(r.st.write_failures, write, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to update %U: %U", path.ptr(), error_text(error).ptr()));
    });
}

nb::object remove_path(Registry &r, PyObject *path_given) {
    nb::object path = nb::borrow(path_given);
    auto write = [&] {
        path = parse(r, path_given);
        return modify(r, path.ptr(), Py_None, n_delete, false);
    };
    return recover(r.st.write_failures, write, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to delete %U: %U", path.ptr(), error_text(error).ptr()));
    });
}

nb::object setlink(Registry &r, PyObject *path, PyObject *value) {
    if (begins_with(value, '@') || begins_with(value, '&')) return update(r, path, value);
    return report(r.self, n_error, format("link(string) must start with \"@\" or \"&\""));
}

// ------------------------------------------------------------ node table

nb::object create(Registry &r, PyObject *node, PyObject *uobj) {
    auto make = [&] {
        if (find(node, '.') >= 0) raise(PyExc_SyntaxError, "\".\" is not allowed in %U!", node);
        nb::object table = node_table(r.self);
        if (check(PyDict_Contains(table.ptr(), node))) raise(PyExc_KeyError, "%U already exists!", node);
        nb::object made;
        if (begins_with(node, '@')) {
            if (!PyDict_Check(uobj)) raise(PyExc_SyntaxError, "Argument of TASK must be a dict!");
            nb::object zero = steal(PyLong_FromLong(0));
            made = call(nb::handle(reinterpret_cast<PyObject *>(r.st.task)), zero, nb::handle(uobj));
        } else {
            made = PyDict_Check(uobj) ? call(nb::handle(r.st.node), nb::handle(uobj)) : nb::borrow(uobj);
        }
        check(PyDict_SetItem(table.ptr(), node, made.ptr()));
        record(r.self, n_create, node, n_node_created);
        return report(r.self, n_debug, format("%U created!", node));
    };
    return recover(r.st.node_failures, make, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to create: %U", error_text(error).ptr()));
    });
}

nb::object remove(Registry &r, PyObject *node) {
    auto drop = [&] {
        if (find(node, '.') >= 0) raise(PyExc_SyntaxError, "\".\" is not allowed in %U!", node);
        nb::object table = node_table(r.self);
        if (check(PyDict_Pop(table.ptr(), node, nullptr)) == 0) raise(PyExc_KeyError, "%U", node);
        record(r.self, n_remove, node, n_node_removed);
        return report(r.self, n_debug, format("%U removed!", node));
    };
    return recover(r.st.node_failures, drop, [&](nb::handle error) {
        const char *form = PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) ? "Failed to remove %U: %U not found!"
                                                                                     : "Failed to remove %U: %U!";
        return report(r.self, n_error, format(form, node, error_text(error).ptr()));
    });
}

void clear(Registry &r) {
    set_attr(r.self, n_nodes, steal(PyDict_New()));
    set_attr(r.self, n_cruds, new_timeline());
    set_attr(r.self, n_regex, steal(PyList_New(0)));
}

// --------------------------------------------------- construction, loading

/// Whether `cpdir` binds a registry to a checkpoint file: it is neither the
/// empty text nor a path without a final component (the empty path, ".").
bool names_file(State &st, PyObject *cpdir) {
    if (PyUnicode_Check(cpdir) && PyUnicode_GET_LENGTH(cpdir) == 0) return false;
    nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
    nb::object name = get_attr(path, n_name);
    return PyObject_Length(name.ptr()) > 0;
}

/// The node table stored in the ".ckpt" file of `cpdir`, or invalid when
/// there is none that can be read: a missing, damaged or foreign file is
/// passed over without a word.
nb::object restore(State &st, PyObject *cpdir) {
    auto read = [&]() -> nb::object {
        if (!names_file(st, cpdir)) return {};
        nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
        nb::object file = call_method(path, n_with_suffix, n_ckpt_suffix.get());
        std::string content = files::read_file(file.ptr());
        nb::object table = ckpt::decode(st.types, content);
        if (!PyDict_CheckExact(table.ptr())) return {};
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(table.ptr(), &position, &key, &value))
            if (!PyUnicode_CheckExact(key)) return {};
        return table;
    };
    return recover(PyExc_Exception, read, [](nb::handle) { return nb::object(); });
}

void switch_to(Registry &r, PyObject *cpdir) {
    State &st = r.st;
    nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
    set_attr(r.self, n_cpdir, path);
    nb::object folder = get_attr(path, n_parent);
    nb::object mode = steal(PyLong_FromLong(0777));
    call(nb::handle(st.makedirs), folder, mode, nb::handle(Py_True));
    nb::object alias = get_attr(path, n_stem);
    set_attr(r.self, n_log, call(nb::handle(st.logger), format("Registry.%S", alias.ptr())));
    nb::object error = failure_of(PyExc_Exception, [&] {
        nb::object ignore = format("%S/.gitignore", folder.ptr());
        files::write_file(ignore.ptr(), kGitignore);
        nb::object handle = open_repository(st, folder.ptr());
        set_attr(r.self, n_cpgit, handle);
        report(r.self, n_info, steal(PyObject_Repr(handle.ptr())));
    });
    if (error.is_valid()) report(r.self, n_warning, error_text(error));
}

/// Whether `path` is the empty checkpoint path: the empty text or the empty path.
bool empty_path(State &st, PyObject *path) {
    if (PyUnicode_Check(path)) return PyUnicode_GET_LENGTH(path) == 0;
    nb::object as_path = call(nb::handle(st.path), nb::handle(path));
    nb::object text = steal(PyObject_Str(as_path.ptr()));
    return same_text(text.ptr(), n_dot);
}

nb::object load(Registry &r, PyObject *path) {
    State &st = r.st;
    auto read = [&]() -> nb::object {
        const bool empty = empty_path(st, path);
        nb::object cpdir = empty ? get_attr(r.self, n_cpdir) : nb::object();
        nb::object text = checkpoint_report(empty ? cpdir.ptr() : path);
        if (empty) return text;
        nb::object file = call(nb::handle(st.path), nb::handle(path));
        nb::object suffix = get_attr(file, n_suffix);
        Py_ssize_t is_json = PyUnicode_Tailmatch(suffix.ptr(), n_json, 0, PY_SSIZE_T_MAX, 1);
        if (is_json < 0) throw_error();
        if (is_json) {
            clear(r);
            std::string content = files::read_file(file.ptr());
            nb::object json = steal(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
            nb::object nodes = call(nb::handle(st.loads), json);
            if (!PyDict_Check(nodes.ptr()))
                raise(PyExc_TypeError, "the checkpoint holds a JSON %.200s, not an object", Py_TYPE(nodes.ptr())->tp_name);
            Py_ssize_t position = 0;
            PyObject *name, *value;
            while (PyDict_Next(nodes.ptr(), &position, &name, &value)) {
                check_argument("node", name, Check::exact_str, false);
                create(r, name, value);
            }
        }
        report(r.self, n_info, text);
        return {};
    };
    return recover(PyExc_Exception, read, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to load checkpoint: %U", error_text(error).ptr()));
    });
}

/// Puts the member `name` of `self` last in member order.
void move_last(PyObject *self, PyObject *name) {
    nb::object members = tree::members(self);
    PyObject *value = nullptr;
    if (check(PyDict_Pop(members.ptr(), name, &value)) == 0) return;
    nb::object kept = nb::steal(value);
    check(PyDict_SetItem(members.ptr(), name, kept.ptr()));
}

// ------------------------------------------------------------- snapshots

/// A deep copy of registry content: attribute trees, cells and task records
/// are copied member by member, other objects by copy.deepcopy.
DeepCopy content_copy(State &st) {
    return DeepCopy({st.object, reinterpret_cast<PyTypeObject *>(st.node), st.attribute, st.task}, st.deepcopy);
}

/// The frozen copy of a registry: a new registry of the same class whose
/// members are deep copies of this one's, made with one memo (so cells that
/// observe one another in the registry do so in the copy, and a value that
/// refers to the registry refers to the copy), except `log`, which is a new
/// printing logger "Snapshot". The copy has a lock of its own and shares the
/// repository handle, which stands for the checkpoint folder's repository.
nb::object frozen_copy(Registry &r) {
    State &st = r.st;
    PyTypeObject *type = Py_TYPE(r.self);
    nb::object copy = steal(PyBaseObject_Type.tp_new(type, st.no_args, nullptr));
    set_attr(copy, n_lock, steal(lock_make(st.lock_type)));
    DeepCopy deep = content_copy(st);
    deep.remember(r.self, copy);
    nb::object log = call(nb::handle(st.printer), nb::handle(n_snapshot_title.get()));
    nb::object members = steal(PyDict_Copy(tree::members(r.self).ptr()));
    nb::object target = tree::members(copy.ptr());
    bool logged = false;
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(members.ptr(), &position, &name, &value)) {
        const bool is_log = same_text(name, n_log);
        logged = logged || is_log;
        nb::object member = is_log ? log : deep(value);
        check(PyDict_SetItem(target.ptr(), name, member.ptr()));
    }
    if (!logged) set_attr(copy, n_log, log);
    return copy;
}

/// The map form of the registry: root node name to the node's map form, in
/// table order, for every root node that has one. A node without one (a task
/// node, a plain value) or whose map form fails is left out with a line on
/// standard output: the reason, the node's name and the node.
nb::object map_form_of_nodes(Registry &r) {
    nb::object map = steal(PyDict_New());
    // A private copy of the table: map forms run code (references, subclass
    // operations) that may change it.
    nb::object nodes = steal(PyDict_Copy(node_table(r.self).ptr()));
    Py_ssize_t position = 0;
    PyObject *name, *node;
    while (PyDict_Next(nodes.ptr(), &position, &name, &node)) {
        nb::object error = failure_of(PyExc_Exception, [&] {
            nb::object form = map_form(node, r.self);
            check(PyDict_SetItem(map.ptr(), name, form.ptr()));
        });
        if (error.is_valid()) call(nb::handle(r.st.print), error_text(error), nb::handle(name), nb::handle(node));
    }
    return map;
}

nb::object snapshot(Registry &r, PyObject *stype) {
    const bool frozen = same_text(stype, n_registry);
    if (!frozen && !same_text(stype, n_dict)) raise(PyExc_AssertionError, "wrong snapshot type!");
    if (!frozen) return map_form_of_nodes(r);
    nb::object copy = frozen_copy(r);
    report(copy.ptr(), n_warning, str("frozen snapshot created!"));
    return call(nb::handle(r.st.snapshot), copy);
}

// ------------------------------------------------ history and git commits

nb::object history(Registry &r, bool clear_after) {
    nb::object timeline = get_attr(r.self, n_cruds);
    // The copy comes first: a value that cannot be copied leaves the
    // timeline as it was.
    nb::object copied = call(nb::handle(r.st.deepcopy), timeline);
    if (clear_after) {
        for (const Name *kind : {&n_update, &n_delete, &n_create, &n_remove}) {
            nb::object entries = steal(PyObject_GetItem(timeline.ptr(), *kind));
            if (PyDict_Check(entries.ptr())) PyDict_Clear(entries.ptr());
            else call_method(entries, n_clear);
        }
    }
    return copied;
}

/// Who signs a commit when git has no identity configured (no user name or
/// e-mail in any configuration file): the system itself.
constexpr const char *kCommitterName = "veltra";
constexpr const char *kCommitterEmail = "veltra@localhost";

/// The patterns whose files a commit takes from the checkpoint folder.
const char *kCommitPatterns[] = {"*.py", "*.json", ".gitignore"};

/// Frees a libgit2 object when it goes out of scope.
template <typename T, void (*Free)(T *)>
struct GitOwned {
    T *ptr = nullptr;
    GitOwned() = default;
    GitOwned(const GitOwned &) = delete;
    GitOwned &operator=(const GitOwned &) = delete;
    ~GitOwned() {
        if (ptr) Free(ptr);
    }
};

/// What one commit of a checkpoint folder came to, found without the interpreter.
struct CommitOutcome {
    std::string id;               ///< the commit id: of the new commit, or of the head when nothing changed
    std::string failure;          ///< why no id could be given (git's text), empty on success
    std::string collect_failure;  ///< why releasing the cached resources failed, empty when it did not
};

/// With a failed libgit2 call's status: git's text for it.
std::string git_failed(int status) {
    std::string text = git_failure_text();
    if (text == "unknown git error") text += " (" + std::to_string(status) + ")";
    git_error_clear();
    return text;
}

/// Whether the checkpoint folder holds anything that a commit should take:
/// a file that is neither tracked nor ignored, a tracked file that differs
/// from the index or is missing, and also an index that differs from the
/// head commit. The last is what a commit that failed after the index was
/// written leaves behind: the working tree then matches the index, and
/// without it the folder would count as unchanged for good.
int folder_changed(git_repository *repo, bool &changed) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    GitOwned<git_status_list, git_status_list_free> list;
    int status = git_status_list_new(&list.ptr, repo, &options);
    if (status < 0) return status;
    changed = git_status_list_entrycount(list.ptr) > 0;
    return 0;
}

/// Adds the files of the patterns to the index (a tracked file of them that
/// is gone from the folder leaves it) and commits the index on the current
/// branch, with the head commit as parent when there is one.
int commit_index(git_repository *repo, const std::string &message, git_oid &made) {
    GitOwned<git_index, git_index_free> index;
    int status = git_repository_index(&index.ptr, repo);
    if (status < 0) return status;
    // The index on disk is the truth: another program may have changed it.
    if ((status = git_index_read(index.ptr, 0)) < 0) return status;
    git_strarray patterns{const_cast<char **>(kCommitPatterns), std::size(kCommitPatterns)};
    if ((status = git_index_add_all(index.ptr, &patterns, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr)) < 0) return status;
    if ((status = git_index_write(index.ptr)) < 0) return status;
    git_oid tree_id;
    if ((status = git_index_write_tree(&tree_id, index.ptr)) < 0) return status;
    GitOwned<git_tree, git_tree_free> tree;
    if ((status = git_tree_lookup(&tree.ptr, repo, &tree_id)) < 0) return status;

    GitOwned<git_commit, git_commit_free> parent;
    git_oid head;
    status = git_reference_name_to_id(&head, repo, "HEAD");
    if (status == GIT_ENOTFOUND) {
        git_error_clear();  // the repository's first commit
    } else if (status < 0) {
        return status;
    } else if ((status = git_commit_lookup(&parent.ptr, repo, &head)) < 0) {
        return status;
    }

    GitOwned<git_signature, git_signature_free> signature;
    if (git_signature_default(&signature.ptr, repo) < 0) {
        git_error_clear();
        if ((status = git_signature_now(&signature.ptr, kCommitterName, kCommitterEmail)) < 0) return status;
    }
    const git_commit *parents[] = {parent.ptr};
    return git_commit_create(&made, repo, "HEAD", signature.ptr, signature.ptr, nullptr, message.c_str(), tree.ptr,
                             parent.ptr ? 1 : 0, parents);
}

/// The commit of a checkpoint folder: a new commit with `message` when the
/// folder changed, else the head commit's id; then the repository's cached
/// resources are released. Runs without the interpreter, under the
/// repository's mutex.
CommitOutcome commit_folder(git_repository *repo, const std::string &message) {
    CommitOutcome outcome;
    bool changed = false;
    git_oid id;
    int status = folder_changed(repo, changed);
    if (status >= 0) status = changed ? commit_index(repo, message, id) : git_reference_name_to_id(&id, repo, "HEAD");
    if (status < 0) {
        outcome.failure = git_failed(status);
    } else {
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, &id);
        outcome.id = hex;
    }
    // The mapped packs, the object cache, the index and the configuration
    // are loaded again when the handle is next used.
    if ((status = git_repository__cleanup(repo)) < 0) outcome.collect_failure = git_failed(status);
    return outcome;
}

/// The repository handle of a registry, or null when it has none (a new
/// reference otherwise).
PyObject *repository_of(State &st, PyObject *self) {
    PyObject *handle = nullptr;
    check(PyObject_GetOptionalAttr(self, n_cpgit, &handle));
    if (handle && !PyObject_TypeCheck(handle, st.repository_type)) {
        nb::object kept = nb::steal(handle);
        raise(PyExc_TypeError, "cpgit is not a git repository handle but '%.200s'", Py_TYPE(handle)->tp_name);
    }
    return handle;
}

nb::object commit(Registry &r, PyObject *tid) {
    auto commit_task = [&] {
        nb::object zero = steal(PyLong_FromLong(0));
        if (check(PyObject_RichCompareBool(tid, zero.ptr(), Py_GT)) == 0) return str("");
        nb::object handle = nb::steal(repository_of(r.st, r.self));
        if (!handle.is_valid()) return str("");
        std::string message(utf8(format("Task[%S]", tid)));
        auto *repository = reinterpret_cast<Repository *>(handle.ptr());
        CommitOutcome outcome;
        {
            std::lock_guard<Mutex> hold(repository->mutex);
            outcome = detached([&] { return commit_folder(repository->repo, message); });
        }
        nb::object answer = str(outcome.id);
        if (!outcome.failure.empty()) {
            report(r.self, n_error, format("Failed to commit checkpoint: %s", outcome.failure.c_str()));
            answer = str("");
        }
        if (!outcome.collect_failure.empty())
            report(r.self, n_warning, format("Failed to collect git: %s", outcome.collect_failure.c_str()));
        return answer;
    };
    return recover(PyExc_Exception, commit_task, [&](nb::handle error) {
        report(r.self, n_error, format("Failed to commit checkpoint: %U", error_text(error).ptr()));
        return str("");
    });
}

/// Whether `text` is a commit id: 40 hexadecimal digits.
bool is_commit_id(std::string_view text) noexcept {
    if (text.size() != GIT_OID_HEXSZ) return false;
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
    return true;
}

/// `read(commit, name)` of a repository handle: the bytes of the file `name`
/// (a path from the top of the repository) as the commit `commit` holds it.
/// The factory reads a system's ".json" file at the commit recorded for a
/// task this way. A text that is no commit id is a ValueError, a commit or
/// file that is not there a LookupError, any other git failure a RuntimeError.
PyObject *repository_read(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard<PyObject *>(nullptr, [&]() -> PyObject * {
        static const char *keywords[] = {"commit", "name", nullptr};
        PyObject *commit_id = nullptr, *name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read", const_cast<char **>(keywords), &commit_id, &name))
            throw_error();
        check_argument("commit", commit_id, Check::exact_str, false);
        check_argument("name", name, Check::exact_str, false);
        std::string id(utf8(commit_id)), file(utf8(name));
        if (!is_commit_id(id)) raise(PyExc_ValueError, "not a commit id: %R", commit_id);
        struct Read {
            int status = 0;
            bool not_a_file = false;
            std::string content, failure;
        };
        auto *repository = reinterpret_cast<Repository *>(self);
        Read done;
        {
            std::lock_guard<Mutex> hold(repository->mutex);
            done = detached([&] {
                Read out;
                git_oid oid;
                GitOwned<git_commit, git_commit_free> found;
                GitOwned<git_tree, git_tree_free> tree;
                GitOwned<git_tree_entry, git_tree_entry_free> entry;
                GitOwned<git_blob, git_blob_free> blob;
                if ((out.status = git_oid_fromstrn(&oid, id.data(), id.size())) < 0 ||
                    (out.status = git_commit_lookup(&found.ptr, repository->repo, &oid)) < 0 ||
                    (out.status = git_commit_tree(&tree.ptr, found.ptr)) < 0 ||
                    (out.status = git_tree_entry_bypath(&entry.ptr, tree.ptr, file.c_str())) < 0) {
                    out.failure = git_failed(out.status);
                    return out;
                }
                if (git_tree_entry_type(entry.ptr) != GIT_OBJECT_BLOB) {
                    out.not_a_file = true;
                    return out;
                }
                if ((out.status = git_blob_lookup(&blob.ptr, repository->repo, git_tree_entry_id(entry.ptr))) < 0) {
                    out.failure = git_failed(out.status);
                    return out;
                }
                out.content.assign(static_cast<const char *>(git_blob_rawcontent(blob.ptr)),
                                   static_cast<size_t>(git_blob_rawsize(blob.ptr)));
                return out;
            });
        }
        if (done.not_a_file) raise(PyExc_LookupError, "%R is not a file in commit %s", name, id.c_str());
        if (done.status < 0)
            raise(done.status == GIT_ENOTFOUND ? PyExc_LookupError : PyExc_RuntimeError, "%s", done.failure.c_str());
        return PyBytes_FromStringAndSize(done.content.data(), static_cast<Py_ssize_t>(done.content.size()));
    });
}

// ---------------------------------------------------------- checkpoints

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
    if (int err = detached([&] { return files::replace_atomically(file, content, ".ckpt"); })) {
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
    nb::object map = call(snapshot, content, nb::handle(n_dict.get()));
    nb::object indent = steal(PyLong_FromLong(4));
    nb::object text = call_kw(st.dumps, {map.ptr()}, {{n_indent, indent.ptr()}});
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "dumps gave '%.200s', not a text", Py_TYPE(text.ptr())->tp_name);
    replace_file(call_method(path, n_with_suffix, n_json_suffix.get()).ptr(), utf8(text), repository);
}

nb::object checkpoint(Registry &r, PyObject *save, PyObject *tid, PyObject *ckpt, PyObject *wicom, PyObject *check_) {
    auto save_task = [&]() -> nb::object {
        if (truth(check_)) {
            nb::object copied = history(r, true);
            report(r.self, n_info, steal(PyObject_Str(copied.ptr())));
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
            report(r.self, n_debug, format("Checkpoint saved to %S[%U]", cpdir.ptr(), id.ptr()));
            if (truth(wicom)) return id;
        }
        return steal(PyObject_Str(cpdir.ptr()));
    };
    return recover(PyExc_Exception, save_task, [&](nb::handle error) {
        return report(r.self, n_error, format("Failed to save checkpoint: %U", error_text(error).ptr()));
    });
}

// ------------------------------------------------------------ operations

nb::object OrvelRegistry_new(Call &c) {
    State &st = c.state<State>();
    auto [cls, cpdir, registry] = c.args<3>();  // the map `registry` is read by __init__
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls),
                                                 reinterpret_cast<PyTypeObject *>(st.registry)))
        raise(PyExc_TypeError, "OrvelRegistry.__new__(%S): not a subtype of OrvelRegistry", cls);
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    nb::object self = steal(PyBaseObject_Type.tp_new(type, st.no_args, nullptr));
    set_attr(self, n_lock, steal(lock_make(st.lock_type)));
    nb::object restored = restore(st, cpdir);
    set_attr(self, n_source, restored.is_valid() ? n_ckpt.get() : n_json.get());
    if (restored.is_valid()) set_attr(self, n_nodes, restored);
    return self;
}

nb::object OrvelRegistry_init(Call &c) {
    State &st = c.state<State>();
    auto [self, cpdir, registry] = c.args<3>();
    Held held(st, self);
    Registry r{st, self, held.raw()};
    set_attr(self, n_regex, steal(PyList_New(0)));
    set_attr(self, n_cruds, new_timeline());
    if (names_file(st, cpdir)) {
        switch_to(r, cpdir);
        nb::object source = get_attr(self, n_source);
        nb::object suffix = format(".%S", source.ptr());
        nb::object path = call_method(get_attr(self, n_cpdir), n_with_suffix, suffix);
        set_attr(self, n_cpdir, path);
        // A restored node table comes last among the members, where a
        // rebuilt one is put.
        move_last(self, n_nodes);
        load(r, path.ptr());
        PyObject *present = nullptr;
        check(PyObject_GetOptionalAttr(self, n_nodes, &present));
        if (present) Py_DECREF(present);
        else set_attr(self, n_nodes, steal(PyDict_New()));
    } else {
        set_attr(self, n_cpdir, call(nb::handle(st.path), nb::handle(n_dot.get())));
        set_attr(self, n_log, call(nb::handle(st.printer), nb::handle(n_registry_title.get())));
        clear(r);
        nb::object entries = steal(PyDict_Copy(registry));
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(entries.ptr(), &position, &name, &value)) {
            check_argument("node", name, Check::exact_str, false);
            create(r, name, value);
        }
    }
    for (const Name *standard : {&n_dev, &n_etc, &n_var, &n_usr}) {
        nb::object table = node_table(self);
        if (!check(PyDict_Contains(table.ptr(), *standard))) create(r, *standard, steal(PyDict_New()).ptr());
    }
    return {};
}

nb::object OrvelRegistry_repr(Call &) { return str("OrvelRegistry"); }

nb::object OrvelRegistry_contains(Call &c) {
    auto [self, node] = c.args<2>();
    Held held(c.state<State>(), self);
    return flag(check(PyDict_Contains(node_table(self).ptr(), node)));
}

nb::object OrvelRegistry_nodes(Call &c) {
    auto [self] = c.args<1>();
    Held held(c.state<State>(), self);
    return get_attr(self, n_nodes);
}

nb::object OrvelRegistry_variable(Call &c) {
    auto [self] = c.args<1>();
    Held held(c.state<State>(), self);
    return get_attr(self, n_regex);
}

/// Runs `body(registry)` holding the lock of the registry `self`.
template <typename Body>
nb::object locked(Call &c, PyObject *self, Body &&body) {
    State &st = c.state<State>();
    Held held(st, self);
    Registry r{st, self, held.raw()};
    return body(r);
}

nb::object OrvelRegistry_switch(Call &c) {
    auto [self, cpdir] = c.args<2>();
    return locked(c, self, [&](Registry &r) {
        switch_to(r, cpdir);
        return nb::object();
    });
}

nb::object OrvelRegistry_load(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return load(r, path); });
}

nb::object OrvelRegistry_clear(Call &c) {
    auto [self] = c.args<1>();
    return locked(c, self, [&](Registry &r) {
        clear(r);
        return nb::object();
    });
}

nb::object OrvelRegistry_snapshot(Call &c) {
    auto [self, stype] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return snapshot(r, stype); });
}

nb::object OrvelRegistry_checkpoint(Call &c) {
    auto [self, save, tid, ckpt, wicom, check_] = c.args<6>();
    // Saving another registry as this one's content reads it under its own
    // lock too. Two registries saved into each other at the same moment
    // would wait on each other if each took its own lock first: both locks
    // are taken up front, always in the same order.
    State &st = c.state<State>();
    std::optional<Held> first, second;
    if (ckpt != self && has_registry_lock(st, ckpt)) {
        const bool self_first = std::less<PyObject *>()(self, ckpt);
        first.emplace(st, self_first ? self : ckpt);
        second.emplace(st, self_first ? ckpt : self);
    }
    return locked(c, self, [&](Registry &r) { return checkpoint(r, save, tid, ckpt, wicom, check_); });
}

nb::object OrvelRegistry_commit(Call &c) {
    auto [self, tid] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return commit(r, tid); });
}

nb::object OrvelRegistry_history(Call &c) {
    auto [self, clear_after] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return history(r, truth(clear_after)); });
}

nb::object OrvelRegistry_setlink(Call &c) {
    auto [self, path, value] = c.args<3>();
    return locked(c, self, [&](Registry &r) { return setlink(r, path, value); });
}

nb::object OrvelRegistry_getlink(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return getlink(r, path); });
}

nb::object OrvelRegistry_create(Call &c) {
    auto [self, node, uobj] = c.args<3>();
    return locked(c, self, [&](Registry &r) { return create(r, node, uobj); });
}

nb::object OrvelRegistry_remove(Call &c) {
    auto [self, node] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return remove(r, node); });
}

nb::object OrvelRegistry_query(Call &c) {
    auto [self, path, keyword, qtype, parser] = c.args<5>();
    return locked(c, self, [&](Registry &r) { return query(r, path, keyword, qtype, truth(parser)); });
}

nb::object OrvelRegistry_delete(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return remove_path(r, path); });
}

nb::object OrvelRegistry_update(Call &c) {
    auto [self, path, value] = c.args<3>();
    return locked(c, self, [&](Registry &r) { return update(r, path, value); });
}

nb::object OrvelRegistry_modify(Call &c) {
    auto [self, path, value, mtype, withobj] = c.args<5>();
    return locked(c, self, [&](Registry &r) { return modify(r, path, value, mtype, truth(withobj)); });
}

nb::object OrvelRegistry_evaluate(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) {
        Walked walked = evaluate(r, path);
        return steal(PyTuple_Pack(2, walked.root.ptr(), walked.object.ptr()));
    });
}

nb::object OrvelRegistry_declare(Call &c) {
    auto [self, regex] = c.args<2>();
    return locked(c, self, [&](Registry &r) {
        set_attr(r.self, n_regex, regex);
        return nb::object();
    });
}

nb::object OrvelRegistry_parse(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return parse(r, path); });
}

const FunctionDef OrvelRegistry_new_def{
    "__new__", OrvelRegistry_new,
    {Param("cls"), Param("cpdir").def(""), Param("registry", Check::exact_dict).def(Default::new_dict())}};
const FunctionDef OrvelRegistry_init_def{
    "__init__", OrvelRegistry_init,
    {Param("self"), Param("cpdir").def(""), Param("registry", Check::exact_dict).def(Default::new_dict())}};
const FunctionDef OrvelRegistry_repr_def{"__repr__", OrvelRegistry_repr, {Param("self")}};
const FunctionDef OrvelRegistry_contains_def{
    "__contains__", OrvelRegistry_contains, {Param("self"), Param("node", Check::exact_str)}};
const FunctionDef OrvelRegistry_nodes_def{"nodes", OrvelRegistry_nodes, {Param("self")}};
const FunctionDef OrvelRegistry_variable_def{"variable", OrvelRegistry_variable, {Param("self")}};
const FunctionDef OrvelRegistry_switch_def{
    "switch", OrvelRegistry_switch, {Param("self"), Param("cpdir")},
    "Switches the checkpoint directory, ensures its existence, sets up logging, and initializes or loads a Git "
    "repository.\n"
    "\n"
    "        Args:\n"
    "            cpdir (str | Path): The path to the checkpoint directory.\n"
    "        "};
const FunctionDef OrvelRegistry_load_def{
    "load", OrvelRegistry_load, {Param("self"), Param("path")},
    "Loading checkpoint from file\n"
    "        "};
const FunctionDef OrvelRegistry_clear_def{"clear", OrvelRegistry_clear, {Param("self")}};
const FunctionDef OrvelRegistry_snapshot_def{
    "snapshot", OrvelRegistry_snapshot, {Param("self"), Param("stype", Check::exact_str).def("registry")},
    "Make a snapshot at will\n"
    "\n"
    "        Args:\n"
    "            stype (str): type of snapshot\n"
    "\n"
    "        Returns:\n"
    "            dict, Snapshot: snapshot of the graph\n"
    "        "};
const FunctionDef OrvelRegistry_checkpoint_def{
    "checkpoint", OrvelRegistry_checkpoint,
    {Param("self"), Param("save").def(true), Param("tid", Check::exact_int).def(-1), Param("ckpt").def(Default::none()),
     Param("wicom").def(false), Param("check").def(false)},
    "Save the graph to a file\n"
    "\n"
    "        Args:\n"
    "            save(bool): save if True else return cpdir.\n"
    "            tid (int): corresponding task id.\n"
    "            ckpt (OrvelRegistry): content to be saved.\n"
    "            wicom (bool): return commit hexsha if True.\n"
    "            check (bool): return diff status if True.\n"
    "        "};
const FunctionDef OrvelRegistry_commit_def{
    "commit", OrvelRegistry_commit, {Param("self"), Param("tid", Check::exact_int).def(-1)}};
const FunctionDef OrvelRegistry_history_def{
    "history", OrvelRegistry_history, {Param("self"), Param("clear").def(false)},
    "Return the operation timeline\n"
    "\n"
    "        Args:\n"
    "            clear (bool, optional): clear the timeline if True. Defaults to True.\n"
    "        "};
const FunctionDef OrvelRegistry_setlink_def{
    "setlink", OrvelRegistry_setlink,
    {Param("self"), Param("path", Check::exact_str), Param("value", Check::exact_str)}};
const FunctionDef OrvelRegistry_getlink_def{
    "getlink", OrvelRegistry_getlink, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef OrvelRegistry_create_def{
    "create", OrvelRegistry_create, {Param("self"), Param("node", Check::exact_str), Param("uobj")},
    "Create a new node from user defined data structure\n"
    "\n"
    "        Args:\n"
    "            node (str): name of the node\n"
    "            uobj (Any, optional): create a new obj and add it to the node\n"
    "        "};
const FunctionDef OrvelRegistry_remove_def{
    "remove", OrvelRegistry_remove, {Param("self"), Param("node", Check::exact_str).def("Q1")},
    "Remove a node.\n"
    "        Attempting to remove a non-existent node will raise an exception.\n"
    "\n"
    "        Args:\n"
    "            node (str, optional): name of the node. Defaults to \"Q1\".\n"
    "        "};
const FunctionDef OrvelRegistry_query_def{
    "query", OrvelRegistry_query,
    {Param("self"), Param("path", Check::exact_str), Param("keyword", Check::exact_str).def(""),
     Param("qtype", Check::exact_str).def("dict"), Param("parser").def(true)},
    "Query information from the graph\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "            keyword (str, optional): return the nodes starting with keyword\n"
    "            qtype (str, optional): dict or object. Defaults to 'dict'.\n"
    "\n"
    "        Returns:\n"
    "            dict|object: return a dict if qtype is 'dict' or the object otherwise\n"
    "        "};
const FunctionDef OrvelRegistry_delete_def{
    "delete", OrvelRegistry_delete, {Param("self"), Param("path", Check::exact_str)},
    "Delete an attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): attribute to be deleted\n"
    "        "};
const FunctionDef OrvelRegistry_update_def{
    "update", OrvelRegistry_update, {Param("self"), Param("path", Check::exact_str), Param("value")},
    "Update the attribute of the object stored in the graph.\n"
    "        If the path was not found, it'll create a new one.\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "            value ([type]): vaule need to be set\n"
    "\n"
    "        Returns:\n"
    "            [type]: attribute name that has been updated\n"
    "        "};
const FunctionDef OrvelRegistry_modify_def{
    "modify", OrvelRegistry_modify,
    {Param("self"), Param("path", Check::exact_str), Param("value").def(Default::none()),
     Param("mtype", Check::exact_str).def("delete"), Param("withobj").def(false)},
    "Delete or add an attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): attribute to be deleted\n"
    "            value (Any): value to be set\n"
    "            mtype (str): delete or update\n"
    "            withobj (bool): if True return the object along with the msg\n"
    "        "};
const FunctionDef OrvelRegistry_evaluate_def{
    "evaluate", OrvelRegistry_evaluate, {Param("self"), Param("path", Check::exact_str)},
    "Get the node object specified by the path. \n"
    "        If it doesn't exist, add a new one.\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "\n"
    "        Returns:\n"
    "            (str, [dict,object]): return a dict if qtype is 'dict' or the object otherwise\n"
    "        "};
const FunctionDef OrvelRegistry_declare_def{
    "declare", OrvelRegistry_declare, {Param("self"), Param("regex", Check::exact_list)}};
const FunctionDef OrvelRegistry_parse_def{
    "parse", OrvelRegistry_parse, {Param("self"), Param("path", Check::exact_str)}};

constexpr const char *kRegistryDoc =
    "OrvelRegistry is designed to manage all the information.\n"
    "    The filename saved by checkpoint() is an alias of the registry.\n"
    "    ";

// ---------------------------------------------------------------- Snapshot
//
// An override view over one registry, its base. Its members live in the
// instance `__dict__`: the public `cache` (path -> override value, in the
// order each path was first written) and the private `__base`. Reads answer
// from the cache first, then from the base, with the overrides below a path
// written into a deep copy of a map answer, so that a read never changes the
// base; writes go to the cache and, when asked, through to the base.
//
// A snapshot has no lock: each single read or write of its cache is atomic
// (it is a dict), every call into the base runs under the base's own lock,
// and a snapshot serves one caller at a time. Its operations reach one
// another through the object (`self.query`, `self.__parse`, ...), so a
// subclass may replace any of them.

/// The base of a snapshot.
nb::object snapshot_base(PyObject *self) { return get_attr(self, n_base); }

bool is_registry(State &st, PyObject *obj) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(st.registry));
}

nb::object Snapshot_init(Call &c) {
    State &st = c.state<State>();
    auto [self, base] = c.args<2>();
    set_attr(self, n_cache, steal(PyDict_New()));
    nb::object chosen = nb::borrow(base);
    if (!is_registry(st, base) && PyDict_Check(base)) {
        // A map becomes an unbound registry built from it; the registry's
        // constructor refuses a derived map type.
        chosen = call_kw(st.registry, {}, {{n_registry, base}});
    }
    set_attr(self, n_base, chosen);
    return {};
}

nb::object Snapshot_repr(Call &) { return str("Snapshot with query('a.b.c')"); }

nb::object Snapshot_variable(Call &c) {
    auto [self] = c.args<1>();
    return get_attr(snapshot_base(self), n_variable);
}

nb::object Snapshot_call(Call &c) {
    auto [self] = c.args<1>();
    return snapshot_base(self);
}

nb::object Snapshot_query(Call &c) {
    State &st = c.state<State>();
    auto [self, path_given, base] = c.args<3>();
    nb::object path = call_method(nb::handle(self), n_private_parse, nb::handle(path_given));
    nb::object cache = get_attr(self, n_cache);
    PyObject *cached = nullptr;
    if (check(PyMapping_GetOptionalItem(cache.ptr(), path.ptr(), &cached))) return nb::steal(cached);
    nb::object source = snapshot_base(self);
    nb::object answer = is_registry(st, source.ptr()) ? call_method(source, n_query, path)
                                                      : call(nb::handle(st.query_dict), path, source);
    if (truth(base) || !PyDict_Check(answer.ptr())) return answer;
    DeepCopy deep = content_copy(st);
    nb::object copy = deep(answer.ptr());
    return call_method(nb::handle(self), n_private_merge, path, copy);
}

nb::object Snapshot_merge(Call &c) {
    State &st = c.state<State>();
    auto [self, root, value] = c.args<3>();
    nb::object cache = get_attr(self, n_cache);
    // The entries as they are now, in cache order: the writes below run code.
    nb::object entries = steal(PyMapping_Items(cache.ptr()));
    const Py_ssize_t root_length = PyUnicode_GET_LENGTH(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject *entry = PyList_GET_ITEM(entries.ptr(), i);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2)
            raise(PyExc_TypeError, "the items of the cache must be pairs of path and value");
        PyObject *path = PyTuple_GET_ITEM(entry, 0), *override = PyTuple_GET_ITEM(entry, 1);
        if (!PyUnicode_Check(path)) continue;
        nb::object relative;
        if (root_length == 0) {
            relative = nb::borrow(path);
        } else {
            // Below `root` at a component boundary: root + "." + the relative path.
            const Py_ssize_t length = PyUnicode_GET_LENGTH(path);
            if (length <= root_length || PyUnicode_READ_CHAR(path, root_length) != '.') continue;
            Py_ssize_t begins = PyUnicode_Tailmatch(path, root, 0, root_length, -1);
            if (begins < 0) throw_error();
            if (!begins) continue;
            relative = substring(path, root_length + 1, length);
        }
        call(nb::handle(st.update_dict), nb::handle(value), relative, nb::handle(override));
    }
    return nb::borrow(value);
}

nb::object Snapshot_parse(Call &c) {
    auto [self, path] = c.args<2>();
    nb::object base = snapshot_base(self);
    if (is_registry(c.state<State>(), base.ptr())) return call_method(base, n_parse, nb::handle(path));
    return nb::borrow(path);
}

nb::object Snapshot_update(Call &c) {
    State &st = c.state<State>();
    auto [self, path_given, value, base] = c.args<4>();
    nb::object path = call_method(nb::handle(self), n_private_parse, nb::handle(path_given));
    nb::object cache = get_attr(self, n_cache);
    check(PyObject_SetItem(cache.ptr(), path.ptr(), value));
    if (truth(base)) {
        nb::object source = snapshot_base(self);
        if (is_registry(st, source.ptr())) call_method(source, n_update, path, nb::handle(value));
    }
    return {};
}

nb::object Snapshot_setlink(Call &c) {
    auto [self, path, value] = c.args<3>();
    return call_method(snapshot_base(self), n_setlink, nb::handle(path), nb::handle(value));
}

nb::object Snapshot_getlink(Call &c) {
    auto [self, path] = c.args<2>();
    return call_method(snapshot_base(self), n_getlink, nb::handle(path));
}

nb::object Snapshot_declare(Call &c) {
    auto [self, regex] = c.args<2>();
    call_method(snapshot_base(self), n_declare, nb::handle(regex));
    return {};
}

nb::object Snapshot_todict(Call &c) {
    auto [self] = c.args<1>();
    nb::object base = snapshot_base(self);
    if (is_registry(c.state<State>(), base.ptr())) return call_method(base, n_snapshot, n_dict.get());
    return base;
}

/// The expression text of a cut formula and the target path it names: the
/// first non-empty field name is the target; every later chunk contributes
/// its literal text and, for a named field, the text form of the value that
/// the snapshot answers for that path (a field with a format spec stands
/// as written). Once the text is longer than the evaluator admits, no further
/// operand is read.
nb::object expression_of(PyObject *self, const std::vector<formula::Chunk> &chunks, nb::object &target) {
    nb::object pieces = steal(PyList_New(0));
    Py_ssize_t length = 0;
    for (const formula::Chunk &chunk : chunks) {
        const bool named = PyUnicode_Check(chunk.field.ptr()) && PyUnicode_GET_LENGTH(chunk.field.ptr()) > 0;
        if (!target.is_valid()) {
            if (named) target = chunk.field;
            continue;
        }
        if (length > formula::kMaxExpressionLength) break;
        if (PyUnicode_GET_LENGTH(chunk.literal.ptr()) > 0) {
            check(PyList_Append(pieces.ptr(), chunk.literal.ptr()));
            length += PyUnicode_GET_LENGTH(chunk.literal.ptr());
        }
        if (!named) continue;
        nb::object piece;
        if (PyUnicode_GET_LENGTH(chunk.spec.ptr()) > 0) {
            piece = format("{%U:%U}", chunk.field.ptr(), chunk.spec.ptr());
        } else {
            nb::object value = call_method(nb::handle(self), n_query, chunk.field);
            piece = steal(PyObject_Str(value.ptr()));
        }
        check(PyList_Append(pieces.ptr(), piece.ptr()));
        length += PyUnicode_GET_LENGTH(piece.ptr());
    }
    return steal(PyUnicode_Join(n_empty, pieces.ptr()));
}

nb::object Snapshot_evaluate(Call &c) {
    auto [self, given] = c.args<2>();
    nb::object prepared = formula::prepare(given);
    std::vector<formula::Chunk> chunks = formula::cut(prepared.ptr());
    nb::object target;
    nb::object expression = expression_of(self, chunks, target);
    nb::object answer;
    nb::object error = failure_of(PyExc_Exception, [&] {
        nb::object value = formula::calculate(expression.ptr());
        call_method(nb::handle(self), n_update, target, value);
        // The value as the cache holds it, under the path that `update` wrote
        // (the target, unless the declared patterns redirect it).
        nb::object path = call_method(nb::handle(self), n_private_parse, target);
        nb::object cache = get_attr(self, n_cache);
        nb::object stored = steal(PyObject_GetItem(cache.ptr(), path.ptr()));
        answer = steal(PyTuple_Pack(2, target.ptr(), stored.ptr()));
    });
    if (!error.is_valid()) return answer;
    nb::object failure = call(nb::handle(PyExc_Exception), format("Failed to execute %U: %U", given, error_text(error).ptr()));
    PyException_SetContext(failure.ptr(), error.release().ptr());
    PyErr_SetRaisedException(failure.release().ptr());
    throw_error();
}

const FunctionDef Snapshot_init_def{
    "__init__", Snapshot_init, {Param("self"), Param("base").def(Default::new_dict())}};
const FunctionDef Snapshot_repr_def{"__repr__", Snapshot_repr, {Param("self")}};
const FunctionDef Snapshot_variable_def{"variable", Snapshot_variable, {Param("self")}};
const FunctionDef Snapshot_call_def{"__call__", Snapshot_call, {Param("self"), var_args(), var_kwargs()}};
const FunctionDef Snapshot_query_def{
    "query", Snapshot_query, {Param("self"), Param("path", Check::exact_str), Param("base").def(false)},
    "Query attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "        "};
const FunctionDef Snapshot_merge_def{
    "__merge", Snapshot_merge,
    {Param("self"), Param("root", Check::exact_str), Param("value", Check::exact_dict)}};
const FunctionDef Snapshot_parse_def{"__parse", Snapshot_parse, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef Snapshot_update_def{
    "update", Snapshot_update,
    {Param("self"), Param("path", Check::exact_str), Param("value"), Param("base").def(false)}};
const FunctionDef Snapshot_setlink_def{
    "setlink", Snapshot_setlink,
    {Param("self"), Param("path", Check::exact_str), Param("value", Check::exact_str)}};
const FunctionDef Snapshot_getlink_def{"getlink", Snapshot_getlink, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef Snapshot_declare_def{"declare", Snapshot_declare, {Param("self"), Param("regex", Check::exact_list)}};
const FunctionDef Snapshot_todict_def{"todict", Snapshot_todict, {Param("self")}};
const FunctionDef Snapshot_evaluate_def{
    "evaluate", Snapshot_evaluate, {Param("self"), Param("formula", Check::exact_str)},
    "evaluate a relationship among variables(full path),\n"
    "        also another way to update the parameter.\n"
    "\n"
    "        Args:\n"
    "            formula (str): e.g. \xe2\x9f\xa8Q1.params.frequency\xe2\x9f\xa9 = \xe2\x9f\xa8Q0.setting.LO\xe2\x9f\xa9 * 2 + 500\n"
    "\n"
    "        Returns:\n"
    "            tuple: the target path and the value stored for it\n"
    "        "};

// ------------------------------------------------------ checkpoint codec
//
// The codec of the ".ckpt" file, reachable from Python for tests and tools:
// `_ckpt_encode(table)` gives the bytes of a node table, `_ckpt_decode(data)`
// the node table of such bytes; both refuse what the other would.

nb::object ckpt_encode(Call &c) {
    auto [table] = c.args<1>();
    std::string data = ckpt::encode(c.state<State>().types, table);
    return steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

nb::object ckpt_decode(Call &c) {
    auto [data] = c.args<1>();
    if (!PyBytes_Check(data)) raise_argument_type("data", "bytes", data);
    return ckpt::decode(c.state<State>().types,
                        std::string_view(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))));
}

const FunctionDef ckpt_encode_def{"_ckpt_encode", ckpt_encode, {Param("table", Check::exact_dict)}};
const FunctionDef ckpt_decode_def{"_ckpt_decode", ckpt_decode, {Param("data")}};

// ------------------------------------------------------------------ module

PyTypeObject *as_type(nb::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

void exec(nb::handle module, State &st) {
    if (git_libgit2_init() < 0) raise_git(git_failure_text());

    st.types = ckpt::load_types();
    st.object = as_type(st.keep(st.types.orvel_object));
    st.node = st.keep(st.types.orvel_node);
    st.attribute = as_type(st.keep(st.types.orvel_attribute));
    st.task = as_type(st.keep(st.types.orvel_task));
    st.logger = st.keep(import_from("tavelink", "OrvelLogger"));
    st.printer = st.keep(import_from("tavelink", "OrvelPrint"));
    st.loads = st.keep(import_from("tavelink", "loads"));
    st.dumps = st.keep(import_from("tavelink", "dumps"));
    st.deepcopy = st.keep(import_from("copy", "deepcopy"));
    st.match = st.keep(import_from("re", "match"));
    st.path = st.keep(import_from("pathlib", "Path"));
    st.makedirs = st.keep(import_from("os", "makedirs"));
    st.no_args = st.keep(steal(PyTuple_New(0)));
    st.print = st.keep(import_from("builtins", "print"));
    st.query_dict = st.keep(import_from("mivo", "query_dict_from_string"));
    st.update_dict = st.keep(import_from("mivo", "update_dict_by_string"));
    st.repositories = st.keep(steal(PyDict_New()));
    st.query_failures = st.keep(
        tuple_of({PyExc_AttributeError, PyExc_KeyError, PyExc_TypeError, PyExc_SyntaxError}));
    st.write_failures = st.keep(tuple_of({PyExc_AttributeError, PyExc_KeyError, PyExc_SyntaxError}));
    st.node_failures = st.keep(tuple_of({PyExc_SyntaxError, PyExc_KeyError}));
    st.lock_type = as_type(st.keep(steal(PyType_FromModuleAndSpec(module.ptr(), &lock_spec, nullptr))));
    st.repository_type =
        as_type(st.keep(steal(PyType_FromModuleAndSpec(module.ptr(), &repository_spec, nullptr))));

    // Members live in the instance `__dict__`, as a Python class keeps them;
    // the lock lives in a slot of its own, outside the members.
    nb::object slots = tuple_of({str("__dict__").ptr(), str("__weakref__").ptr(), str("__lock").ptr()});
    nb::object new_function = make_function(module.ptr(), OrvelRegistry_new_def, "OrvelRegistry.__new__");
    nb::object constructor = steal(PyStaticMethod_New(new_function.ptr()));

    ClassBuilder registry(module.ptr(), "OrvelRegistry", kRegistryDoc);
    registry.attr("__slots__", slots)
        .attr("__new__", constructor)
        .def(OrvelRegistry_init_def)
        .def(OrvelRegistry_repr_def)
        .def(OrvelRegistry_contains_def)
        .property("nodes", OrvelRegistry_nodes_def)
        .property("variable", OrvelRegistry_variable_def)
        .def(OrvelRegistry_switch_def)
        .def(OrvelRegistry_load_def)
        .def(OrvelRegistry_clear_def)
        .def(OrvelRegistry_checkpoint_def)
        .def(OrvelRegistry_snapshot_def)
        .def(OrvelRegistry_commit_def)
        .def(OrvelRegistry_history_def)
        .def(OrvelRegistry_setlink_def)
        .def(OrvelRegistry_getlink_def)
        .def(OrvelRegistry_create_def)
        .def(OrvelRegistry_remove_def)
        .def(OrvelRegistry_query_def)
        .def(OrvelRegistry_delete_def)
        .def(OrvelRegistry_update_def)
        .def(OrvelRegistry_modify_def)
        .def(OrvelRegistry_evaluate_def)
        .def(OrvelRegistry_declare_def)
        .def(OrvelRegistry_parse_def);
    st.registry = st.keep(registry.build());

    // The private operations stand under their mangled names, as a class
    // statement puts `__merge` and `__parse`.
    nb::object merge = make_function(module.ptr(), Snapshot_merge_def, "Snapshot.__merge");
    nb::object parse = make_function(module.ptr(), Snapshot_parse_def, "Snapshot.__parse");
    ClassBuilder snapshot(module.ptr(), "Snapshot");
    snapshot.def(Snapshot_init_def)
        .def(Snapshot_repr_def)
        .property("variable", Snapshot_variable_def)
        .def(Snapshot_call_def)
        .def(Snapshot_query_def)
        .attr("_Snapshot__merge", merge)
        .attr("_Snapshot__parse", parse)
        .def(Snapshot_update_def)
        .def(Snapshot_setlink_def)
        .def(Snapshot_getlink_def)
        .def(Snapshot_declare_def)
        .def(Snapshot_todict_def)
        .def(Snapshot_evaluate_def);
    st.snapshot = st.keep(snapshot.build());

    add_function(module, ckpt_encode_def);
    add_function(module, ckpt_decode_def);
}

}  // namespace

}  // namespace veltra::regbank

VELTRA_MODULE(regbank, veltra::regbank::State, veltra::regbank::exec)
