// cpp/modules/factory/factory.hpp: what the rooms of the module veltra.factory share.
//
// The factory is one class, `AbstractFactory`, whose operations fall into
// rooms, one source file each:
//
//   module.cpp        MANAGER, CLOCK, `_GraphMixIn` and the class itself
//   construction.cpp  constructor, setup, __mixin__, properties, run
//   lifecycle.cpp     the server's life, one generation after another: build,
//                     shutdown, restart, reboot, and what ends with a
//                     generation (its waits, answers, tasks and workers)
//   shared_state.cpp  the shared run state `manager` and `lock`: the one place
//                     that makes, reads, changes and ends them
//   accounts.cpp      the caller's identity: login, system, msgqueue,
//                     registry, adduser
//   intake.cpp        submit, feed, reset; the task runner and the
//                     instruction feeder (_taskx, _instx, proceed)
//   results.cpp       the result watcher (_watch) and result processing
//                     (process, error, finalize)
//   storage.cpp       the storage worker (_final) and its producers: execute,
//                     save, fetch
//   answers.cpp       the answers of blocking reads and whom each is for;
//                     the waits: load, waitfor
//   control.cpp       cancel, suspend, resume
//   graph.cpp         the registry forwarders of `_GraphMixIn` and snapshot
//   figures.cpp       memory, sysinfo, help, progress, getid
#pragma once

#include "veltra/core.hpp"
#include "veltra/procfs.hpp"

#include <atomic>
#include <functional>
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
    PyObject *registry = nullptr;        ///< OrvelRegistry: a save hands its checkpoint the opener of the next-task gate
    PyObject *snapshot = nullptr;        ///< Snapshot
    PyObject *dummy = nullptr;           ///< Dummy: the marker of a result that did not come
    PyObject *deque = nullptr;           ///< collections.deque: the account manager's message queues
    PyObject *memory_of = nullptr;       ///< get_memory_by_pid
    PyObject *trace = nullptr;           ///< trace: appends an error report to a folder's day file
    // the rest of the runtime
    PyObject *pipeline = nullptr;        ///< veltra.pipeline.Pipeline
    PyObject *stage = nullptr;           ///< veltra.pipeline.Stage
    PyObject *await_stages = nullptr;    ///< veltra.pipeline._await_stages: a build's wait for its stage objects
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
/// state, the locks that order its own operations, the server's life and the
/// states of the tasks it runs, the answers of blocking reads and whom they
/// are for, the last CPU reading).
///
/// The answers (answers.cpp): the answer slot "waiter" of the shared run
/// state shows the oldest answer that no wait has taken; those that came
/// after it wait in a box per recipient, in the order they came.
struct Core {
    PyObject_HEAD
    PyObject *owner;       ///< what serves `manager`; it ends when the server is released, or null
    PyObject *transitions; ///< threading.RLock: build, shutdown, restart and reboot run one at a time
    PyObject *flushing;    ///< threading.Lock: one memory-log flush at a time
    PyObject *serving;     ///< threading.RLock: storage requests are taken and served one at a time
    PyObject *marking;     ///< threading.RLock: a task's state (its record's status, and the sets below)
                           ///< changes in one step at a time: its submit, start, cancel, save or cut-off
    PyObject *draining;    ///< threading.RLock: the pipeline's input is drained by one of a cancel and
                           ///< a generation's end at a time
    PyObject *builders;    ///< set of the idents of the threads that wait to begin a build (lifecycle.cpp)
    // The tasks, read and written holding `marking` (lifecycle.cpp):
    PyObject *running;     ///< set of the ids of tasks that the task runner started and that have not ended
    PyObject *closed;      ///< dict from task id to how it ended before its end-of-task result: the
                           ///< status a cancel gave, or the cut-off's text; its later work is dropped
    PyObject *saving;      ///< set of the ids of tasks whose save the storage worker is serving
    // The answers of blocking reads, read and written holding `lock` (answers.cpp):
    PyObject *boxes;       ///< dict from recipient to a list of (sequence number, answer), oldest first;
                           ///< a box that empties is dropped, so no list is empty
    PyObject *slot_tag;    ///< the recipient of the answer in the slot; null when the slot is empty or
                           ///< was written by anything but the server (an answer for any `waitfor`)
    PyObject *reads;       ///< dict from id(request) to [request, state]: the "read" requests queued
                           ///< through `load` or `execute` that the storage worker has not served
    PyObject *tickets;     ///< dict from a fed command's ticket to [the recipient of its answers, how
                           ///< many are to come] (a command fed again by its client brings one more)
    unsigned long long next_seq;   ///< the sequence number of the next boxed answer
    unsigned long long next_ticket;  ///< the last ticket given to a command (under `lock`)
    std::atomic<int> waits[2];           ///< the waits running on each flag ("pipeline", "readfile")
    std::atomic<uint64_t> life;          ///< the server's generation and whether it ended (`Life`)
    std::atomic<bool> queueing;          ///< restarted: work fed now waits for the next build
    std::atomic<bool> workers_expected;  ///< the stage workers should be running (built, not stopped)
    std::atomic<uint64_t> calls;         ///< counts the calls of transitions: each call's place among them
    std::atomic<uint64_t> latest_run;    ///< the place of the latest call among the transitions that
                                         ///< have run (set holding `transitions`)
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
/// A text of the server's own that runs on several lines (a traceback, an
/// error stream) keeps them.
nb::object log_line(PyObject *self, PyObject *level, nb::handle text);

/// `log_line` of a line that quotes a client's text (a user, system, task or
/// status name, an error text that may quote one): logged as one line, with
/// what would break it escaped (`log_one_line`); answers the logged text,
/// or the text as given when the line shows it escaped.
nb::object log_quoting(PyObject *self, PyObject *level, nb::handle text);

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

/// The calling client's address: the tuple of the values of `client()`, afresh.
nb::object client_address(PyObject *self);

/// The user logged in at the caller's address, or invalid when there is none
/// (nothing is logged).
nb::object logged_in_user(PyObject *self);

/// Whom an operation on a task acts for: a client (`cancel`, `save`,
/// `fetch`, `load`, `reset`, `snapshot`), or whoever feeds the task's
/// instructions (`feed`).
enum class Acting { client, feeding };

/// Refuses an operation on task `tid` to a caller that may not act on it,
/// before anything has changed: a caller without a login (KeyError "Please
/// login first ...", through `system`), and (PermissionError, with the
/// warning "Task[<tid>] belongs to another user!" logged) a caller whose
/// user is not the owner of a task that the recorder holds. A task the
/// recorder does not know is nobody's, and so are commands (task id -1): any
/// logged-in caller goes on. For an instruction fed, `named` is the user it
/// names, who must be the caller (PermissionError "Task[<tid>] is fed in the
/// name of another user!"). The server's own monitor threads act for every
/// user and pass. A thread without a login may feed a task that the task
/// runner has started and that has not ended, and the `reset` that such a
/// feed makes passes with it: the concrete server's `run` may hand the
/// feeding to threads of its own. Feeding a task that has ended that way is
/// refused with the cause (ValueError).
void check_owner(State &st, PyObject *self, nb::handle tid, Acting acting = Acting::client, nb::handle named = {});

/// Whether `id` equals -1: the task id of commands (`is_command`), the step
/// id of a task's end-of-task instruction (`is_end_of_task`).
bool is_minus_one(nb::handle id);
inline bool is_command(nb::handle tid) { return is_minus_one(tid); }
inline bool is_end_of_task(nb::handle sid) { return is_minus_one(sid); }

/// Whether the recorder's record of task `tid` reads "Canceled"; a task
/// without a record is not.
bool task_cancelled(PyObject *self, nb::handle tid);

// ------------------------------------------------------------ the server's life (lifecycle.cpp)
//
// A generation lasts from a build to the restart, shutdown or next build
// that ends it; lifecycle.cpp says what belongs to one and how it ends.

/// A moment of the server's life: the number of the current generation (0
/// before the first build) shifted left by one, and in the lowest bit
/// whether it has ended.
using Life = uint64_t;

/// The server's life now.
Life life_of(State &st, PyObject *self);

/// Whether `life` is still the server's life and its generation has not
/// ended: what a wait and a queued command check.
bool still_current(State &st, PyObject *self, Life life);

/// Whether the server takes work: its generation has not ended, or a
/// restart ended it and the work waits for the next build (a server that no
/// build has begun takes work for the first one too). A server that has shut
/// down takes none until it is built again.
bool taking_work(State &st, PyObject *self);

/// Whether `life` marks a generation that has ended: the server is restarted
/// or shut down, and no build has begun the next one yet.
bool life_ended(Life life);

/// Opens the next-task gate, as `proceed()` does, unless the generation
/// `life` has ended meanwhile: its build opens a gate of its own, and an
/// opening from an earlier generation would let a second task run beside the
/// one it started (intake.cpp).
void open_gate_within(State &st, PyObject *self, Life life);

/// The task runner's record of the tasks it started: `started` before it
/// hands a task to `run`, `ended` once the task's end-of-task result came or
/// its start found it cancelled. Holding `marking` where a step must see
/// the sets unchanged.
void task_started(State &st, PyObject *self, nb::handle tid);
void task_ended(State &st, PyObject *self, nb::handle tid);
bool task_running(State &st, PyObject *self, nb::handle tid);

/// How task `tid` ended before its end-of-task result (the status its cancel
/// gave, or why it was cut off), or invalid when it did not.
nb::object task_closed(State &st, PyObject *self, nb::handle tid);

/// Ends task `tid` before its end-of-task result, `how`: its later results
/// are dropped and its save opens no gate. Holding `marking`.
void close_task(State &st, PyObject *self, nb::handle tid, nb::handle how);

/// Whether the later work of task `tid` is nobody's: it was closed, or its
/// record reads "Canceled".
bool task_dropped(State &st, PyObject *self, nb::handle tid);

/// The storage worker's claim to save task `tid`: false, changing nothing,
/// when the task was closed (its save is dropped); else the task leaves the
/// running ones and is being saved until `end_claimed`.
bool claim_end(State &st, PyObject *self, nb::handle tid);
void end_claimed(State &st, PyObject *self, nb::handle tid);
bool task_saving(State &st, PyObject *self, nb::handle tid);

/// Takes what waits in the pipeline's input back to the instruction queue,
/// so that an instruction feeder blocked in its hand-over to workers that
/// are gone returns. Called once the workers are stopped.
void release_input(State &st, PyObject *self);

// ------------------------------------------------------------ the server's own steps (lifecycle.cpp)
//
// A thread is inside the server's own steps while it holds one of the
// server's locks (`Held`) and while it runs a transition. A transition that
// such a thread calls (from code of the concrete server's, the recorder's
// or a user's that the step calls, or from a signal handler that runs
// meanwhile) is owed: it runs on that thread once the thread has left every
// step of the server's (lifecycle.cpp says why).

/// Marks the calling thread as inside the server's own steps for a scope;
/// what was owed to the thread runs as the outermost such scope ends.
class OwnSteps {
  public:
    OwnSteps() noexcept;
    ~OwnSteps();
    OwnSteps(const OwnSteps &) = delete;
    OwnSteps &operator=(const OwnSteps &) = delete;
};

/// Holds one of the server's own locks (`lock`, `serving`, `marking`,
/// `draining`, `flushing`) for a scope, as HoldingLock does, inside the
/// server's own steps: the steps begin before the lock is taken and end
/// after it is let go.
class Held {
  public:
    explicit Held(nb::handle lock) : held_(lock) {}

  private:
    OwnSteps steps_;
    HoldingLock held_;
};

/// Whether the calling thread is inside the server's own steps.
bool in_own_steps() noexcept;

/// Runs `work` once the calling thread has left the server's own steps, or
/// at once when it is in none; owed work runs in the order it was owed.
/// `work` reports its own failures: it must not throw.
void after_own_steps(std::function<void()> work);

// ------------------------------------------------------------ answers (answers.cpp)

/// A "read" request that `execute` queued: its answer is for any
/// `waitfor("readfile")`, unless its generation ends first.
void read_queued(State &st, PyObject *self, nb::handle request);

/// Whether someone still wants the answer to the "read" request `request`;
/// one whose wait has ended, or whose generation ended, is passed over.
bool read_wanted(State &st, PyObject *self, nb::handle request);

/// The answer to the "read" request `request`, which the storage worker
/// served: for the `load` that queued it and still waits, or for any
/// `waitfor("readfile")`; dropped when its wait has ended or its generation
/// ended.
void deliver_read(State &st, PyObject *self, nb::handle request, nb::handle answer);

/// The calling client feeds the command `instruction` while the server's life
/// is `life`: its answer is kept for the client's waits, also when it comes
/// before they wait. False, with nothing kept, when the generation of `life`
/// has ended, or had ended when it was read: the command belongs to no
/// generation, and the caller drops it.
bool command_fed(State &st, PyObject *self, nb::handle instruction, Life life);

/// Whether the command `instruction` is still someone's (the feeder drops
/// one that is not); a command that no client fed through `feed` is.
bool command_live(State &st, PyObject *self, nb::handle instruction);

/// What result processing makes of a result of task -1.
struct Command {
    bool command = false;  ///< it is a command's answer (else a result to record)
    nb::object to;  ///< its recipient; invalid when nobody's any more (dropped)
    Life life = 0;  ///< the generation whose waits it is for
};
Command command_of(State &st, PyObject *self, nb::handle result);

/// A command's answer, for its recipient, unless its generation has ended
/// meanwhile (then it is dropped).
void deliver_command(State &st, PyObject *self, const Command &command, nb::handle answer);

/// A new login at the calling client's address replaces the one before: the
/// answers kept for that client, and those of its commands in flight, are dropped.
void forget_client(State &st, PyObject *self);

/// Drops the answers, tickets and read requests of a generation that ends:
/// every wait of it has ended.
void end_answers(State &st, PyObject *self);

// ------------------------------------------------------------ rooms' helpers, continued

/// The caller's message queue (for the empty text) or the named entry of the
/// account manager's message-queue map: the live one, which the server posts
/// to and takes from.
nb::object message_queue(PyObject *self, PyObject *name);

/// A copy of `value` that shares no container with the server: a dict, a
/// list or a message queue (deque) is copied, each under its own lock, with
/// every such container inside it; other values are answered as they are.
/// What a client operation answers of the server's live maps and queues
/// goes through this, so that nothing a caller does to it reaches the server.
nb::object answer_copy(State &st, nb::handle value);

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

/// Serves the storage requests that wait in the queue, one after the other
/// and after the one the storage worker may be serving, at most `left` of
/// them (counted down as each is served, and up by what serving one queues
/// in this thread, such as a saved task's row): what an ending generation
/// queued (a finished task's row among it) is written before it ends, and
/// what others queue after its end began waits for the storage worker.
void serve_queued(State &st, PyObject *self, Py_ssize_t &left);

/// Ends task `tid`, which a generation's end cut off, as the storage worker
/// ends a task: the recorder saves it "Failed" with `error` as its error
/// stream (its results and the end line in its data file), and its row is
/// written at once. Holding `serving`.
void end_cut_off(State &st, PyObject *self, nb::handle tid, nb::handle error);

// ------------------------------------------------------------ the operations

// the pauses of the task runner's and the result watcher's monitors, each
// ended early by the work its step waits for (intake.cpp, results.cpp)
extern const FunctionDef task_runner_wake_def, watcher_wake_def;
// construction.cpp
extern const FunctionDef init_def, mixin_def, setup_def, account_def, recorder_def, scheduler_def, pipeline_def,
    run_def;
// lifecycle.cpp
extern const FunctionDef build_def, shutdown_def, restart_def, reboot_def;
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
extern const FunctionDef cancel_def, suspend_def, resume_def;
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
