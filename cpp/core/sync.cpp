// cpp/core/sync.cpp: the re-entrant mutex and the holder of Python locks.
#include "veltra/sync.hpp"

#include "veltra/names.hpp"

#include "pythread.h"

#include <cassert>

namespace veltra {

RecursiveMutex::RecursiveMutex() noexcept : lock_(PyThread_allocate_lock()) {}

RecursiveMutex::~RecursiveMutex() {
    if (lock_) PyThread_free_lock(lock_);
}

bool RecursiveMutex::lock() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (!lock_) {
        PyErr_NoMemory();
        return false;
    }
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
        for (;;) {
            // Waits detached; a signal interrupts the wait so that its
            // handler can run in this thread, after which the wait goes on.
            PyLockStatus status = detached([&] { return PyThread_acquire_lock_timed(lock_, -1, 1); });
            if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) return false;
        }
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void RecursiveMutex::unlock() noexcept {
    assert(owned() && depth_ > 0 && "unlock by a thread that does not hold the mutex");
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_);
    }
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

namespace {
const Name n_acquire{"acquire"}, n_release{"release"};
}  // namespace

HoldingLock::HoldingLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    PyObject *taken = PyObject_CallMethodNoArgs(lock_.ptr(), n_acquire);
    if (!taken) throw_error();
    Py_DECREF(taken);
}

HoldingLock::~HoldingLock() {
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *done = PyObject_CallMethodNoArgs(lock_.ptr(), n_release);
    if (done) Py_DECREF(done);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_SetRaisedException(pending);
}

}  // namespace veltra
