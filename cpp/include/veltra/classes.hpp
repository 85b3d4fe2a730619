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

    const std::string &name() const noexcept { return name_; }

  private:
    PyObject *module_;
    std::string name_;
    nb::object ns_;
};

}  // namespace veltra
