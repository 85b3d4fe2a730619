// cpp/modules/regbank/registry.cpp: the registry core: its lock, paths, reads, writes, node table and loading.
//
// A registry keeps its root nodes in a node table; a dotted path names a root
// node and then members inside it. Reads walk a path (after the declared
// variable patterns have redirected it), writes change the last member of
// one, and every change is written into the operation timeline. A registry
// is built from its checkpoint files or from a map.
#include "regbank.hpp"

#include "veltra/files.hpp"
#include "veltra/tree.hpp"

#include "deepcopy.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltra::regbank {

const Name n_log{"log"}, n_lock{"_OrvelRegistry__lock"}, n_nodes{"_OrvelRegistry__nodes"},
    n_regex{"_OrvelRegistry__regex"}, n_cpdir{"cpdir"}, n_cpgit{"cpgit"};
const Name n_update{"update"}, n_delete{"delete"}, n_create{"create"}, n_remove{"remove"};
const Name n_debug{"debug"}, n_info{"info"}, n_warning{"warning"}, n_error{"error"};
const Name n_dict{"dict"}, n_snapshot{"snapshot"};
const Name n_empty{""};
const Name n_with_suffix{"with_suffix"}, n_ckpt_suffix{".ckpt"};

namespace {

const Name n_cruds{"_OrvelRegistry__cruds"}, n_dot{"."}, n_cell_data_member{"_data"};

}  // namespace

/// Logs `text` at `level` through the registry's logger and returns the
/// logger's answer. Every message of a registry is one line, and most quote
/// a client's text (a path, a system's checkpoint folder, a failure that
/// names them): the line is logged escaped (`log_one_line`), so that no
/// such text can end it and add lines; the answer keeps the text as given.
nb::object report(PyObject *self, PyObject *level, nb::handle text) {
    return log_one_line(get_attr(self, n_log), level, text);
}

nb::object report(Registry &r, PyObject *level, nb::handle text) {
    r.held.alone();
    return report(r.self, level, text);
}

// ----------------------------------------------------------- registry lock
//
// The operations of a registry run one at a time, as far as anyone can tell.
// An operation that changes the registry, or that runs Python code (the map
// form of trees asking the registry again, observers of cells, loggers, `re`),
// holds the registry's re-entrant mutex from entry to return and shuts the
// reader gate (reader_gate.hpp) from before it waits for the mutex until it
// is done: it runs alone, and the nested calls of the same thread take the
// mutex again at once. A read that runs no Python code (the walk of a path
// to a value, the membership test) changes nothing and calls nothing that
// could see another read running beside it, so such reads pass the gate
// together while no operation that runs alone holds or waits for the mutex.
// A read finds out only on its way whether it must run Python code (a
// failure to report, a tree to answer in map form): it then takes the lock
// alone (Held::alone). A reader never waits while it holds the gate, so an
// operation waiting for the readers to leave never waits long.
//
// Every wait is detached from the interpreter, so a holder that waits for
// the interpreter (a collection, say) never deadlocks with the waiters. A
// holder that waits for another thread which itself waits for this registry
// would deadlock: the registry calls only code that its users hand it
// (observers, loggers), and that code must not do so.
//
// After a fork, the child has the forking thread alone: the readers, the
// sleepers and the waiting operations of the parent's other threads are
// gone, but their counts at the gate stay. A registry whose lock the forking
// thread has not announced itself to is repaired by the first operation in
// the child (ForkEpoch): no reader inside, and the gate shut for good only
// when a thread that stayed behind holds the mutex, which then stays held.
// The forking thread itself may be inside operations of some registries, as
// it runs Python code there (an observer, a logger); a pthread_atfork
// handler repairs those at once, on the child's only thread, counting the
// forking thread's own announced operations (each thread keeps the chain of
// them, innermost first), which will retire as usual.

namespace {

/// How deep `query` operations of one registry may run inside one another
/// (through references, the map form of trees and `parse`) before the next
/// one fails with a recursion error.
constexpr size_t kQueryDepthLimit = 100;

/// The reads of a registry go through the reader gate while most of its
/// recent reads ran without Python code, and take the lock alone at once
/// while most had to run alone (those answering in map form, say): a read
/// that finds out on its way that it must run alone pays for a second wait
/// and a second start. `RegistryLock::reads_alone` counts the difference
/// between the two kinds, kept between 0 and kReadsAloneMost; reads take
/// the lock alone at once from kReadsAloneLean up.
constexpr uint32_t kReadsAloneMost = 16, kReadsAloneLean = 8;

/// Counts a read that had to run alone (`up`) or did not.
void count_read(RegistryLock *lock, bool up) noexcept {
    std::atomic<uint32_t> &count = lock->reads_alone;
    uint32_t seen = count.load(std::memory_order_relaxed);
    // Nothing is written while the count stays at its bound, so that the
    // readers of a registry whose reads are all of one kind share no write.
    while (up ? seen < kReadsAloneMost : seen > 0)
        if (count.compare_exchange_weak(seen, up ? seen + 1 : seen - 1, std::memory_order_relaxed)) return;
}

/// The lock that the calling thread holds as a reader, if any. A reader runs
/// no Python code, so it never comes back into a registry while it reads.
thread_local const RegistryLock *reading_lock = nullptr;

void lock_dealloc(PyObject *self) {
    auto *lock = reinterpret_cast<RegistryLock *>(self);
    using Sizes = std::unique_ptr<LinkSizes>;
    lock->link_sizes.~Sizes();
    lock->saves.~SaveTurns();
    lock->readers.~ReaderGate();
    lock->mutex.~RecursiveMutex();
    free_native(self);
}

/// Copies of a registry get locks of their own.
nb::object RegistryLock_copy(Call &c) {
    PyObject *self = c.args<1>()[0];
    return steal(lock_make(Py_TYPE(self)));
}

nb::object RegistryLock_deepcopy(Call &c) {
    PyObject *self = c.args<2>()[0];
    return steal(lock_make(Py_TYPE(self)));
}

const FunctionDef RegistryLock_copy_def{"__copy__", RegistryLock_copy, {Param("self")}};
const FunctionDef RegistryLock_deepcopy_def{"__deepcopy__", RegistryLock_deepcopy, {Param("self"), Param("memo")}};

/// Whether reading the members of `self` that reads use (its node table and
/// its patterns) runs no Python code: its class reads attributes the plain
/// way and defines nothing under their names.
bool plain_members(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    for (PyObject *name : {n_nodes.get(), n_regex.get()}) {
        PyObject *found = compat::type_lookup(type, name);
        if (found) {
            Py_DECREF(found);
            return false;
        }
    }
    return true;
}

/// Counts one `query` inside the ones that its thread already runs on this
/// registry. It fails with a recursion error, before the query does anything,
/// beyond the depth limit and also when it repeats a query that is running
/// already: a read changes nothing, so the repetition would recur until the
/// limit, and every level of a cycle that `parse` or a reference report
/// catches would be read again above it, at a cost that doubles per level.
/// The running queries are counted per thread, as readers of one registry
/// run on several threads at once: each thread keeps its own chain of them,
/// for every registry, innermost first, on its stack.
class QueryFrame {
  public:
    QueryFrame(const RegistryLock *lock, const QueryCall &call) : lock_(lock), call_(call), outer_(innermost) {
        size_t depth = 0;
        for (const QueryFrame *other = outer_; other; other = other->outer_)
            if (other->lock_ == lock_) ++depth;
        if (depth >= kQueryDepthLimit)
            raise(PyExc_RecursionError, "maximum depth of nested registry queries exceeded");
        for (const QueryFrame *other = outer_; other; other = other->outer_) {
            const QueryCall &running = other->call_;
            if (other->lock_ == lock_ && running.parser == call.parser && same_text(running.path, call.path) &&
                same_text(running.keyword, call.keyword) && same_text(running.qtype, call.qtype))
                raise(PyExc_RecursionError, "the registry query of %R runs into itself", call.path);
        }
        innermost = this;
    }
    ~QueryFrame() { innermost = outer_; }
    QueryFrame(const QueryFrame &) = delete;
    QueryFrame &operator=(const QueryFrame &) = delete;

  private:
    static thread_local const QueryFrame *innermost;  ///< the calling thread's innermost running query

    const RegistryLock *lock_;  ///< the lock of the registry queried
    QueryCall call_;            ///< its arguments
    const QueryFrame *outer_;   ///< the query of the same thread that runs around it, of any registry
};

thread_local const QueryFrame *QueryFrame::innermost = nullptr;

/// Repairs a registry's lock in the child of a fork, once, on the first
/// operation there; the calling thread has not announced itself to it.
void settle_after_fork(RegistryLock *lock) noexcept {
    lock->epoch.settle([lock] {
        lock->mutex.settle_after_fork();
        lock->readers.reset(lock->mutex.locked() ? 1 : 0);
    });
}

}  // namespace

thread_local Held *Held::innermost_announced_ = nullptr;

void Held::link_announced() noexcept {
    outer_announced_ = innermost_announced_;
    innermost_announced_ = this;
    announced_ = true;
}

void Held::unlink_announced() noexcept {
    // Held objects live on the stack and retire innermost first; the search
    // spares that assumption and walks a chain as deep as the registries the
    // thread is nested in.
    for (Held **at = &innermost_announced_; *at; at = &(*at)->outer_announced_)
        if (*at == this) {
            *at = outer_announced_;
            break;
        }
    announced_ = false;
}

void Held::settle_in_child() noexcept {
    for (Held *held = innermost_announced_; held; held = held->outer_announced_) {
        RegistryLock *lock = held->raw();
        bool repaired = false;
        for (Held *inner = innermost_announced_; inner != held; inner = inner->outer_announced_)
            repaired = repaired || inner->raw() == lock;
        if (repaired) continue;
        uint32_t writers = 0;
        for (Held *each = held; each; each = each->outer_announced_) writers += each->raw() == lock;
        lock->mutex.settle_after_fork();
        // A hold of a thread that stayed behind keeps the gate shut for good.
        if (lock->mutex.locked() && !lock->mutex.owned()) ++writers;
        lock->readers.reset(writers);
        lock->epoch.mark_settled();
    }
}

PyObject *lock_make(PyTypeObject *type) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *lock = reinterpret_cast<RegistryLock *>(self);
    new (&lock->mutex) RecursiveMutex();
    new (&lock->readers) ReaderGate();
    new (&lock->reads_alone) std::atomic<uint32_t>(0);
    new (&lock->epoch) ForkEpoch();
    new (&lock->bound) std::atomic<bool>(false);
    new (&lock->linked) std::atomic<bool>(false);
    new (&lock->writes) uint64_t(0);
    new (&lock->link_sizes) std::unique_ptr<LinkSizes>();
    new (&lock->saves) SaveTurns();
    return self;
}

nb::object new_lock_type(nb::handle module) {
    // Runs after the shared layer's own handler, registered when the library
    // was loaded, has counted the fork.
    static const int settling = pthread_atfork(nullptr, nullptr, Held::settle_in_child);
    (void) settling;
    nb::object core = native_type(module, "RegistryLockCore", sizeof(RegistryLock), Py_TPFLAGS_BASETYPE,
                                  {{Py_tp_dealloc, reinterpret_cast<void *>(lock_dealloc)},
                                   {Py_tp_doc, const_cast<char *>("The native part of a RegistryLock.")}});
    // Kept in each registry's slot, never offered under a name of the module.
    ClassBuilder lock(module.ptr(), "RegistryLock", "The lock of one OrvelRegistry.");
    return lock.attr("__slots__", steal(PyTuple_New(0)))
        .def(RegistryLock_copy_def)
        .def(RegistryLock_deepcopy_def)
        .make({core});
}

Held::Held(State &st, PyObject *self, Mode mode) : st_(st) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(self, n_lock, &found));
    lock_ = nb::steal(found);
    if (!found || !PyObject_TypeCheck(found, st.lock_type))
        raise(PyExc_TypeError, "'%.200s' object was not made by OrvelRegistry.__new__", Py_TYPE(self)->tp_name);
    RegistryLock *lock = raw();
    settle_after_fork(lock);
    // A reader runs no Python code, so nothing can come back into the
    // registry from inside it; were it to, waiting for the lock would wait
    // for this very thread.
    if (reading_lock == lock) raise(PyExc_RuntimeError, "a registry read came back into its registry");
    if (mode == reader_mode && !lock->mutex.owned() && plain_members(self)) {
        guessed_ = lock->reads_alone.load(std::memory_order_relaxed) >= kReadsAloneLean;
        if (!guessed_) {
            if (!lock->readers.enter()) throw_error();
            how_ = reader;
            reading_lock = lock;
            return;
        }
    }
    take_alone();
}

void Held::take_alone() {
    RegistryLock *lock = raw();
    if (lock->mutex.owned()) {
        if (!lock->mutex.lock()) throw_error();  // taken again at once
        how_ = by_itself;
        return;
    }
    lock->readers.announce();
    link_announced();
    if (!lock->mutex.lock()) {
        const bool wake = lock->readers.retire();
        unlink_announced();
        if (wake) lock->readers.wake_readers();
        throw_error();
    }
    lock->readers.drain();
    how_ = by_itself;
}

Held::~Held() {
    RegistryLock *lock = raw();
    if (how_ == reader) {
        reading_lock = nullptr;
        lock->readers.leave();
        count_read(lock, false);
    } else if (how_ == by_itself) {
        if (guessed_) count_read(lock, needed_);
        if (lock->mutex.depth() > 1) {
            lock->mutex.unlock();
            return;
        }
        const bool wake = lock->readers.retire();
        if (announced_) unlink_announced();
        lock->mutex.unlock();
        if (wake) lock->readers.wake_readers();
    }
}

void Held::alone() {
    needed_ = true;
    if (how_ != reader) return;
    RegistryLock *lock = raw();
    if (lock->mutex.try_lock()) {
        if (lock->readers.take_over()) {
            how_ = by_itself;
            link_announced();
            reading_lock = nullptr;
            return;
        }
        lock->mutex.unlock();
    }
    // Other readers are inside, or an operation that runs alone holds or
    // wants the mutex: this reader leaves and waits for the mutex like any
    // operation that runs alone. What it read may have changed by then, so
    // the read starts again.
    reading_lock = nullptr;
    lock->readers.leave();
    how_ = nothing;
    count_read(lock, true);
    take_alone();
    PyErr_SetNone(st_.run_alone);
    throw_error();
}

bool truth_of(Registry &r, PyObject *obj) {
    if (!PyBool_Check(obj)) r.held.alone();
    return truth(obj);
}

// ----------------------------------------------------------------- members

nb::object node_table(PyObject *self) {
    nb::object table = get_attr(self, n_nodes);
    if (!PyDict_Check(table.ptr()))
        raise(PyExc_TypeError, "the node table must be a dict, not '%.200s'", Py_TYPE(table.ptr())->tp_name);
    return table;
}

namespace {

const Name n_data{"data"}, n_todict{"todict"};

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
nb::object read_member(Registry &r, PyObject *obj, PyObject *name) {
    if (tree::is_special_name(name) || !takes_members(r.st, obj)) return {};
    if (is_cell_data(r.st, obj, name)) {
        // The property runs the cell's code (a subclass's, say).
        r.held.alone();
        return get_attr(obj, n_data);
    }
    nb::object table = tree::members(obj);
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), name, &found));
    return nb::steal(found);
}

/// Whether the member `name` of `obj` can be set through a path.
bool writable(State &st, PyObject *obj, PyObject *name) noexcept {
    return !tree::is_special_name(name) && takes_members(st, obj);
}

/// Sets the member `name` of `obj`; false when `obj` takes no such member.
bool write_member(State &st, PyObject *obj, PyObject *name, PyObject *value) {
    if (!writable(st, obj, name)) return false;
    if (is_cell_data(st, obj, name)) {
        set_attr(obj, n_data, value);
        return true;
    }
    nb::object table = tree::members(obj);
    // A new member enters under its interned name (tree::member_name); a
    // member that is there already keeps its key, and no name is interned
    // for it, as interning takes a lock that every thread shares.
    nb::object key = check(PyDict_Contains(table.ptr(), name)) ? nb::borrow(name) : tree::member_name(name);
    check(PyDict_SetItem(table.ptr(), key.ptr(), value));
    return true;
}

/// Removes the member `name` of `obj`; false when there is no such member.
bool remove_member(State &st, PyObject *obj, PyObject *name) {
    if (tree::is_special_name(name) || !takes_members(st, obj) || is_cell_data(st, obj, name)) return false;
    nb::object table = tree::members(obj);
    return check(PyDict_Pop(table.ptr(), name, nullptr)) == 1;
}

}  // namespace

nb::object map_form(PyObject *tree_obj, PyObject *parent) {
    nb::object todict = nb::steal(compat::type_lookup(Py_TYPE(tree_obj), n_todict));
    if (!todict.is_valid())
        raise(PyExc_AttributeError, "'%.200s' object has no map form", Py_TYPE(tree_obj)->tp_name);
    return call(todict, nb::handle(tree_obj), nb::handle(parent));
}

// ------------------------------------------------------------------- reads

namespace {

/// The member names that the characters `start` to `end` of `path` hold
/// between their dots (a list), each checked: a name that is not an
/// identifier ("", "a-b", "a b", "1a") is refused with a SyntaxError.
/// Reads and writes both take the names of a path from here, so a write
/// never makes a member that a read refuses to reach.
nb::object member_names(PyObject *path, Py_ssize_t start, Py_ssize_t end) {
    nb::object part = substring(path, start, end);
    nb::object names = steal(PyUnicode_Split(part.ptr(), n_dot, -1));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        PyObject *name = PyList_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_IsIdentifier(name))
            raise(PyExc_SyntaxError, "invalid member name %R: \"-\" maybe included which is not allowed!", name);
    }
    return names;
}

}  // namespace

Walked evaluate(Registry &r, PyObject *path) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(path);
    const Py_ssize_t dot = find(path, '.');
    nb::object root = dot < 0 ? nb::borrow(path) : substring(path, 0, dot);
    nb::object components;
    if (dot >= 0) {
        // One trailing dot stands for nothing: "Q1." is Q1 itself.
        Py_ssize_t end = length;
        if (end > dot + 1 && PyUnicode_READ_CHAR(path, end - 1) == '.') --end;
        if (end > dot + 1) components = member_names(path, dot + 1, end);
    }
    nb::object table = node_table(r.self);
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), root.ptr(), &found));
    if (!found) raise(PyExc_KeyError, "%R not found!", root.ptr());
    nb::object object = nb::steal(found);
    if (components.is_valid()) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
            object = read_member(r, object.ptr(), PyList_GET_ITEM(components.ptr(), i));
            if (!object.is_valid()) raise(PyExc_AttributeError, "%U not found!", path);
        }
    }
    return {root, object};
}

namespace {

/// The path that the declared patterns make of `path`, or invalid when they
/// leave it as it is (as a failure of the search does).
nb::object redirect(Registry &r, PyObject *path) {
    auto search = [&]() -> nb::object {
        // A private copy: the code that the search runs may declare patterns.
        nb::object declared = get_attr(r.self, n_regex);
        // Without patterns there is nothing to copy: readers of one registry
        // would wait on one another for the list's lock to copy it.
        if (PyList_CheckExact(declared.ptr()) && PyList_GET_SIZE(declared.ptr()) == 0) return {};
        // Matching runs `re`, which is Python code: a read with patterns to
        // try holds the lock alone.
        r.held.alone();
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
                if (last < 0) return {};
                nb::object component = substring(prefix.ptr(), last + 1, PyUnicode_GET_LENGTH(prefix.ptr()));
                if (PyUnicode_GET_LENGTH(component.ptr()) == 0) return {};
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
        return {};
    };
    return recover(PyExc_Exception, search, [](nb::handle) { return nb::object(); });
}

}  // namespace

nb::object parse(Registry &r, PyObject *path) {
    nb::object redirected = redirect(r, path);
    return redirected.is_valid() ? redirected : nb::borrow(path);
}

namespace {

const Name n_star{"*"}, n_object{"object"};

nb::object listing(Registry &r, PyObject *path, PyObject *keyword) {
    // The map form and the sorting of the names run their classes' code.
    r.held.alone();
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

/// A tree's map form, as `query` answers it, copied, each list and map
/// under its own lock: the form holds the registry's own lists and maps
/// otherwise, which the caller's json, pickle or copy would walk while
/// other threads change them in place. (A value that is no tree answers as
/// itself, as the object that it is.)
nb::object copied_answer(Registry &r, nb::object answer) {
    if (!PyDict_Check(answer.ptr()) && !PyList_Check(answer.ptr()) && !PyTuple_Check(answer.ptr())) return answer;
    DeepCopy deep({r.st.object, reinterpret_cast<PyTypeObject *>(r.st.node), r.st.attribute, r.st.task},
                  r.st.deepcopy);
    return deep(answer.ptr());
}

}  // namespace

nb::object query(Registry &r, PyObject *path_given, PyObject *keyword, PyObject *qtype, bool parser) {
    QueryFrame frame(r.held.raw(), {path_given, keyword, qtype, parser});
    RecursionGuard guard(" while querying the registry");
    // The path after parsing, borrowed from the caller unless a pattern
    // redirected it: many readers may share the caller's text, and every
    // reference counted on it is a write that they would wait on.
    PyObject *path = path_given;
    nb::object redirected;
    auto read = [&]() -> nb::object {
        if (parser && (redirected = redirect(r, path_given)).is_valid()) path = redirected.ptr();
        if (PyUnicode_GET_LENGTH(keyword) > 0) return listing(r, path, keyword);
        nb::object object = evaluate(r, path).object;
        if (same_text(qtype, n_dict)) {
            if (PyObject_TypeCheck(object.ptr(), r.st.object)) {
                r.held.alone();
                return copied_answer(r, map_form(object.ptr(), r.self));
            }
            if (parser && begins_with(object.ptr(), '&')) {
                nb::object target = substring(object.ptr(), 1, PyUnicode_GET_LENGTH(object.ptr()));
                return recover(
                    PyExc_RecursionError, [&] { return query(r, target.ptr(), n_empty, n_dict, true); },
                    [&](nb::handle) {
                        return report(r, n_warning, format("circular reference detected: %U", path));
                    });
            }
            return object;
        }
        if (same_text(qtype, n_object)) return object;
        raise(PyExc_TypeError, "qtype can only be either 'dict' or 'object'");
    };
    return recover(r.st.query_failures, read, [&](nb::handle error) {
        return report(r, n_error, format("Failed to query %U: %U", path, error_text(error).ptr()));
    });
}

nb::object getlink(Registry &r, PyObject *path) {
    nb::object value = query(r, path, n_empty, n_dict, false);
    if (begins_with(value.ptr(), '@') || begins_with(value.ptr(), '&')) return value;
    return report(r, n_warning, format("%U: not a link!", path));
}

// ------------------------------------------------------------------ writes

namespace {

/// Whether the path `inner` is `outer` or lies under it.
bool at_or_under(const std::string &inner, const std::string &outer) {
    return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '.');
}

/// The refusal of a bound registry's write or link that would make a map
/// form run into itself: the registry stays as it was.
[[noreturn]] void refuse_loop(State &st, const char *what, const std::string &at, const std::string &to) {
    if (to.empty())
        PyErr_Format(st.unstorable, "cannot write %s at %s: the value holds a node around it, so the node would hold "
                                    "itself",
                     what, at.c_str());
    else
        PyErr_Format(st.unstorable, "cannot write %s at %s: the reference to %s leads back to %s, so its map form "
                                    "would never end",
                     what, at.c_str(), to.c_str(), at.c_str());
    throw_error();
}

/// A write's look at the registry as it will stand once the write is made
/// (`member` at the path `at`), for the loops the write would make: a value
/// that holds a node around the place it goes, or a reference whose map
/// form leads back to its own place. Only what the write brings in and what
/// its references reach is walked, each referenced path once.
class LoopCheck {
  public:
    LoopCheck(Registry &r, std::string at, PyObject *member) : r_(r), at_(std::move(at)), member_(member) {}
    /// A look at the registry as it stands, for the size of its map form.
    explicit LoopCheck(Registry &r) : r_(r) {}

    /// Refuses a root whose map form, references expanded, would take more
    /// than kJsonFloor and kJsonFactor times what the root holds: the bound
    /// that a write of references into it is checked against (`check_size`),
    /// measured the same way, so that no write taken fails a later checkpoint.
    void check_file_size() {
        std::unordered_map<std::string, JsonSize> sized;
        JsonEstimate::Reference follow;
        JsonEstimate expanded(r_.st, [&](PyObject *text) { return follow(text); });
        follow = [&](PyObject *text) { return referenced(text, sized, expanded, follow); };
        JsonEstimate held(r_.st);
        nb::object nodes = steal(PyDict_Copy(node_table(r_.self).ptr()));
        Py_ssize_t position = 0;
        PyObject *name, *node;
        while (PyDict_Next(nodes.ptr(), &position, &name, &node)) {
            if (!PyObject_TypeCheck(node, r_.st.object)) continue;
            double text = 0, own = 0;
            nb::object error = failure_of(PyExc_Exception, [&] {
                text = expanded.value(node, true).at(1);
                own = held.value(node, true).at(1);
            });
            if (error.is_valid())
                raise(PyExc_ValueError, "the map form of the root node %R failed: %U", name, error_text(error).ptr());
            if (text > kJsonFloor && text > kJsonFactor * own)
                raise(PyExc_ValueError, "the map form of the root node %R would take about %llu bytes of the "
                                        "\".json\" file with its references, more than %d times the %llu bytes that "
                                        "it holds",
                      name, static_cast<unsigned long long>(text), static_cast<int>(kJsonFactor),
                      static_cast<unsigned long long>(own));
        }
    }

    /// Refuses the write when it makes a loop. `into_cell`: the value goes
    /// into that cell's data, whose texts no map form resolves. Answers what
    /// the sizing of a write that brings references found of its root, as
    /// the root will stand once the write is made.
    std::unique_ptr<LinkSizes> run(const char *what, PyObject *into_cell) {
        into_cell_ = into_cell;
        std::vector<std::pair<std::string, std::string>> links;
        std::unordered_set<PyObject *> seen;
        if (gather(member_, at_, !into_cell, links, seen, true)) refuse_loop(r_.st, what, at_, "");
        for (const auto &[place, target] : links) {
            std::vector<std::string> work{target};
            std::unordered_set<std::string> reached;
            while (!work.empty()) {
                std::string path = std::move(work.back());
                work.pop_back();
                if (!path.empty() && path.back() == '.') path.pop_back();
                // The map form reads a reference through the declared
                // variable patterns, as every query does.
                if (nb::object parsed = redirect(r_, str(path).ptr()); parsed.is_valid() && PyUnicode_Check(parsed.ptr())) {
                    path = utf8(parsed.ptr());
                    if (!path.empty() && path.back() == '.') path.pop_back();
                }
                if (!reached.insert(path).second) continue;
                if (at_or_under(place, path)) refuse_loop(r_.st, what, place, target);
                for (const std::string &next : targets_of(path)) work.push_back(next);
            }
        }
        if (links.empty()) return into_cell ? nullptr : keep_sizes();
        std::unique_ptr<LinkSizes> sizes = check_size(what);
        r_.held.raw()->linked.store(true, std::memory_order_relaxed);
        return sizes;
    }

    /// Refuses a write that brings references when they make the map form
    /// of its root take more than kJsonFloor and kJsonFactor times what the
    /// root holds: each reference writes the whole form of what it names,
    /// and references to references multiply it. Sized without being made,
    /// each referenced path once. A write into the root that the last sizing
    /// found, with no other write since, is sized alone (`add_write`) when
    /// that shows the root within kJsonFloor.
    std::unique_ptr<LinkSizes> check_size(const char *what) {
        std::vector<std::string> names = split(at_);
        RegistryLock *lock = r_.held.raw();
        // The count of writes as the sizing starts: a write that code run
        // meanwhile makes (a cell's property read through a path) leaves
        // the sizes found unkept (`wrote`).
        const uint64_t start = lock->writes;
        if (lock->link_sizes && lock->link_sizes->writes == start && lock->link_sizes->root == names[0]) {
            // Taken out: a write that fails between leaves no sizes behind.
            std::unique_ptr<LinkSizes> known = std::move(lock->link_sizes);
            if (add_write(*known, names)) return known;
        }
        lock->link_sizes.reset();
        nb::object root = resolve(names[0]);
        if (!root.is_valid() || !PyObject_TypeCheck(root.ptr(), r_.st.object)) return nullptr;
        nb::object parent, name;
        if (names.size() > 1) {
            parent = resolve(at_.substr(0, at_.rfind('.')));
            name = str(names.back());
        }
        std::unordered_map<std::string, JsonSize> sized;
        JsonEstimate::Reference follow;
        JsonEstimate expanded(r_.st, [&](PyObject *text) { return follow(text); });
        follow = [&](PyObject *text) { return referenced(text, sized, expanded, follow); };
        auto made = std::make_unique<LinkSizes>();
        expanded.count_into(&made->met);
        JsonEstimate held(r_.st);
        if (parent.is_valid() && PyObject_TypeCheck(parent.ptr(), r_.st.object)) {
            expanded.replace(parent.ptr(), name.ptr(), member_);
            held.replace(parent.ptr(), name.ptr(), member_);
        }
        const double text = expanded.value(root.ptr(), true).at(1), own = held.value(root.ptr(), true).at(1);
        if (text > kJsonFloor && text > kJsonFactor * own)
            PyErr_Format(r_.st.unstorable,
                         "cannot write %s at %s: its references would make the map form of the root node %s take "
                         "about %llu bytes, more than %d times the %llu bytes that it holds",
                         what, at_.c_str(), names[0].c_str(), static_cast<unsigned long long>(text),
                         static_cast<int>(kJsonFactor), static_cast<unsigned long long>(own)),
                throw_error();
        made->writes = start;
        made->root = names[0];
        made->text = text;
        for (const auto &[path, size] : sized) add_target(*made, path);
        return made;
    }

    /// For a write that brings no references: the sizes that the last
    /// sizing found of its root, with the write added (`add_write`), or
    /// null when they do not show the root within kJsonFloor. Such a write
    /// is never refused for the size of its root.
    std::unique_ptr<LinkSizes> keep_sizes() {
        RegistryLock *lock = r_.held.raw();
        if (!lock->link_sizes) return nullptr;
        std::unique_ptr<LinkSizes> known = std::move(lock->link_sizes);
        std::vector<std::string> names = split(at_);
        if (known->writes != lock->writes || known->root != names[0] || !add_write(*known, names)) return nullptr;
        return known;
    }

  private:
    /// Sizes the write of `member_` at `at_` in the root that `known` holds
    /// the last sizing of, and adds it there:
    /// true when the root stays within kJsonFloor. Its cost grows with the
    /// value, what its references name and what it replaces, not with the
    /// root: only its own place repeats the value when no reference of the
    /// root leads to it, above it or below it, and each tree on the way to it
    /// is met once in the root's map form. The trees and cells of the value
    /// count as met, so that a tree it holds a second time is seen as such.
    bool add_write(LinkSizes &known, const std::vector<std::string> &names) {
        if (names.size() < 2) return false;
        std::string prefix;
        for (const std::string &name : names) {
            if (!prefix.empty()) prefix += '.';
            prefix += name;
            if (known.targets.count(prefix)) return false;
        }
        if (known.under.count(at_)) return false;
        nb::object obj;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            obj = i == 0 ? table_entry(names[0]) : read_member(r_, obj.ptr(), str(names[i]).ptr());
            if (!obj.is_valid()) return false;
            auto found = known.met.find(obj.ptr());
            if (found == known.met.end() || found->second != 1) return false;
        }
        if (!PyObject_TypeCheck(obj.ptr(), r_.st.object)) return false;
        std::unordered_map<std::string, JsonSize> sized;
        std::unordered_map<PyObject *, uint32_t> met;
        JsonEstimate::Reference follow;
        JsonEstimate expanded(r_.st, [&](PyObject *text) { return follow(text); });
        expanded.count_into(&met);
        follow = [&](PyObject *text) { return referenced(text, sized, expanded, follow); };
        const int depth = static_cast<int>(names.size());
        // The value replaced, sized as the registry stands (no write in
        // place), comes off; a new member adds its line to its tree: key,
        // indent and comma, and the tree's own lines when it held nothing.
        double change = 8.0 * depth + 11 + static_cast<double>(names.back().size());
        if (nb::object old = read_member(r_, obj.ptr(), str(names.back()).ptr()); old.is_valid()) {
            PyObject *writing = std::exchange(member_, nullptr);
            std::unordered_map<std::string, JsonSize> sized_before;
            JsonEstimate::Reference follow_before;
            JsonEstimate before(r_.st, [&](PyObject *text) { return follow_before(text); });
            follow_before = [&](PyObject *text) { return referenced(text, sized_before, before, follow_before); };
            nb::object error = failure_of(PyExc_Exception, [&] { change = -before.value(old.ptr(), true).at(depth); });
            member_ = writing;
            if (error.is_valid()) return false;
        }
        const double text = known.text + change + expanded.value(member_, true).at(depth);
        if (text > kJsonFloor) return false;
        known.text = text;
        for (const auto &[met_object, times] : met) known.met[met_object] += times;
        for (const auto &[path, size] : sized) add_target(known, path);
        return true;
    }

    /// Adds `path` to the paths that references of `sizes` resolve.
    static void add_target(LinkSizes &sizes, const std::string &path) {
        if (!sizes.targets.insert(path).second) return;
        for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
            sizes.under.insert(path.substr(0, dot));
        sizes.under.insert(path);
    }

    /// The nodes around the place written (and the cell written into),
    /// which the value must not hold; looked up once a tree or cell in the
    /// value asks.
    const std::vector<PyObject *> &around() {
        if (around_made_) return around_;
        around_made_ = true;
        if (into_cell_) around_.push_back(into_cell_);
        std::vector<std::string> names = split(at_);
        nb::object obj;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            obj = i == 0 ? table_entry(names[0]) : read_member(r_, obj.ptr(), str(names[i]).ptr());
            if (!obj.is_valid()) break;
            around_.push_back(obj.ptr());
            kept_.push_back(obj);
        }
        return around_;
    }

    /// The size of what the reference text `text` answers, each path sized
    /// once (in `sized`) through `expanded`, which sizes references by `follow`.
    JsonSize referenced(PyObject *text, std::unordered_map<std::string, JsonSize> &sized, JsonEstimate &expanded,
                        const JsonEstimate::Reference &follow) {
        std::string path = std::string(utf8(text)).substr(1);
        if (!path.empty() && path.back() == '.') path.pop_back();
        if (auto found = sized.find(path); found != sized.end()) return found->second;
        sized[path] = JsonSize{};  // a path met inside its own form: the query reports the loop in a line
        JsonSize made{128, 0};     // what names nothing answers a failure's text
        if (nb::object obj = resolve(path); obj.is_valid()) {
            kept_.push_back(obj);
            made = begins_with(obj.ptr(), '&') ? follow(obj.ptr())
                                               : expanded.value(obj.ptr(), PyObject_TypeCheck(obj.ptr(), r_.st.object));
        }
        sized[path] = made;
        return made;
    }

    static std::vector<std::string> split(const std::string &path) {
        std::vector<std::string> names;
        size_t start = 0;
        for (;;) {
            size_t dot = path.find('.', start);
            names.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return names;
    }

    nb::object table_entry(const std::string &name) {
        nb::object table = node_table(r_.self);
        PyObject *found = nullptr;
        check(PyDict_GetItemRef(table.ptr(), str(name).ptr(), &found));
        return nb::steal(found);
    }

    /// What `path` reaches once the write is made, or invalid.
    nb::object resolve(const std::string &path) {
        std::vector<std::string> names = split(path);
        std::string prefix = names[0];
        const bool writing = member_ != nullptr;
        nb::object obj = writing && prefix == at_ ? nb::borrow(member_) : table_entry(prefix);
        for (size_t i = 1; i < names.size() && obj.is_valid(); ++i) {
            prefix += '.';
            prefix += names[i];
            obj = writing && prefix == at_ ? nb::borrow(member_) : read_member(r_, obj.ptr(), str(names[i]).ptr());
        }
        return obj;
    }

    /// The paths that the map form of `path` reads through references.
    const std::vector<std::string> &targets_of(const std::string &path) {
        if (auto found = targets_.find(path); found != targets_.end()) return found->second;
        std::vector<std::pair<std::string, std::string>> links;
        if (nb::object obj = resolve(path); obj.is_valid()) {
            std::unordered_set<PyObject *> seen;
            gather(obj.ptr(), path, true, links, seen, false);
        }
        std::vector<std::string> &targets = targets_[path];
        for (auto &link : links) targets.push_back(std::move(link.second));
        return targets;
    }

    /// Collects the references that the map form of `v` (at `place`) reads:
    /// reference texts that are members of trees (or `v` itself, when
    /// `resolved`), in trees, cells, lists, tuples and maps; answers, when
    /// `written`, whether `v` holds one of the nodes around the place written.
    bool gather(PyObject *v, const std::string &place, bool resolved,
                std::vector<std::pair<std::string, std::string>> &links, std::unordered_set<PyObject *> &seen,
                bool written) {
        if (PyUnicode_Check(v)) {
            if (resolved && begins_with(v, '&')) links.emplace_back(place, std::string(utf8(v)).substr(1));
            return false;
        }
        const bool tree = PyObject_TypeCheck(v, r_.st.object), cell = PyObject_TypeCheck(v, r_.st.attribute);
        if (!tree && !cell && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return false;
        if (written && (tree || cell))
            for (PyObject *outer : around())
                if (outer == v) return true;
        if (!seen.insert(v).second) return false;
        if ((seen.size() & 63) == 0 && stack_nearly_exhausted())
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while checking a write for loops");
        if (tree || cell) {
            // The member table, copied under its lock.
            nb::object members = steal(PyDict_Copy(tree::members(v).ptr()));
            Py_ssize_t position = 0;
            PyObject *name, *item;
            while (PyDict_Next(members.ptr(), &position, &name, &item)) {
                if (cell) {
                    if (PyUnicode_Check(name) && same_text(name, n_cell_data_member) &&
                        gather(item, place, false, links, seen, written))
                        return true;
                    continue;
                }
                if (!PyUnicode_Check(name)) continue;
                if (gather(item, place + "." + std::string(utf8(name)), true, links, seen, written)) return true;
            }
            return false;
        }
        nb::object copy = PyDict_Check(v) ? steal(PyDict_Copy(v)) : steal(PySequence_List(v));
        if (PyDict_Check(copy.ptr())) {
            Py_ssize_t position = 0;
            PyObject *key, *item;
            while (PyDict_Next(copy.ptr(), &position, &key, &item))
                if (gather(item, place, false, links, seen, written)) return true;
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()); ++i)
            if (gather(PyList_GET_ITEM(copy.ptr(), i), place, false, links, seen, written)) return true;
        return false;
    }

    Registry &r_;
    std::string at_;               ///< the path written
    PyObject *member_ = nullptr;   ///< what it will hold; null for a look without a write
    PyObject *into_cell_ = nullptr;  ///< the cell whose data is written, if so
    std::vector<PyObject *> around_;
    bool around_made_ = false;
    std::vector<nb::object> kept_;
    std::unordered_map<std::string, std::vector<std::string>> targets_;  ///< path -> the paths its map form reads
};

}  // namespace

void check_map_form_size(Registry &r) {
    if (r.held.raw()->linked.load(std::memory_order_relaxed)) LoopCheck(r).check_file_size();
}

namespace {

/// Refuses, on a bound registry, a write of `member` at `path` that would
/// make a loop (LoopCheck). Answers what the sizing of a write that brings
/// references found of its root, for `wrote` to keep.
std::unique_ptr<LinkSizes> check_loops(Registry &r, PyObject *path, PyObject *member, const char *what,
                                       PyObject *into_cell = nullptr) {
    if (!r.held.raw()->bound.load(std::memory_order_relaxed)) return nullptr;
    // A plain value makes no loop: most writes end here, and keep what the
    // last sizing found of their root, their own size added, if there is any.
    if (PyUnicode_Check(member) ? into_cell || !begins_with(member, '&')
                                : !PyObject_TypeCheck(member, r.st.object) && !PyObject_TypeCheck(member, r.st.attribute) &&
                                      !PyDict_Check(member) && !PyList_Check(member) && !PyTuple_Check(member))
        return r.held.raw()->link_sizes && !into_cell ? LoopCheck(r, std::string(utf8(path)), member).keep_sizes()
                                                      : nullptr;
    return LoopCheck(r, std::string(utf8(path)), member).run(what, into_cell);
}

/// Counts a write made to the registry `r`, whose lock the thread holds;
/// `sized`, what the check of this write found of its root, is kept for the
/// next link when no other write came between the check and the write.
void wrote(Registry &r, std::unique_ptr<LinkSizes> sized = nullptr) {
    RegistryLock *lock = r.held.raw();
    const uint64_t before = lock->writes++;
    if (sized && sized->writes == before) {
        sized->writes = lock->writes;
        lock->link_sizes = std::move(sized);
    } else if (lock->link_sizes) {
        lock->link_sizes.reset();
    }
}

}  // namespace


nb::object modify(Registry &r, PyObject *path, PyObject *value, PyObject *mtype, bool withobj) {
    const bool deleting = same_text(mtype, n_delete);
    if (!deleting && !same_text(mtype, n_update)) raise(PyExc_ValueError, "mtype can only be either 'delete' or 'update'");
    const Py_ssize_t dot = find(path, '.', true);
    if (dot < 0) raise(PyExc_SyntaxError, "%U is not allowed for root node!", mtype);
    // Every member name of the path, the last one too, passes the check of
    // a read before anything is read or written: a write never adds a
    // member that no read reaches ("Q1.a-b", "Q1.") and never passes over
    // an empty name before the last ("Q1..a" is not Q1.a).
    member_names(path, find(path, '.') + 1, PyUnicode_GET_LENGTH(path));
    nb::object parent_path = substring(path, 0, dot);
    nb::object name = substring(path, dot + 1, PyUnicode_GET_LENGTH(path));
    nb::object parent;
    if (failure_of(PyExc_AttributeError, [&] { parent = evaluate(r, parent_path.ptr()).object; }).is_valid())
        raise(PyExc_AttributeError, "%U not found!", path);
    nb::object message, member;
    if (deleting) {
        if (!remove_member(r.st, parent.ptr(), name.ptr())) raise(PyExc_AttributeError, "%U not found!", path);
        wrote(r);
        message = format("%U deleted!", path);
    } else {
        nb::object current = read_member(r, parent.ptr(), name.ptr());
        const bool cell = current.is_valid() && PyObject_TypeCheck(current.ptr(), r.st.attribute);
        // The value goes in at the depth of the path (one level deeper as a
        // cell's data), checked before anything of the write is made of it.
        const Py_ssize_t dots = PyUnicode_Count(path, n_dot, 0, PY_SSIZE_T_MAX);
        if (dots < 0) throw_error();
        const int depth = static_cast<int>(std::min<Py_ssize_t>(dots + 1, INT_MAX - 1));
        std::unique_ptr<LinkSizes> sized;
        if (cell) {
            check_written(r, value, depth + 1);
            sized = check_loops(r, path, value, "the value", current.ptr());
        } else {
            member = PyDict_Check(value) ? call(nb::handle(reinterpret_cast<PyObject *>(r.st.object)), nb::handle(value))
                                         : nb::borrow(value);
            if (!writable(r.st, parent.ptr(), name.ptr())) raise(PyExc_AttributeError, "%U not found!", path);
            check_written(r, member.ptr(), depth);
            sized = check_loops(r, path, member.ptr(), begins_with(value, '&') ? "the link" : "the value");
        }
        message = current.is_valid()
                      ? format("%U updated to %S!", path, value)
                      : format("%U was not found in %U and will be added!", name.ptr(), parent_path.ptr());
        if (cell) {
            // The cell stays; its data setter notifies its observers.
            set_attr(current, n_data, value);
            member = current;
        } else {
            write_member(r.st, parent.ptr(), name.ptr(), member.ptr());
        }
        wrote(r, std::move(sized));
    }
    record(r.self, mtype, path, value);
    nb::object answer = report(r, n_debug, message);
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
        return report(r, n_error, format("Failed to update %U: %U", path.ptr(), error_text(error).ptr()));
    });
}

nb::object remove_path(Registry &r, PyObject *path_given) {
    nb::object path = nb::borrow(path_given);
    auto write = [&] {
        path = parse(r, path_given);
        return modify(r, path.ptr(), Py_None, n_delete, false);
    };
    return recover(r.st.write_failures, write, [&](nb::handle error) {
        return report(r, n_error, format("Failed to delete %U: %U", path.ptr(), error_text(error).ptr()));
    });
}

nb::object setlink(Registry &r, PyObject *path, PyObject *value) {
    if (begins_with(value, '@') || begins_with(value, '&')) return update(r, path, value);
    return report(r, n_error, format("link(string) must start with \"@\" or \"&\""));
}

// -------------------------------------------------------------- node table

namespace {

const Name n_node_created{"NodeCreated"}, n_node_removed{"NodeRemoved"};

}  // namespace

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
        check_written(r, node, 1);
        check_written(r, made.ptr(), 1);
        std::unique_ptr<LinkSizes> sized = check_loops(r, node, made.ptr(), "the node");
        // Under its interned name, as members enter their tables: an
        // interned key is immortal, so the readers of a registry look their
        // root nodes up without counting references on it, side by side.
        check(PyDict_SetItem(table.ptr(), tree::member_name(node).ptr(), made.ptr()));
        wrote(r, std::move(sized));
        record(r.self, n_create, node, n_node_created);
        return report(r, n_debug, format("%U created!", node));
    };
    return recover(r.st.node_failures, make, [&](nb::handle error) {
        return report(r, n_error, format("Failed to create: %U", error_text(error).ptr()));
    });
}

nb::object remove(Registry &r, PyObject *node) {
    auto drop = [&] {
        if (find(node, '.') >= 0) raise(PyExc_SyntaxError, "\".\" is not allowed in %U!", node);
        nb::object table = node_table(r.self);
        if (check(PyDict_Pop(table.ptr(), node, nullptr)) == 0) raise(PyExc_KeyError, "%U", node);
        wrote(r);
        record(r.self, n_remove, node, n_node_removed);
        return report(r, n_debug, format("%U removed!", node));
    };
    return recover(r.st.node_failures, drop, [&](nb::handle error) {
        const char *form = PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) ? "Failed to remove %U: %U not found!"
                                                                                     : "Failed to remove %U: %U!";
        return report(r, n_error, format(form, node, error_text(error).ptr()));
    });
}

void clear(Registry &r) {
    wrote(r);
    set_attr(r.self, n_nodes, steal(PyDict_New()));
    set_attr(r.self, n_cruds, new_timeline());
    set_attr(r.self, n_regex, steal(PyList_New(0)));
}

// ---------------------------------------------------------------- timeline

namespace {

const Name n_clear{"clear"};

}  // namespace

nb::object history(Registry &r, bool clear_after) {
    nb::object timeline = get_attr(r.self, n_cruds);
    // The copy comes first: a value that cannot be copied leaves the
    // timeline as it was.
    // Copied here, each list and map under its own lock (copy.deepcopy
    // would walk the live values that writes recorded, which their callers
    // may change meanwhile).
    DeepCopy deep({r.st.object, reinterpret_cast<PyTypeObject *>(r.st.node), r.st.attribute, r.st.task},
                  r.st.deepcopy);
    nb::object copied = deep(timeline.ptr());
    if (clear_after) {
        for (const Name *kind : {&n_update, &n_delete, &n_create, &n_remove}) {
            nb::object entries = steal(PyObject_GetItem(timeline.ptr(), *kind));
            if (PyDict_Check(entries.ptr())) PyDict_Clear(entries.ptr());
            else call_method(entries, n_clear);
        }
    }
    return copied;
}

// --------------------------------------------------- construction, loading

namespace {

const Name n_name{"name"}, n_parent{"parent"}, n_stem{"stem"}, n_suffix{"suffix"}, n_json{"json"},
    n_ckpt{"ckpt"}, n_source{"source"}, n_registry_title{"Registry"}, n_dev{"dev"}, n_etc{"etc"},
    n_var{"var"}, n_usr{"usr"};

}  // namespace

bool names_file(State &st, PyObject *cpdir) {
    if (PyUnicode_Check(cpdir) && PyUnicode_GET_LENGTH(cpdir) == 0) return false;
    nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
    nb::object name = get_attr(path, n_name);
    return PyObject_Length(name.ptr()) > 0;
}

namespace {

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
        // The names enter interned, as `create` puts them.
        nb::object nodes = steal(PyDict_New());
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(table.ptr(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return {};
            check(PyDict_SetItem(nodes.ptr(), tree::member_name(key).ptr(), value));
        }
        return nodes;
    };
    return recover(PyExc_Exception, read, [](nb::handle) { return nb::object(); });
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

/// Whether `path` is the empty checkpoint path: the empty text or the empty path.
bool empty_path(State &st, PyObject *path) {
    if (PyUnicode_Check(path)) return PyUnicode_GET_LENGTH(path) == 0;
    nb::object as_path = call(nb::handle(st.path), nb::handle(path));
    nb::object text = steal(PyObject_Str(as_path.ptr()));
    return same_text(text.ptr(), n_dot);
}

/// Puts the member `name` of `self` last in member order.
void move_last(PyObject *self, PyObject *name) {
    nb::object members = tree::members(self);
    PyObject *value = nullptr;
    if (check(PyDict_Pop(members.ptr(), name, &value)) == 0) return;
    nb::object kept = nb::steal(value);
    check(PyDict_SetItem(members.ptr(), name, kept.ptr()));
}

}  // namespace

void switch_to(Registry &r, PyObject *cpdir) {
    wrote(r);  // what the last sizing found of a root counts for the registry as it stands
    State &st = r.st;
    nb::object path = call(nb::handle(st.path), nb::handle(cpdir));
    set_attr(r.self, n_cpdir, path);
    nb::object folder = get_attr(path, n_parent);
    nb::object mode = steal(PyLong_FromLong(0777));
    call(nb::handle(st.makedirs), folder, mode, nb::handle(Py_True));
    // From now on its writes take only what its checkpoint files hold.
    r.held.raw()->bound.store(names_file(st, cpdir), std::memory_order_relaxed);
    nb::object alias = get_attr(path, n_stem);
    // The logger's name, which every line of it shows, carries the system's
    // name: escaped as the lines' texts are.
    set_attr(r.self, n_log, call(nb::handle(st.logger), format("Registry.%U", loggable(alias).ptr())));
    nb::object error = failure_of(PyExc_Exception, [&] {
        nb::object ignore = format("%S/.gitignore", folder.ptr());
        files::write_file(ignore.ptr(), kGitignore);
        nb::object handle = open_repository(st, folder.ptr());
        set_attr(r.self, n_cpgit, handle);
        report(r, n_info, steal(PyObject_Repr(handle.ptr())));
    });
    if (error.is_valid()) report(r, n_warning, error_text(error));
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
            std::string content = files::read_file(file.ptr());
            nb::object json = steal(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
            nb::object nodes = call(nb::handle(st.loads), json);
            if (!PyDict_Check(nodes.ptr()))
                raise(PyExc_TypeError, "the checkpoint holds a JSON %.200s, not an object", Py_TYPE(nodes.ptr())->tp_name);
            // The file is read and every node looked at before the registry
            // is emptied: a file that cannot be read, or that holds a value
            // which the registry could not save again (a text with an
            // escaped surrogate, nesting beyond the checkpoint's depth),
            // leaves the registry as it was.
            Py_ssize_t position = 0;
            PyObject *name, *value;
            while (PyDict_Next(nodes.ptr(), &position, &name, &value)) {
                check_argument("node", name, Check::exact_str, false);
                check_written(r, name, 1);
                check_written(r, value, 1);
            }
            // A node that the registry refuses to create (a loop of its
            // references, a name with a dot) fails the load: the registry is
            // put back as it was, as a file without the node would be
            // committed by the next checkpoint.
            auto held = [&](PyObject *member) {  // what the registry holds now; none while it is made
                PyObject *found = nullptr;
                if (PyObject_GetOptionalAttr(r.self, member, &found) < 0) throw_error();
                return nb::steal(found);
            };
            nb::object table = held(n_nodes), timeline = held(n_cruds), patterns = held(n_regex);
            clear(r);
            position = 0;
            while (PyDict_Next(nodes.ptr(), &position, &name, &value)) {
                nb::object answer = create(r, name, value);
                if (!check(PyDict_Contains(node_table(r.self).ptr(), name))) {
                    if (table.is_valid()) set_attr(r.self, n_nodes, table);
                    if (timeline.is_valid()) set_attr(r.self, n_cruds, timeline);
                    if (patterns.is_valid()) set_attr(r.self, n_regex, patterns);
                    wrote(r);
                    raise(PyExc_ValueError, "the node %R was refused: %S", name, answer.ptr());
                }
            }
        }
        report(r, n_info, text);
        return {};
    };
    return recover(PyExc_Exception, read, [&](nb::handle error) {
        return report(r, n_error, format("Failed to load checkpoint: %U", error_text(error).ptr()));
    });
}

nb::object new_registry(State &st, PyObject *cls, PyObject *cpdir) {
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls),
                                                 reinterpret_cast<PyTypeObject *>(st.registry)))
        raise(PyExc_TypeError, "OrvelRegistry.__new__(%S): not a subtype of OrvelRegistry", cls);
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    nb::object self = steal(PyBaseObject_Type.tp_new(type, st.no_args, nullptr));
    set_attr(self, n_lock, steal(lock_make(st.lock_type)));
    nb::object restored = restore(st, cpdir);
    set_attr(self, n_source, restored.is_valid() ? n_ckpt.get() : n_json.get());
    if (restored.is_valid()) {
        set_attr(self, n_nodes, restored);
        // Restored references are sized at every checkpoint, as written ones are.
        if (holds_references(st, restored.ptr())) {
            nb::object lock = get_attr(self, n_lock);
            reinterpret_cast<RegistryLock *>(lock.ptr())->linked.store(true, std::memory_order_relaxed);
        }
    }
    return self;
}

void init_registry(Registry &r, PyObject *cpdir, PyObject *registry) {
    State &st = r.st;
    PyObject *self = r.self;
    wrote(r);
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
}

}  // namespace veltra::regbank
