// cpp/modules/regbank/regbank.hpp: what the rooms of the module veltra.bases.regbank share.
//
// The module is built from one source file per room:
//
//     regbank.cpp     the module's tables: its operations, the classes
//                     OrvelRegistry and Snapshot, module set-up and state
//     registry.cpp    the registry core: its lock, dotted paths, reads,
//                     writes, the node table, the timeline, construction and
//                     loading
//     git.cpp         the git repository of a checkpoint folder: one handle
//                     per folder, commits, reads of committed files
//     checkpoint.cpp  saving checkpoints: a registry's two files, then a commit
//     storable.cpp    what a write takes: values that the checkpoint files hold
//     snapshot.cpp    the registry's snapshots and `Snapshot`, the override
//                     view with its formulas
//
// with the helpers ckpt (the ".ckpt" codec), deepcopy, formula and
// reader_gate (the readers' side of a registry's lock) beside them. The
// operations of the tables name their arguments and hand them to the rooms'
// functions declared here; a room's own helpers stay in it.
#pragma once

#include "veltra/core.hpp"

#include "ckpt.hpp"
#include "reader_gate.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct git_repository;

namespace veltra::regbank {

/// The module's state: what it imported and made at set-up.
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
    PyObject *run_alone = nullptr;            ///< the private failure that sends a read back to run alone (Held)
    PyObject *unstorable = nullptr;           ///< a ValueError: a written value that the checkpoint files cannot hold
};

// ------------------------------------------------------------ shared names
//
// The names that more than one room uses (defined in registry.cpp); every
// other name is declared in the room that uses it.

/// The registry's members: its logger, lock, node table, declared variable
/// patterns, checkpoint path and repository handle.
extern const Name n_log, n_lock, n_nodes, n_regex, n_cpdir, n_cpgit;
/// The four maps of the operation timeline, in their fixed order; "update"
/// and "delete" are also the kinds of `modify` and the operations of that name.
extern const Name n_update, n_delete, n_create, n_remove;
/// The levels of the registry's log.
extern const Name n_debug, n_info, n_warning, n_error;
/// "dict", the map form asked of `query` and `snapshot`; "snapshot", that operation.
extern const Name n_dict, n_snapshot;
/// The empty text.
extern const Name n_empty;
/// `Path.with_suffix` and the suffix ".ckpt" of the node table's file.
extern const Name n_with_suffix, n_ckpt_suffix;

/// The suffix of the temporary file that a checkpoint file's replacement
/// writes first: ".ckpt", which git ignores in the checkpoint folder.
constexpr const char *kTemporarySuffix = ".ckpt";

// ------------------------------------------------------------ text helpers

/// Whether `obj` is a text whose first character is `first`.
inline bool begins_with(PyObject *obj, Py_UCS4 first) noexcept {
    return PyUnicode_Check(obj) && PyUnicode_GET_LENGTH(obj) > 0 && PyUnicode_READ_CHAR(obj, 0) == first;
}

/// The characters `start` to `end` of the str `text`.
inline nb::object substring(PyObject *text, Py_ssize_t start, Py_ssize_t end) {
    return steal(PyUnicode_Substring(text, start, end));
}

/// The position of `ch` in `text` (forward or from the end), or -1.
inline Py_ssize_t find(PyObject *text, Py_UCS4 ch, bool from_end = false) {
    Py_ssize_t at = PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), from_end ? -1 : 1);
    if (at == -2) throw_error();
    return at;
}

// ------------------------------------------- save turns (checkpoint.cpp)

/// The turns of the checkpoints that save into one folder: each takes a
/// ticket while it holds its registry's lock, right after it has taken its
/// content, and writes its files and commits them when its ticket's turn
/// comes, so that they write one at a time, in the order in which they took
/// their content, and none waits for its turn while its checkpoint holds a
/// registry's lock. Like a lock that a thread of the parent held, a turn that a thread
/// of the parent had in a fork never passes in the child.
class SaveTurns {
  public:
    /// A new ticket, the last in line.
    uint32_t take() noexcept { return issued_.fetch_add(1, std::memory_order_relaxed); }
    /// Waits, detached from the interpreter, until `ticket`'s turn comes.
    void wait(uint32_t ticket) noexcept;
    /// Ends the turn that runs now: the next ticket's comes.
    void pass() noexcept;

  private:
    std::atomic<uint32_t> issued_{0};   ///< the next ticket
    std::atomic<uint32_t> serving_{0};  ///< the ticket whose turn it is; the futex word its waiters sleep on
};

// -------------------------------------------- registry lock (registry.cpp)

/// One `query` running on a registry: its arguments, borrowed from its caller.
struct QueryCall {
    PyObject *path, *keyword, *qtype;
    bool parser;
};

struct LinkSizes;

/// The lock of one registry, kept in the registry's slot `__lock`.
struct RegistryLock {
    PyObject_HEAD
    RecursiveMutex mutex;               ///< held by the operations that run alone: writes, reads running Python code
    ReaderGate readers;                 ///< lets the other reads in side by side while nobody runs alone
    std::atomic<uint32_t> reads_alone;  ///< up for each recent read that had to run alone, down for each other
    ForkEpoch epoch;                    ///< the fork generation of the gate's counts (registry.cpp)
    std::atomic<bool> bound;            ///< `switch` bound the registry to a checkpoint file: its writes take only what the files hold
    std::atomic<bool> linked;           ///< a write brought references, or the ".ckpt" file held some: checkpoints size the map form first
    uint64_t writes;                    ///< the writes made so far (under the mutex)
    std::unique_ptr<LinkSizes> link_sizes;  ///< what the last sizing of a root found, while no write came since (under the mutex)
    SaveTurns saves;                    ///< the turns of the checkpoints of a registry without a repository
};

/// Makes the class RegistryLock of `module`.
nb::object new_lock_type(nb::handle module);

/// A new lock of the class `type` (a new reference), or null with an error set.
PyObject *lock_make(PyTypeObject *type) noexcept;

/// Holds the lock of a registry for as long as it lives: alone, as every
/// operation may, or as a reader beside other readers, which only a read
/// that runs no Python code may (it cannot tell the other readers from
/// reads that ran before or after it). A reader that is about to run Python
/// code calls `alone` first.
class Held {
  public:
    enum Mode { alone_mode, reader_mode };

    /// Takes the lock of `self`; a TypeError when `self` has none (it was
    /// not made by OrvelRegistry.__new__). A thread that holds it already
    /// takes it again at once, alone; as a reader it takes it only when the
    /// registry's members are read without running Python code, else alone.
    Held(State &st, PyObject *self, Mode mode = alone_mode);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    RegistryLock *raw() const noexcept { return reinterpret_cast<RegistryLock *>(lock_.ptr()); }

    /// Makes sure that the lock is held alone before the operation runs
    /// Python code. A reader that is the only one inside takes the lock
    /// alone in place, without letting anyone in between, and goes on.
    /// Otherwise it leaves, waits for the lock alone and then fails with the
    /// private failure `State::run_alone`: what it read may have changed
    /// meanwhile, and as it changed nothing, the read starts again from the
    /// beginning, alone (`reading` in regbank.cpp).
    void alone();

    /// In the child of a fork, on its only thread: repairs the locks of the
    /// registries that the forking thread's operations announced themselves
    /// to (registry.cpp). Registered with pthread_atfork.
    static void settle_in_child() noexcept;

  private:
    void take_alone();
    /// Counts this operation among the calling thread's announced ones, or
    /// no longer.
    void link_announced() noexcept;
    void unlink_announced() noexcept;

    /// The calling thread's announced operations that have yet to retire,
    /// innermost first.
    static thread_local Held *innermost_announced_;

    State &st_;
    nb::object lock_;  ///< kept alive while held, whatever happens to the slot
    enum { nothing, reader, by_itself } how_ = nothing;  ///< how it is held
    bool guessed_ = false;     ///< a read that took the lock alone at once, as most recent reads had to
    bool needed_ = false;      ///< the operation asked to run alone
    bool announced_ = false;   ///< counted at the gate as an operation that runs alone, until it retires
    Held *outer_announced_ = nullptr;  ///< the thread's next announced operation outwards
};

/// A registry whose lock the calling thread holds.
struct Registry {
    State &st;       ///< the module's state
    PyObject *self;  ///< the registry
    Held &held;      ///< its lock, held
};

/// The truth of `obj`, which may run its own code: a read that asks a value
/// other than a bool holds the lock alone first.
bool truth_of(Registry &r, PyObject *obj);

// ------------------------------------------------- registry (registry.cpp)

/// Logs `text` at `level` through the registry's logger and returns the
/// logger's answer.
nb::object report(PyObject *self, PyObject *level, nb::handle text);
/// The same for a registry whose lock the thread holds, which it then holds
/// alone: the logger is Python code.
nb::object report(Registry &r, PyObject *level, nb::handle text);

/// The node table of a registry.
nb::object node_table(PyObject *self);

/// The map form of a tree, made by the tree type's own `todict`.
nb::object map_form(PyObject *tree_obj, PyObject *parent);

/// Whether `cpdir` binds a registry to a checkpoint file: it is neither the
/// empty text nor a path without a final component (the empty path, ".").
bool names_file(State &st, PyObject *cpdir);

/// What a path designates: the root node's name and the object.
struct Walked {
    nb::object root;    ///< the root node name
    nb::object object;  ///< the object that the path designates
};

Walked evaluate(Registry &r, PyObject *path);
nb::object parse(Registry &r, PyObject *path);
nb::object query(Registry &r, PyObject *path, PyObject *keyword, PyObject *qtype, bool parser);
nb::object getlink(Registry &r, PyObject *path);
nb::object modify(Registry &r, PyObject *path, PyObject *value, PyObject *mtype, bool withobj);
nb::object update(Registry &r, PyObject *path, PyObject *value);
/// `delete`
nb::object remove_path(Registry &r, PyObject *path);
nb::object setlink(Registry &r, PyObject *path, PyObject *value);
nb::object create(Registry &r, PyObject *node, PyObject *uobj);
nb::object remove(Registry &r, PyObject *node);
void clear(Registry &r);
/// The operation timeline, copied; emptied after the copy when `clear_after`.
nb::object history(Registry &r, bool clear_after);
/// `switch`
void switch_to(Registry &r, PyObject *cpdir);
nb::object load(Registry &r, PyObject *path);
/// `OrvelRegistry.__new__`: a registry of the class `cls` with a lock of its
/// own and, when the ".ckpt" file of `cpdir` can be read, its node table.
nb::object new_registry(State &st, PyObject *cls, PyObject *cpdir);
/// `OrvelRegistry.__init__`
void init_registry(Registry &r, PyObject *cpdir, PyObject *registry);

// ----------------------------------------------------------- git (git.cpp)

/// The git repository of one checkpoint folder, the native part of the
/// class Repository; every registry of a home shares the one handle of its
/// folder.
struct Repository {
    PyObject_HEAD
    git_repository *repo;  ///< the open repository, owned by the handle
    PyObject *weakrefs;    ///< weak references to the handle
    Mutex mutex;           ///< one git operation at a time: a libgit2 repository is not safe for two threads at once
    SaveTurns saves;       ///< the turns of the checkpoints that save into the folder
};

/// Starts libgit2 for the module.
void init_git();

/// Makes the native type of `module` that the class Repository derives from.
nb::object new_repository_core(nb::handle module);

/// The text form of the handle `self`: it names the repository's git folder.
nb::object repository_text(State &st, PyObject *self);

/// `read(commit, name)` of the handle `self`: the bytes of the file `name`
/// (a path from the top of the repository) as the commit `commit` holds it.
/// The factory reads a system's ".json" file at the commit recorded for a
/// task this way. A text that is no commit id is a ValueError, a commit or
/// file that is not there a LookupError, any other git failure a RuntimeError.
nb::object read_committed(State &st, PyObject *self, PyObject *commit, PyObject *name);

/// The repository handle of the checkpoint folder `folder`: the folder's own
/// repository when it holds an entry ".git", else a new non-bare repository
/// initialised there. Never looks for a repository in the folders above.
/// Making a handle removes what writers killed before left in the folder:
/// git's lock files of a commit that never ended, and the temporary files of
/// a checkpoint file's replacement whose writer no longer runs.
nb::object open_repository(State &st, PyObject *folder);

/// The repository handle of a registry, or null when it has none (a new
/// reference otherwise).
PyObject *repository_of(State &st, PyObject *self);

/// Logs a text at a level of a registry's log; answers the logger's answer.
using Report = std::function<nb::object(PyObject *level, nb::handle text)>;

/// Commits the checkpoint folder of the repository handle `handle` for the
/// task `tid`, logging through `log`; `handle` is None for a registry
/// without a repository, and when invalid the handle of the registry `self`
/// is looked up. The commit id, "" when there is nothing to commit (no task
/// id above 0, no repository), or, when the commit failed, the failure text
/// that it logs at error level ("Failed to commit checkpoint: ...").
nb::object commit_for_task(State &st, PyObject *self, PyObject *tid, nb::handle handle, const Report &log);

/// `commit_for_task` for the registry whose lock the thread holds, logging
/// through its log.
nb::object commit(Registry &r, PyObject *tid);

// ------------------------------------- what a write takes (storable.cpp)

/// Refuses, with `State::unstorable` naming the reason, a value that a
/// registry's checkpoint files could not hold once it stands at nesting
/// depth `depth` of the node table (1: a root node's value; a path of n
/// components names a value at depth n). Looks at the value alone.
void check_storable(State &st, PyObject *value, int depth);

/// The size of the JSON text (indent 4) that a value's map form takes in the
/// ".json" file: `fixed` bytes plus `per_level` for each level of nesting
/// around it (the indent of each of its lines).
struct JsonSize {
    double fixed = 0, per_level = 0;
    double at(int depth) const noexcept { return fixed + per_level * depth; }
};

/// Sizes map forms without making them: trees by their members, cells by
/// their data, lists, tuples and maps by their items (each taken under its
/// lock). An object met twice counts twice, as the text writes it twice,
/// but is sized once; a reference text that a map form resolves (a member
/// of a tree) is sized by `reference`, when given, else as the text it is.
class JsonEstimate {
  public:
    using Reference = std::function<JsonSize(PyObject *text)>;
    explicit JsonEstimate(State &st, Reference reference = {}) : st_(st), reference_(std::move(reference)) {}
    /// Counts in `met` each time a tree or a cell is met, sized or not.
    void count_into(std::unordered_map<PyObject *, uint32_t> *met) noexcept { met_ = met; }
    /// The size of `v`; `resolved`: a reference text here is resolved.
    JsonSize value(PyObject *v, bool resolved);
    /// Sizes the tree `parent` as if its member `name` held `with`, as it
    /// will once a write is made (all three borrowed, alive meanwhile).
    void replace(PyObject *parent, PyObject *name, PyObject *with) noexcept {
        parent_ = parent;
        name_ = name;
        with_ = with;
    }

  private:
    State &st_;
    Reference reference_;
    PyObject *parent_ = nullptr, *name_ = nullptr, *with_ = nullptr;  ///< the write sized in place
    std::unordered_map<PyObject *, uint32_t> *met_ = nullptr;  ///< trees and cells met, when counted
    std::unordered_map<PyObject *, JsonSize> known_;  ///< sized objects (per_level < 0: under way)
    std::vector<nb::object> kept_;                      ///< keeps the keys of `known_` alive
};

/// What the last write that brought references found of its root's map
/// form, references expanded, kept while no other write comes: the next such
/// write into the root, to a place that nothing else repeats, adds the size
/// of its value to `text` and sizes no more than that.
struct LinkSizes {
    uint64_t writes = 0;  ///< the count of writes it holds for
    std::string root;     ///< the root node sized
    double text = 0;      ///< at least the bytes of its map form
    /// How often each tree and cell met its map form (identity only: never
    /// read through, and one freed meanwhile at most makes a write size more).
    std::unordered_map<PyObject *, uint32_t> met;
    std::unordered_set<std::string> targets;   ///< the paths that references in it resolve
    std::unordered_set<std::string> under;     ///< these paths and every path above them
};

/// The most that a map form may take in the ".json" file, for what it holds
/// in the ".ckpt" file: 1 MiB, or 1,000 times more.
constexpr double kJsonFloor = 1 << 20;
constexpr double kJsonFactor = 1000;

/// Refuses (ValueError) a value whose map form at nesting depth `depth`
/// would take more of the ".json" file than kJsonFloor and kJsonFactor times
/// `bytes`, its bytes in the ".ckpt" file: deep nesting multiplies the indent of
/// every line, and an object held many times is written each time.
void check_text_size(State &st, PyObject *value, int depth, size_t bytes);

/// Whether the map form of the node table `table`, which no other thread
/// reaches yet (one just read from its file), resolves a reference.
bool holds_references(State &st, PyObject *table);

/// Refuses (ValueError, naming the root) a map form of the registry `r`
/// in which a root, its references expanded, would take more of the
/// ".json" file than kJsonFloor and kJsonFactor times what the root holds,
/// the bound that writes of references are checked against: sized without
/// being made, each referenced path once (registry.cpp).
void check_map_form_size(Registry &r);

/// `check_storable` for a write of the registry `r`, when it is bound to
/// checkpoint files; a registry that lives in memory only (built from a map,
/// a frozen copy) takes any value.
void check_written(Registry &r, PyObject *value, int depth);

/// The map form `map` of a registry (its `snapshot` for "dict") as its
/// ".json" file holds it: the attribute trees and cells that stand inside
/// lists, tuples and maps written as their map form and their values
/// (references resolved through `registry`); the live containers are not
/// changed.
nb::object file_form(State &st, PyObject *map, PyObject *registry);

/// The map form of the registry `registry` (whose lock the thread holds) as
/// its ".json" file holds it: `file_form` of every root node that has a map
/// form, in table order. A root without one (a task node, a plain value) is
/// left out with the line that `snapshot` prints for it; a root whose map
/// form fails (a reference cycle, a container that holds itself) fails the
/// whole form with a ValueError that names the root and the reason.
nb::object file_form_of_nodes(State &st, PyObject *registry);

// -------------------------------------------- checkpoints (checkpoint.cpp)

/// `checkpoint`: takes the locks of `self` and, when it is another registry,
/// of `ckpt` itself, for as long as it takes the content (the bytes of both
/// files); the files are written and committed after they are released.
/// `taken`, when not None, is called once the content is taken and the
/// locks released, before any file is written; the checkpoints of the folder
/// that took their content later wait for this one meanwhile, so it must not
/// wait for one of them (nor checkpoint into the folder itself).
nb::object checkpoint(State &st, PyObject *self, PyObject *save, PyObject *tid, PyObject *ckpt, PyObject *wicom,
                      PyObject *check_, PyObject *taken);

// ------------------------------------------------ snapshots (snapshot.cpp)

/// `snapshot`: the registry's map form ("dict") or a Snapshot over its frozen
/// copy ("registry").
nb::object snapshot(Registry &r, PyObject *stype);

/// `__deepcopy__`: the registry's frozen copy, a registry of its own (its own
/// lock, the same logger and repository handle) holding what this one holds
/// now, taken under its lock; remembered in `memo` when that is a map.
nb::object deep_copy(Registry &r, PyObject *memo);

/// The operations of `Snapshot`.
namespace Snapshot {
void init(State &st, PyObject *self, PyObject *base);
nb::object variable(PyObject *self);
/// The base of the snapshot, which is also what calling it answers.
nb::object base_of(PyObject *self);
nb::object query(State &st, PyObject *self, PyObject *path, PyObject *base);
/// `__merge`
nb::object merge(State &st, PyObject *self, PyObject *root, PyObject *value);
/// `__parse`
nb::object parse(State &st, PyObject *self, PyObject *path);
void update(State &st, PyObject *self, PyObject *path, PyObject *value, PyObject *base);
nb::object setlink(PyObject *self, PyObject *path, PyObject *value);
nb::object getlink(PyObject *self, PyObject *path);
void declare(PyObject *self, PyObject *regex);
nb::object todict(State &st, PyObject *self);
nb::object evaluate(PyObject *self, PyObject *formula);
}  // namespace Snapshot

}  // namespace veltra::regbank
