// cpp/modules/factory/intake.cpp: how work enters the server and reaches the pipeline.
//
// `submit` registers a client's task with the recorder, queues it by
// priority and posts its first progress record; the task runner (`_taskx`,
// on T/Monitor) takes one task at a time behind the next-task gate "next"
// and hands it to the concrete server's `run`, which compiles it into
// instructions for `feed`; `reset` opens the recorder's record of a task; the
// instruction feeder (`_instx`, on I/Monitor) hands the queued instructions
// to the pipeline's input one at a time; `proceed` writes the gate.
#include "factory.hpp"

#include <climits>

namespace veltra::factory {

namespace {

const Name n_initialize{"initialize"}, n_name{"name"}, n_mutex{"mutex"}, n_run{"run"}, n_proceed{"proceed"},
    n_inst{"inst"}, n_reset{"reset"}, n_execute{"execute"}, n_append{"append"}, n_past{"past"}, n_left{"left"},
    n_percent{"percent"}, n_ready_in{"Ready->I"}, n_handed_over{"Ready..."};

/// The caller's login, read before anything is registered: a task belongs
/// to the user and the system its submitter is logged in as, whatever the
/// client wrote into it.
void own_task(PyObject *self, PyObject *task) {
    nb::object user = caller(self, n_self);
    nb::object system = call_method(self, n_system);
    set_attr(task, n_user, user);
    set_attr(task, n_system, system);
}

/// Whether the home holds a task of id `tid`: the recorder tracks it, from
/// its record or from the task's row.
bool home_holds(PyObject *self, nb::handle tid) {
    nb::object unknown = failure_of(PyExc_LookupError, [&] { call_method(self, n_track, tid); });
    return !unknown.is_valid();
}

/// Refuses a task id that the store cannot keep as it is: the task table's
/// TID is a signed 64-bit integer, and an id beyond it would be stored
/// rounded, so that two ids share one row and one reads the other's task.
/// A flag or another kind of number is no task id either (its row would
/// hold its text, or another id's number).
void check_storable_id(nb::handle tid) {
    if (!PyLong_CheckExact(tid.ptr())) raise_argument_type("tid", "int", tid.ptr());
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(tid.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw_error();
    if (overflow)
        raise(PyExc_ValueError, "Task[%S] cannot be kept: a task id is an integer from %lld to %lld", tid.ptr(),
              LLONG_MIN, LLONG_MAX);
}

/// Refuses the texts of a task that its row and its data file cannot hold:
/// its name, user and system (the entries of `identity`, a map) go there as
/// UTF-8 text. Checked before anything of the task is recorded or queued:
/// a task taken with such a text would run and then be saved without a row.
void check_task_texts(nb::handle tid, nb::handle identity) {
    for (const Name *key : {&n_name, &n_user, &n_system}) {
        PyObject *text = nullptr;
        check(PyMapping_GetOptionalItem(identity.ptr(), *key, &text));
        nb::object held = nb::steal(text);
        if (!text || !PyUnicode_Check(text)) continue;
        nb::object what = format("Task[%S] cannot be kept: its %U", tid.ptr(), key->get());
        check_storable_text(utf8(what).data(), text);
    }
}

nb::object submit(Call &c) {
    State &st = c.state<State>();
    auto [self, task, keep] = c.args<3>();
    own_task(self, task);
    nb::object identity = call(task);
    nb::object tid = steal(PyObject_GetItem(identity.ptr(), n_tid));
    // Before anything is recorded or queued: an id that the store cannot
    // keep, and the commands' id, whose instructions are answered as commands
    // (a task of that id would never end, and hold back every task after it).
    check_storable_id(tid);
    if (is_command(tid)) raise(PyExc_ValueError, "Task[-1] cannot be submitted: task id -1 is the id of commands");
    check_task_texts(tid, identity);
    nb::object initialize = get_attr(recorder_of(self), n_initialize);
    nb::object keywords = steal(PyDict_Copy(identity.ptr()));
    check(PyDict_SetItem(keywords.ptr(), n_task, get_attr(task, n_task).ptr()));
    check(PyDict_SetItem(keywords.ptr(), n_keep, keep));
    nb::object no_args = steal(PyTuple_New(0));
    {
        // A task id names one task of the home for good: its records, rows,
        // data file and commit. A second task under it would take over the
        // first one's, so it is refused before anything is recorded; looked
        // at and taken in one step, so that two submits of one id cannot
        // both pass.
        Core &core = core_of(st, self);
        Held one_step(core.marking);
        if (home_holds(self, tid))
            raise(PyExc_ValueError, "Task[%S] exists already in this home: a task id is used once", tid.ptr());
        steal(PyObject_Call(initialize.ptr(), no_args.ptr(), keywords.ptr()));
        // An id that the home no longer holds (its record freed, no row) may
        // name a new task: what ended the old one is forgotten.
        PyObject *ended = nullptr;
        check(PyDict_Pop(core.closed, tid.ptr(), &ended));
        Py_XDECREF(ended);
    }
    call_method(scheduler_of(self), n_put, task);

    nb::object queue = message_queue(self, n_empty_text);
    nb::object record = call(task);
    nb::object zero = steal(PyLong_FromLong(0));
    check(PyDict_SetItem(record.ptr(), n_status, n_Pending));
    for (const Name *key : {&n_size, &n_step, &n_past, &n_left, &n_percent})
        check(PyDict_SetItem(record.ptr(), *key, zero.ptr()));
    call_method(queue, n_append, record);
    return {};
}

/// Raises the `size` of the recorder's record of task `tid` by one.
void count_instruction(nb::handle vault, nb::handle tid) {
    nb::object record = steal(PyObject_GetItem(vault.ptr(), tid.ptr()));
    nb::object size = get_attr(record, n_size);
    nb::object one = steal(PyLong_FromLong(1));
    set_attr(record, n_size, steal(PyNumber_Add(size.ptr(), one.ptr())));
}

/// Whether an integer member of `obj` is 0 or more.
bool not_negative(nb::handle obj, PyObject *member) {
    nb::object value = get_attr(obj, member);
    nb::object zero = steal(PyLong_FromLong(0));
    return check(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GE)) == 1;
}

/// The recorder's status of task `tid`, through the object's own `track`;
/// invalid when the recorder holds no record of the task, with the lookup
/// failure in `unknown`.
nb::object recorded_status(PyObject *self, nb::handle tid, nb::object &unknown) {
    nb::object status;
    unknown = failure_of(PyExc_LookupError, [&] {
        status = steal(PyObject_GetItem(call_method(self, n_track, tid).ptr(), n_status));
    });
    return status;
}

/// The task whose record the calling thread's feed opens, once the feed's
/// caller may feed it: the `reset` that the feed makes for a task the
/// recorder does not hold yet acts for the feed.
thread_local PyObject *feeding_task = nullptr;

/// Marks the calling thread as opening the record of task `tid` for a feed,
/// for its scope: the feed's own `reset` call, and nothing else of the feed.
/// Only the owner check of `reset` itself honours the mark, and only once
/// (`reset_for_feed`): the other operations on the task that run meanwhile
/// on the thread (in a concrete server's `reset` before it calls the
/// factory's, in a signal handler) are checked in full.
struct Feeding {
    PyObject *before;
    explicit Feeding(nb::handle tid) : before(feeding_task) { feeding_task = tid.ptr(); }
    ~Feeding() { feeding_task = before; }
    Feeding(const Feeding &) = delete;
    Feeding &operator=(const Feeding &) = delete;
};

/// Whether this `reset` of task `tid` is the one that the calling thread's
/// feed makes, whose caller may feed the task: the reset then acts for the
/// feed, and the mark is used up.
bool reset_for_feed(nb::handle tid) {
    if (!feeding_task || !(feeding_task == tid.ptr() || values_equal(feeding_task, tid))) return false;
    feeding_task = nullptr;
    return true;
}

/// Opens the record of task `tid`, which the recorder did not hold when the
/// feed of `instruction` looked (`missing`, the look's failure), and counts
/// the instruction in it; false when the task was dropped (cancelled before
/// it started), its work going no further. Looked at again and opened in one
/// step: feeds of one id at once (the first commands of several clients)
/// open one record, and the others count in it as a known task's. The
/// commands' record is theirs to open; any other task's is opened for a feed
/// that came without a submit, and logged as such.
bool open_record(State &st, PyObject *self, nb::handle instruction, nb::handle tid, nb::handle missing) {
    Held one_step(core_of(st, self).marking);
    nb::object vault = get_attr(recorder_of(self), n_vault);
    if (check(PySequence_Contains(vault.ptr(), tid.ptr())) == 1) {
        if (not_negative(instruction, n_tid) && not_negative(instruction, n_sid)) count_instruction(vault, tid);
        return true;
    }
    // A task cancelled before it started never entered the vault.
    if (task_dropped(st, self, tid)) return false;
    if (is_command(tid))
        log_line(self, n_debug, str("Task[-1] opened: the record of commands"));
    else
        log_quoting(self, n_error_level,
                    format("Task[%S] not submitted, random task will be generated!", missing.ptr()));
    nb::object meta = call(instruction);
    {
        // The mark lasts for this reset alone: any other owner check on this
        // thread while the feed runs (a signal handler's, one in the queue's
        // put or in the pause) is made in full.
        Feeding feeding(tid);
        call_method(self, n_reset, tid, meta);
    }
    count_instruction(get_attr(recorder_of(self), n_vault), tid);
    return true;
}

nb::object feed(Call &c) {
    State &st = c.state<State>();
    auto [self, instruction, wait] = c.args<3>();
    // A pause that the host's sleep would refuse (negative, NaN, infinite or
    // beyond its clock) is refused before anything is queued or counted.
    const double pause = timeout_seconds(wait, /*forever=*/false);
    nb::object tid = get_attr(instruction, n_tid);
    check_owner(st, self, tid, Acting::feeding, get_attr(instruction, n_user));
    const Life life = life_of(st, self);
    const bool command = is_command(tid);
    if (!taking_work(st, self) || (command && life_ended(life))) {
        // A `run` that still feeds after its generation ended ends soon, and
        // its task runner's step with it. A command waits for no build: its
        // answer would come in a generation that none of its waits is of.
        log_quoting(self, n_warning, format("Task[%S] step %S dropped: the server %s", tid.ptr(),
                                            get_attr(instruction, n_sid).ptr(),
                                            taking_work(st, self) ? "does not run" : "has stopped"));
        return {};
    }
    nb::object missing = failure_of(PyExc_KeyError, [&] {
        nb::object vault = get_attr(recorder_of(self), n_vault);
        if (check(PySequence_Contains(vault.ptr(), tid.ptr())) == 0) {
            // The key error of an unknown task carries the id's decimal text.
            PyErr_SetObject(PyExc_KeyError, steal(PyObject_Str(tid.ptr())).ptr());
            throw_error();
        }
        if (not_negative(instruction, n_tid) && not_negative(instruction, n_sid)) count_instruction(vault, tid);
    });
    if (missing.is_valid() && !open_record(st, self, instruction, tid, missing)) return {};
    // A command's answer is kept for the client who fed it, also when it
    // comes before they wait for it; one whose generation ended meanwhile is
    // dropped with it.
    if (command && !command_fed(st, self, instruction, life)) {
        log_quoting(self, n_warning, format("Task[-1] step %S dropped: the server's work ended meanwhile",
                                            get_attr(instruction, n_sid).ptr()));
        return {};
    }
    call_method(scheduler_of(self), n_put, instruction, n_inst.get());
    if (pause > 0) call(st.sleep, steal(PyFloat_FromDouble(pause)));
    return {};
}

nb::object reset(Call &c) {
    State &st = c.state<State>();
    auto [self, tid, meta, ckpt] = c.args<4>();
    check_storable_id(tid);
    // A record opened in a user's name is that user's: a client opens one
    // only in its own.
    PyObject *named = nullptr;
    check(PyDict_GetItemRef(meta, n_user, &named));
    nb::object owner = nb::steal(named);
    if (!reset_for_feed(tid)) check_owner(st, self, tid, Acting::client, owner);
    // A record opened without a user is its caller's.
    if (!owner.is_valid())
        if (nb::object user = logged_in_user(self); user.is_valid()) check(PyDict_SetItem(meta, n_user, user.ptr()));
    if (check(PyDict_Contains(meta, n_system)) == 0)
        check(PyDict_SetItem(meta, n_system, call_method(self, n_system).ptr()));
    check_task_texts(tid, meta);
    nb::object statement;
    {
        // One step with `cancel`: a task cancelled after the task runner took
        // it stays cancelled instead of being started over the cancel.
        Held one_step(core_of(st, self).marking);
        if (!task_dropped(st, self, tid)) {
            shared_write(self, n_start, steal(PyFloat_FromDouble(now_seconds())));
            statement = call_method(recorder_of(self), n_start, tid, meta, ckpt);
        }
    }
    if (!statement.is_valid()) {
        // Its instructions are dropped as they come; the gate that the task
        // runner may have closed for it opens for the next task.
        task_ended(st, self, tid);
        log_quoting(self, n_warning, format("Task[%S] canceled before it started", tid));
        call_method(self, n_proceed);
        return {};
    }
    // execute("insert", *statement)
    nb::object items = steal(PySequence_List(statement.ptr()));
    check(PyList_Insert(items.ptr(), 0, n_insert));
    nb::object args = steal(PyList_AsTuple(items.ptr()));
    steal(PyObject_Call(get_attr(self, n_execute).ptr(), args.ptr(), nullptr));
    return {};
}

/// The recorder's status of task `tid`, through the object's own `track`;
/// invalid, with a warning logged, when the recorder holds no record of the
/// task (a client freed it while its work waited): that work is dropped
/// instead of failing the monitor, which would shut the whole server down.
nb::object task_status(PyObject *self, nb::handle tid) {
    nb::object unknown;
    nb::object status = recorded_status(self, tid, unknown);
    if (unknown.is_valid())
        log_quoting(self, n_warning, format("Task[%S] has no record (%U): its work is dropped", tid.ptr(),
                                            error_text(unknown).ptr()));
    return status;
}

nb::object taskx(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    // A gate that is missing stands for a shared state not seeded yet (before
    // the first build, after a restart): nothing to do until it is.
    const Life life = life_of(st, self);
    nb::object gate = shared_read_optional(self, n_next);
    if (!gate.is_valid() || !truth(gate) || !taking_work(st, self)) return flag(false);
    nb::object scheduler = scheduler_of(self);
    nb::object task = take_or_stop(st, self, [&](nb::handle slice) {
        return call_method(scheduler, n_get, n_task.get(), slice);
    });
    if (!task.is_valid()) return {};
    nb::object tid = get_attr(task, n_tid);
    {
        // Started in one step with the generation's end and with a cancel:
        // a task is either cut off with its generation, or starts in a
        // generation that runs; and a cancel that came while the runner
        // waited is seen.
        Held one_step(core_of(st, self).marking);
        // The generation ended while the runner waited: the task goes back
        // to its place in the queue and waits for the next build.
        if (!still_current(st, self, life) || !seeded(self)) {
            call_method(scheduler, n_put, task);
            return flag(false);
        }
        nb::object status = task_status(self, tid);
        if (!status.is_valid()) return {};
        if (same_text(status.ptr(), n_Canceled) || task_closed(st, self, tid).is_valid()) {
            log_quoting(self, n_warning, format("%S already canceled", tid.ptr()));
            return {};
        }
        nb::object mutex = get_attr(task, n_mutex);
        call_method(self, n_proceed, flag(!truth(mutex)));
        task_started(st, self, tid);
    }
    call_method(self, n_run, task);
    return {};
}

/// An open gate ends the task runner's pause: the next task starts now.
void gate_opened(Core &core) {
    core.gate_openings.fetch_add(1);
    futex_wake(core.gate_openings, INT_MAX);
}

nb::object proceed(Call &c) {
    State &st = c.state<State>();
    auto [self, ready] = c.args<2>();
    shared_write_locked(self, n_next, ready);
    if (truth(ready)) gate_opened(core_of(st, self));
    return {};
}

/// The task runner's pause: it ends when the next-task gate opens, also when
/// it opened after the runner's step last read it.
nb::object task_runner_wake(Call &c) {
    State &st = c.state<State>();
    auto [seconds] = c.args<1>();
    Core &core = core_of(st, c.closure);
    const uint32_t seen = core.gate_seen.load();
    wait_on(core.gate_openings, seen, as_double(seconds), /*shared=*/false);
    core.gate_seen.store(core.gate_openings.load());
    return {};
}

nb::object instx(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    nb::object status = shared_read_optional(self, n_status);
    if (!status.is_valid() || same_text(status.ptr(), n_CANCELING) || !taking_work(st, self)) return flag(false);
    nb::object scheduler = scheduler_of(self);
    nb::object instruction = take_or_stop(st, self, [&](nb::handle slice) {
        return call_method(scheduler, n_get, n_inst.get(), slice);
    });
    if (!instruction.is_valid()) return {};
    // Not for the input of workers that a generation's end has stopped
    // meanwhile: back to its place in the queue until the next build.
    if (!seeded(self) || !taking_work(st, self)) {
        call_method(scheduler, n_put, instruction, n_inst.get());
        return flag(false);
    }
    // The work of a task that has ended, and a command whose generation or
    // client has gone, is nobody's: dropped before it reaches a stage. A
    // turn that drops work has done work: the next turn follows at once, with
    // no pause, so that dead work goes in one stretch however much of it
    // waits (a new login drops all the commands its client had queued) and
    // the live work behind it does not wait a pause per dead item.
    nb::object tid = get_attr(instruction, n_tid);
    if (task_closed(st, self, tid).is_valid() || !command_live(st, self, instruction)) return {};
    nb::object task = task_status(self, tid);
    if (!task.is_valid() || same_text(task.ptr(), n_Canceled)) return {};
    {
        // A drain of the input under way (a cancel's, a generation's end's)
        // ends before anything more goes in: each item put meanwhile would
        // start its wait for the input's last item again, and a client that
        // sends commands steadily would hold a cancel, and the next task,
        // for as long as it sends. Only passed, not held across the put,
        // which may wait for room that a drain makes.
        Held pass(core_of(st, self).draining);
    }
    // What the drain was for may have come meanwhile: the work of a task
    // that a cancel ended is dropped, and the work of a generation that
    // ended goes back to its place in the queue until the next build.
    if (task_closed(st, self, tid).is_valid()) return {};
    if (!taking_work(st, self)) {
        call_method(scheduler, n_put, instruction, n_inst.get());
        return flag(false);
    }
    call_method(instruction, n_timestamp, n_ready_in.get());
    // The pipeline's put hands over a copy that is complete when it returns,
    // so the later stamp never meets the hand-over half way.
    call_method(pipeline_of(self), n_put, instruction);
    call_method(instruction, n_timestamp, n_handed_over.get());
    return {};
}

}  // namespace

bool task_cancelled(PyObject *self, nb::handle tid) {
    nb::object unknown;
    nb::object status = recorded_status(self, tid, unknown);
    return status.is_valid() && same_text(status.ptr(), n_Canceled);
}

bool is_minus_one(nb::handle id) {
    nb::object minus_one = steal(PyLong_FromLong(-1));
    return check(PyObject_RichCompareBool(id.ptr(), minus_one.ptr(), Py_EQ)) == 1;
}

void open_gate_within(State &st, PyObject *self, Life life) {
    Core &core = core_of(st, self);
    {
        // Under the lock that a generation's end marks the end under.
        nb::object manager = get_attr(self, n_manager);
        Held held(get_attr(self, n_lock));
        if (core.life.load() != life) return;
        check(PyObject_SetItem(manager.ptr(), n_next, Py_True));
    }
    gate_opened(core);
}

const FunctionDef submit_def{"submit", submit, {Param("self"), Param("task"), Param("keep").def(false)}};
const FunctionDef feed_def{
    "feed",
    feed,
    {Param("self"), Param("instruction"), Param("wait", Check::number).def(0.2)},
    "Put an instrunction to a heap based queue\n\n        Args:\n"
    "            instruction (Instruction): instruction going to the pipeline\n        "};
const FunctionDef reset_def{
    "reset",
    reset,
    {Param("self"), Param("tid", Check::exact_int), Param("meta", Check::exact_dict), Param("ckpt").def(Default::none())}};
const FunctionDef taskx_def{
    "_taskx", taskx, {Param("self")},
    "Get a task from the scheduler and run it\n        once it is ready (i.e. next is True)\n        "};
const FunctionDef instx_def{
    "_instx", instx, {Param("self")}, "Get an instruction of a task and send it to the pipeline\n        "};
const FunctionDef task_runner_wake_def{"_taskx_wake", task_runner_wake, {Param("seconds", Check::number)}};
const FunctionDef proceed_def{"proceed", proceed, {Param("self"), Param("ready").def(true)},
                              "Continue to run next task\n        "};

}  // namespace veltra::factory
