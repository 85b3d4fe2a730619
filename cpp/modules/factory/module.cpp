// cpp/modules/factory/module.cpp: the module veltra.factory and its class.
//
// Loading the module imports what the factory works with, makes the two
// constants `MANAGER` and `CLOCK`, the mix-in `_GraphMixIn` (bound to the
// callable that `docstring` makes of it, which copies the registry's
// documentation texts when called) and the abstract server core
// `AbstractFactory`, with its operations in their order of definition.
// Loading starts no thread and no process.
#include "factory.hpp"

#include "veltra/timefmt.hpp"

#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra::factory {

const Name n_manager{"manager"}, n_lock{"lock"}, n_log{"log"}, n_home{"home"}, n_account{"account"},
    n_recorder{"recorder"}, n_scheduler{"scheduler"}, n_pipeline{"pipeline"}, n_database{"database"},
    n_status{"status"}, n_next{"next"}, n_ready{"ready"}, n_index{"index"}, n_start{"start"}, n_waiter{"waiter"},
    n_error{"error"}, n_info{"info"}, n_readfile{"readfile"}, n_tid{"tid"}, n_sid{"sid"}, n_user{"user"},
    n_system{"system"}, n_priority{"priority"}, n_vault{"vault"}, n_size{"size"}, n_step{"step"}, n_put{"put"},
    n_get{"get"}, n_track{"track"}, n_self{"self"}, n_all{"all"}, n_debug{"debug"}, n_info_level{"info"},
    n_warning{"warning"}, n_error_level{"error"}, n_critical{"critical"}, n_SHUTDOWN{"SHUTDOWN"},
    n_RUNNING{"RUNNING"}, n_PENDING{"PENDING"}, n_CANCELING{"CANCELING"}, n_Canceled{"Canceled"},
    n_Running{"Running"}, n_Pending{"Pending"}, n_insert{"insert"}, n_replace{"replace"},
    n_checkpoint{"checkpoint"}, n_result{"result"}, n_client{"client"}, n_timestamp{"timestamp"},
    n_cache{"cache"}, n_exception{"exception"}, n_duration{"duration"}, n_lifetime{"lifetime"},
    n_memory{"memory"}, n_admin{"admin"}, n_runtime{"runtime"}, n_profile{"profile"}, n_keep{"keep"},
    n_task{"task"}, n_empty_text{""};

const Name n_msgqueue{"msgqueue"}, n_maxlen{"maxlen"}, n_extend{"extend"};

long load_pid = 0;

const Name n_private_account{"_AbstractFactory__account"}, n_private_recorder{"_AbstractFactory__recorder"},
    n_private_scheduler{"_AbstractFactory__scheduler"}, n_private_pipeline{"_AbstractFactory__pipeline"};

namespace {

const Name n_core{"_AbstractFactory__core"}, n_doc{"__doc__"}, n_cycle{"cycle"};

// ------------------------------------------------------------ native state

int core_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *core = reinterpret_cast<Core *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(core->owner);
    Py_VISIT(core->transitions);
    Py_VISIT(core->flushing);
    Py_VISIT(core->serving);
    Py_VISIT(core->marking);
    Py_VISIT(core->draining);
    Py_VISIT(core->builders);
    Py_VISIT(core->running);
    Py_VISIT(core->closed);
    Py_VISIT(core->saving);
    Py_VISIT(core->boxes);
    Py_VISIT(core->slot_tag);
    Py_VISIT(core->reads);
    Py_VISIT(core->tickets);
    return 0;
}

int core_clear(PyObject *self) {
    auto *core = reinterpret_cast<Core *>(self);
    // Releasing the owner ends the process that serves the shared run state.
    Py_CLEAR(core->owner);
    Py_CLEAR(core->transitions);
    Py_CLEAR(core->flushing);
    Py_CLEAR(core->serving);
    Py_CLEAR(core->marking);
    Py_CLEAR(core->draining);
    Py_CLEAR(core->builders);
    Py_CLEAR(core->running);
    Py_CLEAR(core->closed);
    Py_CLEAR(core->saving);
    Py_CLEAR(core->boxes);
    Py_CLEAR(core->slot_tag);
    Py_CLEAR(core->reads);
    Py_CLEAR(core->tickets);
    return 0;
}

void core_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    core_clear(self);
    delete reinterpret_cast<Core *>(self)->tree;
    free_native(self);
}

// ------------------------------------------------------------ documentation

constexpr const char *kFactoryDoc =
    " |> OrvelScheduler(submit & compile)\n"
    "        -> InstructionStream(insert & compare)\n"
    "        >| Feed[nqueue|pqueue] -> Pipeline[iqueue]\n"
    "    ";

/// `CLOCK`: the 24 clock faces from U+1F550, cycled for ever.
nb::object make_clock() {
    nb::object faces = steal(PyList_New(24));
    for (int i = 0; i < 24; ++i) {
        const Py_UCS4 face = 0x1F550 + static_cast<Py_UCS4>(i);
        PyList_SET_ITEM(faces.ptr(), i, steal(PyUnicode_FromOrdinal(static_cast<int>(face))).release().ptr());
    }
    return call(import_from("itertools", "cycle"), faces);
}

/// `MANAGER`: the defaults of the shared run state, "start" read once, now.
nb::object make_manager_defaults() {
    nb::object defaults = steal(PyDict_New());
    auto put = [&](const char *key, nb::handle value) { check(PyDict_SetItemString(defaults.ptr(), key, value.ptr())); };
    nb::object zero = steal(PyLong_FromLong(0));
    put("index", zero);
    put("start", steal(PyFloat_FromDouble(now_seconds())));
    put("ready", zero);
    put("pipeline", Py_False);
    put("waiter", Py_None);
    put("error", n_empty_text.get());
    put("status", n_RUNNING.get());
    put("readfile", steal(PyList_New(0)));
    put("next", Py_True);
    put("info", steal(PyDict_New()));
    put("progress", steal(PyDict_New()));
    return defaults;
}

/// Sets the documentation text of the operation `name` of `cls` to that of
/// the operation `source` of `donor` (none when the donor has none).
void borrow_doc(nb::handle cls, const char *name, nb::handle donor, const char *source) {
    nb::object operation = steal(PyObject_GetAttrString(cls.ptr(), name));
    nb::object original = steal(PyObject_GetAttrString(donor.ptr(), source));
    set_attr(operation, n_doc, get_attr(original, n_doc));
}

void exec(nb::handle module, State &st) {
    // What the factory works with, in the order a server loads it: the
    // process figures are native (veltra/procfs.hpp); then the outside
    // logging package, the records, registry and accounts, the pipeline,
    // the recorder, the scheduler and the monitor threads.
    st.ilog = st.keep(import_from("tavelink", "ilog"));
    st.logger = st.keep(import_from("tavelink", "OrvelLogger"));
    st.dumps = st.keep(import_from("tavelink", "dumps"));
    st.loads = st.keep(import_from("tavelink", "loads"));
    st.database = st.keep(import_from("veltra.bases", "DataBase"));
    st.account = st.keep(import_from("veltra.bases", "OrvelAccount"));
    nb::object registry = import_from("veltra.bases", "OrvelRegistry");
    st.registry = st.keep(registry);
    st.snapshot = st.keep(import_from("veltra.bases", "Snapshot"));
    st.dummy = st.keep(import_from("veltra.bases", "Dummy"));
    st.deque = st.keep(import_from("collections", "deque"));
    st.memory_of = st.keep(import_from("veltra.bases", "get_memory_by_pid"));
    st.trace = st.keep(import_from("veltra.bases", "trace"));
    nb::object docstring = import_from("veltra.bases", "docstring");
    st.pipeline = st.keep(import_from("veltra.pipeline", "Pipeline"));
    st.stage = st.keep(import_from("veltra.pipeline", "Stage"));
    st.await_stages = st.keep(import_from("veltra.pipeline", "_await_stages"));
    st.recorder = st.keep(import_from("veltra.recorder", "OrvelRecorder"));
    st.scheduler = st.keep(import_from("veltra.scheduler", "OrvelScheduler"));
    st.monitor = st.keep(import_from("veltra.thread", "MonitorThread"));
    st.context = st.keep(process_context());
    st.empty = st.keep(import_from("queue", "Empty"));
    st.sleep = st.keep(import_from("time", "sleep"));
    st.round = st.keep(import_from("builtins", "round"));
    st.rlock = st.keep(import_from("threading", "RLock"));
    st.plain_lock = st.keep(import_from("threading", "Lock"));
    st.current_thread = st.keep(import_from("threading", "current_thread"));
    st.signature = st.keep(import_from("inspect", "signature"));
    load_pid = static_cast<long>(getpid());
    st.core_type = st.keep(native_type(module, "FactoryCore", sizeof(Core), Py_TPFLAGS_HAVE_GC,
                                       {{Py_tp_dealloc, reinterpret_cast<void *>(core_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void *>(core_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void *>(core_clear)},
                                        {Py_tp_doc, const_cast<char *>("The native state of one AbstractFactory.")}}));

    st.manager_defaults = st.keep(make_manager_defaults());
    check(PyModule_AddObjectRef(module.ptr(), "MANAGER", st.manager_defaults));
    // The form of the shared run state that `setup` makes (shared_state.cpp).
    check(PyModule_AddStringConstant(module.ptr(), "shared_state", "native"));
    st.clock = st.keep(make_clock());
    check(PyModule_AddObjectRef(module.ptr(), "CLOCK", st.clock));

    // `_GraphMixIn` stands for the class through `docstring`'s wrapper;
    // calling it copies the registry's texts onto the forwarders once and
    // gives the class back, which `AbstractFactory` takes as its base.
    nb::object wrapper = call(docstring, list_of({registry}));
    ClassBuilder mixin(module.ptr(), "_GraphMixIn");
    for (const FunctionDef *def : graph_defs) mixin.def(*def);
    nb::object mixin_class = mixin.build();
    nb::object wrapped = call(wrapper, mixin_class);
    check(PyModule_AddObjectRef(module.ptr(), "_GraphMixIn", wrapped.ptr()));
    nb::object graph_base = call(wrapped);

    ClassBuilder factory(module.ptr(), "AbstractFactory", kFactoryDoc);
    // The native state sits in a slot of its own, outside the members.
    factory.attr("__slots__", tuple_of({str("__core")}))
        .def(init_def)
        .def(mixin_def)
        .def(setup_def)
        .def(adduser_def)
        .def(login_def)
        .def(msgqueue_def)
        .def(registry_def)
        .def(system_def)
        .def(snapshot_def)
        .property("account", account_def)
        .property("recorder", recorder_def, nullptr, "shared\n        ")
        .property("scheduler", scheduler_def, nullptr, "shared\n        ")
        .property("pipeline", pipeline_def, nullptr, "shared\n        ")
        .def(build_def)
        .def(waitfor_def)
        .def(cancel_def)
        .def(suspend_def)
        .def(resume_def)
        .def(proceed_def)
        .def(shutdown_def)
        .def(restart_def)
        .def(reboot_def)
        .def(execute_def)
        .def(reset_def)
        .def(getid_def)
        .def(save_def)
        .def(fetch_def)
        .def(load_def)
        .def(submit_def)
        .def(run_def)
        .def(feed_def)
        .def(error_def)
        .def(help_def)
        .def(memory_def)
        .def(sysinfo_def)
        .def(progress_def)
        .def(taskx_def)
        .def(instx_def)
        .def(final_def)
        .def(watch_def)
        .def(finalize_def)
        .def(process_def);
    nb::object abc = import_from("abc", "ABC");
    nb::object cls = factory.build({abc, graph_base});
    // The recorder's texts stand for the operations that hand work to it.
    borrow_doc(cls, "reset", st.recorder, "start");
    borrow_doc(cls, "save", st.recorder, "save");
    borrow_doc(cls, "load", st.recorder, "read");
}

}  // namespace

// ------------------------------------------------------------ shared helpers

Core &core_of(State &state, PyObject *self) {
    nb::object core = steal(PyObject_GetAttr(self, n_core));
    if (!PyObject_TypeCheck(core.ptr(), reinterpret_cast<PyTypeObject *>(state.core_type)))
        raise(PyExc_TypeError, "'%.200s' object was not made by AbstractFactory", Py_TYPE(self)->tp_name);
    // The slot keeps the state alive for the object's life.
    return *reinterpret_cast<Core *>(core.ptr());
}

nb::object make_core(State &state) {
    auto *type = reinterpret_cast<PyTypeObject *>(state.core_type);
    nb::object made = steal(type->tp_alloc(type, 0));
    auto *core = reinterpret_cast<Core *>(made.ptr());
    for (std::atomic<int> &waits : core->waits) new (&waits) std::atomic<int>(0);
    core->next_ticket = 0;
    new (&core->life) std::atomic<uint64_t>(0);
    new (&core->queueing) std::atomic<bool>(false);
    core->next_seq = 0;
    new (&core->workers_expected) std::atomic<bool>(false);
    new (&core->calls) std::atomic<uint64_t>(0);
    new (&core->latest_run) std::atomic<uint64_t>(0);
    new (&core->next_liveness) std::atomic<double>(0.0);
    new (&core->gate_openings) std::atomic<uint32_t>(0);
    new (&core->gate_seen) std::atomic<uint32_t>(0);
    new (&core->state_seen) std::atomic<long long>(-1);
    core->tree = new ProcessTree();
    new (&core->cpu_mutex) Mutex();
    core->cpu_busy = 0;
    core->cpu_total = 0;
    core->transitions = call(state.rlock).release().ptr();
    core->flushing = call(state.plain_lock).release().ptr();
    core->serving = call(state.rlock).release().ptr();
    core->marking = call(state.rlock).release().ptr();
    core->draining = call(state.rlock).release().ptr();
    core->builders = steal(PySet_New(nullptr)).release().ptr();
    core->running = steal(PySet_New(nullptr)).release().ptr();
    core->closed = steal(PyDict_New()).release().ptr();
    core->saving = steal(PySet_New(nullptr)).release().ptr();
    core->boxes = steal(PyDict_New()).release().ptr();
    core->reads = steal(PyDict_New()).release().ptr();
    core->tickets = steal(PyDict_New()).release().ptr();
    return made;
}

nb::object log_line(PyObject *self, PyObject *level, nb::handle text) {
    return call_method(get_attr(self, n_log), level, text);
}

nb::object log_quoting(PyObject *self, PyObject *level, nb::handle text) {
    return log_one_line(get_attr(self, n_log), level, text);
}

nb::object account_of(PyObject *self) { return get_attr(self, n_private_account); }
nb::object recorder_of(PyObject *self) { return get_attr(self, n_private_recorder); }
nb::object scheduler_of(PyObject *self) { return get_attr(self, n_private_scheduler); }
nb::object pipeline_of(PyObject *self) { return get_attr(self, n_private_pipeline); }

nb::object caller(PyObject *self, PyObject *which) { return call_method(self, n_system, which); }

nb::object message_queue(PyObject *self, PyObject *name) {
    // The live entry: the server posts to it. A client's `msgqueue` gets a copy.
    nb::object user = PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 0 ? caller(self, n_self)
                                                                               : nb::borrow(name);
    return call_method(account_of(self), n_msgqueue, user);
}

namespace {

/// Runs `take`, a copy of a container that another thread may change, until
/// it succeeds. The copy holds the container's lock, but the interpreter lets
/// a lock go while its thread waits (for a collection, say): a dict or deque
/// changed meanwhile fails the copy with a RuntimeError, and it is taken again.
nb::object whole_copy(const std::function<PyObject *()> &take) {
    for (int attempt = 0;; ++attempt) {
        if (PyObject *made = take()) return nb::steal(made);
        if (attempt == 1000 || !PyErr_ExceptionMatches(PyExc_RuntimeError)) throw_error();
        PyErr_Clear();
    }
}

/// What `answer_copy` has copied so far: each container (kept alive, so that
/// its address names it for the copy's whole course) with its copy. A
/// container met again (a reference cycle, one held in two places) is
/// answered by its copy, so the copy has the shape of the original and the
/// work grows with the containers, not with the paths to them.
using CopyMemo = std::unordered_map<PyObject *, std::pair<nb::object, nb::object>>;

nb::object copy_of(State &st, nb::handle value, CopyMemo &memo) {
    PyObject *v = value.ptr();
    const auto is_deque = [&](PyObject *obj) {
        return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(st.deque)) != 0;
    };
    const bool deque = is_deque(v);
    if (!deque && !PyDict_Check(v) && !PyList_Check(v)) return nb::borrow(value);
    if (auto found = memo.find(v); found != memo.end()) return found->second.second;
    // Deep nesting raises RecursionError instead of exhausting the stack.
    RecursionGuard guard(" while copying an answer");
    // Each container is copied in one step under its own lock; the copy is
    // then walked, as no other thread holds it, and what it holds is copied
    // in turn.
    if (PyDict_Check(v)) {
        nb::object copy = whole_copy([&] { return PyDict_Copy(v); });
        memo.emplace(v, std::make_pair(nb::borrow(value), copy));
        PyObject *key, *item;
        Py_ssize_t at = 0;
        std::vector<std::pair<nb::object, nb::object>> nested;
        while (PyDict_Next(copy.ptr(), &at, &key, &item))
            if (PyDict_Check(item) || PyList_Check(item) || is_deque(item))
                nested.emplace_back(nb::borrow(key), nb::borrow(item));
        for (auto &[k, inner] : nested) check(PyDict_SetItem(copy.ptr(), k.ptr(), copy_of(st, inner, memo).ptr()));
        return copy;
    }
    // A deque's own copy builds the new deque under a second lock, which lets
    // the first one go: its items are read into a list under its lock alone.
    nb::object items = whole_copy([&] {
        PyObject *made = nullptr;
        Py_BEGIN_CRITICAL_SECTION(v);
        made = deque ? PySequence_List(v) : PyList_GetSlice(v, 0, PY_SSIZE_T_MAX);
        Py_END_CRITICAL_SECTION();
        return made;
    });
    nb::object copy = deque ? call(nb::handle(st.deque), steal(PyList_New(0)), get_attr(value, n_maxlen)) : items;
    memo.emplace(v, std::make_pair(nb::borrow(value), copy));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object inner = copy_of(st, PyList_GET_ITEM(items.ptr(), i), memo);
        check(PyList_SetItem(items.ptr(), i, inner.release().ptr()));
    }
    if (deque) call_method(copy, n_extend, items);
    return copy;
}

}  // namespace

nb::object answer_copy(State &st, nb::handle value) {
    CopyMemo memo;
    return copy_of(st, value, memo);
}

nb::object merged(nb::handle base, nb::handle extra) {
    nb::object map = steal(PyDict_Copy(base.ptr()));
    check(PyDict_Update(map.ptr(), extra.ptr()));
    return map;
}

}  // namespace veltra::factory

VELTRA_MODULE(factory, veltra::factory::State, veltra::factory::exec)
