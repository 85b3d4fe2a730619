// cpp/modules/regbank/reader_gate.hpp: the gate that lets a registry's reads run side by side.
//
// A registry's operations run one at a time, as far as anyone can tell. The
// reads that run no Python code (the walk of a path to a value, say) cannot
// tell whether another such read runs at the same moment, so they pass this
// gate together. An operation that runs alone (one that changes the registry
// or runs Python code) first announces itself at the gate, which admits no
// reader from then on, then takes the registry's mutex, waits for the
// readers inside to leave, and retires when it is done (registry.cpp).
// While operations that run alone wait for the mutex one after another, the
// gate stays shut: a stream of reads never keeps them out, and they never
// wait for readers that came between two of them. A reader that finds the
// gate shut spins a little, then sleeps until the last announced operation
// retires; it never queues for the mutex itself, where it would keep the
// gate shut for the readers behind it.
//
// Both counts have room for every thread the system can run (a thread is
// at most one reader and, but for signal handlers, one announced operation
// of a registry at a time): the state is one 64-bit word, the announced
// operations in its lower half beside the marks, the readers in its upper
// half. As a futex word has 32 bits, sleepers sleep on words of their own
// that the wakers bump, as the holder that waits for readers always did.
#pragma once

#include "veltra/core.hpp"

#include <atomic>
#include <cstdint>

namespace veltra::regbank {

class ReaderGate {
  public:
    ReaderGate() noexcept = default;
    ReaderGate(const ReaderGate &) = delete;
    ReaderGate &operator=(const ReaderGate &) = delete;

    /// Enters as a reader; waits, detached and interruptible, while an
    /// operation that runs alone is announced. False, with the error set,
    /// when a signal handler raised.
    [[nodiscard]] bool enter() noexcept {
        uint64_t s = state_.load(std::memory_order_relaxed);
        while (writers(s) == 0)
            if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return enter_shut();
    }

    /// Leaves as a reader.
    void leave() noexcept {
        const uint64_t s = state_.fetch_sub(kReader, std::memory_order_release) - kReader;
        if (readers(s) == 0 && (s & kWriterParked)) wake_writer();
    }

    /// Announces an operation that is about to wait for the registry's mutex
    /// to run alone: no reader enters until it retires.
    void announce() noexcept { state_.fetch_add(kWriter, std::memory_order_relaxed); }

    /// Waits, detached, until the readers inside have left; called by the
    /// announced operation once it holds the mutex. The wait is not
    /// interrupted: readers run no Python code and leave soon.
    void drain() noexcept;

    /// Withdraws an announced operation; whether readers then wait to be
    /// woken (`wake_readers`, best once the mutex is free).
    [[nodiscard]] bool retire() noexcept {
        const uint64_t s = state_.fetch_sub(kWriter, std::memory_order_release) - kWriter;
        return writers(s) == 0 && (s & kReadersParked);
    }

    /// Wakes the readers that wait at the gate.
    void wake_readers() noexcept;

    /// Turns the calling reader, which holds the registry's mutex, into an
    /// announced operation that runs alone, in one step, when it is the only
    /// reader inside; whether it did.
    [[nodiscard]] bool take_over() noexcept;

    /// For the child of a fork, where the readers, sleepers and waiting
    /// operations of the parent are gone: no reader inside, nobody asleep,
    /// `writers` operations announced. Called while no thread of the child
    /// uses the gate.
    void reset(uint32_t writers) noexcept { state_.store(writers * kWriter, std::memory_order_relaxed); }

  private:
    static constexpr uint64_t kReadersParked = 1;   ///< readers may sleep on `opened_` until the gate opens
    static constexpr uint64_t kWriterParked = 2;    ///< the mutex's holder may sleep on `left_` until readers are out
    static constexpr uint64_t kWriter = 4;          ///< one announced operation, counted in bits 2 to 31
    static constexpr uint64_t kReader = 1ull << 32; ///< one reader inside, counted in bits 32 to 63

    static uint64_t writers(uint64_t state) noexcept { return (state % kReader) / kWriter; }
    static uint64_t readers(uint64_t state) noexcept { return state / kReader; }

    bool enter_shut() noexcept;
    void wake_writer() noexcept;

    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<uint64_t> state_{0};  ///< the marks and the two counts
    std::atomic<uint32_t> opened_{0}; ///< bumped when the gate opens for parked readers; their futex word
    std::atomic<uint32_t> left_{0};   ///< bumped when the last reader leaves for a waiting holder; its futex word
};

}  // namespace veltra::regbank
