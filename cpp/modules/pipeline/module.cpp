// cpp/modules/pipeline/module.cpp: the module veltra.pipeline: its set-up, `Stage` and `Pipeline`.
//
// `Stage`, the record of one stage, and `Pipeline`, the chain of stage
// worker processes that every instruction passes through: its input queue,
// one output queue and two shared counters per stage, and the workers. The
// module also holds the native shared run state that a pipeline's workers
// meet in (run_state.cpp).
#include "pipeline.hpp"

#include "veltra/procfs.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace veltra::pipeline {

namespace {

const Name n_executor{"executor"}, n_nprocess{"nprocess"}, n_maxsize{"maxsize"}, n_args{"args"}, n_lock{"lock"},
    n_manager{"manager"}, n_iqueue{"iqueue"}, n_rqueue{"rqueue"}, n_reader{"_reader"}, n_fileno{"fileno"},
    n_pool{"pool"}, n_stages{"stages"}, n_value{"value"}, n_class_name{"__name__"}, n_start{"start"}, n_terminate{"terminate"}, n_join{"join"},
    n_put{"put"}, n_get{"get"}, n_tid{"tid"}, n_sid{"sid"}, n_timestamp{"timestamp"}, n_result_label{"Result"},
    n_payload{"payload"}, n_powered_off{"_powered_off"}, n_pid{"pid"}, n_rlock{"_rlock"}, n_sem{"_sem"},
    n_recv_bytes{"_recv_bytes"}, n_acquire{"acquire"}, n_release{"release"}, n_released{"_released"},
    n_duplex{"duplex"}, n_close{"close"}, n_made{"_made"}, n_made_reports{"_made_reports"},
    n_recv_bytes_public{"recv_bytes"}, n_exitcode{"exitcode"}, n_name{"name"}, n_is_alive{"is_alive"},
    n_kill{"kill"};

// ------------------------------------------------------------------- Stage

nb::object Stage_init(Call &c) {
    auto [self, executor, nprocess, maxsize, args] = c.args<5>();
    set_attr(self, n_executor, executor);
    set_attr(self, n_nprocess, nprocess);
    set_attr(self, n_maxsize, maxsize);
    set_attr(self, n_args, args);
    return {};
}

const FunctionDef Stage_init_def{
    "__init__",
    Stage_init,
    {Param("self"), Param("executor"), Param("nprocess", Check::exact_int), Param("maxsize", Check::exact_int).def(-1),
     Param("args").def(Default::empty_tuple())}};

// ---------------------------------------------------------------- Pipeline

nb::object Pipeline_init(Call &c) {
    auto [self, isize, lock, manager] = c.args<4>();
    State &state = c.state<State>();
    set_attr(self, n_lock, lock);
    set_attr(self, n_manager, manager);
    set_attr(self, n_iqueue, call(state.make_queue, isize));
    set_attr(self, n_rqueue, Py_None);
    // No stage and no worker yet: powering the pipeline on or off does nothing.
    set_attr(self, n_pool, steal(PyList_New(0)));
    set_attr(self, n_stages, steal(PyList_New(0)));
    return {};
}

/// A new shared integer (signed, 32 bits, with a lock of its own) holding `value`.
nb::object shared_integer(State &state, nb::handle value) { return call(state.make_value, state.int32, value); }

/// The number of a stage's workers, as a C integer.
long worker_count(nb::handle count) {
    const long n = PyLong_AsLong(count.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

/// The release of the waits in `result` on a result queue: a one-way pipe,
/// kept on the queue, whose writing end the power-off of the workers that
/// fill the queue closes. Its reading end then reads as ready for good, so
/// that a wait that begins after the power-off ends at once too. Every
/// `initialize` makes a new result queue, and with it a new release.
void attach_release(State &state, nb::handle rqueue) {
    set_attr(rqueue, n_released, call_kw(state.make_pipe, {}, {{n_duplex, Py_False}}));
}

/// The release of result queue `rqueue` as (reading end, writing end), or
/// invalid for a queue without one (none was made yet).
nb::object release_of(nb::handle rqueue) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(rqueue.ptr(), n_released, &found));
    return nb::steal(found);
}

/// Ends every wait in `result` on the result queue that `self` has now: the
/// workers that fill it are being stopped or replaced.
void release_results(PyObject *self) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(self, n_rqueue, &found));
    nb::object rqueue = nb::steal(found);
    if (!rqueue.is_valid()) return;
    nb::object release = release_of(rqueue);
    if (release.is_valid()) call_method(steal(PySequence_GetItem(release.ptr(), 1)), n_close);
}

/// The reports of the workers of the pipeline `self` that nobody has read
/// yet, taken from it: a list of (worker, reading end) in pipeline order,
/// kept on the result queue that the workers' `initialize` made (as the
/// release of `result` is), or invalid when there are none. Taken in one
/// step (a pop from the queue's member map), so that two callers never
/// read the same reports.
nb::object take_reports(nb::handle self) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(self.ptr(), n_rqueue, &found));
    nb::object rqueue = nb::steal(found);
    if (!rqueue.is_valid() || rqueue.is_none()) return {};
    nb::object members = steal(PyObject_GenericGetDict(rqueue.ptr(), nullptr));
    PyObject *reports = nullptr;
    check(PyDict_Pop(members.ptr(), n_made_reports, &reports));
    return nb::steal(reports);
}

/// Closes the reading ends of `reports` from position `from` on.
void close_reports(nb::handle reports, Py_ssize_t from = 0) {
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(reports.ptr()); ++i)
        call_method(PyTuple_GET_ITEM(PyList_GET_ITEM(reports.ptr(), i), 1), n_close);
}

nb::object Pipeline_initialize(Call &c) {
    auto [self, stages] = c.args<2>();
    State &state = c.state<State>();
    // Reports of the workers before that nobody read (a build that failed
    // before it took them) go with them.
    nb::object unread = take_reports(self);
    if (unread.is_valid()) close_reports(unread);
    nb::object pool = steal(PyList_New(0));
    set_attr(self, n_pool, pool);
    set_attr(self, n_stages, stages);
    // The waits on the results of the workers before go with them.
    release_results(self);
    // Every worker reports, through a one-way pipe of its own, that it has
    // made its stage object, or why it could not (`_await_stages`).
    nb::object reports = steal(PyList_New(0));
    nb::object manager = get_attr(self, n_manager);
    nb::object lock = get_attr(self, n_lock);
    nb::object input = get_attr(self, n_iqueue);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(stages); ++k) {
        nb::object stage = steal(PyList_GetItemRef(stages, k));
        nb::object workers = steal(PyList_New(0));
        nb::object nprocess = get_attr(stage, n_nprocess);
        nb::object current = shared_integer(state, nprocess);
        nb::object next;
        if (k + 1 < PyList_GET_SIZE(stages)) {
            nb::object following = steal(PyList_GetItemRef(stages, k + 1));
            next = shared_integer(state, get_attr(following, n_nprocess));
        } else {
            next = shared_integer(state, steal(PyLong_FromLong(1)));
        }
        nb::object output = call(state.make_queue, get_attr(stage, n_maxsize));
        set_attr(self, n_rqueue, output);
        nb::object stage_class = get_attr(stage, n_executor);
        nb::object args = get_attr(stage, n_args);
        const long count = worker_count(nprocess);
        for (long i = 0; i < count; ++i) {
            nb::object index = steal(PyLong_FromLong(i));
            PyObject *argv[] = {index.ptr(), stage_class.ptr(), manager.ptr(), lock.ptr(), input.ptr(),
                                output.ptr(), current.ptr(), next.ptr(), args.ptr()};
            nb::object worker = steal(PyObject_Vectorcall(state.executor, argv, 9, nullptr));
            nb::object ends = call_kw(state.make_pipe, {}, {{n_duplex, Py_False}});
            set_attr(worker, n_made, steal(PySequence_GetItem(ends.ptr(), 1)));
            nb::object report = tuple_of({worker, steal(PySequence_GetItem(ends.ptr(), 0))});
            check(PyList_Append(reports.ptr(), report.ptr()));
            check(PyList_Append(workers.ptr(), worker.ptr()));
        }
        {
            HoldingLock held(lock);
            nb::object name = get_attr(stage_class, n_class_name);
            check(PyObject_SetItem(manager.ptr(), name.ptr(), get_attr(current, n_value).ptr()));
        }
        input = output;
        check(PyList_Append(pool.ptr(), workers.ptr()));
    }
    if (PyList_GET_SIZE(stages) > 0) {
        nb::object rqueue = get_attr(self, n_rqueue);
        attach_release(state, rqueue);
        set_attr(rqueue, n_made_reports, reports);
    }
    return {};
}

/// How long a stopped worker may take to end after a SIGTERM, and then after
/// a SIGKILL (also one that the host takes for ended).
constexpr double kEndWait = 5.0;

/// Waits, detached, at most `seconds` for process `pid` to end; whether it did.
bool awaited_end(long pid, double seconds) {
    return detached([&] {
        const double deadline = monotonic_seconds() + seconds;
        while (procfs::alive(pid)) {
            if (monotonic_seconds() > deadline) return false;
            usleep(10'000);
        }
        return true;
    });
}

/// Makes sure that the process of the started worker `worker`, which the
/// host has terminated and joined, has ended. What the host knows of a
/// worker comes from the fork server that started it: with the fork server
/// gone, it takes a worker that still runs for ended, passes it over when it
/// terminates and joins it at once. Such a worker is stopped here. A worker
/// with no process id of its own (none started, or no process at all) has
/// nothing to stop.
void end_process(nb::handle worker) {
    PyObject *found = nullptr;
    if (check(PyObject_GetOptionalAttr(worker.ptr(), n_pid, &found)) == 0) return;
    nb::object pid_object = nb::steal(found);
    if (pid_object.is_none()) return;
    const long pid = PyLong_AsLong(pid_object.ptr());
    if (pid == -1 && PyErr_Occurred()) throw_error();
    if (!detached([&] { return procfs::alive(pid); })) return;
    for (int signal : {SIGTERM, SIGKILL}) {
        kill(static_cast<pid_t>(pid), signal);
        if (awaited_end(pid, kEndWait)) return;
    }
}

/// Waits for the worker `worker`, told to end (SIGTERM), to end: at most
/// `kEndWait` seconds, after which it is killed (SIGKILL), since its stage
/// may ignore SIGTERM or hold it back, and a power-off never waits for ever.
void stopped(nb::handle worker) {
    nb::object limit = steal(PyFloat_FromDouble(kEndWait));
    call_method(worker, n_join, limit);
    if (!truth(call_method(worker, n_is_alive))) return;
    call_method(worker, n_kill);
    call_method(worker, n_join);
}

nb::object Pipeline_power(Call &c) {
    auto [self, status] = c.args<2>();
    const bool on = PyUnicode_CompareWithASCIIString(status, "on") == 0;
    // A result that a worker stopped now would hand on never comes: the
    // waits for one end first, before the workers are stopped one by one.
    if (!on) release_results(self);
    nb::object stage_pools = steal(PyObject_GetIter(get_attr(self, n_pool).ptr()));
    while (PyObject *stage_pool = PyIter_Next(stage_pools.ptr())) {
        nb::object workers = steal(PyObject_GetIter(nb::steal(stage_pool).ptr()));
        while (PyObject *found = PyIter_Next(workers.ptr())) {
            nb::object worker = nb::steal(found);
            if (on) {
                call_method(worker, n_start);
                // The worker has its own copy of its report's writing end
                // now: with this one closed, the report's reading end reads
                // as ended once the worker has gone without a report.
                PyObject *writer = nullptr;
                check(PyObject_GetOptionalAttr(worker.ptr(), n_made, &writer));
                if (writer) {
                    call_method(nb::steal(writer), n_close);
                    check(PyObject_DelAttr(worker.ptr(), n_made));
                }
            } else {
                // Marked before it ends: whoever watches the workers for an
                // unexpected end (the factory's result watcher) passes it over.
                set_attr(worker, n_powered_off, Py_True);
                call_method(worker, n_terminate);
                stopped(worker);
                end_process(worker);
            }
        }
        if (PyErr_Occurred()) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    return {};
}

/// How long a wait for a worker's report lasts before the signal handlers
/// due run (a Ctrl-C ends the wait).
constexpr double kReportSlice = 0.25;

/// `_await_stages(pipeline)`: waits until every worker that the pipeline's
/// `power` started has made its stage object, in pipeline order; raises
/// RuntimeError, naming the stage and its error, for the first that could
/// not, or that ended before it told. The waits have no limit (a stage may
/// take long to make) and end on a Ctrl-C. What is left unread is closed,
/// also when a wait is interrupted. A pipeline without reports (none
/// initialized, or read already) has nothing to wait for.
nb::object await_stages(Call &c) {
    auto [self] = c.args<1>();
    nb::object reports = take_reports(self);
    if (!reports.is_valid()) return {};
    const Py_ssize_t count = PyList_GET_SIZE(reports.ptr());
    Py_ssize_t taken = 0;
    auto close_rest = [&] { close_reports(reports, taken); };
    nb::object failure = failure_of(PyExc_BaseException, [&] {
        for (; taken < count; ++taken) {
            PyObject *report = PyList_GET_ITEM(reports.ptr(), taken);
            nb::handle worker = PyTuple_GET_ITEM(report, 0), reader = PyTuple_GET_ITEM(report, 1);
            const int fd = PyLong_AsInt(call_method(reader, n_fileno).ptr());
            if (fd == -1 && PyErr_Occurred()) throw_error();
            while (!wait_readable(fd, kReportSlice))
                if (PyErr_CheckSignals() < 0) throw_error();
            nb::object told;
            nb::object gone = failure_of(PyExc_EOFError, [&] { told = call_method(reader, n_recv_bytes_public); });
            call_method(reader, n_close);
            nb::object name = get_attr(worker, n_name);
            if (gone.is_valid()) {
                // Ended before it told: its exit code says how.
                nb::object limit = steal(PyFloat_FromDouble(5.0));
                call_method(worker, n_join, limit);
                nb::object code = get_attr(worker, n_exitcode);
                ++taken;
                raise(PyExc_RuntimeError,
                      "The stage %S could not be made: its worker ended as it started (exit code %S)", name.ptr(),
                      code.ptr());
            }
            if (PyBytes_GET_SIZE(told.ptr()) == 0) continue;
            nb::object text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(told.ptr()), PyBytes_GET_SIZE(told.ptr()),
                                                         "replace"));
            ++taken;
            raise(PyExc_RuntimeError, "The stage %S could not be made: %U", name.ptr(), text.ptr());
        }
    });
    if (!failure.is_valid()) return {};
    // The failure that ended the waits is the one the caller sees.
    failure_of(PyExc_Exception, close_rest);
    PyErr_SetRaisedException(failure.release().ptr());
    throw_error();
}

// ---------------------------------------------------------------- Pickled
//
// An item on its way into the pipeline's input, pickled already: the queue's
// own pickling then takes only its bytes, and whoever takes it from the queue
// unpickles the item itself.

nb::object Pickled_init(Call &c) {
    auto [self, payload] = c.args<2>();
    set_attr(self, n_payload, payload);
    return {};
}

nb::object Pickled_reduce(Call &c) {
    auto [self] = c.args<1>();
    return tuple_of({c.state<State>().loads, tuple_of({get_attr(self, n_payload)})});
}

const FunctionDef Pickled_init_def{"__init__", Pickled_init, {Param("self"), Param("payload")}};
const FunctionDef Pickled_reduce_def{"__reduce__", Pickled_reduce, {Param("self")}};

nb::object Pipeline_put(Call &c) {
    // The input queue serialises what it is given in a thread of its own,
    // after put has returned, while the caller goes on with its instruction
    // (it stamps "Ready..." on it then). What travels is pickled here,
    // complete before the put returns, so a later change never meets the
    // copying half way; an item that cannot travel fails here, in the
    // caller, instead of being lost in that thread.
    auto [self, item] = c.args<2>();
    State &state = c.state<State>();
    // The pickler hands back a view of its buffer; the bytes travel.
    nb::object payload = steal(PyBytes_FromObject(call(state.dumps, item).ptr()));
    nb::object pickled = call(state.pickled, payload);
    call_method(get_attr(self, n_iqueue), n_put, pickled);
    return {};
}

nb::object Pipeline_get(Call &c) {
    auto [self] = c.args<1>();
    State &state = c.state<State>();
    return call_method(get_attr(self, n_iqueue), n_get, nb::handle(Py_True), state.get_wait);
}

nb::object Pipeline_clear(Call &c) {
    auto [self, tid, into] = c.args<3>();
    State &state = c.state<State>();
    // The items of other tasks go into `into` (a list) when it is given, each
    // as it is taken: a caller whose drain an interrupt cuts keeps them.
    if (!Py_IsNone(into) && !PyList_Check(into))
        raise(PyExc_TypeError, "into must be a list or None, not %.200s", Py_TYPE(into)->tp_name);
    nb::object kept = Py_IsNone(into) ? steal(PyList_New(0)) : nb::borrow(into);
    for (;;) {
        nb::object item;
        if (failure_of(state.empty, [&] { item = call_method(self, n_get); }).is_valid()) return kept;
        nb::object its_tid = get_attr(item, n_tid);
        if (check(PyObject_RichCompareBool(its_tid.ptr(), tid, Py_NE))) {
            check(PyList_Append(kept.ptr(), item.ptr()));
        } else {
            nb::object sid = get_attr(item, n_sid);
            call(state.print, steal(PyUnicode_FromFormat("Clear %S for %S", sid.ptr(), its_tid.ptr())));
        }
    }
}

/// The next item of the result queue `rqueue`, waiting at most `result_wait`
/// seconds (queue.Empty after that, and at once when the pipeline's workers
/// were powered off: `released`, the reading end of their release, reads as
/// ready). A queue of the fork-server context is waited on through its
/// reader's descriptor: the host queue's own timed get builds a selector for
/// every wait, which costs more than the read itself.
///
/// The result watcher is the queue's usual reader, but not always its only
/// one, and what the first poll saw may be gone by the time it reads: the
/// item is read in a hold of the queue's read lock, after a poll in that
/// hold, each with the time left (as the host's timed get does), so that no
/// reader waits beyond the bound.
nb::object next_result(State &state, nb::handle rqueue, nb::handle released) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(rqueue.ptr(), n_reader, &found));
    nb::object reader = nb::steal(found);
    if (!reader.is_valid()) return call_method(rqueue, n_get, nb::handle(Py_True), state.result_wait);
    auto descriptor = [](nb::handle connection) {
        const int fd = PyLong_AsInt(call_method(connection, n_fileno).ptr());
        if (fd == -1 && PyErr_Occurred()) throw_error();
        return fd;
    };
    const int fd = descriptor(reader);
    const int release = released.is_valid() ? descriptor(released) : -1;
    const double bound = PyFloat_AS_DOUBLE(state.result_wait);
    const double deadline = monotonic_seconds() + bound;
    auto none_came = [&]() {
        PyErr_SetNone(state.empty);
        throw_error();
    };
    if (wait_readable(fd, release, bound) != 0) none_came();
    nb::object rlock = get_attr(rqueue, n_rlock);
    nb::object left = steal(PyFloat_FromDouble(std::max(0.0, deadline - monotonic_seconds())));
    if (!truth(call_method(rlock, n_acquire, nb::handle(Py_True), left))) none_came();
    nb::object bytes;
    {
        HoldingLock held(rlock, HoldingLock::Adopt{});
        if (wait_readable(fd, release, std::max(0.0, deadline - monotonic_seconds())) != 0) none_came();
        bytes = call_method(rqueue, n_recv_bytes);
        // A place in a bounded queue is free again.
        call_method(get_attr(rqueue, n_sem), n_release);
    }
    // Unpickled once the lock is let go, as the host's get does.
    return call(state.loads, bytes);
}

nb::object Pipeline_result(Call &c) {
    auto [self] = c.args<1>();
    State &state = c.state<State>();
    // The next result with its "Result" stamp. Interrupts and exit requests
    // go on; every ordinary failure (none came within 15 seconds, or it could
    // not be stamped) is a result that did not come.
    return recover(
        PyExc_Exception,
        [&] {
            nb::object rqueue = get_attr(self, n_rqueue);
            nb::object release = release_of(rqueue);
            nb::object item = next_result(state, rqueue,
                                          release.is_valid() ? steal(PySequence_GetItem(release.ptr(), 0)) : nb::object());
            call_method(item, n_timestamp, n_result_label.get());
            return item;
        },
        [&](nb::handle) {
            nb::object minus_one = steal(PyLong_FromLong(-1));
            return call(state.dummy, minus_one, minus_one, list_of({minus_one}));
        });
}

const FunctionDef Pipeline_init_def{
    "__init__", Pipeline_init, {Param("self"), Param("isize", Check::exact_int), Param("lock"), Param("manager")}};
const FunctionDef Pipeline_initialize_def{
    "initialize", Pipeline_initialize, {Param("self"), Param("stages", Check::exact_list)}};
const FunctionDef Pipeline_power_def{
    "power", Pipeline_power, {Param("self"), Param("status", Check::exact_str).def("on")}};
const FunctionDef Pipeline_put_def{"put", Pipeline_put, {Param("self"), Param("item")}};
const FunctionDef Pipeline_get_def{"get", Pipeline_get, {Param("self")}};
const FunctionDef Pipeline_clear_def{
    "clear", Pipeline_clear, {Param("self"), Param("tid", Check::exact_int), Param("into").def(Default::none())}};
const FunctionDef Pipeline_result_def{"result", Pipeline_result, {Param("self")}};
const FunctionDef await_stages_def{"_await_stages", await_stages, {Param("pipeline")}};

void exec(nb::handle module, State &state) {
    // One context for every queue and shared integer, the one the workers
    // start from (see veltra.executor).
    nb::object context = process_context();
    state.make_queue = state.keep(steal(PyObject_GetAttrString(context.ptr(), "Queue")));
    state.make_value = state.keep(steal(PyObject_GetAttrString(context.ptr(), "Value")));
    state.executor = state.keep(import_from("veltra.executor", "Executor"));
    state.dummy = state.keep(import_from("veltra.bases", "Dummy"));
    state.empty = state.keep(import_from("queue", "Empty"));
    state.print = state.keep(import_from("builtins", "print"));
    nb::object pickler = import_from("multiprocessing.reduction", "ForkingPickler");
    state.dumps = state.keep(get_attr(pickler, steal(PyUnicode_FromString("dumps")).ptr()));
    state.loads = state.keep(get_attr(pickler, steal(PyUnicode_FromString("loads")).ptr()));
    state.int32 = state.keep(str("i"));
    state.get_wait = state.keep(steal(PyFloat_FromDouble(3.0)));
    state.result_wait = state.keep(steal(PyFloat_FromDouble(15.0)));
    state.make_pipe = state.keep(import_from("multiprocessing.connection", "Pipe"));

    ClassBuilder pickled(module.ptr(), "_Pickled");
    state.pickled = state.keep(pickled.attr("__slots__", tuple_of({str("payload")}))
                                   .def(Pickled_init_def)
                                   .def(Pickled_reduce_def)
                                   .build());

    ClassBuilder stage(module.ptr(), "Stage");
    stage.def(Stage_init_def).build();

    ClassBuilder pipeline(module.ptr(), "Pipeline", "# IF -> Stage -> PP\n    ");
    pipeline.def(Pipeline_init_def)
        .def(Pipeline_initialize_def)
        .def(Pipeline_power_def)
        .def(Pipeline_put_def)
        .def(Pipeline_get_def)
        .def(Pipeline_clear_def)
        .def(Pipeline_result_def)
        .build();
    add_function(module, await_stages_def);

    // The native shared run state lives here: a stage worker imports this
    // module's classes when it receives its handles, and nothing more.
    add_run_state(module, state);
}

}  // namespace

}  // namespace veltra::pipeline

VELTRA_MODULE(pipeline, veltra::pipeline::State, veltra::pipeline::exec)
