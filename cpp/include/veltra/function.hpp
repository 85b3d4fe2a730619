// veltra/function.hpp: operations written in C++ that behave like Python functions.
//
// Every operation that the modules expose is an object of one function type,
// shared by all modules of the process. It binds to an instance like a Python
// function (so it can stand in a class body), has writable `__doc__`,
// `__name__`, `__qualname__` and `__module__`, an instance `__dict__` (so
// `__isabstractmethod__` can be set on it), and a `__signature__` that
// `inspect.signature` reads. Calls go through vectorcall straight into the C++
// implementation after the arguments have been bound to the declared
// parameters and checked for their declared types.
#pragma once

#include "veltra/errors.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace veltra {

/// The type test that a declared parameter undergoes on entry.
enum class Check : uint8_t {
    any,          ///< not tested
    exact_int,    ///< exactly int (a flag is refused)
    exact_str,    ///< exactly str
    exact_dict,   ///< exactly dict
    exact_list,   ///< exactly list
    exact_tuple,  ///< exactly tuple
    number,       ///< any number; the implementation converts it to float
    float_only,   ///< exactly float (used with `or_none`)
};

/// How a parameter takes its argument.
enum class Kind : uint8_t {
    positional,      ///< positional or keyword
    var_positional,  ///< *args
    keyword_only,    ///< after *args (or a bare *)
    var_keyword,     ///< **kwargs
};

/// The default of a parameter, described without Python objects so that
/// parameter tables can be static data.
struct Default {
    enum class Type : uint8_t { required, none, integer, floating, text, flag, new_dict, new_list, empty_tuple, made };
    Type type = Type::required;
    long long integer = 0;
    double floating = 0.0;
    const char *text = nullptr;
    /// Builds the default of a `made` parameter: a new reference, or null with
    /// an error set.
    PyObject *(*make)() = nullptr;

    static Default none() { return {Type::none}; }
    static Default new_dict() { return {Type::new_dict}; }
    static Default new_list() { return {Type::new_list}; }
    /// A default that `make` builds afresh for every call that omits the
    /// argument (a list with items, say), so no call sees another's changes.
    static Default made_by(PyObject *(*make)()) {
        Default d{Type::made};
        d.make = make;
        return d;
    }
    static Default empty_tuple() { return {Type::empty_tuple}; }
};

/// One declared parameter.
struct Param {
    const char *name;
    Check check = Check::any;
    Default fallback{};
    Kind kind = Kind::positional;
    bool or_none = false;  ///< null accepted besides the checked type

    Param(const char *n, Check c = Check::any) : name(n), check(c) {}
    Param &def(long long v) { fallback = {Default::Type::integer, v}; return *this; }
    Param &def(int v) { return def(static_cast<long long>(v)); }
    Param &def(double v) { fallback = {Default::Type::floating, 0, v}; return *this; }
    Param &def(const char *v) { fallback = {Default::Type::text, 0, 0.0, v}; return *this; }
    Param &def(bool v) { fallback = {Default::Type::flag, v ? 1 : 0}; return *this; }
    Param &def(Default d) { fallback = d; return *this; }
    Param &nullable() { or_none = true; return *this; }
    Param &keyword() { kind = Kind::keyword_only; return *this; }
};

inline Param var_args(const char *name = "args") { Param p(name); p.kind = Kind::var_positional; return p; }
inline Param var_kwargs(const char *name = "kwargs") { Param p(name); p.kind = Kind::var_keyword; return p; }

struct Call;

/// The C++ body of an operation: reads its bound arguments from the call and
/// returns the result (null stands for None); fails by throwing.
using Impl = nb::object (*)(Call &);

/// Static description of one operation.
struct FunctionDef {
    const char *name;
    Impl impl;
    std::vector<Param> params;
    const char *doc = nullptr;
    bool abstract = false;  ///< sets `__isabstractmethod__` when the function is made
    const void *data = nullptr;  ///< what a shared body needs to know of this operation
    /// The kinds of result the operation declares, as names of built-in types
    /// joined by " | " ("dict | bool | int"); its signature shows them. Null
    /// declares none.
    const char *returns = nullptr;
};

/// The arguments of one call, bound to the declared parameters in their order.
///
/// A body names its arguments once, in the order of its parameter table:
///
///     auto [self, user, password] = c.args<3>();
///
/// `*args` and `**kwargs` are not among them; they are `varargs` and `varkw`.
struct Call {
    const FunctionDef *def;      ///< the operation being called
    PyObject *module;            ///< module that made the function (borrowed)
    PyObject *const *slots;      ///< one borrowed argument per named parameter
    size_t count = 0;            ///< how many named parameters the operation declares
    PyObject *varargs = nullptr; ///< the *args tuple, when declared (borrowed)
    PyObject *varkw = nullptr;   ///< the **kwargs dict, when declared (borrowed)
    PyObject *closure = nullptr; ///< the value a closure was made with (borrowed), else null

    /// The `N` named arguments, borrowed, in the order of the parameter
    /// table; `N` must be the number of named parameters the table declares.
    template <size_t N>
    std::array<PyObject *, N> args() const noexcept {
        assert(N == count && "args<N>() must name every declared parameter");
        std::array<PyObject *, N> out;
        for (size_t i = 0; i < N; ++i) out[i] = slots[i];
        return out;
    }

    /// The calling module's state.
    template <typename State>
    State &state() const noexcept { return *static_cast<State *>(PyModule_GetState(module)); }
};

/// Makes a function object for `def`, named `qualname` (or the def's name),
/// belonging to `module`. The def must outlive the function (static data).
nb::object make_function(PyObject *module, const FunctionDef &def, const char *qualname = nullptr);

/// Makes a function object for `def` that carries `closure`, a value of its
/// own that every call reads as `Call::closure` (as a Python function made
/// inside another one keeps the variables it uses). The def is shared static
/// data; the closure belongs to this one function object.
nb::object make_closure(PyObject *module, const FunctionDef &def, const char *qualname, nb::handle closure);

/// The process-wide function type (made on first use).
PyTypeObject *function_type();

/// Whether `obj` is a plain function: a Python function or one of ours.
bool is_plain_function(PyObject *obj) noexcept;

/// Checks one argument against a declared type; throws the Conventions'
/// TypeError naming `name` when it fails.
void check_argument(const char *name, PyObject *value, Check check, bool or_none);

/// Reads a number argument as a double (any real number; TypeError otherwise).
double as_double(PyObject *value);

}  // namespace veltra
