// cpp/modules/objbank.cpp: the module veltra.bases.objbank.
//
// `Identity`, the header of every submitted task and every instruction.
#include "veltra/records.hpp"

namespace veltra::objbank {

namespace {

struct State : ModuleState {};

namespace rec = veltra::records;

nb::object Identity_init(Call &c) {
    rec::set_identity(c[0], c[1], c[2], c[3], c[4]);
    return {};
}

nb::object Identity_call(Call &c) { return rec::identity_map(c[0]); }

const FunctionDef Identity_init_def{
    "__init__",
    Identity_init,
    {Param("self"), Param("tid", Check::exact_int), Param("name", Check::exact_str).def(""),
     Param("user", Check::exact_str).def(""), Param("priority", Check::exact_int).def(0)},
    "Description for OrvelTask and Instruction\n"
    "\n"
    "Args:\n"
    "    tid (int): task id\n"
    "    name (str, optional): task name. Defaults to ''.\n"
    "    user (str, optional): user name. Defaults to ''.\n"};

const FunctionDef Identity_call_def{"__call__", Identity_call, {Param("self"), var_args(), var_kwargs()}};

const rec::Layout Identity_layout{&rec::tid, &rec::name, &rec::user, &rec::priority, &rec::system, &rec::ctime};

void exec(nb::handle module, State &) {
    ClassBuilder identity(module.ptr(), "Identity");
    identity.def(Identity_init_def).def(Identity_call_def);
    Identity_layout.install(identity);
    identity.build();
}

}  // namespace

}  // namespace veltra::objbank

VELTRA_MODULE(objbank, veltra::objbank::State, veltra::objbank::exec)
