// cpp/core/sync.cpp: the re-entrant mutex.
#include "veltra/sync.hpp"

#include "pythread.h"

namespace veltra {

void RecursiveMutex::lock() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
    }
    PyMutex_Lock(&m_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

void RecursiveMutex::unlock() noexcept {
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        PyMutex_Unlock(&m_);
    }
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

}  // namespace veltra
