// veltra/module.hpp: module set-up shared by every extension of the package.
//
// Each extension declares itself with
//
//     VELTRA_MODULE(objbank, State, exec)
//
// which defines `PyInit_objbank` with multi-phase initialisation. The module
// declares that it runs without the GIL, may be loaded into one interpreter of
// the process only, and refuses a second initialisation; its per-module state
// (`State`, derived from `ModuleState`) lives in the module object and holds
// the strong references the module keeps (its classes, imported objects).
#pragma once

#include "veltra/errors.hpp"
#include "veltra/function.hpp"

#include <memory>
#include <new>
#include <vector>

namespace veltra {

/// Base of every module's state: the objects it keeps alive.
struct ModuleState {
    /// Keeps `obj` alive for the module's life and returns it borrowed.
    PyObject *keep(nb::handle obj) {
        kept.push_back(nb::borrow(obj));
        return obj.ptr();
    }
    std::vector<nb::object> kept;  ///< Strong references visited by the GC.
};

namespace detail {

/// The parts of module set-up that do not depend on the state type.
struct ModuleHooks {
    const char *name;                        ///< the module's short name
    size_t state_size;                       ///< sizeof(State)
    void (*construct)(void *state);          ///< placement-new of State
    void (*destroy)(void *state);            ///< destructor of State
    ModuleState *(*base)(void *state);       ///< State seen as its ModuleState
    void (*exec)(nb::handle module, void *state);  ///< fills the module
};

PyObject *module_init(PyModuleDef *def, PyModuleDef_Slot *slots, const ModuleHooks *hooks) noexcept;

}  // namespace detail

/// Reads the module's state from a module object.
template <typename State>
State &module_state(PyObject *module) noexcept {
    return *static_cast<State *>(PyModule_GetState(module));
}

/// Imports `module` and returns its attribute `name`.
nb::object import_from(const char *module, const char *name);

}  // namespace veltra

#define VELTRA_MODULE(modname, State, exec_function)                                   \
    extern "C" NB_EXPORT PyObject *PyInit_##modname(void);                             \
    extern "C" PyObject *PyInit_##modname(void) {                                      \
        static const ::veltra::detail::ModuleHooks hooks{                              \
            #modname, sizeof(State),                                                   \
            [](void *p) { new (p) State(); },                                          \
            [](void *p) { std::destroy_at(static_cast<State *>(p)); },                   \
            [](void *p) -> ::veltra::ModuleState * { return static_cast<State *>(p); },  \
            [](::nanobind::handle m, void *p) { exec_function(m, *static_cast<State *>(p)); }}; \
        static PyModuleDef def;                                                        \
        static PyModuleDef_Slot slots[5];                                              \
        return ::veltra::detail::module_init(&def, slots, &hooks);                     \
    }

namespace veltra {

/// Adds a module-level operation to `module` under its name.
nb::object add_function(nb::handle module, const FunctionDef &def);

}  // namespace veltra
