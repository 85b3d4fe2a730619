// veltra/compat.hpp: the one place where interpreter versions and builds differ.
//
// The modules are written against the C API of CPython 3.13 and stay
// source-compatible with 3.14; everything that differs between the two, or
// between the free-threaded and the default build, is settled here so that the
// rest of the code reads as if there were a single platform.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#  error "veltra needs CPython 3.13 or newer"
#endif

namespace veltra::compat {

/// Lets the interpreter count references to a long-lived shared object
/// (a function of a class, say) without contention between threads. Called
/// once, right after the object is made and before another thread can see it.
inline void enable_deferred_refcount(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000 && defined(Py_GIL_DISABLED)
    PyUnstable_Object_EnableDeferredRefcount(obj);
#elif defined(Py_GIL_DISABLED)
    // 3.13 lets no extension ask for deferred counting; it makes its own such
    // objects (functions, classes, code) immortal instead once a second
    // thread starts. The same here: every call through a class's function
    // would otherwise add to and take from one shared count from every
    // thread, and the threads would wait on that count's cache line. The
    // object is never freed and the collector no longer walks it.
    if (PyObject_IS_GC(obj)) PyObject_GC_UnTrack(obj);
    obj->ob_tid = _Py_UNOWNED_TID;
    obj->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    obj->ob_ref_shared = 0;
#else
    (void) obj;
#endif
}

/// Looks `name` up along the resolution order of `type`, as attribute access
/// does before it reads an instance's own members: a new reference, or null
/// when no class of the order defines it (no error is set).
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
    // 3.13 and 3.14 export this lookup (through the type's method cache) only
    // under its underscore name.
    return _PyType_LookupRef(type, name);
}

/// The id of the interpreter running the calling thread.
inline int64_t current_interpreter_id() noexcept {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

}  // namespace veltra::compat
