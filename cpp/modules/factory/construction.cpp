// cpp/modules/factory/construction.cpp: making a server.
//
// The constructor records the start time, creates the home folder, sets up
// the server log and the factory's logger and calls `setup`, which makes the
// store, the accounts, the recorder, the scheduler, the shared run state and
// the (empty) pipeline, then `__mixin__`, which binds nine operations of
// those objects onto the factory. Building the pipeline begins the server's
// first generation (lifecycle.cpp).
#include "factory.hpp"

#include "veltra/files.hpp"
#include "veltra/timefmt.hpp"


namespace veltra::factory {

namespace {

const Name n_uptime{"uptime"}, n_sitime{"sitime"}, n_started{"started"}, n_core{"_AbstractFactory__core"},
    n_setup{"setup"}, n_mixin{"__mixin__"}, n_name{"name"}, n_logdir{"logdir"}, n_level{"level"}, n_when{"when"},
    n_count{"count"}, n_child{"child"}, n_OrvelServer{"OrvelServer"}, n_log_folder{"log"}, n_H{"H"},
    n_free{"free"}, n_select{"select"}, n_alter{"alter"}, n_mount{"mount"}, n_attach{"attach"}, n_signup{"signup"};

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

}  // namespace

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
}  // namespace veltra::factory
