// cpp/modules/pipeline/run_lock.hpp: the run lock of the shared run state, as it lies in the segment.
#pragma once

#include "segment.hpp"

#include <atomic>
#include <cstdint>

namespace veltra::pipeline::segment {

/// The server's inter-process lock (`SharedLock`): one holder at a time
/// among every thread of every process that maps the segment, not
/// re-entrant, released by its holder alone, and freed by the kernel when
/// its holder dies (run_lock.cpp). It lies in the segment's first page,
/// zeroed (free) when the segment is made.
class RunLock {
  public:
    /// Takes the lock, waiting at most `timeout` seconds (no limit when
    /// negative; no wait at all when 0), detached from the interpreter and
    /// interruptible by signal handlers; fails when `segment`'s state ends
    /// meanwhile. `busy` when the calling thread holds it already.
    Acquired acquire(double timeout, const Segment &segment);
    /// Releases the lock; false when the calling thread does not hold it.
    bool release() noexcept;
    /// The thread id of the holder, 0 when nobody holds it.
    long holder() const noexcept;

  private:
    class Wait;
    /// Wakes one sleeper when the lock is free, a thread may sleep on it and
    /// no thread is on its way to take it.
    void wake_one() noexcept;
    /// What follows a release that freed the lock: the heir or a sleeper is
    /// woken.
    void after_free() noexcept;

    // The first word and the links lie where the C library's robust mutexes
    // have theirs (run_lock.cpp): the kernel reads them at a thread's end.
    std::atomic<uint32_t> word_;    ///< the holder's thread id and two marks; the futex word of the sleepers
    std::atomic<uint32_t> coming_;  ///< 1 while a thread is on its way to take the lock: a release wakes nobody then
    std::atomic<uint32_t> heir_;    ///< a sleeper that has waited long, which the next release hands the lock to
    std::atomic<uint32_t> handed_;  ///< when the lock was last handed over: monotonic milliseconds, wrapping
    uint64_t unused_ = 0;           ///< keeps the links where the C library's mutexes have theirs
    void *prev_ = nullptr;          ///< the links of the holder's robust list
    void *next_ = nullptr;          ///< (addresses in the holder's process)

    friend struct RobustEntry;
};

}  // namespace veltra::pipeline::segment
