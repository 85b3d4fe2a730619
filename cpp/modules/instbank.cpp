// cpp/modules/instbank.cpp: the module veltra.bases.instbank.
//
// `Instruction`, the unit of work that travels through the stage pipeline,
// and its marker types `Dummy` (a result that did not arrive), `Finish` (stops
// a stage worker) and `Start`.
#include "veltra/records.hpp"

namespace veltra::instbank {

namespace {

namespace rec = veltra::records;

struct State : ModuleState {};

const Name n_sid{"sid"}, n_cache{"cache"}, n_method{"method"}, n_extra{"extra"}, n_jump{"jump"},
    n_debug{"debug"}, n_lifetime{"lifetime"}, n_duration{"duration"}, n_exception{"exception"};

// Sets the identity members through the records helper, stores the stage arguments unchanged, and
// starts `debug` as False. Each instance gets three new empty maps for `lifetime`, `duration` and
// `exception`, so no two instructions share them.
nb::object Instruction_init(Call &c) {
    auto [self, tid, sid, cache, method, extra, jump, name, user, priority] = c.args<10>();
    rec::set_identity(self, tid, name, user, priority);
    set_attr(self, n_sid, sid);
    set_attr(self, n_cache, cache);
    set_attr(self, n_method, method);
    set_attr(self, n_extra, extra);
    set_attr(self, n_jump, jump);
    set_attr(self, n_debug, Py_False);
    set_attr(self, n_lifetime, steal(PyDict_New()));
    set_attr(self, n_duration, steal(PyDict_New()));
    set_attr(self, n_exception, steal(PyDict_New()));
    return {};
}

// Records `moment`, turned into time text, under the key `when` in `lifetime`. A later call with
// the same key replaces the earlier text.
nb::object Instruction_timestamp(Call &c) {
    auto [self, when, moment] = c.args<3>();
    // The text is made before the map is touched, so a failure changes nothing.
    nb::object text = str(time_text(as_double(moment)));
    nb::object lifetime = get_attr(self, n_lifetime);
    check(PyObject_SetItem(lifetime.ptr(), when, text.ptr()));
    return {};
}

// Orders by priority first, then by ctime, then by sid. A negative result from `compare_member`
// passes the decision to the next member. Only a result of exactly 1 answers True, so any other
// result at the last step, negative included, answers False.
nb::object Instruction_lt(Call &c) {
    auto [self, other] = c.args<2>();
    int order = rec::compare_member(self, other, rec::priority);
    if (order < 0) order = rec::compare_member(self, other, rec::ctime);
    if (order < 0) order = rec::compare_member(self, other, n_sid);
    return flag(order == 1);
}

// `method`, `name` and `user` default to empty text and `priority` to 0. `tid`, `sid` and
// `priority` must be exact ints, and `extra` and `jump` must be an exact dict and an exact list.
const FunctionDef Instruction_init_def{
    "__init__",
    Instruction_init,
    {Param("self"), Param("tid", Check::exact_int), Param("sid", Check::exact_int), Param("cache"),
     Param("method", Check::exact_str).def(""), Param("extra", Check::exact_dict).def(Default::new_dict()),
     Param("jump", Check::exact_list).def(Default::new_list()), Param("name", Check::exact_str).def(""),
     Param("user", Check::exact_str).def(""), Param("priority", Check::exact_int).def(0)},
    "Instrunction input to the specific stage\n"
    "\n"
    "Args:\n"
    "    sid (int): step index\n"
    "    cache (list | dict): instrunction cache\n"
    "    method (str): name of method that will be called\n"
    "    extra (dict): additional arguments\n"
    "    jump (list): stage name in the list will be skipped\n"};

const FunctionDef Instruction_timestamp_def{
    "timestamp",
    Instruction_timestamp,
    {Param("self"), Param("when", Check::exact_str).def("put"), Param("moment", Check::number).def(0.0)}};

const FunctionDef Instruction_lt_def{"__lt__", Instruction_lt, {Param("self"), Param("other")}};

// The fifteen members that the class lays out. This includes `system` and `ctime`, which
// `__init__` does not set itself.
const rec::Layout Instruction_layout{&rec::tid,   &rec::name,  &rec::user,   &rec::priority, &rec::system,
                                     &rec::ctime, &n_sid,      &n_cache,     &n_method,      &n_extra,
                                     &n_jump,     &n_debug,    &n_lifetime,  &n_duration,    &n_exception};

// Instruction is built as a subclass of objbank's Identity. Dummy, Finish and Start each subclass
// Instruction with no members of their own, so they take the same constructor and ordering.
void exec(nb::handle module, State &) {
    nb::object identity = import_from("veltra.bases.objbank", "Identity");
    ClassBuilder builder(module.ptr(), "Instruction");
    builder.def(Instruction_init_def).def(Instruction_timestamp_def).def(Instruction_lt_def);
    Instruction_layout.install(builder);
    nb::object instruction = builder.build({identity});
    for (const char *marker : {"Dummy", "Finish", "Start"}) ClassBuilder(module.ptr(), marker).build({instruction});
}

}  // namespace

}  // namespace veltra::instbank

VELTRA_MODULE(instbank, veltra::instbank::State, veltra::instbank::exec)
