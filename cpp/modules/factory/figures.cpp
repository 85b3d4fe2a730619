// cpp/modules/factory/figures.cpp: what the server tells about itself.
//
// `memory` gives memory figures and keeps the memory log (one sample per
// result, written to dated files by every flush); `sysinfo` gives the
// machine's CPU, memory and network figures, cached in the shared run state;
// `help` shows any operation's signature in a box above its text;
// `progress` and `getid` read back the progress records that the result
// watcher posts.
#include "factory.hpp"

#include "veltra/files.hpp"
#include "veltra/procfs.hpp"
#include "veltra/timefmt.hpp"

#include <cmath>
#include <mutex>

namespace veltra::factory {

namespace {

const Name n_uptime{"uptime"}, n_sitime{"sitime"}, n_sent{"sent"}, n_recv{"recv"}, n_cpu{"cpu"}, n_mem{"mem"},
    n_sps{"sps"}, n_rps{"rps"}, n_name{"__name__"}, n_doc{"__doc__"}, n_replace_op{"replace"},
    n_eight_blanks{"        "}, n_popleft{"popleft"}, n_items{"items"}, n_progress_op{"progress"},
    n_help{"help"}, n_help_itself{"\"help\" itself"};

/// An errno from the /proc readers as the host's OSError.
void check_figures(int err) {
    if (err) {
        errno = err;
        raise_from_errno();
    }
}

/// `value` rounded to `digits` decimals, as the host's round does for floats.
nb::object rounded(State &st, double value, int digits) {
    nb::object number = steal(PyFloat_FromDouble(value));
    return call(st.round, number, steal(PyLong_FromLong(digits)));
}

/// Writes the memory log to its file of this minute and forgets the samples
/// written. A sample taken meanwhile stays for the next flush (also one that
/// replaced a written sample of the same second); a failed write keeps all.
void flush_memory_log(State &st, PyObject *self) {
    Held one_at_a_time(core_of(st, self).flushing);
    nb::object log = message_queue(self, n_memory);
    if (!PyDict_Check(log.ptr())) raise(PyExc_TypeError, "the memory log is a map");
    nb::object written = steal(PyDict_Copy(log.ptr()));
    nb::object text = call(st.dumps, written);

    nb::object folder = steal(PyNumber_TrueDivide(get_attr(self, n_home).ptr(), str("log/memory").ptr()));
    files::make_folders(folder.ptr());
    nb::object file = steal(PyNumber_TrueDivide(
        folder.ptr(), str(local_time("%Y%m%d%H%M", static_cast<time_t>(now_seconds())) + ".json").ptr()));
    files::write_file(file.ptr(), utf8(text), /*append=*/true);

    set_attr(self, n_uptime, steal(PyFloat_FromDouble(now_seconds())));
    // Each written sample goes, unless a newer one has taken its place; the
    // test and the removal are one step on the map.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    int status = 0;
    Py_BEGIN_CRITICAL_SECTION(log.ptr());
    while (status == 0 && PyDict_Next(written.ptr(), &pos, &key, &value)) {
        PyObject *current = nullptr;
        status = PyDict_GetItemRef(log.ptr(), key, &current);
        if (status > 0) {
            status = current == value ? PyDict_DelItem(log.ptr(), key) : 0;
            Py_DECREF(current);
        }
    }
    Py_END_CRITICAL_SECTION();
    check(status);
}

/// How long a listing of the server's processes serves its memory samples:
/// one sample per result would otherwise read a file per thread of every
/// process of the server each time. Their memory is read at every sample,
/// from their statm files, which stay open until the next listing.
constexpr double kTreeAge = 1.0;

/// The resident bytes of the server's process `pid` with all its
/// descendants, the latter listed at most `kTreeAge` seconds ago; 0 or an
/// errno. Runs detached, with the tree's mutex held.
int server_resident(ProcessTree &tree, long pid, uint64_t &bytes) {
    const double now = now_seconds();
    if (now - tree.read_at > kTreeAge || now < tree.read_at) {
        const std::vector<long> descendants = procfs::descendants(pid);
        tree.statm.clear();
        tree.statm.push_back(procfs::statm_file(pid));
        for (long each : descendants) tree.statm.push_back(procfs::statm_file(each));
        tree.read_at = now;
    }
    return procfs::resident_total(tree.statm, bytes);
}

nb::object memory(Call &c) {
    State &st = c.state<State>();
    auto [self, pid, children] = c.args<3>();
    long which = PyLong_AsLong(pid);
    if (which == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond a C long: a process id, not one of the two codes
        which = 0;
    }
    if (which == -1) return answer_copy(st, message_queue(self, n_memory));
    if (which == -2) {
        flush_memory_log(st, self);
        return {};
    }
    // The machine's figures, and for the server's own sample its processes'
    // memory, in one hold of the files that the server keeps open. A failed
    // reading of the processes is asked for afresh, which reports it.
    ProcessTree &tree = *core_of(st, self).tree;
    const bool own_sample = which == load_pid && truth(children);
    uint64_t total = 0, available = 0, resident = 0;
    int resident_failed = -1;
    check_figures(detached([&] {
        std::lock_guard<Mutex> held(tree.mutex);
        if (own_sample) resident_failed = server_resident(tree, which, resident);
        return procfs::memory_bytes(tree.meminfo, total, available);
    }));
    nb::object free_mib = rounded(st, static_cast<double>(available) / 1048576.0, 3);
    nb::object process = resident_failed == 0 ? steal(PyFloat_FromDouble(procfs::mebibytes(resident)))
                                               : call(st.memory_of, pid, children);
    return tuple_of({process, free_mib});
}

/// The CPU use in percent since the server's previous reading.
double cpu_percent(Core &core) {
    uint64_t busy = 0, total = 0;
    check_figures(detached([&] { return procfs::cpu_ticks(busy, total); }));
    unsigned long long busy_before, total_before;
    {
        std::lock_guard<Mutex> held(core.cpu_mutex);
        busy_before = core.cpu_busy;
        total_before = core.cpu_total;
        core.cpu_busy = busy;
        core.cpu_total = total;
    }
    if (total <= total_before) return 0.0;
    const double share = static_cast<double>(busy - std::min<uint64_t>(busy, busy_before)) /
                         static_cast<double>(total - total_before);
    return std::round(share * 1000.0) / 10.0;
}

/// A figure of the cached "info" map as a float, or 0 when it is missing.
double cached(nb::handle info, PyObject *key) {
    if (!info.is_valid() || !PyDict_Check(info.ptr())) return 0.0;
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(info.ptr(), key, &found));
    if (!found) return 0.0;
    nb::object value = nb::steal(found);
    return as_double(value.ptr());
}

nb::object sysinfo(Call &c) {
    State &st = c.state<State>();
    auto [self, refresh] = c.args<2>();
    nb::object info = shared_read_optional(self, n_info);
    if (!truth(refresh)) return info.is_valid() ? info : steal(PyDict_New());

    const double now = now_seconds();
    double sent_before = 0.0, received_before = 0.0, factor = 0.0;
    const bool known = info.is_valid() && PyDict_Check(info.ptr()) && PyDict_Contains(info.ptr(), n_sent) == 1 &&
                       PyDict_Contains(info.ptr(), n_recv) == 1;
    if (known) {
        const double since = as_double(get_attr(self, n_sitime).ptr());
        if (now == since) return info;
        sent_before = cached(info, n_sent);
        received_before = cached(info, n_recv);
        factor = 1.0 / (now - since);
    }
    set_attr(self, n_sitime, steal(PyFloat_FromDouble(now)));

    uint64_t sent_bytes = 0, received_bytes = 0, total = 0, available = 0;
    check_figures(detached([&] { return procfs::network_bytes(sent_bytes, received_bytes); }));
    check_figures(detached([&] { return procfs::memory_bytes(total, available); }));
    const double cpu = cpu_percent(core_of(st, self));
    const double mem = total ? std::round(static_cast<double>(total - available) * 1000.0 / static_cast<double>(total)) / 10.0 : 0.0;
    nb::object sent = rounded(st, static_cast<double>(sent_bytes) / 1024.0, 5);
    nb::object received = rounded(st, static_cast<double>(received_bytes) / 1024.0, 5);

    nb::object fresh = steal(PyDict_New());
    check(PyDict_SetItem(fresh.ptr(), n_cpu, steal(PyFloat_FromDouble(cpu)).ptr()));
    check(PyDict_SetItem(fresh.ptr(), n_mem, steal(PyFloat_FromDouble(mem)).ptr()));
    check(PyDict_SetItem(fresh.ptr(), n_sps, rounded(st, (as_double(sent.ptr()) - sent_before) * factor, 5).ptr()));
    check(PyDict_SetItem(fresh.ptr(), n_rps, rounded(st, (as_double(received.ptr()) - received_before) * factor, 5).ptr()));
    check(PyDict_SetItem(fresh.ptr(), n_sent, sent.ptr()));
    check(PyDict_SetItem(fresh.ptr(), n_recv, received.ptr()));
    shared_write_locked(self, n_info, fresh);
    return shared_read(self, n_info);
}

nb::object help(Call &c) {
    State &st = c.state<State>();
    auto [self, function] = c.args<2>();
    if (same_text(function, n_help)) return nb::borrow(n_help_itself.get());
    nb::object member = steal(PyObject_GetAttr(self, function));
    nb::object name = get_attr(member, n_name);
    nb::object signature = steal(PyObject_Str(call(st.signature, member).ptr()));
    // Every run of eight blanks goes, from left to right (an operation
    // without a text fails here, as None has no replace).
    nb::object text = call_method(get_attr(member, n_doc), n_replace_op, n_eight_blanks.get(), n_empty_text.get());
    const Py_ssize_t width = PyUnicode_GET_LENGTH(name.ptr()) + PyUnicode_GET_LENGTH(signature.ptr()) + 2;
    nb::object rule = steal(PyUnicode_FromOrdinal('-'));
    rule = steal(PySequence_Repeat(rule.ptr(), width));
    return format("%U\n|%U%U|\n%U\n%U", rule.ptr(), name.ptr(), signature.ptr(), rule.ptr(), text.ptr());
}

nb::object progress(Call &c) {
    State &st = c.state<State>();
    auto [self, user, profile] = c.args<3>();
    // An empty queue (nothing to take) answers nothing.
    return recover(
        PyExc_IndexError,
        [&]() -> nb::object {
            // Copies: a record taken from a user's queue is also in "admin",
            // and the profile and the runtime record stay the server's.
            if (PyUnicode_GET_LENGTH(user) > 0)
                return answer_copy(st, call_method(message_queue(self, user), n_popleft));
            if (truth(profile)) return answer_copy(st, message_queue(self, n_profile));
            nb::object record = answer_copy(st, message_queue(self, n_runtime));
            nb::object tid = steal(PyObject_GetItem(record.ptr(), n_tid));
            nb::object tracked = call_method(self, n_track, tid);
            check(PyObject_SetItem(record.ptr(), n_status, steal(PyObject_GetItem(tracked.ptr(), n_status)).ptr()));
            return record;
        },
        [](nb::handle) { return nb::none(); });
}

nb::object getid(Call &c) {
    auto [self, full, tid] = c.args<3>();
    nb::object vault = get_attr(recorder_of(self), n_vault);
    if (truth(full)) {
        nb::object tasks = steal(PyDict_New());
        nb::object items = steal(PySequence_List(call_method(vault, n_items).ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            check(PyDict_SetItem(tasks.ptr(), PyTuple_GET_ITEM(pair, 0), call(PyTuple_GET_ITEM(pair, 1)).ptr()));
        }
        return tasks;
    }
    if (truth(tid)) return flag(check(PySequence_Contains(vault.ptr(), tid)) == 1);
    return recover(
        PyExc_TypeError,
        [&] { return steal(PyObject_GetItem(call_method(self, n_progress_op).ptr(), n_tid)); },
        [](nb::handle) { return str("server not ready!"); });
}

PyObject *load_pid_default() noexcept { return PyLong_FromLong(load_pid); }

}  // namespace

const FunctionDef memory_def{
    "memory",
    memory,
    {Param("self"), Param("pid", Check::exact_int).def(Default::made_by(load_pid_default)), Param("children").def(false)}};
const FunctionDef sysinfo_def{"sysinfo", sysinfo, {Param("self"), Param("refresh").def(false)}, "Get system info\n        "};
const FunctionDef help_def{"help", help, {Param("self"), Param("function", Check::exact_str)}};
const FunctionDef progress_def{
    "progress",
    progress,
    {Param("self"), Param("user", Check::exact_str).def(""), Param("profile").def(false)},
    "Get progress of current task\n        "};
const FunctionDef getid_def{
    .name = "getid",
    .impl = getid,
    .params = {Param("self"), Param("full").def(false), Param("tid", Check::exact_int).def(0)},
    .doc = "Get id of current task\n\n        Args:\n"
           "            full (bool, optional): return full list of tasks if True. Defaults to False.\n"
           "            tid (bool, optianal): check whether tid already in the vault\n\n"
           "        Returns:\n            int: task dict or bool or current task id\n        ",
    .returns = "dict | bool | int"};

}  // namespace veltra::factory
