// cpp/modules/executor.cpp: the module veltra.executor.
//
// `Executor`, one worker process of a pipeline stage: in its own process it
// builds its stage object, runs every instruction through the operation that
// the instruction names, stamps, times and forwards it, obeys the shared run
// state and stops on the `Finish` records that the stages pass down.
//
// A worker ends with its server as well. The shared run state ends when the
// server's process dies (its serving process goes with it), and from then on
// every access to it fails. The worker never waits without limit: it waits
// for input and for room on its output in slices, and looks at the state
// whenever a slice passes without progress (never while items flow); once
// the state has ended it shuts its stage object down and leaves quietly.
// Then nothing of the server is left: the fork server exits once its
// client and every process that it started are gone (each holds its alive
// pipe), and the resource tracker once every holder of its pipe is.
//
// SIGINT (Ctrl-C to the process group, or sent to the worker alone) stops a
// worker at any moment from the start of `run`: an interrupt while the stage
// object is built, while the worker waits, idles or runs an operation takes
// the stop path, one while it hands an item over ends it quietly, with a
// bounded wait for its output's feeding thread. A signal cuts a native wait
// short only when it comes during the wait and to the thread that waits; one
// that came between two waits, or to another thread of the worker, has its
// handler run at the next Python call only, and the loop of an idle worker
// makes none. So the loop runs the handlers due at every turn and before
// every slice of a wait: such a signal stops the worker within one slice.
#include "veltra/core.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace veltra::executor {

namespace {

struct State : ModuleState {
    PyObject *host_process = nullptr;  ///< the process class of the fork-server context
    PyObject *finish = nullptr;        ///< veltra.bases.Finish: stops a worker
    PyObject *instruction = nullptr;   ///< veltra.bases.Instruction: what a stage may forward
    PyObject *empty = nullptr;         ///< queue.Empty: a queue's get that timed out
    PyObject *full = nullptr;          ///< queue.Full: a queue's put that timed out
    PyObject *sleep = nullptr;         ///< time.sleep
    PyObject *round = nullptr;         ///< builtins.round
    PyObject *print = nullptr;         ///< builtins.print
    PyObject *idle_pause = nullptr;    ///< 0.02: the poll of a worker while "status" is "PENDING"
    PyObject *race_pause = nullptr;    ///< 0.001: the pause after another consumer took the input first
    PyObject *digits = nullptr;        ///< 3: the decimals that a duration keeps
    PyObject *one = nullptr;           ///< 1: the step of "ready"
    PyObject *stop_kinds = nullptr;    ///< the failures that make a worker take its stop path
    PyObject *ended_kinds = nullptr;   ///< the failures of an access to a run state that has ended
    PyObject *look_every = nullptr;    ///< kLookEvery, as the timeout of a put
};

/// Seconds that a worker waits for input or for room on its output before
/// it looks whether the run state has ended.
constexpr double kLookEvery = 0.25;

const Name n_name{"name"}, n_index{"index"}, n_manager{"manager"}, n_lock{"lock"}, n_executor{"executor"},
    n_iqueue{"iqueue"}, n_rqueue{"rqueue"}, n_current{"current"}, n_next{"next"}, n_args{"args"},
    n_service{"service"}, n_pid{"pid"}, n_status{"status"}, n_ready{"ready"}, n_pending{"PENDING"},
    n_canceling{"CANCELING"}, n_shutdown_status{"SHUTDOWN"}, n_get{"get"}, n_put{"put"},
    n_timestamp{"timestamp"}, n_jump{"jump"}, n_method{"method"}, n_cache{"cache"}, n_extra{"extra"},
    n_duration{"duration"}, n_exception{"exception"}, n_finished{"finished"}, n_shutdown{"shutdown"},
    n_wait{"wait"}, n_execute{"execute"}, n_notify{"notify"}, n_get_lock{"get_lock"}, n_value{"value"},
    n_reader{"_reader"}, n_fileno{"fileno"}, n_init{"__init__"}, n_class_name{"__name__"},
    n_is_alive{"is_alive"}, n_keys{"keys"}, n_cancel_join_thread{"cancel_join_thread"},
    n_thread{"_thread"}, n_close{"close"}, n_join{"join"}, n_made{"_made"}, n_send_bytes{"send_bytes"};

bool is_a(nb::handle obj, PyObject *cls) { return check(PyObject_IsInstance(obj.ptr(), cls)) == 1; }

/// Runs the signal handlers that are due; what one raises is thrown. A
/// signal's handler runs only in the main thread, at a Python call or here:
/// one that arrived while the worker was between two native waits, or in
/// another of its threads, would otherwise wait until an item comes.
void run_due_handlers() {
    if (PyErr_CheckSignals() < 0) throw_error();
}

// ------------------------------------------------------------ the input

/// What the loop of one worker uses on every turn, read from the worker once.
struct Loop {
    nb::object name;       ///< the worker's name: its stage class's name
    nb::object manager;    ///< the shared run state
    nb::object lock;       ///< the lock that guards writes to the shared run state
    nb::object get;        ///< the input queue's get
    nb::object output;     ///< the output queue
    nb::object put;        ///< its put
    int input = -1;        ///< the descriptor that input items arrive on; -1 when unknown
    nb::object label_in;   ///< name + "->I"
    nb::object label_run;  ///< name + "->X"
    nb::object label_out;  ///< name + "->O"
    nb::object key;        ///< the duration key: the name cut to three characters
};

/// The descriptor that the items of an inter-process queue arrive on, or -1
/// for a queue of another kind.
int input_descriptor(nb::handle queue) {
    PyObject *reader = nullptr;
    if (check(PyObject_GetOptionalAttr(queue.ptr(), n_reader, &reader)) == 0) return -1;
    nb::object owned = nb::steal(reader);
    nb::object number;
    if (failure_of(PyExc_Exception, [&] { number = call_method(owned, n_fileno); }).is_valid()) return -1;
    const long fd = PyLong_AsLong(number.ptr());
    if (fd == -1 && PyErr_Occurred()) throw_error();
    return static_cast<int>(fd);
}

/// Looks at the shared run state `manager`: fails with the state's own error
/// once it has ended (the native state's ConnectionError; the host's manager,
/// gone, fails its requests likewise), and does nothing else. One look-up.
void look_at_state(nb::handle manager) { check(PySequence_Contains(manager.ptr(), n_status)); }

/// Whether the shared run state `manager` has ended: a look at it fails as an
/// access to an ended state does.
bool state_ended(const State &state, nb::handle manager) {
    return failure_of(state.ended_kinds, [&] { look_at_state(manager); }).is_valid();
}

/// The next item of the worker's input, waiting at most `timeout` seconds
/// (no limit when negative); the queue-empty condition when none came.
///
/// The wait for data holds none of the queue's locks; only the taking does,
/// for as long as one item takes to read. The host's blocking get holds the
/// queue's reading lock for the whole wait, and a worker terminated there
/// (as powering the pipeline off terminates them, mostly while they wait)
/// would leave that lock taken for ever: the pipeline's input outlives its
/// workers, and no worker of a later build could take from it again.
///
/// It waits in slices of kLookEvery and looks at the run state each time
/// that long has passed without an item: once the state has ended, the wait
/// fails with the state's error. The signal handlers due run before every
/// slice, and what they raise ends the wait.
nb::object take(State &state, const Loop &loop, double timeout) {
    const double started = monotonic_seconds();
    const double deadline = started + timeout;
    double next_look = started + kLookEvery;
    for (;;) {
        run_due_handlers();
        const double left = timeout < 0 ? kLookEvery : std::max(0.0, deadline - monotonic_seconds());
        const double slice = std::min(left, kLookEvery);
        nb::object item;
        if (loop.input < 0) {
            nb::object wait = steal(PyFloat_FromDouble(slice));
            if (!failure_of(state.empty, [&] { item = call(loop.get, nb::handle(Py_True), wait); }).is_valid())
                return item;
        } else if (wait_readable(loop.input, slice)) {
            if (!failure_of(state.empty, [&] { item = call(loop.get, nb::handle(Py_False)); }).is_valid())
                return item;
            // Another consumer of the queue took the item, or holds the queue
            // while it reads one: let it finish.
            if (timeout < 0 || monotonic_seconds() < deadline) call(state.sleep, state.race_pause);
        }
        const double now = monotonic_seconds();
        if (timeout >= 0 && now >= deadline) {
            PyErr_SetNone(state.empty);
            throw_error();
        }
        if (now >= next_look) {
            look_at_state(loop.manager);
            next_look = now + kLookEvery;
        }
    }
}

/// Puts `item` into the queue whose `put` is given. The host queue's put
/// waits for room in a full bounded queue without limit; here a full queue
/// is waited on in slices of kLookEvery with a look at the run state
/// `manager` after each, and the wait fails with the state's error once the
/// state has ended. The signal handlers due run before every attempt.
void hand_over(const State &state, nb::handle manager, nb::handle put, nb::handle item) {
    for (;;) {
        run_due_handlers();
        nb::object full = failure_of(state.full, [&] { call(put, item, nb::handle(Py_True), state.look_every); });
        if (!full.is_valid()) return;
        look_at_state(manager);
    }
}

/// Takes and discards everything that arrives until 3 seconds pass without an item.
void drain(State &state, const Loop &loop) {
    for (;;) {
        nb::object none_came = failure_of(state.empty, [&] { take(state, loop, 3.0); });
        if (none_came.is_valid()) return;
    }
}

// ---------------------------------------------------------------- Executor

nb::object Executor_init(Call &c) {
    auto [self, index, executor, manager, lock, iqueue, rqueue, current, next, args] = c.args<10>();
    State &state = c.state<State>();
    call(get_attr(state.host_process, n_init), self);
    set_attr(self, n_name, get_attr(executor, n_class_name));
    set_attr(self, n_index, index);
    set_attr(self, n_manager, manager);
    set_attr(self, n_lock, lock);
    set_attr(self, n_executor, executor);
    set_attr(self, n_iqueue, iqueue);
    set_attr(self, n_rqueue, rqueue);
    set_attr(self, n_current, current);
    set_attr(self, n_next, next);
    set_attr(self, n_args, args);
    return {};
}

/// `name` followed by `suffix`.
nb::object label(nb::handle name, const char *suffix) {
    return steal(PyUnicode_FromFormat("%U%s", name.ptr(), suffix));
}

/// Fills in the rest of `loop`, whose `manager` and `lock` are read already.
void prepare(PyObject *self, Loop &loop) {
    loop.name = get_attr(self, n_name);
    nb::object iqueue = get_attr(self, n_iqueue);
    loop.get = get_attr(iqueue, n_get);
    loop.output = get_attr(self, n_rqueue);
    loop.put = get_attr(loop.output, n_put);
    loop.input = input_descriptor(iqueue);
    loop.label_in = label(loop.name, "->I");
    loop.label_run = label(loop.name, "->X");
    loop.label_out = label(loop.name, "->O");
    loop.key = steal(PyUnicode_Substring(loop.name.ptr(), 0, 3));
}

/// Counts the stage counter down by one, holding its lock.
void count_down(PyObject *self) {
    nb::object current = get_attr(self, n_current);
    HoldingLock held(call_method(current, n_get_lock));
    nb::object value = get_attr(current, n_value);
    nb::object one = steal(PyLong_FromLong(1));
    set_attr(current, n_value, steal(PyNumber_Subtract(value.ptr(), one.ptr())));
}

/// Shuts the stage object down, waiting for what it runs; `done` notes
/// that it has been.
void shut_down(nb::handle service, bool &done) {
    nb::object shutdown = get_attr(service, n_shutdown);
    nb::object names = steal(PyTuple_Pack(1, n_wait.get()));
    PyObject *argv[] = {Py_True};
    steal(PyObject_Vectorcall(shutdown.ptr(), argv, 0, names.ptr()));
    done = true;
}

/// The stop path: passes a `Finish` on when the whole stage has stopped,
/// shuts the stage object down (when it was built) and writes "SHUTDOWN" as
/// the shared status.
///
/// Only a `Finish` is handed to `notify`. The item taken last by a worker that
/// an interrupt stops is a plain instruction that it has either forwarded
/// already or was still working on; passing it on here would send it again,
/// or once per worker of the next stage.
void stop(PyObject *self, State &state, const Loop &loop, nb::handle service, nb::handle item, bool &done) {
    if (item.is_valid() && is_a(item, state.finish)) call_method(self, n_notify, item);
    if (service.is_valid()) shut_down(service, done);
    HoldingLock held(loop.lock);
    check(PyObject_SetItem(loop.manager.ptr(), n_status, n_shutdown_status));
}

/// Ends the feeding thread of the output queue (the host queue's thread that
/// writes what was put into its pipe, started by the first put): closed, the
/// queue has it write what it holds and end. When it cannot within kLookEvery
/// (nobody reads the pipe any more and it is full, or an interrupt inside a
/// put left it asleep), the process's exit no longer waits for it, which
/// would be for ever.
void end_feeding(const State &state, const Loop &loop) {
    if (!loop.output.is_valid()) return;  // interrupted before the worker knew it
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(loop.output.ptr(), n_thread, &found));
    nb::object thread = nb::steal(found);
    if (!thread.is_valid() || thread.is_none()) return;
    call_method(loop.output, n_close);
    call_method(thread, n_join, state.look_every);
    if (truth(call_method(thread, n_is_alive))) call_method(loop.output, n_cancel_join_thread);
}

/// The end of a worker whose run state has ended (its server died or ended
/// the state): nobody reads its status any more, and maybe nobody what it
/// passes on. It shuts its stage object down unless its stop path did, and
/// ends its output queue's feeding thread.
void leave(const State &state, const Loop &loop, nb::handle service, bool &done) {
    end_feeding(state, loop);
    if (!done && service.is_valid()) shut_down(service, done);
}

/// The worker's loop over its input, up to its stop path or an interrupt.
/// `done` notes that the stage object has been shut down.
void serve(State &state, PyObject *self, const Loop &loop, nb::handle service, bool &done) {
    nb::object item;  // the item taken last
    for (;;) {
        nb::object result;
        bool stopping = false, turn_over = false;
        // Every turn asks the shared status (two reads, no lock): the worker
        // idles while it is "PENDING" and drains its input while it is
        // "CANCELING"; a read of an ended state fails, which ends the worker
        // (see `work`). An interrupt or memory exhaustion up to the end of
        // the stage operation takes the stop path.
        nb::object stopped = failure_of(state.stop_kinds, [&] {
            run_due_handlers();
            nb::object status = steal(PyObject_GetItem(loop.manager.ptr(), n_status));
            if (values_equal(status, n_pending.get())) {
                call(state.sleep, state.idle_pause);
                turn_over = true;
                return;
            }
            status = steal(PyObject_GetItem(loop.manager.ptr(), n_status));
            if (values_equal(status, n_canceling.get())) {
                drain(state, loop);
                turn_over = true;
                return;
            }
            item = take(state, loop, -1.0);
            call_method(item, n_timestamp, loop.label_in);
            if (is_a(item, state.finish)) {
                // The stop: counted down here, passed on by `notify` when the
                // whole stage has stopped.
                count_down(self);
                stopping = true;
            } else if (check(PySequence_Contains(get_attr(item, n_jump).ptr(), loop.name.ptr())) == 1) {
                result = item;
            } else {
                const double started = now_seconds();
                result = call_method(self, n_execute, item);
                nb::object seconds = steal(PyFloat_FromDouble(now_seconds() - started));
                nb::object rounded = call(state.round, seconds, state.digits);
                check(PyObject_SetItem(get_attr(item, n_duration).ptr(), loop.key.ptr(), rounded.ptr()));
                call_method(item, n_timestamp, loop.label_run);
            }
            // A signal that came while the operation ran counts as one inside it.
            run_due_handlers();
        });
        if (stopped.is_valid() || stopping) {
            stop(self, state, loop, service, item, done);
            return;
        }
        if (turn_over) continue;

        // Forwarding: a result that is no instruction ends the worker; an
        // interrupt while counting or handing over ends it with the
        // interrupt's text and nothing else.
        if (!is_a(result, state.instruction))
            raise(PyExc_TypeError, "Wrong Type of Result: %S", reinterpret_cast<PyObject *>(Py_TYPE(result.ptr())));
        nb::object interrupt = failure_of(PyExc_KeyboardInterrupt, [&] {
            if (truth(get_attr(service, n_finished))) {
                HoldingLock held(loop.lock);
                nb::object ready = steal(PyObject_GetItem(loop.manager.ptr(), n_ready));
                nb::object counted = steal(PyNumber_Add(ready.ptr(), state.one));
                check(PyObject_SetItem(loop.manager.ptr(), n_ready, counted.ptr()));
            }
            // Stamped before the hand-over: the output queue copies the item
            // in a thread of its own after put has returned, and an item
            // changed while it is being copied may travel half changed or
            // not at all.
            call_method(item, n_timestamp, loop.label_out);
            hand_over(state, loop.manager, loop.put, result);
        });
        if (interrupt.is_valid()) {
            call(state.print, error_text(interrupt));
            // The interrupt may have come inside the output queue's put, just
            // after it woke the feeding thread and before it took that thread's
            // wait off the condition's list: the thread then misses the next
            // wake-up, the one that closing the queue gives, and the process's
            // exit would wait for it for ever.
            end_feeding(state, loop);
            return;
        }
    }
}

/// Builds the worker's stage object and gives it the worker's pid.
nb::object build(PyObject *self) {
    nb::object stage_class = get_attr(self, n_executor);
    nb::object args = steal(PySequence_Tuple(get_attr(self, n_args).ptr()));
    nb::object service = steal(PyObject_Call(stage_class.ptr(), args.ptr(), nullptr));
    set_attr(self, n_service, service);
    set_attr(service, n_pid, steal(PyLong_FromLong(static_cast<long>(getpid()))));
    return service;
}

/// Tells the pipeline that made the worker whether it has made its stage
/// object: nothing when it has, the failure's type and text when it has not,
/// through the writing end of a one-way pipe that the pipeline gave it
/// (`_made`; a worker made otherwise has none). The pipeline may have gone
/// meanwhile: a report that cannot be written is passed over.
void report_made(PyObject *self, nb::handle failure) {
    PyObject *found = nullptr;
    if (check(PyObject_GetOptionalAttr(self, n_made, &found)) == 0) return;
    nb::object writer = nb::steal(found);
    failure_of(PyExc_Exception, [&] {
        // A failure's text is cut to what one write into an empty pipe
        // takes, so that the report never waits for a reader.
        nb::object told = failure.is_valid()
                              ? format("%.1000U: %.1000U", error_kind(failure).ptr(), error_text(failure).ptr())
                              : str("");
        call_method(writer, n_send_bytes, steal(PyUnicode_AsEncodedString(told.ptr(), "utf-8", "backslashreplace")));
    });
    failure_of(PyExc_Exception, [&] { call_method(writer, n_close); });
}

/// Builds the stage object and reports how that went (`report_made`); a
/// failure goes on once it is reported.
nb::object build_and_report(PyObject *self) {
    nb::object service;
    nb::object failure = failure_of(PyExc_BaseException, [&] { service = build(self); });
    report_made(self, failure);
    if (failure.is_valid()) {
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    return service;
}

/// The worker's life in its process, up to the end of its loop.
void work(State &state, PyObject *self) {
    // What the stop path needs is read first (plain reads, which run no
    // Python code and so no signal handler).
    Loop loop;
    loop.manager = get_attr(self, n_manager);
    loop.lock = get_attr(self, n_lock);
    nb::object service;
    bool done = false;  // the stage object has been shut down
    // An interrupt from here until the loop is ready takes the stop path with
    // nothing to pass on, and with no stage object to shut down when it came
    // before there was one.
    nb::object interrupt = failure_of(PyExc_KeyboardInterrupt, [&] {
        service = build_and_report(self);
        prepare(self, loop);
    });
    // A failure of the kinds that an ended run state gives is the state's
    // end when a look at the state confirms it; any other goes on.
    nb::object failure = failure_of(state.ended_kinds, [&] {
        if (interrupt.is_valid())
            stop(self, state, loop, service, nb::handle(), done);
        else
            serve(state, self, loop, service, done);
    });
    if (!failure.is_valid()) return;
    if (!state_ended(state, loop.manager)) {
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    leave(state, loop, service, done);
}

/// Writes the host's report of an exit request that ends the worker.
///
/// The host reports every other failure that ends a worker process (its
/// name, then the traceback, on standard error) but ends on an exit request
/// in silence, with status 0 when it carries none; a stage operation that
/// asks to leave would then take its worker away unnoticed.
void report_exit_request(PyObject *self) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) return;
    PyObject *failure = PyErr_GetRaisedException();
    PyObject *name = PyObject_GetAttr(self, n_name);
    if (name) {
        PySys_FormatStderr("Process %S:\n", name);
        Py_DECREF(name);
    } else {
        PyErr_Clear();
    }
    PyErr_DisplayException(failure);
    PyErr_SetRaisedException(failure);
}

nb::object Executor_run(Call &c) {
    auto [self] = c.args<1>();
    try {
        work(c.state<State>(), self);
    } catch (...) {
        set_error_from_current_exception();
        report_exit_request(self);
        throw_error();
    }
    return {};
}

/// The keyword arguments that `extra` stands for, as a call with `**extra`
/// takes them: a map as it is, another mapping copied, anything else refused.
nb::object keywords(nb::handle operation, nb::handle extra) {
    if (PyDict_Check(extra.ptr())) return nb::borrow(extra);
    if (check(PyObject_HasAttrWithError(extra.ptr(), n_keys)) == 0)
        raise(PyExc_TypeError, "%s%s argument after ** must be a mapping, not %.200s",
              PyEval_GetFuncName(operation.ptr()), PyEval_GetFuncDesc(operation.ptr()), Py_TYPE(extra.ptr())->tp_name);
    nb::object copy = steal(PyDict_New());
    check(PyDict_Merge(copy.ptr(), extra.ptr(), 1));
    return copy;
}

nb::object Executor_execute(Call &c) {
    auto [self, instruction] = c.args<2>();
    nb::object name = get_attr(self, n_name);
    // An ordinary failure stays with the instruction; interrupts and exit
    // requests go on to the loop.
    nb::object failure = failure_of(PyExc_Exception, [&] {
        nb::object service = get_attr(self, n_service);
        nb::object method = get_attr(instruction, n_method);
        nb::object operation = steal(PyObject_GetAttr(service.ptr(), method.ptr()));
        nb::object cache = get_attr(instruction, n_cache);
        nb::object extra = keywords(operation, get_attr(instruction, n_extra));
        PyObject *argv[] = {cache.ptr()};
        nb::object answer = steal(PyObject_VectorcallDict(operation.ptr(), argv, 1, extra.ptr()));
        set_attr(instruction, n_cache, answer);
    });
    if (failure.is_valid())
        check(PyObject_SetItem(get_attr(instruction, n_exception).ptr(), name.ptr(), error_text(failure).ptr()));
    return nb::borrow(instruction);
}

nb::object Executor_notify(Call &c) {
    auto [self, instruction] = c.args<2>();
    nb::object current = get_attr(self, n_current);
    HoldingLock held(call_method(current, n_get_lock));
    nb::object count = get_attr(current, n_value);
    nb::object zero = steal(PyLong_FromLong(0));
    if (!values_equal(count, zero)) return {};
    // The whole stage has stopped: one copy per worker of the next stage
    // (every put hands over a copy of its own), then the counter is re-armed.
    nb::object copies = get_attr(get_attr(self, n_next), n_value);
    const long n = PyLong_AsLong(copies.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    nb::object put = get_attr(get_attr(self, n_rqueue), n_put);
    nb::object manager = get_attr(self, n_manager);
    for (long i = 0; i < n; ++i) hand_over(c.state<State>(), manager, put, instruction);
    nb::object workers = steal(PyObject_GetItem(manager.ptr(), get_attr(self, n_name).ptr()));
    set_attr(current, n_value, workers);
    return {};
}

nb::object Executor_is_active(Call &c) {
    auto [self] = c.args<1>();
    State &state = c.state<State>();
    const bool alive = truth(call_method(self, n_is_alive));
    nb::object name = get_attr(self, n_name);
    call(state.print, steal(PyUnicode_FromFormat(alive ? "%S is running!" : "%S is terminated!", name.ptr())));
    return {};
}

const FunctionDef Executor_init_def{
    "__init__",
    Executor_init,
    {Param("self"), Param("index", Check::exact_int), Param("executor"), Param("manager"), Param("lock"),
     Param("iqueue"), Param("rqueue"), Param("current"), Param("next"), Param("args").def(Default::empty_tuple())}};
const FunctionDef Executor_run_def{"run", Executor_run, {Param("self")}};
const FunctionDef Executor_execute_def{"execute", Executor_execute, {Param("self"), Param("instruction")}};
const FunctionDef Executor_notify_def{"notify", Executor_notify, {Param("self"), Param("instruction")}};
const FunctionDef Executor_is_active_def{"is_active", Executor_is_active, {Param("self")}};

/// Has the fork server import this module (and with it the records and the
/// stage base) once, as it starts: every worker that it forks then has them,
/// where each would otherwise import them as it starts, a tenth of a second
/// before its stage is made, which a build waits for. The modules asked for
/// before stay asked for; a fork server that runs already is left as it is.
void preload_in_fork_server(nb::handle context) {
    nb::object server = import_from("multiprocessing.forkserver", "_forkserver");
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(server.ptr(), steal(PyUnicode_FromString("_preload_modules")).ptr(), &found));
    nb::object asked = nb::steal(found);
    nb::object modules = asked.is_valid() && PyList_Check(asked.ptr()) ? steal(PySequence_List(asked.ptr()))
                                                                        : steal(PyList_New(0));
    nb::object own = str("veltra.executor");
    if (check(PySequence_Contains(modules.ptr(), own.ptr())) == 1) return;
    check(PyList_Append(modules.ptr(), own.ptr()));
    call(steal(PyObject_GetAttrString(context.ptr(), "set_forkserver_preload")), modules);
}

void exec(nb::handle module, State &state) {
    // Workers start from a fork server, as every process, queue, lock,
    // shared integer and shared map of the pipeline is made: the factory's
    // process runs threads, which a plain fork would copy in an unknown
    // state. Everything a worker receives is therefore pickled, and its
    // stage class is found again by import.
    nb::object context = process_context();
    state.host_process = state.keep(steal(PyObject_GetAttrString(context.ptr(), "Process")));
    preload_in_fork_server(context);
    // Stage classes derive from veltra.service.Service.
    steal(PyImport_ImportModule("veltra.service"));
    state.finish = state.keep(import_from("veltra.bases", "Finish"));
    state.instruction = state.keep(import_from("veltra.bases", "Instruction"));
    state.empty = state.keep(import_from("queue", "Empty"));
    state.full = state.keep(import_from("queue", "Full"));
    state.sleep = state.keep(import_from("time", "sleep"));
    state.round = state.keep(import_from("builtins", "round"));
    state.print = state.keep(import_from("builtins", "print"));
    state.idle_pause = state.keep(steal(PyFloat_FromDouble(0.02)));
    state.race_pause = state.keep(steal(PyFloat_FromDouble(0.001)));
    state.digits = state.keep(steal(PyLong_FromLong(3)));
    state.one = state.keep(steal(PyLong_FromLong(1)));
    state.stop_kinds = state.keep(tuple_of({PyExc_KeyboardInterrupt, PyExc_MemoryError}));
    state.ended_kinds = state.keep(tuple_of({PyExc_ConnectionError, PyExc_EOFError}));
    state.look_every = state.keep(steal(PyFloat_FromDouble(kLookEvery)));

    ClassBuilder builder(module.ptr(), "Executor");
    builder.def(Executor_init_def)
        .def(Executor_run_def)
        .def(Executor_execute_def)
        .def(Executor_notify_def)
        .def(Executor_is_active_def);
    builder.build({state.host_process});
}

}  // namespace

}  // namespace veltra::executor

VELTRA_MODULE(executor, veltra::executor::State, veltra::executor::exec)
