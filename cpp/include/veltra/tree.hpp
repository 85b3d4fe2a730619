// veltra/tree.hpp: the member table of the registry's attribute trees.
//
// An `OrvelObject` (objbank) keeps its members, name to value in member order,
// in its instance `__dict__` and in nothing else: that dict is its member
// table. Member names come from client maps, so attribute access on such an
// object finds the class's own operations and internals first ("update",
// "todict", "__class__", "__dict__" are never hidden by a member) and never
// serves a special name (`__x__`) from the table. Code that walks trees by
// member name (the registry, its codecs) therefore reads, writes, adds and
// removes members through this table with the dict API, never through
// attribute access, and calls the type's operations by looking them up on
// the type.
#pragma once

#include "veltra/core.hpp"

namespace veltra::tree {

/// The member table of `obj` (a new reference): a dict from member name to
/// value in member order. Writing into it writes the members.
inline nb::object members(PyObject *obj) { return steal(PyObject_GenericGetDict(obj, nullptr)); }

/// The key under which a new member enters a member table (a new
/// reference): the interned str of `name`'s text, as attribute names are
/// interned, or `name` itself when it is not an exact str. The member tables
/// of a class's instances share one table of keys. An interned key is
/// immortal, so a thread that did not make it reads it without counting a
/// reference; any other key is read under the shared table's lock, and the
/// threads reading trees of different registries would wait on one another.
inline nb::object member_name(PyObject *name) { return steal(interned(name)); }

/// Whether `name` is a special name (two leading and two trailing
/// underscores around at least one character), which the interpreter's own
/// protocols (copying, pickling, introspection) probe on objects; attribute
/// access never serves such a name from a member table or a map's entries.
inline bool is_special_name(PyObject *name) noexcept {
    if (!PyUnicode_Check(name)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length < 5) return false;
    const int kind = PyUnicode_KIND(name);
    const void *data = PyUnicode_DATA(name);
    return PyUnicode_READ(kind, data, 0) == '_' && PyUnicode_READ(kind, data, 1) == '_' &&
           PyUnicode_READ(kind, data, length - 1) == '_' && PyUnicode_READ(kind, data, length - 2) == '_';
}

}  // namespace veltra::tree
