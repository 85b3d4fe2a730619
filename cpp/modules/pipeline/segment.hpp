// cpp/modules/pipeline/segment.hpp: the memory of the native shared run state.
//
// A segment is an anonymous memory file (memfd: it has no name in any file
// system, and its mode is owner-only) that every process of a server maps
// shared. It holds two robust, process-shared mutexes, the run lock and one
// map from short texts to values:
//
//   alive  held by the serving process for its whole life; the kernel marks
//          it when that process dies, so one load tells whether the state
//          still lives
//   map    taken by the map's writers (and by a reader that cannot get a
//          clean copy without it); held only to copy bytes in or out
//   run    the server's inter-process lock (`lock`): a futex word of its own
//          that the kernel frees when its holder dies (run_lock.cpp)
//
// The map lives in one of two spaces (a key table and a value heap each). A
// write copies the value to the free tail of the heap and publishes it with
// one 8-byte store into its key's slot; a clear and a compaction build the
// other space and switch to it with one store. A process killed at any point
// of an update therefore leaves the map as it was or as it was meant to be,
// plus unreferenced bytes that the next compaction drops, and the next
// process that takes the mutex carries on (robust locking).
//
// Readers take no mutex: a published value is never written again where it
// lies, so a reader copies it out side by side with the writers and with the
// other readers. What does rewrite bytes that a reader may be looking at (a
// compaction or a clear, which reuse a space, and a new key that takes the
// slot of a removed one) makes a sequence count odd while it runs, and a
// reader that saw the count odd or changed copies again (a sequence lock).
// Every byte that readers and writers share is read and written as an atomic
// word, so that a reader that races a writer sees old or new words, never
// torn ones, and a copy that the count vouches for is whole.
//
// Everything here runs with the calling thread attached to the interpreter
// unless it says otherwise, and fails by raising a Python error.
#pragma once

#include "veltra/errors.hpp"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::pipeline::segment {

/// Longest key, in bytes of its UTF-8 form.
constexpr size_t kKeyMax = 110;
/// Most keys the map holds at once.
constexpr uint32_t kMaxKeys = 1536;
/// Bytes of one value heap; a value and its 8-byte record head must fit.
constexpr size_t kHeapBytes = size_t{64} << 20;
/// Seconds between two looks at the state (has it ended? a signal?) while
/// a thread waits for a mutex, the run lock or a change of the map.
constexpr double kWaitSlice = 0.05;


/// The kinds of stored value: the fast paths of the codec and its fallback.
enum Tag : uint32_t {
    tag_none = 'n',    ///< None
    tag_true = 't',    ///< True
    tag_false = 'f',   ///< False
    tag_int = 'i',     ///< an int of 64 bits, native byte order
    tag_float = 'd',   ///< a float, native byte order
    tag_str = 's',     ///< a str, UTF-8
    tag_bytes = 'b',   ///< a bytes object
    tag_pickle = 'p',  ///< anything else, pickled
};

/// A value as it is stored: its tag and its bytes.
struct Value {
    uint32_t tag;
    std::string_view bytes;
};

/// Bytes copied out of the segment: small ones inline, big ones on the heap.
class Bytes {
  public:
    /// Room for `size` bytes, replacing what was held.
    char *reserve(size_t size);
    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

  private:
    char inline_[240];
    std::unique_ptr<char[]> big_;
    char *data_ = inline_;
    size_t size_ = 0;
};

/// One entry of a copy of the whole map.
struct Entry {
    std::string key;    ///< the key's UTF-8 bytes
    uint32_t tag = 0;   ///< the value's tag (unset when only keys were copied)
    std::string bytes;  ///< the value's bytes (empty when only keys were copied)
};

/// One write of a batch: the key's UTF-8 bytes and the value.
struct Item {
    std::string_view key;
    Value value;
};

/// How a wait for the run lock ended.
enum class Acquired { yes, timed_out, busy };

struct Header;

/// One mapping of a segment in this process, shared by every handle of this
/// process that refers to it (the map and the lock that crossed together).
class Segment {
  public:
    /// Makes a new segment: the memory file, its layout and its mutexes.
    static std::shared_ptr<Segment> create();
    /// The mapping of the memory file `fd`, which this call takes over:
    /// the existing one when this process maps it already (`fd` is then
    /// closed), else a new one after checking that it is a segment.
    static std::shared_ptr<Segment> attach(int fd);

    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    ~Segment();

    /// The memory file's descriptor in this process.
    int fd() const noexcept { return fd_; }

    /// Whether the serving process holds the state: it took the alive
    /// mutex and has neither ended nor died. One load; never fails.
    bool alive() const noexcept;
    /// Raises ConnectionError when the state has ended.
    void check_alive() const;

    // ---- the serving process

    /// Takes the alive mutex for the calling thread: from now on the state
    /// lives until `stop_serving` or the death of this thread's process.
    /// False when some other process serves it.
    bool start_serving() noexcept;
    /// Releases the alive mutex: the state has ended. The waits for a
    /// change of the map are woken, to find that out at once.
    void stop_serving() noexcept;

    // ---- the map (each call that changes it takes the map mutex for itself)

    /// Copies the value of `key` into `out`; false when there is none. Takes
    /// no mutex unless writers keep rewriting what it reads.
    bool read(std::string_view key, Bytes &out, uint32_t &tag);
    /// Whether the map holds `key`; takes no mutex, as `read`.
    bool contains(std::string_view key);
    /// The number of keys; takes no mutex, as `read`.
    size_t size();
    /// Writes every item in one hold of the map mutex: enough room is made
    /// first, so that either all are written or (with the error raised)
    /// none. A key given twice is written once, with its last value, where
    /// it came first (as a dict's update leaves it).
    void write(const std::vector<Item> &items);
    /// Removes `key`, copying its value into `out` first when `out` is
    /// given; false when there is none.
    bool remove(std::string_view key, Bytes *out, uint32_t *tag);
    /// Copies the value of `key` into `out` and answers true; when there is
    /// none, writes `fallback` in the same hold and answers false.
    bool read_or_write(std::string_view key, Value fallback, Bytes &out, uint32_t &tag);
    /// Removes every key, as one step.
    void clear();
    /// Copies the keys (and with `values` their values) in the order they
    /// came in (a key removed and written again comes last).
    std::vector<Entry> entries(bool values);

    // ---- changes of the map

    /// How many changes the map has seen (a count that wraps): a wait for
    /// the next change starts from it.
    uint32_t changes() const noexcept;
    /// Waits, detached, until the map has changed since the count `seen`,
    /// for at most `timeout` seconds (no limit when negative); whether it
    /// changed. The wait fails when the state ends meanwhile and stays
    /// interruptible by signal handlers, as a wait for the run lock does.
    bool wait_for_change(uint32_t seen, double timeout);

    // ---- the run lock

    /// Takes the run lock, waiting at most `timeout` seconds (no limit when
    /// negative; no wait at all when 0). The wait is detached from the
    /// interpreter and interruptible by signal handlers; it fails when the
    /// state ends meanwhile. A lock left by a holder that died is taken
    /// over. `busy` when the calling thread holds it already.
    Acquired acquire(double timeout);
    /// Releases the run lock; false when the calling thread does not hold it.
    bool release() noexcept;
    /// The thread id of the run lock's holder, 0 when it is free.
    long holder() const noexcept;

  private:
    Segment(int fd, void *base, dev_t device, ino_t inode) noexcept;
    class Hold;
    enum class Outcome : int;
    /// Writes `items` (taking `need` heap bytes) while `hold` holds the map.
    Outcome store(Hold &hold, const std::vector<Item> &items, size_t need);
    static void raise_unless_done(Outcome outcome);
    /// Counts a change of the map and wakes the threads that wait for one.
    void changed() noexcept;

    int fd_;                 ///< the memory file
    void *base_;             ///< where it is mapped in this process
    Header *header_;         ///< the segment's first page
    dev_t device_;           ///< the memory file's identity, to find the
    ino_t inode_;            ///< mapping again when another handle arrives
};

}  // namespace veltra::pipeline::segment
