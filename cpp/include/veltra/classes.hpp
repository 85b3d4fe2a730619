// veltra/classes.hpp: classes made the way a Python class statement makes them.
//
// A class is made by calling its metaclass with a name, a tuple of bases and a
// namespace holding the C++ operations as function objects (see function.hpp),
// `__module__` set to the module's import path and `__qualname__` to the class
// name. The instances are ordinary Python objects: members live in the
// instance `__dict__` in the order the constructor sets them, so deep copies
// and pickling restore them without running the constructor, keep shared
// references and member order, and find the class again in another process.
// Bases may be host classes (threading.Thread, queue.Queue, dict, ...) and the
// metaclass may be abc.ABCMeta.
//
// What an instance holds natively (a lock, a mapping of shared memory, an
// open repository) is a small object of a native type (`native_type`): kept
// in a slot of the instance, or a base that the class derives from when the
// class needs the native type's own C slots.
#pragma once

#include "veltra/function.hpp"

#include <initializer_list>
#include <string>

namespace veltra {

class ClassBuilder {
  public:
    ClassBuilder(PyObject *module, const char *name, const char *doc = nullptr);

    /// Adds an operation under its own name.
    ClassBuilder &def(const FunctionDef &def);
    /// Adds a read-only property (or one with a setter) with the given getter.
    ClassBuilder &property(const char *name, const FunctionDef &getter,
                           const FunctionDef *setter = nullptr, const char *doc = nullptr);
    /// Adds a class attribute.
    ClassBuilder &attr(const char *name, nb::handle value);

    /// Makes the class from `bases` (default: none) with `metaclass` (default:
    /// the metaclass of the first base, else `type`), adds it to the module
    /// under its name and returns it.
    nb::object build(std::initializer_list<nb::handle> bases = {}, nb::handle metaclass = {});
    nb::object build(nb::handle bases_tuple, nb::handle metaclass);
    /// Makes the class as `build` does without adding it to the module: for a
    /// class that a module holds but does not offer under its own name.
    nb::object make(std::initializer_list<nb::handle> bases = {}, nb::handle metaclass = {});
    nb::object make(nb::handle bases_tuple, nb::handle metaclass);

    const std::string &name() const noexcept { return name_; }

  private:
    PyObject *module_;
    std::string name_;
    nb::object ns_;
};

/// Makes a native type of `module` named `name` (not added to the module):
/// the native part of the instances of a class the module makes, kept in a
/// slot of each instance or derived from by the class. Only the module's C++
/// code makes its objects (with `tp_alloc`); Python cannot call the type.
/// `size` is the size of its C++ layout (PyObject_HEAD first), `slots` its
/// slot functions, among them a dealloc that ends with `free_native`; `flags`
/// adds to the fixed ones (immutable, not callable): Py_TPFLAGS_HAVE_GC for a
/// part that holds references, Py_TPFLAGS_BASETYPE for one that a class
/// derives from.
nb::object native_type(nb::handle module, const char *name, size_t size, unsigned long flags,
                       std::initializer_list<PyType_Slot> slots);

/// The last step of a native part's dealloc, once its own parts are
/// released: frees the object and drops its reference to its type.
void free_native(PyObject *self) noexcept;

}  // namespace veltra
