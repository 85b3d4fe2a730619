// veltra/names.hpp: interned attribute names, made once per module.
//
// A `Name` is declared at namespace scope next to the code that uses it
// (`static const veltra::Name tid{"tid"};`). Module set-up interns every
// declared name of the extension before any function can run, so that member
// access by name costs a pointer comparison in the dictionary lookup and no
// string is made per call. Interned strings live as long as the interpreter.
#pragma once

#include "veltra/compat.hpp"

namespace veltra {

class Name {
  public:
    explicit Name(const char *text) noexcept;
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    /// The interned string (borrowed); valid once the module is set up.
    PyObject *get() const noexcept { return obj_; }
    operator PyObject *() const noexcept { return obj_; }
    const char *c_str() const noexcept { return text_; }

    /// Interns every `Name` of this extension; false with an error set on failure.
    static bool intern_all() noexcept;

  private:
    const char *text_;
    PyObject *obj_ = nullptr;
    Name *next_;  ///< Next declared name of this extension.
};

/// The interned str of `text`'s text (a new reference), or `text` itself
/// when it is not an exact str or cannot be interned; sets no error. A dict
/// key that many threads look up belongs interned: an interned str is
/// immortal, so a thread reads it without counting a reference on it, while
/// any other key made by a thread that still runs sends every other thread's
/// look-up through the dict's lock.
inline PyObject *interned(PyObject *text) noexcept {
    PyObject *key = Py_NewRef(text);
    if (PyUnicode_CheckExact(key)) PyUnicode_InternInPlace(&key);
    return key;
}

}  // namespace veltra
