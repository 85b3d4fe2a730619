// cpp/modules/factory/factory.hpp: what the rooms of the module veltra.factory share.
//
// The factory is one class, `AbstractFactory`, whose operations fall into
// rooms, one source file each:
//
//   module.cpp        MANAGER, CLOCK, `_GraphMixIn` and the class itself
//   construction.cpp  constructor, setup, __mixin__, properties, run, build
//   shared_state.cpp  the shared run state `manager` and `lock`: the one place
//                     that makes, reads, changes and ends them
//   accounts.cpp      the caller's identity: login, system, msgqueue,
//                     registry, adduser
//   intake.cpp        submit, feed, reset; the task runner and the
//                     instruction feeder (_taskx, _instx, proceed)
//   results.cpp       the result watcher (_watch) and result processing
//                     (process, error, finalize)
//   storage.cpp       the storage worker (_final) and its producers: execute,
//                     save, fetch, load, waitfor
//   control.cpp       cancel, suspend, resume, shutdown, restart, reboot
//   graph.cpp         the registry forwarders of `_GraphMixIn` and snapshot
//   figures.cpp       memory, sysinfo, help, progress, getid
#pragma once

#include "veltra/core.hpp"
#include "veltra/procfs.hpp"

#include <atomic>
#include <vector>

namespace veltra::factory {

/// What the module keeps: the classes and operations it imports, and its
/// constants. Filled once at load, read-only afterwards.
struct State : ModuleState {
    // tavelink
    PyObject *ilog = nullptr;            ///< sets up the server log
    PyObject *logger = nullptr;          ///< OrvelLogger
    PyObject *dumps = nullptr;           ///< JSON text of a value
    PyObject *loads = nullptr;           ///< value of a JSON text
    // veltra.bases
    PyObject *database = nullptr;        ///< DataBase
    PyObject *account = nullptr;         ///< OrvelAccount
    PyObject *snapshot = nullptr;        ///< Snapshot
    PyObject *dummy = nullptr;           ///< Dummy: the marker of a result that did not come
    PyObject *memory_of = nullptr;       ///< get_memory_by_pid
    PyObject *trace = nullptr;           ///< trace: appends an error report to a folder's day file
    // the rest of the runtime
    PyObject *pipeline = nullptr;        ///< veltra.pipeline.Pipeline
    PyObject *stage = nullptr;           ///< veltra.pipeline.Stage
    PyObject *recorder = nullptr;        ///< veltra.recorder.OrvelRecorder
    PyObject *scheduler = nullptr;       ///< veltra.scheduler.OrvelScheduler
    PyObject *monitor = nullptr;         ///< veltra.thread.MonitorThread
    // the host
    PyObject *context = nullptr;         ///< the fork-server multiprocessing context
    PyObject *empty = nullptr;           ///< queue.Empty
    PyObject *sleep = nullptr;           ///< time.sleep
    PyObject *round = nullptr;           ///< builtins.round
    PyObject *rlock = nullptr;           ///< threading.RLock
    PyObject *plain_lock = nullptr;      ///< threading.Lock
    PyObject *current_thread = nullptr;  ///< threading.current_thread
    PyObject *signature = nullptr;       ///< inspect.signature
    // constants
    PyObject *manager_defaults = nullptr;  ///< MANAGER
    PyObject *clock = nullptr;             ///< CLOCK
    PyObject *core_type = nullptr;         ///< the type of the per-server native state
};

// ------------------------------------------------------------ names shared
//
// Names that more than one room uses; each room declares its own others.

extern const Name n_manager, n_lock, n_log, n_home, n_account, n_recorder, n_scheduler, n_pipeline, n_database,
    n_status, n_next, n_ready, n_index, n_start, n_waiter, n_error, n_info, n_readfile, n_tid, n_sid, n_user,
    n_system, n_priority, n_vault, n_size, n_step, n_put, n_get, n_track, n_self, n_all, n_debug, n_info_level,
    n_warning, n_error_level, n_critical, n_SHUTDOWN, n_RUNNING, n_PENDING, n_CANCELING, n_Canceled, n_Running,
    n_Pending, n_insert, n_replace, n_checkpoint, n_result, n_client, n_timestamp, n_cache, n_exception,
    n_duration, n_lifetime, n_memory, n_admin, n_runtime, n_profile, n_keep, n_task, n_empty_text;

// ------------------------------------------------------------ the object
//
// The members that the class table names live in the instance `__dict__`;
// the private ones under the names a class statement mangles them to.

/// The id of the process that loaded the module, read once at load.
extern long load_pid;

extern const Name n_private_account, n_private_recorder, n_private_scheduler, n_private_pipeline;

/// The two kinds of answer that a blocking read waits for: the recorder's
/// answer to a "read" request (`load`, a wait on "readfile") and the answer
/// of a command (a wait on "pipeline").
enum class Answer : int { read = 0, command = 1 };

/// The processes of the server, as its memory samples count them: the
/// descendants of the server's process, read again once they are older than
/// `kTreeAge` (the listing takes a file per thread of every process), and
/// the figure files that every sample reads, kept open.
struct ProcessTree {
    Mutex mutex;                                  ///< guards the rest
    double read_at = -1e300;                      ///< when the descendants were listed (wall-clock seconds)
    std::vector<procfs::FigureFile> statm;        ///< of the server's process and its descendants then
    procfs::FigureFile meminfo{"/proc/meminfo"};  ///< the machine's memory figures
};

/// The native state of one server, kept in the object's slot `__core`:
/// what the factory needs besides its members (the owner of the shared run
/// state, the locks that order its own operations, the answers held back for
/// blocking reads, the tasks the task runner has started, whether the server
/// has stopped, the last CPU reading).
struct Core {
    PyObject_HEAD
    PyObject *owner;       ///< what serves `manager`; it ends when the server is released, or null
    PyObject *stopping;    ///< threading.RLock: shutdowns run one after the other
    PyObject *waiting[2];  ///< threading.Lock per kind of answer: one wait of a kind at a time
    PyObject *flushing;    ///< threading.Lock: one memory-log flush at a time
    PyObject *marking;     ///< threading.RLock: a task's status is read and changed by one of `cancel`
                           ///< and the task's start (`reset`) at a time
    PyObject *running;     ///< set of the ids of tasks that the task runner started and that have not ended
    PyObject *parked[2];   ///< per kind, an answer that came while the slot held one of the other kind, or
                           ///< null; read and written holding `lock`
    int slot_kind;         ///< the kind of the answer in the slot "waiter", -1 when unknown (written by
                           ///< anything else, or empty); read and written holding `lock`
    std::atomic<bool> stopped;           ///< `shutdown` has run and no `build` came since: no more work
    std::atomic<bool> workers_expected;  ///< the stage workers should be running (built, not stopped)
    std::atomic<double> next_liveness;   ///< when the result watcher looks at the workers next
    std::atomic<uint32_t> gate_openings; ///< counts the openings of the next-task gate; the task runner's
                                         ///< pause sleeps on it
    std::atomic<uint32_t> gate_seen;     ///< the openings the task runner's last pause saw
    std::atomic<long long> state_seen;   ///< the changes of the shared run state that the result watcher
                                         ///< saw before it last read "ready"; -1 when the form cannot tell
    ProcessTree *tree;     ///< the processes its memory samples count; owned
    Mutex cpu_mutex;       ///< guards the last CPU reading
    unsigned long long cpu_busy;   ///< busy jiffies of the last reading
    unsigned long long cpu_total;  ///< all jiffies of the last reading
};

/// The native state of `self`; TypeError for an object that `AbstractFactory`
/// did not make.
Core &core_of(State &state, PyObject *self);

/// Makes the native state of a new server object.
nb::object make_core(State &state);

// ------------------------------------------------------------ shared run state

/// Makes the shared run state of a new server in the form that `module`'s
/// setting `shared_state` names: `lock` and `manager` with the process that
/// serves them; `owner` receives what ends that process.
void make_shared_state(State &state, PyObject *module, nb::object &lock, nb::object &manager, nb::object &owner);

/// `manager[key]`; throws what the read raises.
nb::object shared_read(PyObject *self, PyObject *key);

/// `manager[key]`, or invalid when the entry is missing (the state is not
/// seeded: before the first build, after a restart).
nb::object shared_read_optional(PyObject *self, PyObject *key);

/// `manager[key] = value` without `lock`.
void shared_write(PyObject *self, PyObject *key, nb::handle value);

/// `manager[key] = value` while holding `lock`.
void shared_write_locked(PyObject *self, PyObject *key, nb::handle value);

/// The count of changes of the shared run state, which `wait_for_change`
/// waits on; -1 when its form cannot tell (the host's manager map).
long long shared_changes(PyObject *self);

/// Waits until the shared run state has changed since the count `seen`, for
/// at most `seconds`; a plain pause when the form cannot tell (`seen` -1).
void wait_for_change(State &st, PyObject *self, long long seen, double seconds);

/// Whether the shared "status" reads "SHUTDOWN" (false while it is missing).
bool shutting_down(PyObject *self);

/// Whether the shared run state is seeded: its "status" exists (not before
/// the first build, nor after a restart until the next build).
bool seeded(PyObject *self);

// ------------------------------------------------------------ rooms' helpers

/// The factory's logger line at `level` (a level name); the logged text.
nb::object log_line(PyObject *self, PyObject *level, nb::handle text);

/// The account manager, the recorder, the scheduler or the pipeline.
nb::object account_of(PyObject *self);
nb::object recorder_of(PyObject *self);
nb::object scheduler_of(PyObject *self);
nb::object pipeline_of(PyObject *self);

/// The caller's login pair's user (`which` "self") or system (any other
/// text), through the object's own `system` operation.
nb::object caller(PyObject *self, PyObject *which);

/// Whether the calling thread is one of the server's four monitor threads.
bool on_own_thread(State &st, PyObject *self);

/// Whom an operation on a task acts for: a client (`cancel`, `save`,
/// `fetch`, `load`, `reset`, `snapshot`), or whoever feeds the task's
/// instructions (`feed`).
enum class Acting { client, feeding };

/// Refuses (PermissionError, with the warning "Task[<tid>] belongs to another
/// user!" logged) a client's operation on a task that the recorder holds for
/// another user; for a task it holds, a caller without a login is refused by
/// `system`. A task the recorder does not know is nobody's, and so are
/// commands (task id -1): the operation goes on. The server's own monitor
/// threads act for every user and pass. A thread without a login may feed a
/// task that the task runner has started and that has not ended: the
/// concrete server's `run` may hand the feeding to threads of its own.
void check_owner(State &st, PyObject *self, nb::handle tid, Acting acting = Acting::client);

/// The task runner's own record of the tasks it started: `started` before it
/// hands a task to `run`, `ended` once the task's end-of-task result came,
/// its start found it cancelled, or a cancel stopped it.
void task_started(State &st, PyObject *self, nb::handle tid);
void task_ended(State &st, PyObject *self, nb::handle tid);
bool task_running(State &st, PyObject *self, nb::handle tid);

/// Puts an answer of `kind` into the answer slot "waiter" holding `lock`.
/// While the slot holds an answer of the other kind that no one has taken
/// yet, the answer waits beside it for a wait of its own kind instead of
/// replacing it.
void deliver_answer(State &st, PyObject *self, Answer kind, nb::handle answer);

/// Whether the server has stopped: `shutdown` has run and no `build` since.
bool stopped(State &st, PyObject *self);

/// The read lock of the pipeline's input `input` when a worker stopped while
/// it held it (a worker terminated in the microseconds in which it takes an
/// item keeps it taken for good), else invalid. A free lock is only tried
/// and released again, so an input that works keeps what it holds.
nb::object stuck_read_lock(nb::handle input);

/// Takes what waits in the pipeline's input back to the instruction queue,
/// so that an instruction feeder blocked in its hand-over to workers that
/// are gone returns. Called once the workers are stopped.
void release_input(PyObject *self);

/// The caller's message queue or the named entry, through the object's own
/// `msgqueue` operation.
nb::object message_queue(PyObject *self, PyObject *name);

/// `map` merged behind `base`: a new map with `base`'s entries, then those of
/// `extra` (existing keys replaced in place).
nb::object merged(nb::handle base, nb::handle extra);

/// Takes the next item of a blocking queue operation `take(timeout)` that
/// raises queue.Empty on a time-out, waiting in slices so that the monitor
/// that waits notices a shutdown: invalid when the shared status turned to
/// "SHUTDOWN" before anything came.
template <typename Take>
nb::object take_or_stop(State &state, PyObject *self, Take &&take);

/// The wait slice of a monitor that waits on an empty queue.
constexpr double kWaitSlice = 0.05;

/// Counts every registry of the server's accounts and checkpoints each with
/// its defaults (files written, no commit): what shutdown and reboot save.
void checkpoint_all(PyObject *self);

// ------------------------------------------------------------ the operations

// the pauses of the task runner's and the result watcher's monitors, each
// ended early by the work its step waits for (intake.cpp, results.cpp)
extern const FunctionDef task_runner_wake_def, watcher_wake_def;
// construction.cpp
extern const FunctionDef init_def, mixin_def, setup_def, account_def, recorder_def, scheduler_def, pipeline_def,
    build_def, run_def;
// accounts.cpp
extern const FunctionDef adduser_def, login_def, msgqueue_def, registry_def, system_def;
// graph.cpp
extern const FunctionDef snapshot_def;
extern const FunctionDef *const graph_defs[11];
// intake.cpp
extern const FunctionDef submit_def, feed_def, reset_def, taskx_def, instx_def, proceed_def;
// results.cpp
extern const FunctionDef watch_def, process_def, error_def, finalize_def;
// storage.cpp
extern const FunctionDef final_def, execute_def, save_def, fetch_def, load_def, waitfor_def;
// control.cpp
extern const FunctionDef cancel_def, suspend_def, resume_def, shutdown_def, restart_def, reboot_def;
// figures.cpp
extern const FunctionDef memory_def, sysinfo_def, help_def, progress_def, getid_def;

// ------------------------------------------------------------ templates

template <typename Take>
nb::object take_or_stop(State &state, PyObject *self, Take &&take) {
    nb::object slice = steal(PyFloat_FromDouble(kWaitSlice));
    for (;;) {
        nb::object item;
        nb::object timed_out = failure_of(state.empty, [&] { item = take(slice); });
        if (!timed_out.is_valid()) return item;
        if (shutting_down(self)) return {};
    }
}

}  // namespace veltra::factory
