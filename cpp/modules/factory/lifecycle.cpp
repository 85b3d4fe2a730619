// cpp/modules/factory/lifecycle.cpp: the server's life, one generation after another.
//
// A generation lasts from a `build` to the restart, shutdown or next build
// that ends it. What a generation started belongs to it and ends with it:
//
//   the waits          `waitfor` and `load` (answers.cpp) keep the life they
//                      began in and answer "server not ready!" once it is over
//   commands and reads a command fed, with the answer that comes back for it,
//                      and a "read" queued, with its answer, are dropped
//   answers            every answer that no wait has taken is dropped
//   running tasks      a task that the task runner started and whose end has
//                      not come ends "Failed", the cut-off's text in its error
//                      stream, in its record, its data file and its row
//   workers            the stage workers are stopped, and what waits in the
//                      pipeline's input goes back to the instruction queue
//   storage requests   what the generation queued (saves, rows) is written
//
// `end_generation` below does all of it, in that one place, for the three
// steps that end a generation:
//
//   shutdown  ends it, saves every registry, writes the memory log and lets
//             the concrete server end; the server takes no more work (feeds
//             are dropped, the task runner and the feeder idle) until a build
//   restart   ends it and empties the shared run state for a later build
//             (the concrete server's `start` may build at once); work fed
//             after it waits for that build
//   build     ends the one that runs, if any, then begins the next: seeds the
//             shared run state, builds and starts the pipeline's workers,
//             waits until each has made its stage object, and starts the
//             monitors that are not running. It checks what it was given
//             before it ends anything; one that fails after it began the
//             next generation (a worker that cannot start or cannot make its
//             stage) ends that one at once and writes the status "SHUTDOWN":
//             the server says that it does not run, everywhere alike
//
// The transitions run one at a time, under `Core::transitions`: a second
// one waits until the first has returned, so that two begun at once end as
// the same two one after the other would. Each marks the generation ended
// only once it holds the lock: the mark says that the workers are stopped,
// which a build relies on when it decides whether to end the generation it
// replaces. A build waits outside the lock for the monitors that a
// "SHUTDOWN" ends, as the result watcher's shutdown on its way out takes it;
// it does not wait for a monitor that waits to begin a build itself (from a
// hook), which is on no way out, and would wait for it in turn.
//
// The server calls code of the concrete server's, of the recorder's and of
// its users', and any of it may call a transition:
//
//   run           the task runner, holding no lock of the server's
//   start         a restart, once its own work is done and the transitions
//                 lock let go
//   terminate     a reboot, before its own work, with the lock let go
//   finalize      the storage worker, once it has let go of `serving` (for a
//                 save that a transition served: once that transition is over)
//   signal.set    the result watcher, once it has let go of `lock`
//
// A transition called from these runs at once, in their thread or in one
// they wait for. Whether any other call runs at once or is owed depends on
// where the thread is, not on who calls: it is owed while the thread is
// inside the server's own steps, that is while it holds one of the server's
// locks (`lock`, `serving`, `marking`, `draining`, `flushing`) or does a
// transition's own work. There run `terminate` of a shutdown (its last
// step: the status "SHUTDOWN" it writes is for the generation that the
// shutdown ended, never for one that a build begins meanwhile), the
// recorder's save, what a user's values run when they are read or pickled
// under a lock (a stage's arguments), a signal handler that runs meanwhile,
// and whatever the server calls under a lock of its own: its logger, and
// the operations of the server that a concrete server may redefine
// (`client` through `system`, `track`, `proceed`, `reset`, `execute`,
// `error`, `registry`, `memory`). The same logger, or the same redefined
// operation, called where the thread holds none of these (the result
// watcher's `error` for a finished task, a client's own call) runs a
// transition at once. An owed transition answers None at once and runs in
// that thread once the thread has left the server's steps, after the
// transition or the step that it interrupted.
//
// An owed transition keeps its place among the calls of transitions, and
// the generation it was called in: each call takes a place as it is made.
// When it runs, it is dropped (logged) if a transition called after it has
// run first and ended that generation (or began another), since running it
// would undo that later call: the call that came last decides. A later call
// that changed nothing (the result watcher's shutdown on its way out, of a
// server that has shut down) leaves the owed one its turn.
//
// A generation's end, once begun, is finished whatever interrupts it: an
// interrupt (a Ctrl-C's KeyboardInterrupt, a handler's SystemExit) that
// lands in one of its waits (`serving`, `draining`, the workers' end) or
// in the Python code it calls cuts that one step, which is begun again; the
// interrupt reaches the caller once the end is over (for a shutdown, after
// `terminate`; a restart then does not call `start`, and a build does not
// begin its generation). So a task that an end cut off is never continued
// in a later generation. One that lands in a wait before the end begins
// (the transitions lock, the monitors' way out) stops the call there,
// having changed nothing. A monitor that has left its loop ("SHUTDOWN", or
// a failed step) is on its way out: a build, even one made in that very
// thread by what its way out calls, starts a new monitor in its place.
// The shutdown such a monitor comes to after a build has replaced it (a
// client restarted and built meanwhile) is for the generation it saw end,
// and is dropped.
//
// So none waits for itself. A transition waits for the transitions lock,
// for the server's other locks, for stage workers to end, and in a build for
// the monitors on their way out. A lock is held only inside the server's own
// steps, which never wait for a transition (one they call is owed) and never
// call out to code that could, with it held, except as owed; so whoever
// holds it lets it go. The transitions lock is held by a transition's own
// work alone, which waits for no transition either. And a build waits for no
// monitor that waits for a build.
// Beside a transition run:
//
//   the monitors' steps and the clients' operations, each of which takes
//                      its work in one step with the life word (below) and
//                      leaves it when the word has moved on
//   the storage request under way, which the end of a generation waits for
//                      (`serving`) before it cuts off the tasks: a task that
//                      a generation started is either saved in it, its save
//                      claimed before the end, or cut off by it, never both
//   a cancel's drain of the pipeline's input, which the end waits for
//                      before it looks at the input (`draining`)
//
// A pipeline powered off by hand (`pipeline.power("off")`) stops its workers
// only: its generation goes on without them until one of the steps above
// ends it. `reboot` replaces the process, and with it everything of the
// server. One that fails leaves the generation running as it was while its
// stage workers all run; when the concrete server's `terminate` stopped
// them, the generation cannot go on and ends as a failed build's does.
//
// The server's life is one word (`Core::life`): the generation's number
// shifted left by one, and whether it has ended in the lowest bit. A wait, a
// fed command, an answer on its way and a cancel's opening of the next-task
// gate carry the word they began with, and what they do is decided in one
// hold of `lock` with a look at the word now, under which the word changes:
// each is either part of the generation it began in, or dropped. Tasks and
// their instructions queued before the first build, or after a restart, wait
// for the next build; a command is answered only in the generation it was
// fed in, since its answer is for waits of that generation (answers.cpp).
#include "factory.hpp"

#include "veltra/files.hpp"

#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

namespace veltra::factory {

namespace {

const Name n_power{"power"}, n_off{"off"}, n_terminate{"terminate"}, n_itself{"itself"}, n_started{"started"},
    n_start_op{"start"}, n_memory_op{"memory"}, n_iqueue{"iqueue"}, n_values{"values"}, n_flush{"flush"},
    n_release{"release"}, n_acquire{"acquire"}, n_timeout{"timeout"}, n_rlock{"_rlock"}, n_Queue{"Queue"},
    n_clear{"clear"}, n_inst{"inst"}, n_any_user{"*"}, n_registry_op{"registry"}, n_initialize{"initialize"},
    n_target{"target"}, n_name{"name"}, n_daemon{"daemon"}, n_parent{"parent"}, n_wake{"wake"}, n_join{"join"},
    n_is_alive{"is_alive"}, n_pool{"pool"}, n_pid{"pid"}, n_ident{"ident"}, n_powered_off{"_powered_off"},
    n_ending{"_ending"}, n_qsize{"qsize"}, n_kill{"kill"};

constexpr Life kEnded = 1;

// ------------------------------------------------------------ interrupts

/// How often one step of a generation's end is begun again after an
/// interrupt cut it, before the interrupt goes on to the caller at once.
constexpr int kRetries = 1000;

/// The interrupts (KeyboardInterrupt, SystemExit: what a signal handler
/// raises, in the main thread, in any wait or Python call) that land in a
/// transition's work once the generation's end has begun. A step that one
/// cuts is begun again, so that the end is finished; the first interrupt
/// reaches the caller afterwards (`deliver`), the later ones are logged.
/// Ordinary errors go on at once, as before.
class Interrupts {
  public:
    explicit Interrupts(PyObject *self) : self_(self) {}
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    /// Runs `step` until it has run without an interrupt. The step must be
    /// one that can be begun again from where an interrupt left it.
    template <typename Step>
    void finish(Step &&step) {
        for (int tries = 0;; ++tries) {
            nb::object failure = failure_of(PyExc_BaseException, step);
            if (!failure.is_valid()) return;
            if (PyObject_TypeCheck(failure.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_Exception)) ||
                tries >= kRetries) {
                PyErr_SetRaisedException(failure.release().ptr());
                throw_error();
            }
            keep(failure);
        }
    }

    /// Whether an interrupt was kept.
    bool pending() const noexcept { return first_.is_valid(); }

    /// Raises the first interrupt that was kept, if any.
    void deliver() {
        if (!first_.is_valid()) return;
        PyErr_SetRaisedException(first_.release().ptr());
        throw_error();
    }

  private:
    void keep(nb::object &failure) {
        if (!first_.is_valid()) {
            first_ = std::move(failure);
            return;
        }
        failure_of(PyExc_BaseException, [&] {
            log_line(self_, n_warning,
                     format("A further interrupt (%U) came while the generation ended: the end goes on",
                            error_kind(failure).ptr()));
        });
    }

    PyObject *self_;
    nb::object first_;
};

// ------------------------------------------------------------ the order of calls

/// A transition's place among the calls of transitions, taken as it is called.
uint64_t call_place(State &st, PyObject *self) { return core_of(st, self).calls.fetch_add(1) + 1; }

/// When a transition runs: its place among the calls, whether it was owed,
/// and the server's life when it was called.
struct Turn {
    uint64_t place;
    bool owed;
    Life life;
};

/// Whether the transition `name` called at `turn` may run now, holding the
/// transitions lock: one that was owed is dropped, and logged, when a
/// transition called after it has run already and the server's life has
/// moved on since it was called (the later call ended the generation it was
/// called in, or began another): it would undo the later call. A later call
/// that changed nothing (a second shutdown of a server that has shut down,
/// as the result watcher's on its way out) leaves it its turn. One that runs
/// marks its place as the latest run.
bool takes_its_place(State &st, PyObject *self, const char *name, const Turn &turn) {
    Core &core = core_of(st, self);
    const uint64_t latest = core.latest_run.load();
    const uint64_t place = turn.place;
    if (turn.owed && latest > place && core.life.load() != turn.life) {
        log_line(self, n_warning,
                 format("The %s that was owed to one of the server's own steps is dropped: a transition "
                        "called after it has run first",
                        name));
        return false;
    }
    if (place > latest) core.latest_run.store(place);
    return true;
}

// ------------------------------------------------------------ the server's own steps

/// What the calling thread is inside of: how deep it is in the server's own
/// steps, and the work owed to it until it has left them.
struct ThreadSteps {
    int depth = 0;
    std::deque<std::function<void()>> owed;
};

thread_local ThreadSteps thread_steps;

/// Steps out of the server's own steps for a scope, to call a hook that a
/// transition calls once its own work is done (`start`, `terminate`): the
/// hook is none of the server's steps, and a transition that it calls runs
/// at once. What was owed before stays owed until the steps end.
class StepsAside {
  public:
    StepsAside() noexcept
        : depth_(std::exchange(thread_steps.depth, 0)), owed_(std::exchange(thread_steps.owed, {})) {}
    ~StepsAside() {
        thread_steps.depth = depth_;
        thread_steps.owed = std::move(owed_);
    }
    StepsAside(const StepsAside &) = delete;
    StepsAside &operator=(const StepsAside &) = delete;

  private:
    int depth_;
    std::deque<std::function<void()>> owed_;
};

/// Owes the transition `name` of `self`, called on a thread inside the
/// server's own steps, to that thread (`run` runs it then); whether it did.
/// A transition called there could wait for a lock that its own thread
/// holds, or for a transition of another thread that waits for that lock.
bool owed_transition(PyObject *self, const char *name, std::function<void()> run) {
    if (!in_own_steps()) return false;
    nb::object server = nb::borrow(self);
    log_line(self, n_info_level,
             format("%s was called inside one of the server's own steps: it runs once that step is over", name));
    after_own_steps([server, name, run = std::move(run)] {
        nb::object failure = failure_of(PyExc_BaseException, run);
        if (!failure.is_valid()) return;
        failure_of(PyExc_BaseException, [&] {
            log_quoting(server.ptr(), n_error_level,
                        format("The %s that was called inside one of the server's own steps failed: %U", name,
                               error_text(failure).ptr()));
        });
    });
    return true;
}

/// A transition without arguments, `name`, of the server that `c` calls it
/// on: `now` runs it, at once or, when it is owed, later.
nb::object transition_of_server(Call &c, const char *name, nb::object (*now)(State &, PyObject *, Turn)) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    nb::object server = nb::borrow(self);
    const Turn turn{call_place(st, self), true, life_of(st, self)};
    if (owed_transition(self, name, [&st, server, now, turn] { now(st, server.ptr(), turn); })) return {};
    return now(st, self, Turn{turn.place, false, turn.life});
}

// ------------------------------------------------------------ the monitors

/// The worker steps, in the order `build` makes their monitors; a monitor is
/// stored under the step's second letter followed by "th".
constexpr const char *kSteps[] = {"_taskx", "_instx", "_watch", "_final"};

/// What ends each monitor's pause early, in the order of `kSteps`: the
/// task runner waits for the gate, the result watcher for a counted result;
/// the instruction feeder and the storage worker wait in their queues.
const FunctionDef *const kWakes[] = {&task_runner_wake_def, nullptr, &watcher_wake_def, nullptr};

/// The monitor thread stored under `member`, or invalid when there is none.
nb::object monitor_of(PyObject *self, PyObject *member) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(self, member, &found));
    return nb::steal(found);
}

/// How long a build waits for the monitors of a server that is shutting down to end.
constexpr double kMonitorsEnd = 60.0;

/// The monitor threads of the server other than the calling thread and
/// those that wait to begin a build themselves: such a monitor is not on
/// its way out, and a build that waited for it would wait for itself when
/// it waits for this one.
std::vector<nb::object> other_monitors(State &st, PyObject *self) {
    nb::object current = call(st.current_thread);
    PyObject *builders = core_of(st, self).builders;
    std::vector<nb::object> others;
    for (const char *step : kSteps) {
        nb::object thread = monitor_of(self, format("%cth", step[1]).ptr());
        if (!thread.is_valid() || thread.ptr() == current.ptr()) continue;
        if (check(PySet_Contains(builders, get_attr(thread, n_ident).ptr())) == 1) continue;
        others.push_back(std::move(thread));
    }
    return others;
}

/// Whether a monitor other than the calling thread is still running while
/// the shared status reads "SHUTDOWN": it is on its way out.
bool monitors_ending(State &st, PyObject *self) {
    if (!shutting_down(self)) return false;
    for (const nb::object &thread : other_monitors(st, self))
        if (truth(call_method(thread, n_is_alive))) return true;
    return false;
}

/// Waits until the monitors that the shared status "SHUTDOWN" ends have
/// ended: on its way out the result watcher shuts the server down, which
/// must not stop the build that comes after it, and no monitor may take the
/// status that the build seeds for its own. Answers whether none is left
/// running (a monitor stuck in a step for longer than `kMonitorsEnd` is left
/// to itself, as the build then goes on).
bool await_ending_monitors(State &st, PyObject *self) {
    if (!shutting_down(self)) return true;
    nb::object limit = steal(PyFloat_FromDouble(kMonitorsEnd));
    for (const nb::object &thread : other_monitors(st, self)) call_method(thread, n_join, limit);
    return !monitors_ending(st, self);
}

/// Marks the calling thread, for a scope, as one that waits to begin a build.
class Building {
  public:
    Building(State &st, PyObject *self)
        : builders_(nb::borrow(core_of(st, self).builders)),
          ident_(steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()))) {
        check(PySet_Add(builders_.ptr(), ident_.ptr()));
    }
    ~Building() {
        PyObject *pending = PyErr_GetRaisedException();
        if (PySet_Discard(builders_.ptr(), ident_.ptr()) < 0) PyErr_WriteUnraisable(builders_.ptr());
        PyErr_SetRaisedException(pending);
    }
    Building(const Building &) = delete;
    Building &operator=(const Building &) = delete;

  private:
    nb::object builders_, ident_;
};

/// Takes the transitions lock for a build, into `held`. The monitors that a
/// "SHUTDOWN" ends are waited for outside it, since the result watcher's
/// shutdown on its way out takes it too; once it is held, a status that
/// turned to "SHUTDOWN" meanwhile sends the build back to wait again.
void hold_for_build(State &st, PyObject *self, std::optional<HoldingLock> &held) {
    Core &core = core_of(st, self);
    Building building(st, self);
    for (;;) {
        const bool ended = await_ending_monitors(st, self);
        held.emplace(core.transitions);
        if (!ended || !monitors_ending(st, self)) return;
        held.reset();
    }
}

/// Whether the monitor `thread` has left its loop (it read "SHUTDOWN", or its
/// step failed) and only ends now: what it still does on its way out (the
/// result watcher's shutdown, a failed step's report) may build the server
/// again, in its own thread, which must not keep it as a monitor.
bool on_its_way_out(nb::handle thread) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(thread.ptr(), n_ending, &found));
    nb::object ending = nb::steal(found);
    return ending.is_valid() && truth(ending);
}

/// Whether the calling thread is a monitor on its way out that a build has
/// since replaced: what it still does for the generation it saw end (the
/// result watcher's shutdown, a failed step's) belongs to that generation,
/// which is over, and must not end the one the build began.
bool replaced_on_its_way_out(State &st, PyObject *self) {
    nb::object current = call(st.current_thread);
    if (!on_its_way_out(current)) return false;
    for (const char *step : kSteps) {
        nb::object thread = monitor_of(self, format("%cth", step[1]).ptr());
        if (thread.is_valid() && thread.ptr() == current.ptr()) return false;
    }
    return true;
}

/// Starts a monitor for every worker step whose monitor is not running: one
/// that has ended (the status read "SHUTDOWN", or its step failed), or is on
/// its way out, is made anew.
void start_monitors(State &st, PyObject *module, PyObject *self) {
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const char *step = kSteps[i];
        const char letter = step[1];
        nb::object member = format("%cth", letter);
        nb::object running = monitor_of(self, member.ptr());
        if (running.is_valid() && truth(call_method(running, n_is_alive)) && !on_its_way_out(running)) continue;
        nb::object target = steal(PyObject_GetAttrString(self, step));
        nb::object name = format("%c/Monitor", letter - 'a' + 'A');
        nb::object wake = kWakes[i] ? make_closure(module, *kWakes[i], kWakes[i]->name, self) : nb::none();
        nb::object thread = call_kw(st.monitor, {},
                                    {{n_target, target.ptr()}, {n_name, name.ptr()}, {n_daemon, Py_False},
                                     {n_parent, self}, {n_wake, wake.ptr()}});
        check(PyObject_SetAttr(self, member.ptr(), thread.ptr()));
    }
}

// ------------------------------------------------------------ the pipeline's input

/// The read lock of the pipeline's input `input` when a worker stopped while
/// it held it (a worker terminated in the microseconds in which it takes an
/// item keeps it taken for good), else invalid. A free lock is only tried
/// and released again, so an input that works keeps what it holds. Only
/// asked while no reader of this process takes from the input (`draining`).
nb::object stuck_read_lock(nb::handle input) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(input.ptr(), n_rlock, &found));
    if (!found) return {};
    nb::object read_lock = nb::steal(found);
    nb::object wait = steal(PyFloat_FromDouble(1.0));
    if (truth(call_kw(get_attr(read_lock, n_acquire).ptr(), {}, {{n_timeout, wait.ptr()}}))) {
        call_method(read_lock, n_release);
        return {};
    }
    return read_lock;
}

/// Gives the pipeline a new input when the current one cannot be read, so
/// that the workers of a new build do not wait on its read lock for ever.
void renew_stuck_input(State &st, PyObject *self, nb::handle pipeline) {
    Held no_drain(core_of(st, self).draining);
    if (!stuck_read_lock(get_attr(pipeline, n_iqueue)).is_valid()) return;
    nb::object capacity = steal(PyLong_FromLong(1));
    set_attr(pipeline, n_iqueue, call_method(st.context, n_Queue, capacity));
    log_line(self, n_warning, str("The pipeline's input was locked by a stopped worker: a new input replaces it"));
}

// ------------------------------------------------------------ ending a generation

/// What ends a generation, as its cut-off tasks' error streams name it.
enum class Ending { shutdown, restart, rebuild, failed_build, failed_reboot };

const char *cause_of(Ending how) {
    switch (how) {
        case Ending::shutdown: return "a shutdown";
        case Ending::restart: return "a restart";
        case Ending::rebuild: return "a new build";
        case Ending::failed_build: return "a build that failed";
        case Ending::failed_reboot: return "a reboot that failed";
    }
    return "";
}

/// Marks the current generation ended: from here on its waits answer "server
/// not ready!", feeds are dropped and the task runner and the feeder take
/// nothing. The stage workers stop on purpose, so the result watcher does not
/// take their end for a fault.
void mark_ended(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    {
        Held held(get_attr(self, n_lock));
        core.life.fetch_or(kEnded);
    }
    core.queueing.store(false);
    core.workers_expected.store(false);
}

/// Ends every task that the task runner started and whose end has not come:
/// its queued instructions go, and it ends "Failed" with the cause in its
/// error stream. Commands still queued go with their generation. Holding
/// `serving`, after what was queued for storage is written (the task's row
/// among it).
void cut_off_tasks(State &st, PyObject *self, Ending how, Interrupts &interrupts) {
    Core &core = core_of(st, self);
    nb::object tids;
    // The tasks are closed in one step, and each closed one is ended after
    // it in steps of its own, each finished whatever interrupts it.
    interrupts.finish([&] {
        Held one_step(core.marking);
        tids = steal(PySequence_List(core.running));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tids.ptr()); ++i) {
            PyObject *tid = PyList_GET_ITEM(tids.ptr(), i);
            close_task(st, self, tid, format("cut off by %s", cause_of(how)));
        }
    });
    nb::object scheduler = scheduler_of(self);
    nb::object commands = steal(PyLong_FromLong(-1));
    interrupts.finish([&] { call_method(scheduler, n_clear, commands, n_any_user.get()); });
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tids.ptr()); ++i) {
        PyObject *tid = PyList_GET_ITEM(tids.ptr(), i);
        interrupts.finish([&] { call_method(scheduler, n_clear, tid, n_any_user.get()); });
        nb::object text = format("Task[%S] was cut off by %s before its end", tid, cause_of(how));
        interrupts.finish([&] { log_quoting(self, n_error_level, text); });
        interrupts.finish([&] { end_cut_off(st, self, tid, text); });
    }
}

/// Stops the stage workers of `pipeline` that have started. The pipeline's
/// power-off stops them all; it fails on a worker that never started (the
/// host's process refuses to terminate it), so a pool whose workers did not
/// all start (a build that failed half way) has its started ones stopped
/// here, marked first as the power-off marks them. A pipeline of the
/// deployment's own, without a pool, is powered off as it is.
void stop_workers(nb::handle pipeline) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(pipeline.ptr(), n_pool, &found));
    nb::object pool = nb::steal(found);
    if (!pool.is_valid()) {
        call_method(pipeline, n_power, n_off.get());
        return;
    }
    std::vector<nb::object> started;
    size_t workers = 0;
    nb::object stages = steal(PySequence_List(pool.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.ptr()); ++i) {
        nb::object stage = steal(PySequence_List(PyList_GET_ITEM(stages.ptr(), i)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(stage.ptr()); ++j) {
            ++workers;
            nb::object worker = nb::borrow(PyList_GET_ITEM(stage.ptr(), j));
            PyObject *pid = nullptr;
            check(PyObject_GetOptionalAttr(worker.ptr(), n_pid, &pid));
            if (!pid || !nb::steal(pid).is_none()) started.push_back(std::move(worker));
        }
    }
    if (started.empty()) return;
    if (started.size() == workers) {
        call_method(pipeline, n_power, n_off.get());
        return;
    }
    // Each is killed once it has had the power-off's time to end: its stage
    // may ignore SIGTERM.
    nb::object limit = steal(PyFloat_FromDouble(5.0));
    for (const nb::object &worker : started) {
        set_attr(worker, n_powered_off, Py_True);
        call_method(worker, n_terminate);
        call_method(worker, n_join, limit);
        if (!truth(call_method(worker, n_is_alive))) continue;
        call_method(worker, n_kill);
        call_method(worker, n_join);
    }
}

/// Ends the current generation (see the file's head), `how`. Once begun,
/// the end is finished: a step that an interrupt cuts is begun again, and
/// `interrupts` keeps the interrupt for the caller.
void end_generation(State &st, PyObject *self, Ending how, Interrupts &interrupts) {
    Core &core = core_of(st, self);
    interrupts.finish([&] { mark_ended(st, self); });
    // What waits for storage as the end begins is served by it; what comes
    // later waits for the storage worker, else a client that queues without
    // a pause would keep the end from ever coming. (The storage worker may
    // take some of the counted ones meanwhile: the end then serves as many
    // later ones, never more than it counted.)
    Py_ssize_t left = 0;
    interrupts.finish([&] {
        left = PyLong_AsSsize_t(call_method(get_attr(scheduler_of(self), n_result), n_qsize).ptr());
        if (left == -1 && PyErr_Occurred()) throw_error();
    });
    interrupts.finish([&] { stop_workers(pipeline_of(self)); });
    interrupts.finish([&] { release_input(st, self); });
    interrupts.finish([&] { end_answers(st, self); });
    std::optional<Held> one_at_a_time;
    interrupts.finish([&] { one_at_a_time.emplace(core.serving); });
    interrupts.finish([&] { serve_queued(st, self, left); });
    cut_off_tasks(st, self, how, interrupts);
}

/// Says, in the shared status, what a generation that a failed build or
/// reboot ended leaves: a server that does not run ("SHUTDOWN"), as
/// `suspend` and the waits answer; its monitors end as after a shutdown,
/// and the next build starts them anew.
void say_not_running(PyObject *self) { shared_write_locked(self, n_status, n_SHUTDOWN.get()); }

/// Whether every stage worker of `pipeline` still runs. A pipeline of the
/// deployment's own, without a pool, is taken to run.
bool workers_running(nb::handle pipeline) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(pipeline.ptr(), n_pool, &found));
    nb::object pool = nb::steal(found);
    if (!pool.is_valid()) return true;
    nb::object stages = steal(PySequence_List(pool.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.ptr()); ++i) {
        nb::object stage = steal(PySequence_List(PyList_GET_ITEM(stages.ptr(), i)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(stage.ptr()); ++j)
            if (!truth(call_method(PyList_GET_ITEM(stage.ptr(), j), n_is_alive))) return false;
    }
    return true;
}

/// Whether a build has begun a generation that has not ended.
bool generation_running(State &st, PyObject *self) {
    const Life life = life_of(st, self);
    return life >= 2 && !(life & kEnded);
}

/// Begins the next generation.
void begin_generation(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    Held held(get_attr(self, n_lock));
    core.life.store(((core.life.load() >> 1) + 1) << 1);
    core.queueing.store(false);
}

/// Counts every registry of the server's accounts and checkpoints each with
/// its defaults (files written, no commit): what shutdown and reboot save.
void checkpoint_all(PyObject *self) {
    nb::object registries = call_method(self, n_registry_op, n_all.get());
    nb::object each = PyDict_Check(registries.ptr()) ? steal(PyDict_Values(registries.ptr()))
                                                     : steal(PySequence_List(call_method(registries, n_values).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(each.ptr()); ++i)
        call_method(PyList_GET_ITEM(each.ptr(), i), n_checkpoint);
}

// ------------------------------------------------------------ the operations

/// What a build is given, checked before it changes anything and kept as it
/// was checked: a caller's thread that changes its lists meanwhile changes
/// nothing here.
struct Plan {
    nb::object stages;  ///< tuple of the stage classes
    nb::object args;    ///< tuple of their argument tuples or lists, one per stage
};

/// Refuses what no pipeline can be built of: fewer argument entries than
/// stages (IndexError), a stage that is no class, or arguments that are
/// no tuple or list (TypeError). Entries of `args` beyond the last stage
/// are not read.
Plan check_plan(PyObject *stages, PyObject *args) {
    Plan plan{steal(PySequence_Tuple(stages)), steal(PySequence_Tuple(args))};
    const Py_ssize_t count = PyTuple_GET_SIZE(plan.stages.ptr());
    if (PyTuple_GET_SIZE(plan.args.ptr()) < count)
        raise(PyExc_IndexError, "%zd stages were given arguments for %zd: each stage needs a tuple or list",
              count, PyTuple_GET_SIZE(plan.args.ptr()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *stage = PyTuple_GET_ITEM(plan.stages.ptr(), i);
        if (!PyType_Check(stage)) raise(PyExc_TypeError, "stage %zd is no class: %R", i, stage);
        PyObject *arguments = PyTuple_GET_ITEM(plan.args.ptr(), i);
        if (!PyTuple_Check(arguments) && !PyList_Check(arguments))
            raise(PyExc_TypeError, "the arguments of stage %zd are no tuple or list: %R", i, arguments);
    }
    plan.args = steal(PyTuple_GetSlice(plan.args.ptr(), 0, count));
    return plan;
}

/// Seeds the shared run state for the next generation: the entries of
/// `MANAGER`, eleven single writes without the lock (the values travel by
/// value), but with the next-task gate shut: it opens once the build has
/// its workers and monitors, so that no task starts in a generation whose
/// build fails.
void seed(State &st, PyObject *self) {
    nb::object manager = get_attr(self, n_manager);
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.manager_defaults, &pos, &key, &value))
        check(PyObject_SetItem(manager.ptr(), key, same_text(key, n_next) ? Py_False : value));
}

/// Builds and starts the workers of `plan` and the monitors that are not
/// running, for the generation that the caller has begun.
void start_generation(State &st, PyObject *module, PyObject *self, const Plan &plan) {
    nb::object records = steal(PyList_New(0));
    nb::object one = steal(PyLong_FromLong(1));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(plan.stages.ptr()); ++i)
        check(PyList_Append(records.ptr(), call(st.stage, PyTuple_GET_ITEM(plan.stages.ptr(), i), one, one,
                                                 PyTuple_GET_ITEM(plan.args.ptr(), i))
                                               .ptr()));
    nb::object line = pipeline_of(self);
    renew_stuck_input(st, self, line);
    call_method(line, n_initialize, records);
    call_method(line, n_power);
    // The build returns once every worker has made its stage object: one
    // that cannot (its constructor fails, its worker ends as it starts)
    // fails the build, before any task may start. A pipeline of the
    // deployment's own, whose workers do not report, is taken as it is.
    call(st.await_stages, line);
    core_of(st, self).workers_expected.store(true);
    start_monitors(st, module, self);
}

nb::object build_now(State &st, PyObject *module, PyObject *self, PyObject *stages, PyObject *args, Turn turn) {
    const Plan plan = check_plan(stages, args);
    OwnSteps steps;
    std::optional<HoldingLock> one_at_a_time;
    hold_for_build(st, self, one_at_a_time);
    if (!takes_its_place(st, self, "build", turn)) return {};
    // A build on a built server replaces its generation: the workers, waits,
    // commands and tasks of the one before end first. An interrupt that
    // lands in that end stops the build once the end is finished: the
    // server then does not run, as after a build that failed.
    if (generation_running(st, self)) {
        Interrupts interrupts(self);
        end_generation(st, self, Ending::rebuild, interrupts);
        if (interrupts.pending()) say_not_running(self);
        interrupts.deliver();
    }
    seed(st, self);
    begin_generation(st, self);
    const Life life = life_of(st, self);
    try {
        start_generation(st, module, self, plan);
    } catch (...) {
        // The generation that could not start ends at once: its waits answer
        // "server not ready!", work fed is dropped, and the tasks wait for the
        // next build. The build's own failure is what its caller sees.
        set_error_from_current_exception();
        nb::object failure = nb::steal(PyErr_GetRaisedException());
        Interrupts interrupts(self);
        nb::object unended =
            failure_of(PyExc_Exception, [&] { end_generation(st, self, Ending::failed_build, interrupts); });
        if (unended.is_valid())
            log_quoting(self, n_error_level,
                        format("The generation of a build that failed did not end cleanly: %U",
                               error_text(unended).ptr()));
        nb::object unsaid = failure_of(PyExc_Exception, [&] { say_not_running(self); });
        if (unsaid.is_valid())
            log_quoting(self, n_error_level,
                        format("A build that failed could not write the status \"SHUTDOWN\": %U",
                               error_text(unsaid).ptr()));
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    open_gate_within(st, self, life);
    return {};
}

nb::object build(Call &c) {
    State &st = c.state<State>();
    auto [self, stages, args] = c.args<3>();
    nb::object server = nb::borrow(self), given = tuple_of({stages, args});
    PyObject *module = c.module;
    const Turn turn{call_place(st, self), true, life_of(st, self)};
    if (owed_transition(self, "build", [&st, module, server, given, turn] {
            build_now(st, module, server.ptr(), PyTuple_GET_ITEM(given.ptr(), 0), PyTuple_GET_ITEM(given.ptr(), 1),
                      turn);
        }))
        return {};
    return build_now(st, c.module, self, stages, args, Turn{turn.place, false, turn.life});
}

nb::object shutdown_now(State &st, PyObject *self, Turn turn) {
    Core &core = core_of(st, self);
    OwnSteps steps;
    // Once the generation's end has begun, the shutdown is finished whatever
    // interrupts it; the interrupt reaches the caller afterwards.
    Interrupts interrupts(self);
    {
        // Overlapping shutdowns (a client and the watcher, two failing
        // monitors) run one after the other, and each repeats every step. The
        // generation is marked ended only once this one holds the lock: a
        // build that holds it now must still see its generation running, so
        // that it stops the workers before it replaces them. The shared run
        // state stays: monitors that are still inside a step read it, and it
        // ends when the server is released.
        HoldingLock one_at_a_time(core.transitions);
        if (!takes_its_place(st, self, "shutdown", turn)) return {};
        if (replaced_on_its_way_out(st, self)) {
            log_line(self, n_info_level,
                     str("The shutdown of a monitor on its way out is dropped: a build has replaced it since"));
            return {};
        }
        end_generation(st, self, Ending::shutdown, interrupts);
        interrupts.finish([&] { checkpoint_all(self); });
        // The memory log is a figure of the server, not the tasks' data: a
        // flush that fails (a full disk) is logged, and the server stops all
        // the same.
        interrupts.finish([&] {
            nb::object unwritten =
                failure_of(PyExc_Exception, [&] { call_method(self, n_memory_op, steal(PyLong_FromLong(-2))); });
            if (unwritten.is_valid())
                log_quoting(self, n_error_level,
                            format("Failed to write the memory log: %U", error_text(unwritten).ptr()));
        });
        // The concrete server's end is the shutdown's last step, under the
        // lock: what it writes (the status "SHUTDOWN") is for the generation
        // that this shutdown ended, never for one that a build begins
        // meanwhile. One that an interrupt cuts is called again.
        interrupts.finish([&] { call_method(self, n_terminate); });
    }
    interrupts.deliver();
    return {};
}

nb::object shutdown(Call &c) { return transition_of_server(c, "shutdown", shutdown_now); }

nb::object restart_now(State &st, PyObject *self, Turn turn) {
    Core &core = core_of(st, self);
    OwnSteps steps;
    Interrupts interrupts(self);
    {
        HoldingLock one_at_a_time(core.transitions);
        if (!takes_its_place(st, self, "restart", turn)) return {};
        end_generation(st, self, Ending::restart, interrupts);
        // What is fed from here on waits for the next build, as work queued
        // before the first build waits for that.
        core.queueing.store(true);
        interrupts.finish([&] { set_attr(self, n_started, Py_False); });
        // Emptied without the lock: the monitors treat the missing entries as
        // a server not built yet and wait for the next build.
        interrupts.finish([&] { call_method(get_attr(self, n_manager), n_clear); });
    }
    // An interrupt of the restart's own work reaches the caller here: the
    // server is restarted, and `start` is not called.
    interrupts.deliver();
    {
        StepsAside hook;
        call_method(self, n_start_op);
    }
    return log_line(self, n_info_level, str("Kernerl will be restarted!"));
}

nb::object restart(Call &c) { return transition_of_server(c, "restart", restart_now); }

/// The launcher "orvel" in an absolute folder of the search path, or invalid.
/// Relative folders are passed over: they name whatever the current folder
/// holds, which is not where a server's launcher is installed.
nb::object find_launcher() {
    const char *path = getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        candidate += "/orvel";
        const bool runnable = detached([&] { return access(candidate.c_str(), X_OK) == 0; });
        if (runnable) return str(candidate);
    }
    return {};
}

/// What a reboot that failed leaves of the generation that runs: when its
/// stage workers no longer all run (the concrete server's `terminate`
/// stopped them for the new process), it cannot go on and ends as a failed
/// build's does, the server saying that it does not run. A generation whose
/// workers all run goes on as it was.
void settle_failed_reboot(State &st, PyObject *self) {
    if (!generation_running(st, self) || workers_running(pipeline_of(self))) return;
    Interrupts interrupts(self);
    end_generation(st, self, Ending::failed_reboot, interrupts);
    say_not_running(self);
    interrupts.deliver();
}

/// Replaces the process: the launcher "orvel" when one is found, else the
/// running interpreter. Returns only when neither could be started, with
/// the failure of the interpreter's.
void replace_process() {
    nb::object argv = import_from("sys", "argv");
    nb::object execv = import_from("os", "execv");
    for (const char *stream : {"stdout", "stderr"}) {
        nb::object file = import_from("sys", stream);
        if (!file.is_none()) failure_of(PyExc_Exception, [&] { call_method(file, n_flush); });
    }
    // A replaced process keeps nothing of the old server: the shared run
    // state's process ends when its control socket (closed on exec) goes.

    nb::object launcher = find_launcher();
    if (launcher.is_valid()) {
        nb::object rest = steal(PyList_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
        check(PyList_Insert(rest.ptr(), 0, str("orvel").ptr()));
        failure_of(PyExc_Exception, [&] { call(execv, launcher, rest); });
    }
    // The interpreter is named by its full path, also as its own first
    // argument: it finds its installation, and the virtual environment it
    // runs in, from that argument, and a bare "python" would be looked up on
    // the search path, which may name another interpreter or none (a
    // service manager's or cron's).
    nb::object executable = import_from("sys", "executable");
    nb::object all = steal(PyList_GetSlice(argv.ptr(), 0, PY_SSIZE_T_MAX));
    check(PyList_Insert(all.ptr(), 0, executable.ptr()));
    call(execv, executable, all);
}

nb::object reboot_now(State &st, PyObject *self, Turn turn) {
    Core &core = core_of(st, self);
    OwnSteps steps;
    std::optional<HoldingLock> one_at_a_time;
    one_at_a_time.emplace(core.transitions);
    if (!takes_its_place(st, self, "reboot", turn)) return {};
    // The concrete server may stop the stage workers for the new process, in
    // its own way: the watcher takes no such end for a fault meanwhile. When
    // no replacement succeeds, the generation goes on as it was while its
    // workers all run, and so does the watch over them, unless a transition
    // has changed the generation meanwhile: it set the watch itself.
    struct Watch {
        Core &core;
        Life life;
        bool before;
        ~Watch() {
            if (core.life.load() == life) core.workers_expected.store(before);
        }
    } watch{core, core.life.load(), core.workers_expected.exchange(false)};
    // `terminate` runs outside the transitions lock, so that a transition it
    // calls, in any thread, runs. One that comes meanwhile from elsewhere
    // leaves a server that `terminate` has not seen: the replacement ends it
    // all the same (its workers end once the shared run state's process has
    // gone).
    one_at_a_time.reset();
    try {
        {
            StepsAside hook;
            call_kw(get_attr(self, n_terminate).ptr(), {}, {{n_itself, Py_False}});
        }
        one_at_a_time.emplace(core.transitions);
        // The registries are saved as a shutdown saves them: the new process
        // starts from these files.
        checkpoint_all(self);
        replace_process();
    } catch (...) {
        // No replacement: what `terminate` left (or a transition beside it)
        // is settled, under the transitions lock, before the failure reaches
        // the caller.
        set_error_from_current_exception();
        nb::object failure = nb::steal(PyErr_GetRaisedException());
        nb::object unsettled = failure_of(PyExc_Exception, [&] {
            if (!one_at_a_time) one_at_a_time.emplace(core.transitions);
            settle_failed_reboot(st, self);
        });
        if (unsettled.is_valid())
            log_quoting(self, n_error_level,
                        format("The generation of a reboot that failed did not end cleanly: %U",
                               error_text(unsettled).ptr()));
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    return {};
}

nb::object reboot(Call &c) { return transition_of_server(c, "reboot", reboot_now); }

}  // namespace

// ------------------------------------------------------------ the server's own steps

OwnSteps::OwnSteps() noexcept { ++thread_steps.depth; }

OwnSteps::~OwnSteps() {
    ThreadSteps &steps = thread_steps;
    if (--steps.depth > 0 || steps.owed.empty()) return;
    // The owed work runs with a failure on its way out of the scope kept aside.
    PyObject *pending = PyErr_GetRaisedException();
    while (!steps.owed.empty()) {
        std::function<void()> work = std::move(steps.owed.front());
        steps.owed.pop_front();
        try {
            work();
        } catch (...) {
            // Nothing is left to hand the failure to: the scope that ends is
            // the caller's, which has gone on.
            set_error_from_current_exception();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    PyErr_SetRaisedException(pending);
}

bool in_own_steps() noexcept { return thread_steps.depth > 0; }

void after_own_steps(std::function<void()> work) {
    if (thread_steps.depth == 0) {
        work();
        return;
    }
    thread_steps.owed.push_back(std::move(work));
}

// ------------------------------------------------------------ the life word

Life life_of(State &st, PyObject *self) { return core_of(st, self).life.load(); }

bool still_current(State &st, PyObject *self, Life life) {
    return !(life & kEnded) && core_of(st, self).life.load() == life;
}

bool life_ended(Life life) { return life & kEnded; }

bool taking_work(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    return !(core.life.load() & kEnded) || core.queueing.load();
}

// ------------------------------------------------------------ the tasks

void task_started(State &st, PyObject *self, nb::handle tid) { check(PySet_Add(core_of(st, self).running, tid.ptr())); }

void task_ended(State &st, PyObject *self, nb::handle tid) {
    check(PySet_Discard(core_of(st, self).running, tid.ptr()));
}

bool task_running(State &st, PyObject *self, nb::handle tid) {
    return check(PySet_Contains(core_of(st, self).running, tid.ptr())) == 1;
}

nb::object task_closed(State &st, PyObject *self, nb::handle tid) {
    PyObject *how = nullptr;
    check(PyDict_GetItemRef(core_of(st, self).closed, tid.ptr(), &how));
    return nb::steal(how);
}

void close_task(State &st, PyObject *self, nb::handle tid, nb::handle how) {
    Core &core = core_of(st, self);
    check(PyDict_SetItem(core.closed, tid.ptr(), how.ptr()));
    check(PySet_Discard(core.running, tid.ptr()));
}

bool task_dropped(State &st, PyObject *self, nb::handle tid) {
    return task_closed(st, self, tid).is_valid() || task_cancelled(self, tid);
}

bool claim_end(State &st, PyObject *self, nb::handle tid) {
    Core &core = core_of(st, self);
    Held one_step(core.marking);
    if (task_dropped(st, self, tid)) return false;
    check(PySet_Discard(core.running, tid.ptr()));
    check(PySet_Add(core.saving, tid.ptr()));
    return true;
}

void end_claimed(State &st, PyObject *self, nb::handle tid) {
    Core &core = core_of(st, self);
    Held one_step(core.marking);
    check(PySet_Discard(core.saving, tid.ptr()));
}

bool task_saving(State &st, PyObject *self, nb::handle tid) {
    return check(PySet_Contains(core_of(st, self).saving, tid.ptr())) == 1;
}

// ------------------------------------------------------------ helpers of the other rooms

bool on_own_thread(State &st, PyObject *self) {
    // Known by the monitor itself, not by the member that `build` stores it
    // under: a monitor starts as it is made, and may take its first step
    // before the member is set.
    nb::object current = call(st.current_thread);
    if (!PyObject_TypeCheck(current.ptr(), reinterpret_cast<PyTypeObject *>(st.monitor))) return false;
    PyObject *parent = nullptr;
    check(PyObject_GetOptionalAttr(current.ptr(), n_parent, &parent));
    nb::object owner = nb::steal(parent);
    return owner.ptr() == self;
}

void release_input(State &st, PyObject *self) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(pipeline_of(self).ptr(), n_iqueue, &found));
    nb::object input = nb::steal(found);
    if (!input.is_valid()) return;  // a pipeline of the deployment's own
    // A cancel that drains the input reads from it meanwhile: the input is
    // looked at once it has done.
    Held no_drain(core_of(st, self).draining);
    // Every reader of the input has stopped: a read lock still taken was
    // left by one of them and is nobody's.
    nb::object stuck = stuck_read_lock(input);
    if (stuck.is_valid()) call_method(stuck, n_release);
    nb::object scheduler = scheduler_of(self);
    nb::object slice = steal(PyFloat_FromDouble(kWaitSlice));
    for (;;) {
        nb::object item;
        nb::object empty =
            failure_of(PyExc_Exception, [&] { item = call_method(input, n_get, nb::handle(Py_True), slice); });
        if (empty.is_valid()) return;
        call_method(scheduler, n_put, item, n_inst.get());
    }
}

const FunctionDef build_def{
    "build",
    build,
    {Param("self"), Param("stages", Check::exact_list), Param("args", Check::exact_list)},
    "Build a facotry with a pipeline of given-stage and start to work\n\n        Args:\n"
    "            stages (list): stage worker list\n"
    "            args (list[tuple]): max workers of each stage\n        "};
const FunctionDef shutdown_def{"shutdown", shutdown, {Param("self")}, "shutdown the pipeline\n        "};
const FunctionDef restart_def{"restart", restart, {Param("self")}};
const FunctionDef reboot_def{"reboot", reboot, {Param("self")}};

}  // namespace veltra::factory
