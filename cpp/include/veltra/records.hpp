// veltra/records.hpp: the task and instruction header shared by three modules.
//
// `Identity` (objbank) is the base of `OrvelTask` (taskbank) and `Instruction`
// (instbank); their constructors set the header through `set_identity`
// directly instead of calling back into Python.
#pragma once

#include "veltra/core.hpp"

namespace veltra::records {

extern const Name tid, name, user, priority, system, ctime;

/// Sets the six header members on `self`, in their order: tid, name, user,
/// priority, system (empty) and ctime (now, in integer nanoseconds). The
/// arguments have been type-checked by the caller's parameter table.
void set_identity(PyObject *self, PyObject *tid, PyObject *name, PyObject *user, PyObject *priority);

/// The identity map: tid, name, user, priority and system, in this order.
nb::object identity_map(PyObject *self);

/// The first of two readings of `attr` that differ decides `self < other`:
/// returns 1 (less), 0 (greater) or -1 (equal, look at the next member).
int compare_member(PyObject *self, PyObject *other, PyObject *attr);

}  // namespace veltra::records
