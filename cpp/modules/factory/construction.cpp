// cpp/modules/factory/construction.cpp: making a server and building its pipeline.
//
// The constructor records the start time, creates the home folder, sets up
// the server log and the factory's logger and calls `setup`, which makes the
// store, the accounts, the recorder, the scheduler, the shared run state and
// the (empty) pipeline, then `__mixin__`, which binds nine operations of
// those objects onto the factory. `build` seeds the shared run state, builds
// and powers the stage pipeline and, once per server, starts the four
// monitor threads over the worker steps.
#include "factory.hpp"

#include "veltra/files.hpp"
#include "veltra/timefmt.hpp"

#include <iterator>

namespace veltra::factory {

namespace {

const Name n_uptime{"uptime"}, n_sitime{"sitime"}, n_started{"started"}, n_core{"_AbstractFactory__core"},
    n_setup{"setup"}, n_mixin{"__mixin__"}, n_name{"name"}, n_logdir{"logdir"}, n_level{"level"}, n_when{"when"},
    n_count{"count"}, n_child{"child"}, n_OrvelServer{"OrvelServer"}, n_log_folder{"log"},
    n_initialize{"initialize"}, n_power{"power"}, n_target{"target"}, n_daemon{"daemon"}, n_parent{"parent"},
    n_H{"H"}, n_free{"free"}, n_select{"select"}, n_alter{"alter"}, n_mount{"mount"}, n_attach{"attach"},
    n_signup{"signup"}, n_iqueue{"iqueue"}, n_rlock{"_rlock"}, n_acquire{"acquire"}, n_release{"release"},
    n_timeout{"timeout"}, n_Queue{"Queue"}, n_wake{"wake"}, n_join{"join"}, n_is_alive{"is_alive"};

/// A keyword setting of the constructor, or its default.
nb::object setting(PyObject *kwds, PyObject *key, nb::handle fallback) {
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(kwds, key, &found));
    return found ? nb::steal(found) : nb::borrow(fallback);
}

nb::object init(Call &c) {
    State &st = c.state<State>();
    auto [self, home] = c.args<2>();
    set_attr(self, n_core, make_core(st));
    set_attr(self, n_uptime, steal(PyFloat_FromDouble(now_seconds())));
    set_attr(self, n_sitime, steal(PyFloat_FromDouble(0.0)));
    // The home is made absolute once, here: the store, the accounts and the
    // recorder receive this path, so the data files named in the task rows
    // are found again by a server started from another working folder.
    nb::object path = call(import_from("pathlib", "Path"), call(import_from("os.path", "abspath"), home));
    set_attr(self, n_home, path);

    files::make_folders(path.ptr());

    nb::object logdir = steal(PyNumber_TrueDivide(path.ptr(), n_log_folder));
    nb::object level = setting(c.varkw, n_level, steal(PyLong_FromLong(10)));
    nb::object when = setting(c.varkw, n_when, n_H.get());
    nb::object count = setting(c.varkw, n_count, steal(PyLong_FromLong(100)));
    call_kw(st.ilog, {},
            {{n_name, n_OrvelServer}, {n_logdir, logdir.ptr()}, {n_level, level.ptr()}, {n_when, when.ptr()},
             {n_count, count.ptr()}});
    set_attr(self, n_log, call_kw(st.logger, {}, {{n_child, n_empty_text}}));
    call_method(self, n_setup);
    return {};
}

/// Logs a warning when the recorder found another live server on the home
/// (its `home_shared`; a deployment's recorder that has no such member is
/// taken to know of none). Servers of this process count too: they lose
/// the same way.
void warn_if_home_shared(PyObject *self, nb::handle recorder, nb::handle home) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(recorder.ptr(), str("home_shared").ptr(), &found));
    nb::object shared = nb::steal(found);
    if (!shared.is_valid() || !truth(shared)) return;
    log_line(self, n_warning,
             format("Another live server (of this process or another) uses the home %S: each keeps its "
                    "registries in memory and commits whole checkpoint files, so the registry changes of one "
                    "are overwritten by the other's checkpoints, and commits may fail",
                    home.ptr()));
}

nb::object setup(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    set_attr(self, n_started, Py_False);
    nb::object home = get_attr(self, n_home);
    nb::object database = call(st.database, home);
    set_attr(self, n_database, database);
    set_attr(self, n_private_account, call(st.account, home, database));
    nb::object recorder = call(st.recorder, home, database);
    set_attr(self, n_private_recorder, recorder);
    warn_if_home_shared(self, recorder, home);
    set_attr(self, n_private_scheduler, call(st.scheduler));
    nb::object lock, manager, owner;
    make_shared_state(st, c.module, lock, manager, owner);
    core_of(st, self).owner = owner.release().ptr();
    set_attr(self, n_lock, lock);
    set_attr(self, n_manager, manager);
    nb::object capacity = steal(PyLong_FromLong(1));
    set_attr(self, n_private_pipeline, call(st.pipeline, capacity, lock, manager));
    call_method(self, n_mixin);
    return {};
}

/// Binds the operations `names` of `owner` onto `self` under their names.
void bind(PyObject *self, nb::handle owner, std::initializer_list<const Name *> names) {
    for (const Name *name : names) set_attr(self, *name, get_attr(owner, *name));
}

nb::object mixin(Call &c) {
    auto [self] = c.args<1>();
    // Bound operations: `factory.track(tid)` runs the recorder's own.
    bind(self, recorder_of(self), {&n_free, &n_track});
    bind(self, get_attr(self, n_database), {&n_insert, &n_select, &n_replace, &n_alter});
    bind(self, account_of(self), {&n_mount, &n_attach, &n_signup});
    return {};
}

nb::object account(Call &c) { return account_of(c.args<1>()[0]); }
nb::object recorder(Call &c) { return recorder_of(c.args<1>()[0]); }
nb::object scheduler(Call &c) { return scheduler_of(c.args<1>()[0]); }
nb::object pipeline(Call &c) { return pipeline_of(c.args<1>()[0]); }

nb::object run(Call &) { return {}; }

/// Gives the pipeline a new input when the current one cannot be read, so
/// that the workers of a new build do not wait on its read lock for ever.
void renew_stuck_input(State &st, PyObject *self, nb::handle pipeline) {
    if (!stuck_read_lock(get_attr(pipeline, n_iqueue)).is_valid()) return;
    nb::object capacity = steal(PyLong_FromLong(1));
    set_attr(pipeline, n_iqueue, call_method(st.context, n_Queue, capacity));
    log_line(self, n_warning, str("The pipeline's input was locked by a stopped worker: a new input replaces it"));
}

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

/// Waits until the monitors that the shared status "SHUTDOWN" ends have
/// ended: on its way out the result watcher shuts the server down, which
/// must not stop the build that comes after it, and no monitor may take the
/// status that the build seeds for its own.
void await_ending_monitors(State &st, PyObject *self) {
    if (!shutting_down(self)) return;
    nb::object current = call(st.current_thread);
    nb::object limit = steal(PyFloat_FromDouble(kMonitorsEnd));
    for (const char *step : kSteps) {
        nb::object thread = monitor_of(self, format("%cth", step[1]).ptr());
        if (thread.is_valid() && thread.ptr() != current.ptr()) call_method(thread, n_join, limit);
    }
}

nb::object build(Call &c) {
    State &st = c.state<State>();
    auto [self, stages, args] = c.args<3>();
    Core &core = core_of(st, self);
    await_ending_monitors(st, self);
    // A built server takes work again, also after a shutdown.
    core.stopped.store(false);
    // Eleven single writes without the lock; the values travel by value.
    nb::object manager = get_attr(self, n_manager);
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.manager_defaults, &pos, &key, &value)) check(PyObject_SetItem(manager.ptr(), key, value));
    // The answer slot is empty again: so are the answers held behind it.
    renew_answers(st, self, /*restart=*/false);

    nb::object records = steal(PyList_New(0));
    nb::object one = steal(PyLong_FromLong(1));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages); ++i) {
        nb::object stage_class = steal(PyList_GetItemRef(stages, i));
        nb::object arguments = steal(PySequence_GetItem(args, i));
        check(PyList_Append(records.ptr(), call(st.stage, stage_class, one, one, arguments).ptr()));
    }
    nb::object line = pipeline_of(self);
    renew_stuck_input(st, self, line);
    call_method(line, n_initialize, records);
    call_method(line, n_power);
    core.workers_expected.store(true);

    // A monitor runs as long as the server: one that has ended (the status
    // read "SHUTDOWN", or its step failed) is made anew.
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const char *step = kSteps[i];
        const char letter = step[1];
        nb::object member = format("%cth", letter);
        nb::object running = monitor_of(self, member.ptr());
        if (running.is_valid() && truth(call_method(running, n_is_alive))) continue;
        nb::object target = steal(PyObject_GetAttrString(self, step));
        nb::object name = format("%c/Monitor", letter - 'a' + 'A');
        nb::object wake = kWakes[i] ? make_closure(c.module, *kWakes[i], kWakes[i]->name, self) : nb::none();
        nb::object thread = call_kw(st.monitor, {},
                                    {{n_target, target.ptr()}, {n_name, name.ptr()}, {n_daemon, Py_False},
                                     {n_parent, self}, {n_wake, wake.ptr()}});
        check(PyObject_SetAttr(self, member.ptr(), thread.ptr()));
    }
    return {};
}

}  // namespace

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

bool on_own_thread(State &st, PyObject *self) {
    nb::object current = call(st.current_thread);
    for (const char *step : kSteps)
        if (monitor_of(self, format("%cth", step[1]).ptr()).ptr() == current.ptr()) return true;
    return false;
}

const FunctionDef init_def{"__init__", init, {Param("self"), Param("home").def("."), var_kwargs("kwds")}};
const FunctionDef setup_def{"setup", setup, {Param("self")}};
const FunctionDef mixin_def{"__mixin__", mixin, {Param("self")}};
const FunctionDef account_def{"account", account, {Param("self")}};
const FunctionDef recorder_def{"recorder", recorder, {Param("self")}};
const FunctionDef scheduler_def{"scheduler", scheduler, {Param("self")}};
const FunctionDef pipeline_def{"pipeline", pipeline, {Param("self")}};
const FunctionDef run_def{
    "run", run, {Param("self"), Param("task")},
    "Execute a task once the last task is finished\n\n        Args:\n            task (OrvelTask): [description]\n        ",
    /*abstract=*/true};
const FunctionDef build_def{
    "build",
    build,
    {Param("self"), Param("stages", Check::exact_list), Param("args", Check::exact_list)},
    "Build a facotry with a pipeline of given-stage and start to work\n\n        Args:\n"
    "            stages (list): stage worker list\n"
    "            args (list[tuple]): max workers of each stage\n        "};

}  // namespace veltra::factory
