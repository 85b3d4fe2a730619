// cpp/core/module.cpp: multi-phase module set-up shared by every extension.
#include "veltra/module.hpp"
#include "veltra/names.hpp"

#include <atomic>

namespace veltra {

namespace detail {

namespace {

// Each extension links its own copy of this file, so these describe the one
// module of the extension.
const ModuleHooks *hooks = nullptr;             ///< set by PyInit_<name>
std::atomic<int64_t> home_interpreter{-1};      ///< interpreter that loaded the module first
std::atomic<bool> created{false};               ///< a module object has been made
std::atomic<bool> state_ready{false};           ///< the state has been constructed

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    int64_t current = compat::current_interpreter_id();
    if (current == -1) return nullptr;
    int64_t expected = -1;
    if (!home_interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (created.exchange(true)) {
        PyErr_Format(PyExc_ImportError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     hooks->name);
        return nullptr;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

int module_exec(PyObject *module) {
    if (!nb::register_module(module)) return -1;
    if (!Name::intern_all()) return -1;
    void *state = PyModule_GetState(module);
    if (!state) return -1;
    hooks->construct(state);
    state_ready.store(true);
    return guard<int>(-1, [&] {
        hooks->exec(module, state);
        return 0;
    });
}

int module_traverse(PyObject *module, visitproc visit, void *arg) {
    void *state = PyModule_GetState(module);
    if (!state || !state_ready.load()) return 0;
    for (nb::object &obj : hooks->base(state)->kept) Py_VISIT(obj.ptr());
    return 0;
}

int module_clear(PyObject *module) {
    void *state = PyModule_GetState(module);
    if (state && state_ready.load()) hooks->base(state)->kept.clear();
    return 0;
}

void module_free(void *module) {
    void *state = PyModule_GetState(static_cast<PyObject *>(module));
    if (state && state_ready.exchange(false)) hooks->destroy(state);
}

}  // namespace

PyObject *module_init(PyModuleDef *def, PyModuleDef_Slot *slots, const ModuleHooks *module_hooks) noexcept {
    if (!hooks) {
        hooks = module_hooks;
        slots[0] = {Py_mod_create, reinterpret_cast<void *>(module_create)};
        slots[1] = {Py_mod_exec, reinterpret_cast<void *>(module_exec)};
        slots[2] = {Py_mod_gil, Py_MOD_GIL_NOT_USED};
        // The interpreter lets every interpreter try, so that module_create can
        // refuse the second one with the module's own message.
        slots[3] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
        slots[4] = {0, nullptr};
        *def = PyModuleDef{PyModuleDef_HEAD_INIT};
        def->m_name = module_hooks->name;
        def->m_size = static_cast<Py_ssize_t>(module_hooks->state_size);
        def->m_slots = slots;
        def->m_traverse = module_traverse;
        def->m_clear = module_clear;
        def->m_free = module_free;
    }
    return PyModuleDef_Init(def);
}

}  // namespace detail

nb::object import_from(const char *module, const char *name) {
    nb::object mod = steal(PyImport_ImportModule(module));
    return steal(PyObject_GetAttrString(mod.ptr(), name));
}

}  // namespace veltra

namespace veltra {

nb::object add_function(nb::handle module, const FunctionDef &def) {
    nb::object function = make_function(module.ptr(), def);
    check(PyModule_AddObjectRef(module.ptr(), def.name, function.ptr()));
    return function;
}

}  // namespace veltra
