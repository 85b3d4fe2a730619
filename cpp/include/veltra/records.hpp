// veltra/records.hpp: the task and instruction header shared by three modules.
//
// `Identity` (objbank) is the base of `OrvelTask` (taskbank) and `Instruction`
// (instbank); their constructors set the header through `set_identity`
// directly instead of calling back into Python.
#pragma once

#include "veltra/core.hpp"

#include <initializer_list>
#include <vector>

namespace veltra::records {

/// The members of a record class in the order its constructor sets them.
///
/// Records keep their members in the instance `__dict__`, so deep copies and
/// pickles restore them without the constructor. A record whose members are
/// exactly its layout, in order, is reduced to a tuple of values instead of
/// its member map: the member names are neither written nor read back for
/// every record. Any other record (extra members, another order, a subclass
/// with its own reduction or state) is reduced as every Python object is.
class Layout {
  public:
    Layout(std::initializer_list<const Name *> members);
    Layout(const Layout &) = delete;

    /// Adds `__reduce_ex__` and `__setstate__` for this layout to a class.
    void install(ClassBuilder &cls) const;

    const std::vector<const Name *> &members() const noexcept { return members_; }

  private:
    std::vector<const Name *> members_;
    FunctionDef reduce_ex_;
    FunctionDef setstate_;
};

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
