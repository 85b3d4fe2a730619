// cpp/modules/regbank/regbank.cpp: the module veltra.bases.regbank: its operations, classes and set-up.
//
// `OrvelRegistry`, the parameter tree of one system: the node table of root
// nodes, the dotted paths that reach members inside them, the declared
// variable patterns that redirect paths through alias texts, the operation
// timeline, the construction of a registry from its checkpoint files or
// from a map, and its snapshots. Every registry runs its operations one at a
// time under a re-entrant lock of its own; the git repository of a checkpoint
// folder is one handle per folder, shared by every registry of a home.
//
// `Snapshot`, the override view over one registry: a cache of overrides by
// path that hides the registry's values, and formulas that compute overrides
// from other values (formula.hpp).
//
// A saving checkpoint takes the registry's content under its lock, then
// replaces the registry's two files and commits the folder for a task
// outside it, one checkpoint of the folder at a time.
//
// This file holds the module's tables: every operation names its arguments
// here, in the order of its parameter table below, and hands them to the
// room that implements it (regbank.hpp lists the rooms).
#include "regbank.hpp"

namespace veltra::regbank {

namespace {

// ----------------------------------------------------------- OrvelRegistry

/// Runs `body(registry)` holding the lock of the registry `self` alone.
template <typename Body>
nb::object locked(Call &c, PyObject *self, Body &&body) {
    // The module's State holds the types, imported helpers and exception classes that exec stores;
    // every operation reaches it through its call.
    State &st = c.state<State>();
    // Without reader_mode the hold runs alone, so any body passed to locked may change the
    // registry or run Python code; held lives until locked returns.
    Held held(st, self);
    // Registry bundles the state, the instance and its hold, so the rooms that implement the
    // operations reach all three through one argument.
    Registry r{st, self, held};
    return body(r);
}

/// Runs the read `body(registry)` holding the lock of the registry `self`,
/// beside other readers while it runs no Python code. A read that had to
/// leave the readers to run alone has changed nothing: it starts again,
/// alone.
template <typename Body>
nb::object reading(Call &c, PyObject *self, Body &&body) {
    State &st = c.state<State>();
    // In reader_mode the hold joins the readers at the registry's gate instead of running alone,
    // so several reads of one registry may run at the same moment.
    Held held(st, self, Held::reader_mode);
    Registry r{st, self, held};
    nb::object answer;
    // The body raises st.run_alone when it has to leave the readers and run alone; failure_of is
    // given that exception only, and because run_alone derives from BaseException, no handler of
    // the read's own failures inside the body takes it first.
    nb::object again = failure_of(st.run_alone, [&] { answer = body(r); });
    // An invalid `again` means the first attempt ran to its end, and its answer is returned as it
    // stands.
    if (!again.is_valid()) return answer;
    // The first attempt changed nothing, so running the body a second time, now alone, gives what
    // a locked call would; this second run is not wrapped, and whatever it raises reaches the
    // caller.
    return body(r);
}

nb::object OrvelRegistry_new(Call &c) {
    // __new__ and __init__ share one parameter table, so Python hands both the same call; __new__
    // uses only the class and the folder and leaves the map to __init__.
    auto [cls, cpdir, registry] = c.args<3>();  // the map `registry` is read by __init__
    // Runs outside locked: the instance is still being made, and no other caller holds it yet.
    return new_registry(c.state<State>(), cls, cpdir);
}

nb::object OrvelRegistry_init(Call &c) {
    auto [self, cpdir, registry] = c.args<3>();
    // Filling the registry from the folder and the map is a write, so it runs alone; like every
    // operation here with nothing to give back, it returns an empty object.
    return locked(c, self, [&](Registry &r) {
        init_registry(r, cpdir, registry);
        return nb::object();
    });
}

// A fixed text that reads no state, so it takes no lock.
nb::object OrvelRegistry_repr(Call &) { return str("OrvelRegistry"); }

nb::object OrvelRegistry_contains(Call &c) {
    auto [self, node] = c.args<2>();
    // A read: node is an exact str, and check receives PyDict_Contains's result, which is -1 on
    // error, before flag makes the answer.
    return reading(c, self, [&](Registry &) { return flag(check(PyDict_Contains(node_table(self).ptr(), node))); });
}

nb::object OrvelRegistry_nodes(Call &c) {
    auto [self] = c.args<1>();
    // Gives the stored nodes attribute itself under the reader hold; exec exposes it as the
    // property nodes.
    return reading(c, self, [&](Registry &) { return get_attr(self, n_nodes); });
}

nb::object OrvelRegistry_variable(Call &c) {
    auto [self] = c.args<1>();
    // Gives the list that declare stores under n_regex; exec exposes it as the property variable.
    return reading(c, self, [&](Registry &) { return get_attr(self, n_regex); });
}

nb::object OrvelRegistry_switch(Call &c) {
    auto [self, cpdir] = c.args<2>();
    // Switching folders changes the registry, so it runs alone.
    return locked(c, self, [&](Registry &r) {
        switch_to(r, cpdir);
        return nb::object();
    });
}

nb::object OrvelRegistry_load(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return load(r, path); });
}

nb::object OrvelRegistry_clear(Call &c) {
    auto [self] = c.args<1>();
    return locked(c, self, [&](Registry &r) {
        clear(r);
        return nb::object();
    });
}

nb::object OrvelRegistry_snapshot(Call &c) {
    auto [self, stype] = c.args<2>();
    // The snapshot is taken while the registry runs alone, so no write can land part-way through
    // it.
    return locked(c, self, [&](Registry &r) { return snapshot(r, stype); });
}

nb::object OrvelRegistry_deepcopy(Call &c) {
    auto [self, memo] = c.args<2>();
    // memo defaults to None and is forwarded as Python's copy protocol passes it.
    return locked(c, self, [&](Registry &r) { return deep_copy(r, memo); });
}

nb::object OrvelRegistry_checkpoint(Call &c) {
    auto [self, save, tid, ckpt, wicom, check_, taken] = c.args<7>();
    // No wrapper here: checkpoint takes the lock itself only while it takes the content, then
    // replaces the files and commits the folder outside it, so the lock is not held during the
    // disk work.
    return checkpoint(c.state<State>(), self, save, tid, ckpt, wicom, check_, taken);
}

nb::object OrvelRegistry_commit(Call &c) {
    auto [self, tid] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return commit(r, tid); });
}

nb::object OrvelRegistry_history(Call &c) {
    auto [self, clear_after] = c.args<2>();
    // clear_after is the argument named clear in the parameter table; truth gives its Python
    // truth.
    return locked(c, self, [&](Registry &r) { return history(r, truth(clear_after)); });
}

nb::object OrvelRegistry_setlink(Call &c) {
    auto [self, path, value] = c.args<3>();
    // Setting an alias text is a write and runs alone; getlink, its counterpart below, passes the
    // gate beside other readers.
    return locked(c, self, [&](Registry &r) { return setlink(r, path, value); });
}

nb::object OrvelRegistry_getlink(Call &c) {
    auto [self, path] = c.args<2>();
    return reading(c, self, [&](Registry &r) { return getlink(r, path); });
}

nb::object OrvelRegistry_create(Call &c) {
    auto [self, node, uobj] = c.args<3>();
    return locked(c, self, [&](Registry &r) { return create(r, node, uobj); });
}

nb::object OrvelRegistry_remove(Call &c) {
    auto [self, node] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return remove(r, node); });
}

nb::object OrvelRegistry_query(Call &c) {
    auto [self, path, keyword, qtype, parser] = c.args<5>();
    // parser goes through truth_of, which is given the registry as well, unlike the plain truth
    // that the locked history and modify use.
    return reading(c, self, [&](Registry &r) { return query(r, path, keyword, qtype, truth_of(r, parser)); });
}

nb::object OrvelRegistry_delete(Call &c) {
    auto [self, path] = c.args<2>();
    return locked(c, self, [&](Registry &r) { return remove_path(r, path); });
}

nb::object OrvelRegistry_update(Call &c) {
    auto [self, path, value] = c.args<3>();
    return locked(c, self, [&](Registry &r) { return update(r, path, value); });
}

nb::object OrvelRegistry_modify(Call &c) {
    auto [self, path, value, mtype, withobj] = c.args<5>();
    // withobj goes through truth, as clear does for history.
    return locked(c, self, [&](Registry &r) { return modify(r, path, value, mtype, truth(withobj)); });
}

nb::object OrvelRegistry_evaluate(Call &c) {
    auto [self, path] = c.args<2>();
    return reading(c, self, [&](Registry &r) {
        // evaluate yields both the root and the object the path reaches, and the two are packed
        // into one pair.
        Walked walked = evaluate(r, path);
        // PyTuple_Pack makes a new tuple holding its own references to both items; steal takes
        // over that new reference without adding one.
        return steal(PyTuple_Pack(2, walked.root.ptr(), walked.object.ptr()));
    });
}

nb::object OrvelRegistry_declare(Call &c) {
    auto [self, regex] = c.args<2>();
    return locked(c, self, [&](Registry &r) {
        // Stores the list as it was passed, so the variable property hands back this same list.
        set_attr(r.self, n_regex, regex);
        return nb::object();
    });
}

nb::object OrvelRegistry_parse(Call &c) {
    auto [self, path] = c.args<2>();
    // A read like query and getlink.
    return reading(c, self, [&](Registry &r) { return parse(r, path); });
}

// registry must be an exact dict, so a dict subclass is refused; cpdir defaults to the empty text
// and takes no check.
const FunctionDef OrvelRegistry_new_def{
    "__new__", OrvelRegistry_new,
    {Param("cls"), Param("cpdir").def(""), Param("registry", Check::exact_dict).def(Default::new_dict())}};
// The same table as __new__'s, since Python passes one call to both.
const FunctionDef OrvelRegistry_init_def{
    "__init__", OrvelRegistry_init,
    {Param("self"), Param("cpdir").def(""), Param("registry", Check::exact_dict).def(Default::new_dict())}};
const FunctionDef OrvelRegistry_repr_def{"__repr__", OrvelRegistry_repr, {Param("self")}};
const FunctionDef OrvelRegistry_contains_def{
    "__contains__", OrvelRegistry_contains, {Param("self"), Param("node", Check::exact_str)}};
const FunctionDef OrvelRegistry_deepcopy_def{
    "__deepcopy__", OrvelRegistry_deepcopy, {Param("self"), Param("memo").def(Default::none())}};
// exec makes nodes and variable properties rather than methods, so instances read them as
// attributes.
const FunctionDef OrvelRegistry_nodes_def{"nodes", OrvelRegistry_nodes, {Param("self")}};
const FunctionDef OrvelRegistry_variable_def{"variable", OrvelRegistry_variable, {Param("self")}};
const FunctionDef OrvelRegistry_switch_def{
    "switch", OrvelRegistry_switch, {Param("self"), Param("cpdir")},
    "Switches the checkpoint directory, ensures its existence, sets up logging, and initializes or loads a Git "
    "repository.\n"
    "\n"
    "        Args:\n"
    "            cpdir (str | Path): The path to the checkpoint directory.\n"
    "        "};
const FunctionDef OrvelRegistry_load_def{
    "load", OrvelRegistry_load, {Param("self"), Param("path")},
    "Loading checkpoint from file\n"
    "        "};
const FunctionDef OrvelRegistry_clear_def{"clear", OrvelRegistry_clear, {Param("self")}};
const FunctionDef OrvelRegistry_snapshot_def{
    "snapshot", OrvelRegistry_snapshot, {Param("self"), Param("stype", Check::exact_str).def("registry")},
    "Make a snapshot at will\n"
    "\n"
    "        Args:\n"
    "            stype (str): type of snapshot\n"
    "\n"
    "        Returns:\n"
    "            dict, Snapshot: snapshot of the graph\n"
    "        "};
// taken can only be passed by keyword; tid must be an exact int and defaults to -1.
const FunctionDef OrvelRegistry_checkpoint_def{
    "checkpoint", OrvelRegistry_checkpoint,
    {Param("self"), Param("save").def(true), Param("tid", Check::exact_int).def(-1), Param("ckpt").def(Default::none()),
     Param("wicom").def(false), Param("check").def(false), Param("taken").def(Default::none()).keyword()},
    "Save the graph to a file\n"
    "\n"
    "        Args:\n"
    "            save(bool): save if True else return cpdir.\n"
    "            tid (int): corresponding task id.\n"
    "            ckpt (OrvelRegistry): content to be saved.\n"
    "            wicom (bool): return commit hexsha if True.\n"
    "            check (bool): return diff status if True.\n"
    "        "};
const FunctionDef OrvelRegistry_commit_def{
    "commit", OrvelRegistry_commit, {Param("self"), Param("tid", Check::exact_int).def(-1)}};
const FunctionDef OrvelRegistry_history_def{
    "history", OrvelRegistry_history, {Param("self"), Param("clear").def(false)},
    "Return the operation timeline\n"
    "\n"
    "        Args:\n"
    "            clear (bool, optional): clear the timeline if True. Defaults to True.\n"
    "        "};
const FunctionDef OrvelRegistry_setlink_def{
    "setlink", OrvelRegistry_setlink,
    {Param("self"), Param("path", Check::exact_str), Param("value", Check::exact_str)}};
const FunctionDef OrvelRegistry_getlink_def{
    "getlink", OrvelRegistry_getlink, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef OrvelRegistry_create_def{
    "create", OrvelRegistry_create, {Param("self"), Param("node", Check::exact_str), Param("uobj")},
    "Create a new node from user defined data structure\n"
    "\n"
    "        Args:\n"
    "            node (str): name of the node\n"
    "            uobj (Any, optional): create a new obj and add it to the node\n"
    "        "};
// Called with no argument, remove removes the node "Q1".
const FunctionDef OrvelRegistry_remove_def{
    "remove", OrvelRegistry_remove, {Param("self"), Param("node", Check::exact_str).def("Q1")},
    "Remove a node.\n"
    "        Attempting to remove a non-existent node will raise an exception.\n"
    "\n"
    "        Args:\n"
    "            node (str, optional): name of the node. Defaults to \"Q1\".\n"
    "        "};
// keyword defaults to the empty text, qtype to "dict" and parser to true.
const FunctionDef OrvelRegistry_query_def{
    "query", OrvelRegistry_query,
    {Param("self"), Param("path", Check::exact_str), Param("keyword", Check::exact_str).def(""),
     Param("qtype", Check::exact_str).def("dict"), Param("parser").def(true)},
    "Query information from the graph\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "            keyword (str, optional): return the nodes starting with keyword\n"
    "            qtype (str, optional): dict or object. Defaults to 'dict'.\n"
    "\n"
    "        Returns:\n"
    "            dict|object: return a dict if qtype is 'dict' or the object otherwise\n"
    "        "};
const FunctionDef OrvelRegistry_delete_def{
    "delete", OrvelRegistry_delete, {Param("self"), Param("path", Check::exact_str)},
    "Delete an attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): attribute to be deleted\n"
    "        "};
const FunctionDef OrvelRegistry_update_def{
    "update", OrvelRegistry_update, {Param("self"), Param("path", Check::exact_str), Param("value")},
    "Update the attribute of the object stored in the graph.\n"
    "        If the path was not found, it'll create a new one.\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "            value ([type]): vaule need to be set\n"
    "\n"
    "        Returns:\n"
    "            [type]: attribute name that has been updated\n"
    "        "};
// With no mtype given, modify deletes; value defaults to None.
const FunctionDef OrvelRegistry_modify_def{
    "modify", OrvelRegistry_modify,
    {Param("self"), Param("path", Check::exact_str), Param("value").def(Default::none()),
     Param("mtype", Check::exact_str).def("delete"), Param("withobj").def(false)},
    "Delete or add an attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): attribute to be deleted\n"
    "            value (Any): value to be set\n"
    "            mtype (str): delete or update\n"
    "            withobj (bool): if True return the object along with the msg\n"
    "        "};
const FunctionDef OrvelRegistry_evaluate_def{
    "evaluate", OrvelRegistry_evaluate, {Param("self"), Param("path", Check::exact_str)},
    "Get the node object specified by the path. \n"
    "        If it doesn't exist, add a new one.\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "\n"
    "        Returns:\n"
    "            (str, [dict,object]): return a dict if qtype is 'dict' or the object otherwise\n"
    "        "};
// regex must be an exact list, not any sequence.
const FunctionDef OrvelRegistry_declare_def{
    "declare", OrvelRegistry_declare, {Param("self"), Param("regex", Check::exact_list)}};
const FunctionDef OrvelRegistry_parse_def{
    "parse", OrvelRegistry_parse, {Param("self"), Param("path", Check::exact_str)}};

// Given to ClassBuilder as the class's docstring.
constexpr const char *kRegistryDoc =
    "OrvelRegistry is designed to manage all the information.\n"
    "    The filename saved by checkpoint() is an alias of the registry.\n"
    "    ";

// ---------------------------------------------------------------- Snapshot

nb::object Snapshot_init(Call &c) {
    auto [self, base] = c.args<2>();
    // Snapshot operations take no registry lock here; those that need the module state get it
    // passed in.
    Snapshot::init(c.state<State>(), self, base);
    // An empty object stands for no result, as in the registry's __init__.
    return {};
}

nb::object Snapshot_repr(Call &) { return str("Snapshot with query('a.b.c')"); }

nb::object Snapshot_variable(Call &c) {
    auto [self] = c.args<1>();
    return Snapshot::variable(self);
}

nb::object Snapshot_call(Call &c) {
    // Per its table __call__ accepts any positional and keyword arguments, ignores them all and
    // gives the base.
    auto [self] = c.args<1>();
    return Snapshot::base_of(self);
}

nb::object Snapshot_query(Call &c) {
    auto [self, path, base] = c.args<3>();
    // base here is a flag defaulting to false, not the base map that __init__ takes.
    return Snapshot::query(c.state<State>(), self, path, base);
}

nb::object Snapshot_merge(Call &c) {
    // root must be an exact str and value an exact dict; Python reaches this through the mangled
    // name that exec binds.
    auto [self, root, value] = c.args<3>();
    return Snapshot::merge(c.state<State>(), self, root, value);
}

nb::object Snapshot_parse(Call &c) {
    auto [self, path] = c.args<2>();
    return Snapshot::parse(c.state<State>(), self, path);
}

nb::object Snapshot_update(Call &c) {
    auto [self, path, value, base] = c.args<4>();
    Snapshot::update(c.state<State>(), self, path, value, base);
    return {};
}

nb::object Snapshot_setlink(Call &c) {
    auto [self, path, value] = c.args<3>();
    // setlink, getlink, declare and evaluate work on the snapshot alone, without the module state.
    return Snapshot::setlink(self, path, value);
}

nb::object Snapshot_getlink(Call &c) {
    auto [self, path] = c.args<2>();
    return Snapshot::getlink(self, path);
}

nb::object Snapshot_declare(Call &c) {
    auto [self, regex] = c.args<2>();
    Snapshot::declare(self, regex);
    return {};
}

nb::object Snapshot_todict(Call &c) {
    auto [self] = c.args<1>();
    return Snapshot::todict(c.state<State>(), self);
}

nb::object Snapshot_evaluate(Call &c) {
    auto [self, formula] = c.args<2>();
    // formula is the text of a relation between full paths, as the docstring shows.
    return Snapshot::evaluate(self, formula);
}

const FunctionDef Snapshot_init_def{
    "__init__", Snapshot_init, {Param("self"), Param("base").def(Default::new_dict())}};
const FunctionDef Snapshot_repr_def{"__repr__", Snapshot_repr, {Param("self")}};
const FunctionDef Snapshot_variable_def{"variable", Snapshot_variable, {Param("self")}};
const FunctionDef Snapshot_call_def{"__call__", Snapshot_call, {Param("self"), var_args(), var_kwargs()}};
const FunctionDef Snapshot_query_def{
    "query", Snapshot_query, {Param("self"), Param("path", Check::exact_str), Param("base").def(false)},
    "Query attribute\n"
    "\n"
    "        Args:\n"
    "            path (str): path-like attribute (a.b.c)\n"
    "        "};
// Defined as __merge, but exec binds it as _Snapshot__merge, the name a class statement would give
// it.
const FunctionDef Snapshot_merge_def{
    "__merge", Snapshot_merge,
    {Param("self"), Param("root", Check::exact_str), Param("value", Check::exact_dict)}};
const FunctionDef Snapshot_parse_def{"__parse", Snapshot_parse, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef Snapshot_update_def{
    "update", Snapshot_update,
    {Param("self"), Param("path", Check::exact_str), Param("value"), Param("base").def(false)}};
const FunctionDef Snapshot_setlink_def{
    "setlink", Snapshot_setlink,
    {Param("self"), Param("path", Check::exact_str), Param("value", Check::exact_str)}};
const FunctionDef Snapshot_getlink_def{"getlink", Snapshot_getlink, {Param("self"), Param("path", Check::exact_str)}};
const FunctionDef Snapshot_declare_def{"declare", Snapshot_declare, {Param("self"), Param("regex", Check::exact_list)}};
const FunctionDef Snapshot_todict_def{"todict", Snapshot_todict, {Param("self")}};
const FunctionDef Snapshot_evaluate_def{
    "evaluate", Snapshot_evaluate, {Param("self"), Param("formula", Check::exact_str)},
    "evaluate a relationship among variables(full path),\n"
    "        also another way to update the parameter.\n"
    "\n"
    "        Args:\n"
    "            formula (str): e.g. \xe2\x9f\xa8Q1.params.frequency\xe2\x9f\xa9 = \xe2\x9f\xa8Q0.setting.LO\xe2\x9f\xa9 * 2 + 500\n"
    "\n"
    "        Returns:\n"
    "            tuple: the target path and the value stored for it\n"
    "        "};

// -------------------------------------------------------------- Repository
//
// The handle of a checkpoint folder's git repository (git.cpp): one per
// folder, and a copy of a registry shares it.

nb::object Repository_repr(Call &c) {
    auto [self] = c.args<1>();
    // The text of the handle needs the module state, unlike copy and deepcopy.
    return repository_text(c.state<State>(), self);
}

nb::object Repository_copy(Call &c) {
    auto [self] = c.args<1>();
    // A copy is the very same handle: there is one handle per folder, so copying a registry must
    // not make a second.
    return borrow(self);
}

nb::object Repository_deepcopy(Call &c) {
    auto [self, memo] = c.args<2>();
    // deepcopy ignores memo and gives the same handle for the same reason.
    return borrow(self);
}

nb::object Repository_read(Call &c) {
    auto [self, commit, name] = c.args<3>();
    // commit and name are exact strs, passed on to read_committed as given.
    return read_committed(c.state<State>(), self, commit, name);
}

const FunctionDef Repository_repr_def{"__repr__", Repository_repr, {Param("self")}};
const FunctionDef Repository_copy_def{"__copy__", Repository_copy, {Param("self")}};
const FunctionDef Repository_deepcopy_def{"__deepcopy__", Repository_deepcopy, {Param("self"), Param("memo")}};
const FunctionDef Repository_read_def{
    "read", Repository_read, {Param("self"), Param("commit", Check::exact_str), Param("name", Check::exact_str)},
    "The bytes of the file `name` as the commit `commit` (40 hexadecimal digits) holds it."};

// -------------------------------------------------------- checkpoint codec
//
// The codec of the ".ckpt" file, reachable from Python for tests and tools:
// `_ckpt_encode(table)` gives the bytes of a node table, `_ckpt_decode(data)`
// the node table of such bytes; both refuse what the other would.

nb::object ckpt_encode(Call &c) {
    auto [table] = c.args<1>();
    // encode is given the types table that exec loads, and the node table to write.
    std::string data = ckpt::encode(c.state<State>().types, table);
    // Copies the encoded bytes into a new bytes object; the size is cast because Py_ssize_t is
    // signed.
    return steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

nb::object ckpt_decode(Call &c) {
    auto [data] = c.args<1>();
    // The parameter table has no check for bytes, so the type is tested here; PyBytes_Check also
    // admits subclasses of bytes.
    if (!PyBytes_Check(data)) raise_argument_type("data", "bytes", data);
    // The view points into the bytes object's buffer without a copy, and data stays alive for the
    // whole call.
    return ckpt::decode(c.state<State>().types,
                        std::string_view(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))));
}

const FunctionDef ckpt_encode_def{"_ckpt_encode", ckpt_encode, {Param("table", Check::exact_dict)}};
const FunctionDef ckpt_decode_def{"_ckpt_decode", ckpt_decode, {Param("data")}};

// ------------------------------------------------------------------ module

PyTypeObject *as_type(nb::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

void exec(nb::handle module, State &st) {
    // Git is set up before any part of the module can open a repository.
    init_git();

    st.types = ckpt::load_types();
    // as_type only reinterprets the pointer, while keep holds each object for the state and
    // returns what the state then stores.
    st.object = as_type(st.keep(st.types.orvel_object));
    st.node = st.keep(st.types.orvel_node);
    st.attribute = as_type(st.keep(st.types.orvel_attribute));
    st.task = as_type(st.keep(st.types.orvel_task));
    st.logger = st.keep(import_from("tavelink", "OrvelLogger"));
    st.printer = st.keep(import_from("tavelink", "OrvelPrint"));
    st.loads = st.keep(import_from("tavelink", "loads"));
    st.dumps = st.keep(import_from("tavelink", "dumps"));
    st.deepcopy = st.keep(import_from("copy", "deepcopy"));
    st.match = st.keep(import_from("re", "match"));
    st.path = st.keep(import_from("pathlib", "Path"));
    st.makedirs = st.keep(import_from("os", "makedirs"));
    // One empty tuple, kept for calls that pass no arguments.
    st.no_args = st.keep(steal(PyTuple_New(0)));
    st.print = st.keep(import_from("builtins", "print"));
    st.query_dict = st.keep(import_from("mivo", "query_dict_from_string"));
    st.update_dict = st.keep(import_from("mivo", "update_dict_by_string"));
    // The table of repository handles, one per folder, shared by every registry of a home.
    st.repositories = st.keep(steal(PyDict_New()));
    // Unlike write_failures, this set holds TypeError but not the module's own ValueError.
    st.query_failures = st.keep(
        tuple_of({PyExc_AttributeError, PyExc_KeyError, PyExc_TypeError, PyExc_SyntaxError}));
    // A ValueError of its own, so that the writes report exactly the values
    // they refuse (and an observer's ValueError still reaches the writer).
    st.unstorable =
        st.keep(steal(PyErr_NewException("veltra.bases.regbank._UnstorableValue", PyExc_ValueError, nullptr)));
    // Both this tuple and node_failures contain st.unstorable, so it must be created first.
    st.write_failures = st.keep(tuple_of({PyExc_AttributeError, PyExc_KeyError, PyExc_SyntaxError, st.unstorable}));
    // node_failures holds neither AttributeError nor TypeError.
    st.node_failures = st.keep(tuple_of({PyExc_SyntaxError, PyExc_KeyError, st.unstorable}));
    // new_lock_type builds a type bound to the module, and as_type keeps it as a type object.
    st.lock_type = as_type(st.keep(new_lock_type(module)));
    // A BaseException, so that no handler of the reads' failures takes it for one.
    st.run_alone = st.keep(steal(PyErr_NewException("veltra.bases.regbank._RunAlone", PyExc_BaseException, nullptr)));
    // The handle is its own native part, with no members besides.
    ClassBuilder repository(module.ptr(), "Repository", "The git repository of a registry's checkpoint folder.");
    // Empty __slots__ give a handle no instance __dict__, so nothing can be attached to one.
    repository.attr("__slots__", steal(PyTuple_New(0)))
        .def(Repository_repr_def)
        .def(Repository_copy_def)
        .def(Repository_deepcopy_def)
        .def(Repository_read_def);
    // build receives the native part made by new_repository_core, and the class that results is
    // kept as repository_type.
    st.repository_type = as_type(st.keep(repository.build({new_repository_core(module)})));

    // Members live in the instance `__dict__`, as a Python class keeps them;
    // the lock lives in a slot of its own, outside the members.
    nb::object slots = tuple_of({str("__dict__").ptr(), str("__weakref__").ptr(), str("__lock").ptr()});
    // A class statement turns __new__ into a static method by itself; here that is done by hand,
    // because Python calls __new__ with the class as its first explicit argument.
    nb::object new_function = make_function(module.ptr(), OrvelRegistry_new_def, "OrvelRegistry.__new__");
    nb::object constructor = steal(PyStaticMethod_New(new_function.ptr()));

    ClassBuilder registry(module.ptr(), "OrvelRegistry", kRegistryDoc);
    // Every registry member is in place before build runs.
    registry.attr("__slots__", slots)
        .attr("__new__", constructor)
        .def(OrvelRegistry_init_def)
        .def(OrvelRegistry_repr_def)
        .def(OrvelRegistry_contains_def)
        .def(OrvelRegistry_deepcopy_def)
        .property("nodes", OrvelRegistry_nodes_def)
        .property("variable", OrvelRegistry_variable_def)
        .def(OrvelRegistry_switch_def)
        .def(OrvelRegistry_load_def)
        .def(OrvelRegistry_clear_def)
        .def(OrvelRegistry_checkpoint_def)
        .def(OrvelRegistry_snapshot_def)
        .def(OrvelRegistry_commit_def)
        .def(OrvelRegistry_history_def)
        .def(OrvelRegistry_setlink_def)
        .def(OrvelRegistry_getlink_def)
        .def(OrvelRegistry_create_def)
        .def(OrvelRegistry_remove_def)
        .def(OrvelRegistry_query_def)
        .def(OrvelRegistry_delete_def)
        .def(OrvelRegistry_update_def)
        .def(OrvelRegistry_modify_def)
        .def(OrvelRegistry_evaluate_def)
        .def(OrvelRegistry_declare_def)
        .def(OrvelRegistry_parse_def);
    // The finished class is kept as st.registry.
    st.registry = st.keep(registry.build());

    // The private operations stand under their mangled names, as a class
    // statement puts `__merge` and `__parse`.
    nb::object merge = make_function(module.ptr(), Snapshot_merge_def, "Snapshot.__merge");
    // merge and parse are made as plain functions first so that they can be set under mangled
    // attribute names instead of through def.
    nb::object parse = make_function(module.ptr(), Snapshot_parse_def, "Snapshot.__parse");
    ClassBuilder snapshot(module.ptr(), "Snapshot");
    snapshot.def(Snapshot_init_def)
        .def(Snapshot_repr_def)
        .property("variable", Snapshot_variable_def)
        .def(Snapshot_call_def)
        .def(Snapshot_query_def)
        .attr("_Snapshot__merge", merge)
        .attr("_Snapshot__parse", parse)
        .def(Snapshot_update_def)
        .def(Snapshot_setlink_def)
        .def(Snapshot_getlink_def)
        .def(Snapshot_declare_def)
        .def(Snapshot_todict_def)
        .def(Snapshot_evaluate_def);
    // The finished class is kept as st.snapshot.
    st.snapshot = st.keep(snapshot.build());

    // The codec functions stand at module level, outside both classes.
    add_function(module, ckpt_encode_def);
    add_function(module, ckpt_decode_def);
}

}  // namespace

}  // namespace veltra::regbank

// Binds the module regbank to its State, which every call reaches through c.state<State>(), and to
// exec as its set-up.
VELTRA_MODULE(regbank, veltra::regbank::State, veltra::regbank::exec)
