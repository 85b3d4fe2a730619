// cpp/modules/factory/graph.cpp: the caller's registry, through the factory.
//
// Clients never hold a registry: the eleven operations of `_GraphMixIn`
// forward a call unchanged to the registry of the caller's system (`query`
// answers a copy of what it found there), and
// `snapshot` answers a view of it, an override view over a client's map, or
// the registry map committed for a finished task.
#include "factory.hpp"

namespace veltra::factory {

namespace {

const Name n_registry_op{"registry"}, n_memory_kw{"memory"}, n_committed{"committed"}, n_cpgit{"cpgit"},
    n_read{"read"}, n_decode{"decode"}, n_utf8{"utf-8"}, n_snapshot_op{"snapshot"};

/// Every forwarder: the registry operation of the same name, with the call's
/// arguments in their declared order, on the caller's registry.
nb::object forward(Call &c) {
    PyObject *self = c.slots[0];
    nb::object registry = call_method(self, n_registry_op);
    nb::object operation = steal(PyObject_GetAttrString(registry.ptr(), c.def->name));
    return steal(PyObject_Vectorcall(operation.ptr(), c.slots + 1, c.count - 1, nullptr));
}

/// A forwarder whose answer holds the registry's own values (a list or a
/// map stored at a path): the caller gets a copy (`answer_copy`), so that
/// what it writes into the answer does not change the registry behind its
/// lock and its history.
nb::object forward_copy(Call &c) { return answer_copy(c.state<State>(), forward(c)); }

const FunctionDef create_def{"create", forward, {Param("self"), Param("node", Check::exact_str), Param("uobj")}};
const FunctionDef remove_def{"remove", forward, {Param("self"), Param("node", Check::exact_str).def("Q1")}};
const FunctionDef clear_def{"clear", forward, {Param("self")}};
const FunctionDef checkpoint_def{
    "checkpoint",
    forward,
    {Param("self"), Param("save").def(true), Param("tid", Check::exact_int).def(-1), Param("ckpt").def(Default::none()),
     Param("wicom").def(false), Param("check").def(false)}};
const FunctionDef setlink_def{
    "setlink", forward, {Param("self"), Param("path", Check::exact_str), Param("value", Check::exact_str)}};
const FunctionDef getlink_def{"getlink", forward, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef declare_def{"declare", forward, {Param("self"), Param("regex", Check::exact_list)}};
const FunctionDef query_def{
    "query",
    forward_copy,
    {Param("self"), Param("path", Check::exact_str), Param("keyword", Check::exact_str).def(""),
     Param("qtype", Check::exact_str).def("dict")}};
const FunctionDef delete_def{"delete", forward, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef update_def{"update", forward, {Param("self"), Param("path", Check::exact_str), Param("value")}};
const FunctionDef history_def{"history", forward, {Param("self"), Param("clear").def(false)}};

/// The registry map of the task's system as committed for task `tid`.
nb::object committed_snapshot(State &st, PyObject *self, PyObject *tid) {
    nb::object tracked = call_kw(get_attr(self, n_track).ptr(), {tid}, {{n_memory_kw, Py_False}});
    nb::object commit = steal(PyObject_GetItem(tracked.ptr(), n_committed));
    nb::object system = steal(PyObject_GetItem(tracked.ptr(), n_system));
    nb::object repository = get_attr(call_method(self, n_registry_op), n_cpgit);
    nb::object file = format("%S.json", system.ptr());
    nb::object content = call_method(repository, n_read, commit, file);
    return call(st.loads, call_method(content, n_decode, n_utf8.get()));
}

nb::object snapshot(Call &c) {
    State &st = c.state<State>();
    auto [self, stype, base, tid] = c.args<4>();
    if (PyDict_GET_SIZE(base) > 0) return call(st.snapshot, base);
    nb::object zero = steal(PyLong_FromLong(0));
    if (check(PyObject_RichCompareBool(tid, zero.ptr(), Py_GT)))
        return recover(
            PyExc_Exception,
            [&] {
                check_owner(st, self, tid);
                return committed_snapshot(st, self, tid);
            },
            [&](nb::handle error) { return format("Failed to get snapshot[%S]: %U", tid, error_text(error).ptr()); });
    // A copy: a view of the registry holds its values.
    return answer_copy(st, call_method(call_method(self, n_registry_op), n_snapshot_op, stype));
}

}  // namespace

const FunctionDef *const graph_defs[11] = {&create_def,  &remove_def, &clear_def,  &checkpoint_def,
                                           &setlink_def, &getlink_def, &declare_def, &query_def,
                                           &delete_def,  &update_def, &history_def};

const FunctionDef snapshot_def{
    "snapshot",
    snapshot,
    {Param("self"), Param("stype", Check::exact_str).def("dict"), Param("base", Check::exact_dict).def(Default::new_dict()),
     Param("tid", Check::exact_int).def(0)}};

}  // namespace veltra::factory
