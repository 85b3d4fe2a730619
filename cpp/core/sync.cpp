// cpp/core/sync.cpp: the re-entrant mutex.
#include "veltra/sync.hpp"

#include "pythread.h"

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
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_);
    }
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

}  // namespace veltra
