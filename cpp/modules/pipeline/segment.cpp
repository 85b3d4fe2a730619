// cpp/modules/pipeline/segment.cpp: the memory of the native shared run state: layout, robust mutexes, the map's two spaces and its reads without a mutex.
#include "segment.hpp"

#include "run_lock.hpp"

#include "veltra/sync.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace veltra::pipeline::segment {

namespace {

constexpr uint64_t kMagic = 0x0002'6574'6174'7376ULL;  ///< the layout's mark and version
constexpr size_t kPage = 4096;
constexpr uint32_t kSlots = 2048;                     ///< key slots per space, a power of two
constexpr uint32_t kMaxUsed = kSlots / 4 * 3;         ///< slots in use (live and removed) before a compaction
constexpr size_t kSoftGarbage = size_t{1} << 20;      ///< garbage a space gathers at least before a compaction
constexpr size_t kWord = sizeof(uint64_t);            ///< the unit in which readers and writers share bytes
/// Looks at the sequence count that a read without the mutex makes before
/// it takes the mutex instead: at most about 3 us of a writer rewriting.
constexpr int kReadTries = 100;
static_assert(kMaxKeys <= kMaxUsed && kMaxUsed < kSlots);

/// The values of a slot's reference besides the heap offsets.
constexpr uint64_t kEmpty = 0, kRemoved = 1, kRefBase = 8;

constexpr size_t align_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

/// Heap bytes of the record of a value of `size` bytes: a head word (its
/// size and tag), then its bytes up to a whole word.
constexpr size_t record_bytes(size_t size) { return kWord + align_up(size, kWord); }

/// The head word of a record.
constexpr uint64_t record_head(uint32_t size, uint32_t tag) { return size | uint64_t{tag} << 32; }

// ---- shared words
//
// Readers copy bytes that a writer may be rewriting at the same time (they
// find out afterwards, from the sequence count, and copy again). Such bytes
// are read and written one 8-byte word at a time with relaxed atomic
// operations: plain copies racing each other would be undefined, and a
// compiler may read a plain field twice and get two answers.

uint64_t load_word(const char *at) noexcept {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(const_cast<char *>(at)))
        .load(std::memory_order_relaxed);
}

void store_word(char *at, uint64_t word) noexcept {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(at)).store(word, std::memory_order_relaxed);
}

/// Copies `size` bytes out of the words at `from` (word-aligned).
void load_bytes(char *to, const char *from, size_t size) noexcept {
    size_t at = 0;
    for (; at + kWord <= size; at += kWord) {
        const uint64_t word = load_word(from + at);
        std::memcpy(to + at, &word, kWord);
    }
    if (at < size) {
        const uint64_t word = load_word(from + at);
        std::memcpy(to + at, &word, size - at);
    }
}

/// Copies `size` bytes into the words at `to` (word-aligned); the bytes of
/// the last word beyond them become zeros.
void store_bytes(char *to, const char *from, size_t size) noexcept {
    size_t at = 0;
    for (; at + kWord <= size; at += kWord) {
        uint64_t word;
        std::memcpy(&word, from + at, kWord);
        store_word(to + at, word);
    }
    if (at < size) {
        uint64_t word = 0;
        std::memcpy(&word, from + at, size - at);
        store_word(to + at, word);
    }
}

/// Copies whole words between two word-aligned places of the segment.
void copy_words(char *to, const char *from, size_t bytes) noexcept {
    for (size_t at = 0; at < bytes; at += kWord) store_word(to + at, load_word(from + at));
}

// ---- keys

/// Words of a key as a slot holds it: its length in the first byte, then its
/// UTF-8 bytes, then zeros up to a whole word.
constexpr size_t kKeyWords = (1 + kKeyMax + kWord - 1) / kWord;
static_assert(kKeyMax <= UINT8_MAX);

/// FNV-1a of the key's bytes: the same in every process (a str's own hash
/// is not; it is salted per process).
uint32_t hash_of(std::string_view key) noexcept {
    uint32_t hash = 2166136261u;
    for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
    return hash;
}

/// A key to look up or store, in the words of a slot: two keys are equal
/// when their words are (the length byte comes first).
struct Key {
    char bytes[kKeyWords * kWord];  ///< the words that the key takes; the rest unset
    size_t words;                   ///< words that the key takes
    uint32_t hash;                  ///< its hash

    explicit Key(std::string_view key) noexcept
        : words((1 + key.size() + kWord - 1) / kWord), hash(hash_of(key)) {
        std::memset(bytes + (words - 1) * kWord, 0, kWord);
        bytes[0] = static_cast<char>(key.size());
        std::memcpy(bytes + 1, key.data(), key.size());
    }
    uint64_t word(size_t i) const noexcept {
        uint64_t word;
        std::memcpy(&word, bytes + i * kWord, kWord);
        return word;
    }
};
static_assert(kKeyMax < sizeof(Key::bytes));

/// One key of the map.
struct Slot {
    std::atomic<uint64_t> ref;               ///< kEmpty, kRemoved, or the value's heap offset + kRefBase
    std::atomic<uint32_t> hash;              ///< the key's hash
    uint32_t order;                          ///< rank of the key's first write: the map's order (writers only)
    alignas(8) char key[kKeyWords * kWord];  ///< the key's words (Key), read and written as words
};
static_assert(sizeof(Slot) == 128 && std::atomic<uint64_t>::is_always_lock_free);

/// Whether `slot` holds `key`.
bool holds(const Slot &slot, const Key &key) noexcept {
    if (slot.hash.load(std::memory_order_relaxed) != key.hash) return false;
    for (size_t i = 0; i < key.words; ++i)
        if (load_word(slot.key + i * kWord) != key.word(i)) return false;
    return true;
}

/// The UTF-8 bytes of the key that `slot` holds.
std::string key_of(const Slot &slot) {
    char bytes[kKeyWords * kWord];
    load_bytes(bytes, slot.key, sizeof bytes);
    const size_t length = std::min<size_t>(static_cast<unsigned char>(bytes[0]), kKeyMax);
    return std::string(bytes + 1, length);
}

/// The head of one space: a key table and a value heap follow it.
struct Space {
    std::atomic<uint64_t> tail;  ///< heap bytes in use, garbage included
    uint64_t limit;              ///< the tail beyond which a write compacts first
    uint64_t live_bytes;         ///< heap bytes of the values the map holds
    std::atomic<uint32_t> live;  ///< keys that hold a value (readers count them too)
    uint32_t used;               ///< slots that are not empty: live keys and removed ones
    uint32_t next_order;         ///< the order of the next new key
};

constexpr size_t kTableOffset = 64;
constexpr size_t kHeapOffset = align_up(kTableOffset + kSlots * sizeof(Slot), kPage);
constexpr size_t kSpaceBytes = kHeapOffset + kHeapBytes;
constexpr size_t kHeaderBytes = kPage;
constexpr size_t kSegmentBytes = kHeaderBytes + 2 * kSpaceBytes;
static_assert(sizeof(Space) <= kTableOffset);

Slot *table_of(Space *space) noexcept { return reinterpret_cast<Slot *>(reinterpret_cast<char *>(space) + kTableOffset); }
char *heap_of(Space *space) noexcept { return reinterpret_cast<char *>(space) + kHeapOffset; }


/// The futex word of a mutex: the holder's thread id and the kernel's marks.
int word_of(const pthread_mutex_t &mutex) noexcept {
    return __atomic_load_n(&mutex.__data.__lock, __ATOMIC_ACQUIRE);
}

/// Whether thread `tid` belongs to this process.
bool ours(long tid) noexcept {
    return tid != 0 && syscall(SYS_tgkill, static_cast<long>(getpid()), tid, 0L) == 0;
}

/// Where a key is in a space: its slot and the reference read there, or the
/// slot a new key would take (the first removed one on its probe path, else
/// the empty one ending it). A reader without the mutex may probe too: its
/// answer holds if the sequence count did not change meanwhile.
struct Probe {
    Slot *found = nullptr;
    uint64_t ref = kEmpty;  ///< the reference of `found`, as read
    Slot *free = nullptr;
};

Probe probe(Space *space, const Key &key) noexcept {
    Slot *table = table_of(space);
    Probe result;
    uint32_t i = key.hash & (kSlots - 1);
    for (uint32_t n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        Slot &slot = table[i];
        // Acquire: the key of a slot is written before its reference.
        const uint64_t ref = slot.ref.load(std::memory_order_acquire);
        if (ref == kEmpty) {
            if (!result.free) result.free = &slot;
            return result;
        }
        if (ref == kRemoved) {
            if (!result.free) result.free = &slot;
            continue;
        }
        if (holds(slot, key)) {
            result.found = &slot;
            result.ref = ref;
            return result;
        }
    }
    return result;
}

/// A record as a reference names it: where it lies in the heap, its size and tag.
struct Located {
    uint64_t offset;
    uint32_t size;
    uint32_t tag;
};

/// The record that `ref` names, unless it lies outside the heap (which a
/// reader racing a writer can see, or a segment that something else wrote
/// into).
std::optional<Located> locate(Space *space, uint64_t ref) noexcept {
    const uint64_t offset = ref - kRefBase;
    if (ref < kRefBase || offset % kWord != 0 || offset > kHeapBytes - kWord) return std::nullopt;
    const uint64_t head = load_word(heap_of(space) + offset);
    const auto size = static_cast<uint32_t>(head);
    if (size > kHeapBytes - kWord - offset) return std::nullopt;
    return Located{offset, size, static_cast<uint32_t>(head >> 32)};
}

/// The record that a slot's reference names, for a holder of the map mutex:
/// raises when it lies outside the heap.
Located record_of(Space *space, uint64_t ref) {
    const std::optional<Located> record = locate(space, ref);
    if (!record) raise(PyExc_RuntimeError, "the shared run state is damaged");
    return *record;
}

/// Copies a record's value out; raises MemoryError when there is no room for it.
void copy_out(Space *space, const Located &record, Bytes &out, uint32_t &tag) {
    load_bytes(out.reserve(record.size), heap_of(space) + record.offset + kWord, record.size);
    tag = record.tag;
}

/// How a wait for a mutex ended.
enum class Taken { taken, recovered, timed_out, own };

/// The mappings of this process, so that the handles of one segment that
/// arrive one by one share one mapping.
struct Registry {
    Mutex mutex;                                ///< guards `mapped`
    std::vector<std::weak_ptr<Segment>> mapped;  ///< every mapping of this process
};

Registry &registry() {
    static Registry *made = new Registry();  // never destroyed: handles may outlive static destruction
    return *made;
}

void init_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Error-checking: taking it twice or releasing it unheld is reported,
    // never a deadlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    const int failed = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (failed) {
        errno = failed;
        raise_from_errno();
    }
}

}  // namespace

/// The segment's first page. What readers load at every read (`active`,
/// `sequence`, the alive mutex's word) and what every change writes
/// (`changes`, the map mutex) lie on cache lines of their own.
struct Header {
    uint64_t magic;                            ///< kMagic once the segment is made
    uint64_t size;                             ///< kSegmentBytes
    alignas(64) std::atomic<uint32_t> active;  ///< the space that holds the map: 0 or 1
    std::atomic<uint32_t> sequence;            ///< odd while a writer rewrites what readers may be reading
    alignas(64) std::atomic<uint32_t> changes; ///< counts the map's changes (wrapping); waits for a change sleep on it
    std::atomic<uint32_t> watchers;            ///< threads that wait for a change now: a change wakes them only then
    alignas(64) pthread_mutex_t alive;         ///< held by the serving process for its whole life
    alignas(64) pthread_mutex_t map;           ///< taken by the map's writers
    alignas(64) RunLock run;                   ///< the run lock
};
static_assert(sizeof(Header) <= kHeaderBytes);

namespace {

Space *space_of(Header *header, uint32_t index) noexcept {
    return reinterpret_cast<Space *>(reinterpret_cast<char *>(header) + kHeaderBytes + (index & 1) * kSpaceBytes);
}

/// A rewrite of bytes that readers may be reading, for a scope: the sequence
/// count is odd meanwhile and moves on, so that every reader that overlaps
/// it copies again. Only a holder of the map mutex makes one.
class Rewrite {
  public:
    explicit Rewrite(Header *header) noexcept : header_(header) {
        header->sequence.store(header->sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // The odd count is seen before any word written after it.
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~Rewrite() {
        header_->sequence.store(header_->sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    Rewrite(const Rewrite &) = delete;
    Rewrite &operator=(const Rewrite &) = delete;

  private:
    Header *header_;
};

/// Whether the sequence count still is `seen`, after the loads of a read
/// that started from it: then what the read copied is whole.
bool unchanged(const Header *header, uint32_t seen) noexcept {
    // The loads before are done before the count is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return header->sequence.load(std::memory_order_relaxed) == seen;
}

}  // namespace

// ------------------------------------------------------------------ bytes

char *Bytes::reserve(size_t size) {
    if (size <= sizeof(inline_)) {
        big_.reset();
        data_ = inline_;
    } else {
        big_.reset(new char[size]);
        data_ = big_.get();
    }
    size_ = size;
    return data_;
}

// ------------------------------------------------------------- the mapping

Segment::Segment(int fd, void *base, dev_t device, ino_t inode) noexcept
    : fd_(fd), base_(base), header_(static_cast<Header *>(base)), device_(device), inode_(inode) {}

Segment::~Segment() {
    // A mutex of the segment held by a thread of this process is linked into
    // that thread's robust list, which would then point into nothing; such
    // a mapping stays (address space only) for the process's life.
    const bool held = ours(word_of(header_->alive) & FUTEX_TID_MASK) || ours(word_of(header_->map) & FUTEX_TID_MASK) ||
                      ours(header_->run.holder());
    if (!held) munmap(base_, kSegmentBytes);
    close(fd_);
}

namespace {

/// Closes a descriptor unless released.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }
};

/// Keeps `made` in the registry, dropping entries whose mapping has gone.
void enlist(const std::shared_ptr<Segment> &made) {
    Registry &reg = registry();
    reg.mutex.lock();
    std::erase_if(reg.mapped, [](const std::weak_ptr<Segment> &entry) { return entry.expired(); });
    reg.mapped.push_back(made);
    reg.mutex.unlock();
}

}  // namespace

std::shared_ptr<Segment> Segment::create() {
    Descriptor file{memfd_create("veltra-state", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (file.fd < 0) raise_from_errno();
    // Owner-only, of a fixed size: another user cannot open it, and no holder
    // can shrink it under the others' mappings.
    if (fchmod(file.fd, 0600) < 0 || ftruncate(file.fd, static_cast<off_t>(kSegmentBytes)) < 0 ||
        fcntl(file.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0)
        raise_from_errno();
    struct stat st {};
    if (fstat(file.fd, &st) < 0) raise_from_errno();
    void *base = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (base == MAP_FAILED) raise_from_errno();

    // A new memory file reads as zeros: both spaces are empty maps already.
    auto *header = new (base) Header{};
    try {
        init_mutex(&header->alive);
        init_mutex(&header->map);
    } catch (...) {
        munmap(base, kSegmentBytes);
        throw;
    }
    for (uint32_t i = 0; i < 2; ++i) space_of(header, i)->limit = kSoftGarbage;
    header->size = kSegmentBytes;
    header->active.store(0, std::memory_order_relaxed);
    __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);

    std::shared_ptr<Segment> made(new Segment(file.release(), base, st.st_dev, st.st_ino));
    enlist(made);
    return made;
}

std::shared_ptr<Segment> Segment::attach(int fd) {
    Descriptor file{fd};
    struct stat st {};
    if (fstat(file.fd, &st) < 0) raise_from_errno();
    Registry &reg = registry();
    reg.mutex.lock();
    std::shared_ptr<Segment> found;
    for (const std::weak_ptr<Segment> &entry : reg.mapped) {
        std::shared_ptr<Segment> mapped = entry.lock();
        if (mapped && mapped->device_ == st.st_dev && mapped->inode_ == st.st_ino) {
            found = std::move(mapped);
            break;
        }
    }
    reg.mutex.unlock();
    if (found) return found;

    const int seals = fcntl(file.fd, F_GET_SEALS);
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != kSegmentBytes || seals < 0 ||
        (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        raise(PyExc_ValueError, "the descriptor is not a shared run state");
    void *base = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (base == MAP_FAILED) raise_from_errno();
    auto *header = static_cast<Header *>(base);
    if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic || header->size != kSegmentBytes) {
        munmap(base, kSegmentBytes);
        raise(PyExc_ValueError, "the descriptor is not a shared run state");
    }
    std::shared_ptr<Segment> made(new Segment(file.release(), base, st.st_dev, st.st_ino));
    enlist(made);
    return made;
}

// ------------------------------------------------------------- liveness

bool Segment::alive() const noexcept {
    // The serving process's thread id while it holds the mutex; 0 once it has
    // let go, and the owner-died mark (no id) once the kernel has found it
    // dead.
    const int word = word_of(header_->alive);
    return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

void Segment::check_alive() const {
    if (!alive()) raise(PyExc_ConnectionError, "the shared run state has ended: its serving process is gone");
}

bool Segment::start_serving() noexcept {
    const int taken = pthread_mutex_trylock(&header_->alive);
    if (taken == 0) return true;
    // A server died before: the state has ended for good. Released without
    // being made consistent, the mutex can never be taken again.
    if (taken == EOWNERDEAD) pthread_mutex_unlock(&header_->alive);
    return false;
}

void Segment::stop_serving() noexcept {
    pthread_mutex_unlock(&header_->alive);
    // The waits for a change look at the state when they wake: they end now
    // rather than at the end of their slice. (A serving process that dies
    // wakes nobody; they find out within a slice.)
    futex_wake(header_->changes, INT_MAX, /*shared=*/true);
}


// ---------------------------------------------------------------- waiting

namespace {

/// Takes `mutex` for the calling thread, waiting at most `timeout` seconds
/// (none when negative). The thread waits detached, in slices; between two
/// it checks that the state lives and runs pending signal handlers.
Taken take(pthread_mutex_t *mutex, double timeout, const Segment &segment) {
    int status = pthread_mutex_trylock(mutex);
    if (status == EBUSY && timeout != 0) {
        const double deadline = monotonic_seconds() + timeout;
        for (;;) {
            double slice = kWaitSlice;
            if (timeout > 0) slice = std::clamp(deadline - monotonic_seconds(), 0.0, kWaitSlice);
            // POSIX's timed lock counts on the wall clock: a jump of it
            // changes one slice only, as the deadline is the monotonic one.
            // (Thread checkers also know this call, not its monotonic twin.)
            status = detached([&] {
                timespec until{};
                clock_gettime(CLOCK_REALTIME, &until);
                const long nanos = until.tv_nsec + static_cast<long>(slice * 1e9);
                until.tv_sec += nanos / 1000000000L;
                until.tv_nsec = nanos % 1000000000L;
                return pthread_mutex_timedlock(mutex, &until);
            });
            if (status != ETIMEDOUT) break;
            segment.check_alive();
            if (PyErr_CheckSignals() < 0) throw_error();
            if (timeout > 0 && monotonic_seconds() >= deadline) {
                status = EBUSY;
                break;
            }
        }
    }
    switch (status) {
    case 0:
        return Taken::taken;
    case EOWNERDEAD:
        // Its holder died holding it. Whatever it was doing left the state
        // consistent (see the header), so the mutex is taken over.
        pthread_mutex_consistent(mutex);
        return Taken::recovered;
    case EBUSY:
        return Taken::timed_out;
    case EDEADLK:
        return Taken::own;
    case ENOTRECOVERABLE:
        raise(PyExc_RuntimeError, "a lock of the shared run state cannot be recovered");
    default:
        errno = status;
        raise_from_errno();
    }
}

/// Recounts what a space's head counts, after a writer died between its
/// steps (the counts are its only parts that a write changes after its
/// publication).
void recount(Space *space) {
    uint32_t live = 0, used = 0, next = space->next_order;
    uint64_t bytes = 0;
    Slot *table = table_of(space);
    for (uint32_t i = 0; i < kSlots; ++i) {
        const uint64_t ref = table[i].ref.load(std::memory_order_relaxed);
        if (ref == kEmpty) continue;
        ++used;
        if (ref == kRemoved) continue;
        ++live;
        bytes += record_bytes(record_of(space, ref).size);
        next = std::max(next, table[i].order + 1);
    }
    space->live.store(live, std::memory_order_relaxed);
    space->used = used;
    space->live_bytes = bytes;
    space->next_order = next;
}

}  // namespace

/// Holds the map mutex for a scope; taking it checks that the state lives.
class Segment::Hold {
  public:
    explicit Hold(Segment &segment) : segment_(segment) {
        segment.check_alive();
        const Taken taken = take(&segment.header_->map, -1.0, segment);
        if (taken == Taken::own) raise(PyExc_RuntimeError, "the shared run state's map is held by this thread already");
        if (taken == Taken::recovered) {
            // A writer that died in a rewrite left the count odd, which
            // sends every reader to the mutex: it moves on, even.
            std::atomic<uint32_t> &sequence = segment.header_->sequence;
            const uint32_t seen = sequence.load(std::memory_order_relaxed);
            if (seen & 1) sequence.store(seen + 1, std::memory_order_release);
            try {
                recount(space());
            } catch (...) {
                pthread_mutex_unlock(&segment.header_->map);
                throw;
            }
        }
    }
    ~Hold() { pthread_mutex_unlock(&segment_.header_->map); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    /// The segment's first page.
    Header *header() const noexcept { return segment_.header_; }

    /// The space that holds the map now.
    Space *space() const noexcept {
        return space_of(segment_.header_, segment_.header_->active.load(std::memory_order_relaxed));
    }

    /// Empties the other space, lets `fill` put into it what the map is to
    /// hold, and switches to it in one store; the space left is given back
    /// to the system. Returns the new space. Readers that overlap it copy
    /// again: the space emptied may be the one that an earlier switch left
    /// and a slow reader still reads.
    template <typename Fill>
    Space *rebuild(Fill &&fill) {
        Header *header = segment_.header_;
        Rewrite rewrite(header);
        const uint32_t from_index = header->active.load(std::memory_order_relaxed) & 1;
        Space *from = space_of(header, from_index);
        Space *to = space_of(header, from_index ^ 1);
        empty(to);
        fill(to);
        header->active.store(from_index ^ 1, std::memory_order_release);
        give_back(from);
        return to;
    }

  private:
    /// The offset of `space` in the memory file.
    off_t offset_of(Space *space) const noexcept {
        return static_cast<off_t>(reinterpret_cast<char *>(space) - static_cast<char *>(segment_.base_));
    }

    /// Zeroes a space's head and key table; a hole punched into the memory
    /// file also frees its pages.
    void empty(Space *space) noexcept {
        if (fallocate(segment_.fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset_of(space),
                      static_cast<off_t>(kSpaceBytes)) != 0)
            std::memset(static_cast<void *>(space), 0, kHeapOffset);
    }

    /// Frees the pages of a space that no longer holds the map.
    void give_back(Space *space) noexcept {
        fallocate(segment_.fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset_of(space),
                  static_cast<off_t>(kSpaceBytes));
    }

    Segment &segment_;
};

// ---------------------------------------------------------------- the map

namespace {

/// Writes one value into `space`, which has room for it and, for a new key,
/// a free slot. The value goes to the heap's tail, the tail moves past it,
/// and one store of the slot's reference publishes it. Only a new key that
/// takes a removed key's slot rewrites bytes that a reader may be reading.
void put(Header *header, Space *space, const Key &key, Value value) {
    const Probe where = probe(space, key);
    Slot *slot = where.found ? where.found : where.free;
    if (!slot) raise(PyExc_RuntimeError, "the shared run state is damaged");
    const uint64_t offset = space->tail.load(std::memory_order_relaxed);
    char *record = heap_of(space) + offset;
    const auto size = static_cast<uint32_t>(value.bytes.size());
    store_word(record, record_head(size, value.tag));
    // An empty value (the empty text) copies nothing; memcpy takes no null pointer.
    if (size) store_bytes(record + kWord, value.bytes.data(), size);
    const size_t bytes = record_bytes(size);
    space->tail.store(offset + bytes, std::memory_order_relaxed);
    std::optional<Rewrite> rewrite;
    if (where.found) {
        space->live_bytes -= record_bytes(record_of(space, where.ref).size);
    } else {
        const uint64_t was = slot->ref.load(std::memory_order_relaxed);
        if (was == kEmpty) ++space->used;
        else rewrite.emplace(header);  // a removed key's slot: a reader may still compare its key
        slot->order = space->next_order++;
        slot->hash.store(key.hash, std::memory_order_relaxed);
        for (size_t i = 0; i < key.words; ++i) store_word(slot->key + i * kWord, key.word(i));
        space->live.store(space->live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // The release store keeps every store above before it, for the other
    // processes and for a process that dies here alike.
    slot->ref.store(offset + kRefBase, std::memory_order_release);
    space->live_bytes += bytes;
}

/// The live slots of a space in the map's order.
std::vector<Slot *> live_slots(Space *space) {
    std::vector<Slot *> found;
    found.reserve(space->live.load(std::memory_order_relaxed));
    Slot *table = table_of(space);
    for (uint32_t i = 0; i < kSlots; ++i) {
        const uint64_t ref = table[i].ref.load(std::memory_order_relaxed);
        if (ref != kEmpty && ref != kRemoved) found.push_back(&table[i]);
    }
    std::sort(found.begin(), found.end(), [](const Slot *a, const Slot *b) { return a->order < b->order; });
    return found;
}

/// Copies every live value of `from` into the empty space `to`, in order.
void copy_live(Space *from, Space *to) {
    uint64_t tail = 0;
    uint32_t count = 0;
    char *heap = heap_of(to);
    Slot *table = table_of(to);
    for (Slot *slot : live_slots(from)) {
        const Located record = record_of(from, slot->ref.load(std::memory_order_relaxed));
        const size_t bytes = record_bytes(record.size);
        copy_words(heap + tail, heap_of(from) + record.offset, bytes);
        const uint32_t hash = slot->hash.load(std::memory_order_relaxed);
        uint32_t i = hash & (kSlots - 1);
        while (table[i].ref.load(std::memory_order_relaxed) != kEmpty) i = (i + 1) & (kSlots - 1);
        Slot &copy = table[i];
        copy.order = count++;
        copy.hash.store(hash, std::memory_order_relaxed);
        const Key key(key_of(*slot));
        for (size_t w = 0; w < key.words; ++w) store_word(copy.key + w * kWord, key.word(w));
        copy.ref.store(tail + kRefBase, std::memory_order_release);
        tail += bytes;
    }
    to->tail.store(tail, std::memory_order_relaxed);
    to->live.store(count, std::memory_order_relaxed);
    to->used = to->next_order = count;
    to->live_bytes = tail;
    to->limit = std::min<uint64_t>(kHeapBytes, tail + std::max<uint64_t>(kSoftGarbage, tail));
}

void empty_head(Space *space) noexcept {
    space->tail.store(0, std::memory_order_relaxed);
    space->live.store(0, std::memory_order_relaxed);
    space->used = space->next_order = 0;
    space->live_bytes = 0;
    space->limit = kSoftGarbage;
}

}  // namespace

// A read without the mutex starts from an even sequence count, finds its
// key and copies its value with atomic loads, and keeps what it copied if
// the count has not moved meanwhile; else it starts again. After kReadTries
// looks it takes the mutex instead (a writer keeps rewriting, or died in
// the middle of a rewrite: the mutex then recovers the map).

namespace {

/// What `look(space, seen)` answers of the active space in a run that no
/// rewrite overlapped (the count `seen` even before and unchanged after);
/// nothing after kReadTries runs, and the caller takes the mutex instead.
template <typename Look>
auto without_mutex(Header *header, Look &&look) -> std::optional<decltype(look(nullptr, 0u))> {
    for (int tries = 0; tries < kReadTries; ++tries) {
        const uint32_t seen = header->sequence.load(std::memory_order_acquire);
        if (seen & 1) {
            spin_pause();
            continue;
        }
        auto answer = look(space_of(header, header->active.load(std::memory_order_acquire)), seen);
        if (unchanged(header, seen)) return answer;
    }
    return std::nullopt;
}

enum class Found { no, yes, damaged };

}  // namespace

bool Segment::read(std::string_view key, Bytes &out, uint32_t &tag) {
    check_alive();
    const Key wanted(key);
    const std::optional<Found> found = without_mutex(header_, [&](Space *space, uint32_t seen) {
        const Probe where = probe(space, wanted);
        if (!where.found) return Found::no;
        const std::optional<Located> record = locate(space, where.ref);
        // The copy may allocate for the size it finds: only a record that no
        // rewrite has overlapped so far is copied. (A run that a rewrite
        // overlaps is not kept, whatever it answers.)
        if (!record || !unchanged(header_, seen)) return Found::damaged;
        copy_out(space, *record, out, tag);
        return Found::yes;
    });
    // A damaged map is read under the mutex, whose read says so.
    if (found && *found != Found::damaged) return *found == Found::yes;
    Hold hold(*this);
    Space *space = hold.space();
    const Probe where = probe(space, wanted);
    if (!where.found) return false;
    copy_out(space, record_of(space, where.ref), out, tag);
    return true;
}

bool Segment::contains(std::string_view key) {
    check_alive();
    const Key wanted(key);
    const auto found = without_mutex(header_, [&](Space *space, uint32_t) {
        return probe(space, wanted).found != nullptr;
    });
    if (found) return *found;
    Hold hold(*this);
    return probe(hold.space(), wanted).found != nullptr;
}

size_t Segment::size() {
    check_alive();
    const auto live = without_mutex(header_, [](Space *space, uint32_t) {
        return space->live.load(std::memory_order_relaxed);
    });
    if (live) return *live;
    Hold hold(*this);
    return hold.space()->live.load(std::memory_order_relaxed);
}

namespace {

/// Heap bytes that `items` take; raises for a value that can never fit.
size_t bytes_needed(const std::vector<Item> &items) {
    size_t need = 0;
    for (const Item &item : items) {
        const size_t bytes = record_bytes(item.value.bytes.size());
        if (bytes > kHeapBytes)
            raise(PyExc_ValueError, "a value of %zu bytes does not fit the shared run state (at most %zu bytes)",
                  item.value.bytes.size(), kHeapBytes - kWord);
        need += bytes;
    }
    return need;
}

}  // namespace

/// What `store` found when it could not write.
enum class Segment::Outcome : int { done, too_many_keys, full };

Segment::Outcome Segment::store(Hold &hold, const std::vector<Item> &items, size_t need) {
    Space *space = hold.space();
    std::vector<Key> keys;
    keys.reserve(items.size());
    uint32_t fresh = 0;  // keys not there yet (a key given twice counts twice)
    for (const Item &item : items)
        if (!probe(space, keys.emplace_back(item.key)).found) ++fresh;
    // Every key slot and heap byte that the items need is made free first,
    // by a compaction when the space has too little left.
    if (space->used + fresh > kMaxUsed || space->tail.load(std::memory_order_relaxed) + need > space->limit)
        space = hold.rebuild([&](Space *to) { copy_live(space, to); });
    if (space->live.load(std::memory_order_relaxed) + fresh > kMaxKeys) return Outcome::too_many_keys;
    if (space->tail.load(std::memory_order_relaxed) + need > kHeapBytes) return Outcome::full;
    for (size_t i = 0; i < items.size(); ++i) put(hold.header(), space, keys[i], items[i].value);
    return Outcome::done;
}

void Segment::raise_unless_done(Outcome outcome) {
    if (outcome == Outcome::too_many_keys)
        raise(PyExc_ValueError, "the shared run state holds at most %u keys", kMaxKeys);
    if (outcome == Outcome::full)
        raise(PyExc_MemoryError, "the shared run state is full: its values take more than %zu bytes", kHeapBytes);
}

void Segment::changed() noexcept {
    // Counted before the watchers are read, as a waiter counts itself before
    // it reads the count: either the waiter sees the change or it is woken.
    header_->changes.fetch_add(1);
    if (header_->watchers.load() > 0) futex_wake(header_->changes, INT_MAX, /*shared=*/true);
}

namespace {

/// `items` with each key once: where it came first, with the value it was
/// given last. The keys that a write adds and the heap bytes that it takes
/// are then counted once per key, as the map holds them afterwards.
std::vector<Item> each_key_once(const std::vector<Item> &items) {
    std::vector<Item> unique;
    unique.reserve(items.size());
    std::unordered_map<std::string_view, size_t> place;
    place.reserve(items.size());
    for (const Item &item : items) {
        const auto [found, fresh] = place.try_emplace(item.key, unique.size());
        if (fresh) unique.push_back(item);
        else unique[found->second].value = item.value;
    }
    return unique;
}

}  // namespace

void Segment::write(const std::vector<Item> &given) {
    // A single write (an item assignment) has nothing to merge.
    std::vector<Item> merged;
    if (given.size() > 1) merged = each_key_once(given);
    const std::vector<Item> &items = given.size() > 1 ? merged : given;
    const size_t need = bytes_needed(items);
    Outcome outcome;
    {
        Hold hold(*this);
        outcome = store(hold, items, need);
    }
    raise_unless_done(outcome);
    changed();
}

bool Segment::remove(std::string_view key, Bytes *out, uint32_t *tag) {
    Hold hold(*this);
    Space *space = hold.space();
    const Probe where = probe(space, Key(key));
    if (!where.found) return false;
    const Located record = record_of(space, where.ref);
    if (out) copy_out(space, record, *out, *tag);
    // A reader that found the key before keeps a whole value: its bytes stay
    // where they are until a compaction, which readers notice.
    where.found->ref.store(kRemoved, std::memory_order_release);
    space->live.store(space->live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    space->live_bytes -= record_bytes(record.size);
    changed();
    return true;
}

bool Segment::read_or_write(std::string_view key, Value fallback, Bytes &out, uint32_t &tag) {
    const std::vector<Item> items{Item{key, fallback}};
    const size_t need = bytes_needed(items);
    Outcome outcome;
    {
        Hold hold(*this);
        Space *space = hold.space();
        const Probe where = probe(space, Key(key));
        if (where.found) {
            copy_out(space, record_of(space, where.ref), out, tag);
            return true;
        }
        outcome = store(hold, items, need);
    }
    raise_unless_done(outcome);
    changed();
    return false;
}

void Segment::clear() {
    {
        Hold hold(*this);
        hold.rebuild([](Space *to) { empty_head(to); });
    }
    changed();
}

uint32_t Segment::changes() const noexcept { return header_->changes.load(); }

bool Segment::wait_for_change(uint32_t seen, double timeout) {
    check_alive();
    // Counted among the watchers for the whole wait, before it reads the
    // count: a change either is seen or wakes it.
    struct Watching {
        std::atomic<uint32_t> &watchers;
        explicit Watching(std::atomic<uint32_t> &count) noexcept : watchers(count) { watchers.fetch_add(1); }
        ~Watching() { watchers.fetch_sub(1); }
    } watching(header_->watchers);
    const bool limited = timeout >= 0;
    const int64_t deadline = limited ? deadline_after(timeout) : 0;
    // Sleeps in slices: between two it looks whether the state has ended and
    // runs the signal handlers due (a signal ends a sleep), either of which
    // ends the wait with its error.
    for (;;) {
        if (header_->changes.load() != seen) return true;
        check_alive();
        if (PyErr_CheckSignals() < 0) throw_error();
        double slice = kWaitSlice;
        if (limited) {
            const int64_t left = deadline - monotonic_ns();
            if (left <= 0) return false;
            slice = std::min(slice, static_cast<double>(left) * 1e-9);
        }
        futex_wait(header_->changes, seen, slice, /*shared=*/true);
    }
}

std::vector<Entry> Segment::entries(bool values) {
    std::vector<Entry> found;
    Hold hold(*this);
    Space *space = hold.space();
    for (Slot *slot : live_slots(space)) {
        Entry &entry = found.emplace_back();
        entry.key = key_of(*slot);
        if (values) {
            const Located record = record_of(space, slot->ref.load(std::memory_order_relaxed));
            entry.tag = record.tag;
            entry.bytes.resize(record.size);
            load_bytes(entry.bytes.data(), heap_of(space) + record.offset + kWord, record.size);
        }
    }
    return found;
}

// --------------------------------------------------------------- run lock

Acquired Segment::acquire(double timeout) { return header_->run.acquire(timeout, *this); }

bool Segment::release() noexcept { return header_->run.release(); }

long Segment::holder() const noexcept { return header_->run.holder(); }

}  // namespace veltra::pipeline::segment
