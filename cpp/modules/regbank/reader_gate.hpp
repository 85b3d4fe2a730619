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
// wait for readers that came between two of them. Nobody sleeps at the
// gate: a reader that finds it shut for longer than a short spin queues for
// the mutex instead and runs alone, so that when most operations run alone
// (reads that answer in map form, say), reads join the one queue whose
// hand-over does not collapse rather than wait twice.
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

    /// Enters as a reader, spinning a little while an operation that runs
    /// alone is announced; false when the gate stays shut for longer.
    [[nodiscard]] bool enter() noexcept {
        uint32_t s = state_.load(std::memory_order_relaxed);
        while (writers(s) == 0)
            if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return enter_shut();
    }

    /// Leaves as a reader.
    void leave() noexcept {
        const uint32_t s = state_.fetch_sub(kReader, std::memory_order_release) - kReader;
        if (readers(s) == 0 && (s & kWriterParked)) wake_writer();
    }

    /// Announces an operation that is about to wait for the registry's mutex
    /// to run alone: no reader enters until it retires.
    void announce() noexcept { state_.fetch_add(kWriter, std::memory_order_relaxed); }

    /// Waits, detached, until the readers inside have left; called by the
    /// announced operation once it holds the mutex. The wait is not
    /// interrupted: readers run no Python code and leave soon.
    void drain() noexcept;

    /// Withdraws an announced operation.
    void retire() noexcept { state_.fetch_sub(kWriter, std::memory_order_release); }

    /// Turns the calling reader, which holds the registry's mutex, into an
    /// announced operation that runs alone, in one step, when it is the only
    /// reader inside; whether it did.
    [[nodiscard]] bool take_over() noexcept;

  private:
    static constexpr uint32_t kWriterParked = 1;   ///< the mutex's holder may sleep on `left_` until readers are out
    static constexpr uint32_t kWriter = 2;         ///< one announced operation, counted in bits 1 to 13
    static constexpr uint32_t kReader = 1u << 14;  ///< one reader inside, counted in the bits above

    static uint32_t writers(uint32_t state) noexcept { return (state % kReader) / kWriter; }
    static uint32_t readers(uint32_t state) noexcept { return state / kReader; }

    bool enter_shut() noexcept;
    void wake_writer() noexcept;

    std::atomic<uint32_t> state_{0};  ///< the mark and the two counts
    std::atomic<uint32_t> left_{0};   ///< bumped when the last reader leaves for a waiting holder; its futex word
};

}  // namespace veltra::regbank
