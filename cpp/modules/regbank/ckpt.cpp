// cpp/modules/regbank/ckpt.cpp: the ".ckpt" checkpoint codec of the parameter registry.
//
// Layout of a file (version 1), all integers little-endian:
//
//     magic    8 bytes  "\x89VCKPT\r\n"
//     version  1 byte   1
//     values   4 bytes  the number of tagged values that follow
//     ids      4 bytes  how many of them got a back-reference id
//     root     a dict value: the node table
//
// Every value starts with a one-byte tag:
//
//     'N' None   'F' False   'T' True
//     'i' int in 64 bits: zigzag varint
//     'I' any other int: varint byte count, two's complement bytes
//     'f' float: the 8 bytes of the IEEE double (bit-exact, NaN payloads too)
//     's' str, 'S' str with an id: varint byte count, UTF-8 (lone
//         surrogates as "surrogatepass", so that every str comes back)
//     'l' list, 't' tuple: varint item count, the items
//     'd' dict, 'D' AttributeDict: varint entry count, key and value each
//     'O' OrvelObject, 'n' OrvelNode, 'a' OrvelAttribute, 'k' OrvelTask:
//         varint member count, member name (a str) and value each: the
//         record's member table in member order
//     'r' back-reference: varint id of a value read before
//
// A container or record tag with the flag 0x80 gives the value an id, as 'S'
// does for a str; ids count up from 0 in the order of the tags, and a value
// gets its id before its contents are read, so that a reference to a
// container still being read closes a cycle (cells observing each other). A
// value met again (a shared subtree, a cell in another cell's observer list,
// a member name used by every record) is then written as a back-reference.
// The writer gives an id only to a value that is referenced from elsewhere
// too: one whose only reference is the container being written cannot be
// met again (marshal decides the same way), which keeps the memo small. A
// tuple is made only after its items, so a reference to a tuple still being
// read (a tuple that contains itself) is refused on both sides. Map keys are
// str, int within 64 bits, float, bool or None, member names str only:
// hashing them runs no code, and few of them can share a hash.
//
// Both sides apply the same caps: at most kMaxDepth nested containers and
// records (the node table included), kMaxValues tagged values (keys and
// back-references included) and kMaxBytes bytes. The reader checks every
// length against the bytes and the values left, the counts of the header
// against what it read, refuses trailing bytes and any tag it does not know,
// and runs no code: records are made by their type's allocator without their
// constructors and filled through their member tables, whose names are
// interned as attribute names are.
#include "ckpt.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace veltra::ckpt {

namespace {

constexpr char kMagic[8] = {'\x89', 'V', 'C', 'K', 'P', 'T', '\r', '\n'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = sizeof(kMagic) + 1 + 4 + 4;

enum Tag : uint8_t {
    kNone = 'N',
    kFalse = 'F',
    kTrue = 'T',
    kInt = 'i',
    kBigInt = 'I',
    kFloat = 'f',
    kText = 's',
    kSharedText = 'S',
    kList = 'l',
    kTuple = 't',
    kDict = 'd',
    kAttributeDict = 'D',
    kObject = 'O',
    kNode = 'n',
    kAttribute = 'a',
    kTask = 'k',
    kBackref = 'r',
    kShared = 0x80,  ///< flag of a container or record tag: the value gets an id
};

inline PyTypeObject *as_type(const nb::object &cls) noexcept { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

/// Checks the depth of one more nested container against the cap and the
/// stack; `reading` selects the wording of the cap's error.
inline void enter(int depth, bool reading) {
    if (depth > kMaxDepth)
        raise(PyExc_ValueError, reading ? "unreadable checkpoint: values nested deeper than %d levels"
                                        : "cannot checkpoint values nested deeper than %d levels",
              kMaxDepth);
    // Every eighth level: the frames between two checks are far smaller than
    // the margin that the check keeps.
    if ((depth & 7) == 0 && stack_nearly_exhausted())
        raise(PyExc_RecursionError, "maximum recursion depth exceeded while %s a checkpoint",
              reading ? "reading" : "writing");
}

// ------------------------------------------------------------------ writer

/// The ids of the objects written so far, by address. It holds a reference
/// to every object it knows, so that no address is reused while it lives.
class Memo {
  public:
    struct Slot {
        PyObject *key;
        uint32_t id;
        bool open;  ///< a tuple whose items are still being written
    };

    /// A memo of 2**`bits` slots once it gives its first id; it grows as
    /// ids are given.
    explicit Memo(int bits = kInitialBits) : bits_(bits) {}
    ~Memo() {
        for (const Slot &slot : slots_) Py_XDECREF(slot.key);
    }
    Memo(const Memo &) = delete;
    Memo &operator=(const Memo &) = delete;

    /// The slot of `key`, or null when it has no id yet.
    Slot *find(PyObject *key) noexcept {
        if (slots_.empty()) return nullptr;
        for (size_t i = hash(key);; i = (i + 1) & mask()) {
            Slot &slot = slots_[i];
            if (slot.key == key) return &slot;
            if (!slot.key) return nullptr;
        }
    }

    /// Gives `key` (not known yet) the id `id`.
    void add(PyObject *key, uint32_t id, bool open) {
        if (slots_.empty()) slots_.assign(size_t{1} << bits_, Slot{nullptr, 0, false});
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(Slot{Py_NewRef(key), id, open});
        ++used_;
    }

    static constexpr int kInitialBits = 12;  ///< a whole node table's memo
    static constexpr int kSmallBits = 4;     ///< the memo of a check, which sees one written value

  private:
    size_t mask() const noexcept { return slots_.size() - 1; }
    /// Fibonacci hashing: the high bits of the product, which depend on all
    /// bits of the address (allocators space objects of one size evenly).
    size_t hash(PyObject *key) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void place(Slot slot) noexcept {
        size_t i = hash(slot.key);
        while (slots_[i].key) i = (i + 1) & mask();
        slots_[i] = slot;
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{nullptr, 0, false});
        old.swap(slots_);
        ++bits_;
        for (const Slot &slot : old)
            if (slot.key) place(slot);
    }

    std::vector<Slot> slots_;
    int bits_;  ///< log2 of the number of slots
    size_t used_ = 0;
};

/// The length of the UTF-8 form of the str `s`, a surrogate counted as the
/// three bytes that "surrogatepass" writes for it.
size_t utf8_length(PyObject *s) noexcept {
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) return length;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    size_t bytes = 0;
    for (size_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
        bytes += ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    }
    return bytes;
}

/// Writes a node table (`run`), or goes through one value as writing it
/// would and only counts its bytes (`check`).
class Encoder {
  public:
    /// `checking`: no bytes are made, and the texts and ints that a text file
    /// cannot hold are refused as well (`check` in ckpt.hpp).
    explicit Encoder(const Types &types, bool checking = false)
        : types_(types), checking_(checking), memo_(checking ? Memo::kSmallBits : Memo::kInitialBits) {}
    ~Encoder() {
        for (PyObject *obj : pending_) Py_DECREF(obj);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    std::string run(PyObject *table) {
        if (!PyDict_CheckExact(table)) raise_argument_type("table", "dict", table);
        out_.reserve(4096);
        out_.append(kMagic, sizeof(kMagic));
        out_.push_back(static_cast<char>(kVersion));
        out_.append(8, '\0');  // the two counts, filled in below
        // The node table itself always gets an id (0): it is the one value
        // whose references the encoder does not know.
        count();
        open(table, kDict, true, false);
        entries(table, true, 1);
        if (out_.size() > kMaxBytes) raise(PyExc_ValueError, "cannot checkpoint more than %zu bytes", kMaxBytes);
        fixed32(sizeof(kMagic) + 1, values_);
        fixed32(sizeof(kMagic) + 5, ids_);
        return std::move(out_);
    }

    /// Goes through `value`, a value at the nesting depth `depth` (1: a
    /// root node's value), as writing it would; whether it is a tree
    /// without task records (`check_value`).
    bool check(PyObject *v, int depth, Checked *checked) {
        value(v, depth, 0);
        if (counted_ > kMaxBytes) raise(PyExc_ValueError, "cannot checkpoint more than %zu bytes", kMaxBytes);
        if (checked) *checked = {counted_, deepest_};
        return !met_again_ && !met_task_;
    }

  private:
    void byte(uint8_t b) {
        if (checking_) ++counted_;
        else out_.push_back(static_cast<char>(b));
    }

    void put(const char *data, size_t size) {
        if (checking_) counted_ += size;
        else out_.append(data, size);
    }

    void varint(uint64_t n) {
        char buffer[10];
        size_t size = 0;
        while (n >= 0x80) {
            buffer[size++] = static_cast<char>((n & 0x7F) | 0x80);
            n >>= 7;
        }
        buffer[size++] = static_cast<char>(n);
        put(buffer, size);
    }

    void fixed32(size_t at, uint32_t n) {
        for (int i = 0; i < 4; ++i) out_[at + static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }

    /// Counts one tagged value against the cap.
    void count() {
        if (++values_ > kMaxValues) raise(PyExc_ValueError, "cannot checkpoint more than %u values", kMaxValues);
    }

    void remember(PyObject *obj, bool open) { memo_.add(obj, ids_++, open); }

    /// Writes a back-reference when `obj` has an id already.
    bool backref(PyObject *obj) {
        Memo::Slot *slot = memo_.find(obj);
        if (!slot) return false;
        if (slot->open) raise(PyExc_ValueError, "cannot checkpoint a tuple that contains itself");
        byte(kBackref);
        varint(slot->id);
        return true;
    }

    /// A str; `held` as for `value`. One that is referenced from elsewhere
    /// too (a member name used by every record, an interned constant) gets
    /// an id, so that it is written and read once.
    void text(PyObject *s, Py_ssize_t held) {
        // A check counts a text each time it meets it, as the map form writes it.
        if (!checking_ && Py_REFCNT(s) - held > 1) {
            if (backref(s)) return;
            remember(s, false);
            byte(kSharedText);
        } else {
            byte(kText);
        }
        if (PyUnicode_IS_ASCII(s)) {
            const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
            varint(length);
            put(static_cast<const char *>(PyUnicode_DATA(s)), length);
            return;
        }
        if (checking_) {
            check_storable_text("cannot checkpoint: the text", s);
            const size_t length = utf8_length(s);
            varint(length);
            counted_ += length;
            return;
        }
        // Not cached on the str (as PyUnicode_AsUTF8 would): the registry's
        // texts are written once per checkpoint.
        nb::object encoded = steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
        const auto length = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
        varint(length);
        put(PyBytes_AS_STRING(encoded.ptr()), length);
    }

    void integer(PyObject *i) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(i, &overflow);
        if (small == -1 && PyErr_Occurred()) throw_error();
        if (!overflow) {
            byte(kInt);
            varint((static_cast<uint64_t>(small) << 1) ^ static_cast<uint64_t>(small >> 63));
            return;
        }
        const int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN;
        Py_ssize_t size = PyLong_AsNativeBytes(i, nullptr, 0, flags);
        if (size < 0) throw_error();
        byte(kBigInt);
        varint(static_cast<uint64_t>(size));
        if (checking_) {
            // A text file holds it in decimal, which the host refuses beyond
            // its limit of digits (sys.set_int_max_str_digits).
            nb::object refused = failure_of(PyExc_ValueError, [&] { steal(PyObject_Str(i)); });
            if (refused.is_valid())
                raise(PyExc_ValueError, "cannot checkpoint an int of %zd bytes: %S", size, refused.ptr());
            counted_ += static_cast<size_t>(size);
            return;
        }
        const size_t at = out_.size();
        out_.resize(at + static_cast<size_t>(size));
        if (PyLong_AsNativeBytes(i, out_.data() + at, size, flags) < 0) throw_error();
    }

    void real(PyObject *f) {
        const double value = PyFloat_AS_DOUBLE(f);
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        byte(kFloat);
        char buffer[8];
        for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        put(buffer, sizeof(buffer));
    }

    /// A map key: str, int in 64 bits, float, bool or None. The ints that
    /// share one hash are few within 64 bits (hash(n) is n modulo 2**61 - 1),
    /// so that no file can make a map that takes quadratic time to fill.
    void key(PyObject *k) {
        count();
        PyTypeObject *type = Py_TYPE(k);
        if (type == &PyUnicode_Type) text(k, 1);
        else if (type == &PyLong_Type) {
            int overflow = 0;
            if (PyLong_AsLongLongAndOverflow(k, &overflow) == -1 && PyErr_Occurred()) throw_error();
            if (overflow) raise(PyExc_ValueError, "cannot checkpoint an int map key beyond 64 bits");
            integer(k);
        } else if (type == &PyFloat_Type) real(k);
        else if (k == Py_None) byte(kNone);
        else if (k == Py_True) byte(kTrue);
        else if (k == Py_False) byte(kFalse);
        else raise(PyExc_TypeError, "cannot checkpoint a map key of type '%.200s'", type->tp_name);
    }

    /// A member name of a record: a str.
    void member_name(PyObject *k) {
        count();
        if (!PyUnicode_CheckExact(k))
            raise(PyExc_TypeError, "cannot checkpoint a member name of type '%.200s'", Py_TYPE(k)->tp_name);
        text(k, 1);
    }

    /// A value; `held` is the number of references to it that this encoder
    /// holds itself (1 for the items it has taken from a dict or list, 0 for
    /// the items of a tuple).
    void value(PyObject *v, int depth, Py_ssize_t held) {
        count();
        if (depth > deepest_) deepest_ = depth;
        PyTypeObject *type = Py_TYPE(v);
        if (type == &PyUnicode_Type) return text(v, held);
        if (type == &PyLong_Type) return integer(v);
        if (type == &PyFloat_Type) return real(v);
        if (v == Py_None) return byte(kNone);
        if (v == Py_True) return byte(kTrue);
        if (v == Py_False) return byte(kFalse);
        // An object whose one reference is the container being written cannot
        // be met again: it needs no id (so no memo entry; marshal does the
        // same). Every other one gets an id, and may have one already.
        const bool shared = Py_REFCNT(v) - held > 1;
        if (shared && backref(v)) {
            met_again_ = true;
            return;
        }
        Tag tag;
        if (type == &PyDict_Type) tag = kDict;
        else if (type == &PyList_Type) return list(v, depth + 1, shared);
        else if (type == &PyTuple_Type) return tuple(v, depth + 1, shared);
        else if (type == as_type(types_.orvel_node)) tag = kNode;
        else if (type == as_type(types_.orvel_attribute)) tag = kAttribute;
        else if (type == as_type(types_.orvel_object)) tag = kObject;
        else if (type == as_type(types_.orvel_task)) {
            tag = kTask;
            met_task_ = true;
        }
        else if (type == as_type(types_.attribute_dict)) return attribute_dict(v, depth + 1, shared);
        else raise(PyExc_TypeError, "cannot checkpoint a value of type '%.200s'", type->tp_name);
        enter(depth + 1, false);
        open(v, tag, shared, false);
        if (tag == kDict) return entries(v, false, depth + 1);
        nb::object members = steal(PyObject_GenericGetDict(v, nullptr));
        entries(members.ptr(), true, depth + 1);
    }

    /// Writes the tag of a container or record, flagged and given an id when
    /// `shared`.
    void open(PyObject *obj, Tag tag, bool shared, bool tuple) {
        if (shared) remember(obj, tuple);
        byte(static_cast<uint8_t>(tag | (shared ? kShared : 0)));
    }

    /// The entries of a dict (a map's or a member table), taken under the
    /// dict's lock so that a thread changing it cannot free what is being
    /// written; keys are member names when `members` is set.
    void entries(PyObject *dict, bool members, int depth) {
        const size_t base = pending_.size();
        {
            CriticalSection section(dict);
            pending_.reserve(base + 2 * static_cast<size_t>(PyDict_GET_SIZE(dict)));
            Py_ssize_t position = 0;
            PyObject *k, *v;
            while (PyDict_Next(dict, &position, &k, &v)) {
                pending_.push_back(Py_NewRef(k));
                pending_.push_back(Py_NewRef(v));
            }
        }
        varint((pending_.size() - base) / 2);
        for (size_t i = base; i < pending_.size(); i += 2) {
            if (members) member_name(pending_[i]);
            else key(pending_[i]);
            value(pending_[i + 1], depth, 1);
        }
        release(base);
    }

    void list(PyObject *l, int depth, bool shared) {
        enter(depth, false);
        open(l, kList, shared, false);
        const size_t base = pending_.size();
        {
            CriticalSection section(l);
            const Py_ssize_t size = PyList_GET_SIZE(l);
            pending_.reserve(base + static_cast<size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) pending_.push_back(Py_NewRef(PyList_GET_ITEM(l, i)));
        }
        varint(pending_.size() - base);
        for (size_t i = base; i < pending_.size(); ++i) value(pending_[i], depth, 1);
        release(base);
    }

    void tuple(PyObject *t, int depth, bool shared) {
        enter(depth, false);
        open(t, kTuple, shared, true);
        // A tuple cannot change, and its holder keeps it (and its items) alive.
        const Py_ssize_t size = PyTuple_GET_SIZE(t);
        varint(static_cast<uint64_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) value(PyTuple_GET_ITEM(t, i), depth, 0);
        if (shared) memo_.find(t)->open = false;
    }

    void attribute_dict(PyObject *d, int depth, bool shared) {
        enter(depth, false);
        // Its state is its entries; members of its own would be lost.
        nb::object own = steal(PyObject_GenericGetDict(d, nullptr));
        if (PyDict_GET_SIZE(own.ptr()) != 0)
            raise(PyExc_TypeError, "cannot checkpoint an AttributeDict that has members of its own");
        open(d, kAttributeDict, shared, false);
        entries(d, false, depth);
    }

    /// Drops the pending references above `base`.
    void release(size_t base) noexcept {
        for (size_t i = base; i < pending_.size(); ++i) Py_DECREF(pending_[i]);
        pending_.resize(base);
    }

    const Types &types_;
    const bool checking_;              ///< bytes are counted, not made
    Memo memo_;
    std::string out_;
    size_t counted_ = 0;               ///< the bytes counted while checking
    int deepest_ = 0;                  ///< the deepest nesting depth of a value met
    bool met_again_ = false;           ///< a container or record was met a second time
    bool met_task_ = false;            ///< a task record was met
    std::vector<PyObject *> pending_;  ///< strong references to the items being written, level by level
    uint32_t values_ = 0;              ///< tagged values written
    uint32_t ids_ = 0;                 ///< ids given
};

// ------------------------------------------------------------------ reader

class Decoder {
  public:
    Decoder(const Types &types, std::string_view bytes)
        : types_(types),
          p_(reinterpret_cast<const uint8_t *>(bytes.data())),
          end_(p_ + bytes.size()),
          size_(bytes.size()) {}
    ~Decoder() {
        for (PyObject *obj : memo_) Py_XDECREF(obj);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    nb::object run() {
        if (size_ > kMaxBytes) fail("larger than %zu bytes", kMaxBytes);
        if (size_ < kHeaderSize || std::memcmp(p_, kMagic, sizeof(kMagic)) != 0)
            fail("not a checkpoint file");
        p_ += sizeof(kMagic);
        const uint8_t version = *p_++;
        if (version != kVersion) fail("unsupported version %u", static_cast<unsigned>(version));
        announced_values_ = fixed32();
        const uint32_t announced_ids = fixed32();
        if (announced_values_ > kMaxValues) fail("more than %u values", kMaxValues);
        if (announced_values_ > left()) fail("%u values announced in %zu bytes", announced_values_, left());
        if (announced_ids > announced_values_) fail("%u ids announced for %u values", announced_ids, announced_values_);
        memo_.reserve(announced_ids);

        count();
        if (tag() != (kDict | kShared)) fail("the node table is not a map");
        const size_t size = length(2);
        nb::object table = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(size)));
        remember(table.ptr());
        entries(table.ptr(), size, true, 1);
        if (p_ != end_) fail("%zu bytes after the node table", left());
        if (values_ != announced_values_) fail("%u values read, %u announced", values_, announced_values_);
        if (memo_.size() != announced_ids) fail("%zu ids given, %u announced", memo_.size(), announced_ids);
        return table;
    }

  private:
    [[noreturn]] void fail(const char *format, ...) {
        char message[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
        raise(PyExc_ValueError, "unreadable checkpoint: %s (at byte %zu)", message,
              size_ - static_cast<size_t>(end_ - p_));
    }

    size_t left() const noexcept { return static_cast<size_t>(end_ - p_); }

    uint8_t tag() {
        if (p_ == end_) fail("truncated");
        return *p_++;
    }

    uint32_t fixed32() noexcept {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        return n;
    }

    uint64_t varint() {
        uint64_t n = 0;
        for (int shift = 0;; shift += 7) {
            if (p_ == end_) fail("truncated");
            const uint8_t b = *p_++;
            if (shift == 63 && b > 1) fail("varint out of range");
            n |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return n;
            if (shift == 63) fail("varint out of range");
        }
    }

    /// A byte length (`unit` 0) or a count of items that take `unit` tagged
    /// values each, checked against the bytes and the values left.
    size_t length(size_t unit) {
        const uint64_t n = varint();
        const size_t per_item = unit ? unit : 1;
        if (n > left() / per_item)
            fail("length %llu exceeds the %zu bytes left", static_cast<unsigned long long>(n), left());
        if (unit && n > (announced_values_ - values_) / unit)
            fail("count %llu exceeds the values left", static_cast<unsigned long long>(n));
        return static_cast<size_t>(n);
    }

    void count() {
        if (++values_ > announced_values_) fail("more values than the %u announced", announced_values_);
    }

    /// Gives `obj` the next id (the memo takes a reference of its own).
    void remember(PyObject *obj) { memo_.push_back(Py_XNewRef(obj)); }

    /// The id of a back-reference: one given before, to a value complete
    /// or at least made (a tuple is made only after its items).
    size_t reference() {
        const uint64_t id = varint();
        if (id >= memo_.size()) fail("reference to unknown id %llu", static_cast<unsigned long long>(id));
        if (!memo_[static_cast<size_t>(id)]) fail("reference to a tuple that is still being read");
        return static_cast<size_t>(id);
    }

    nb::object text() {
        const size_t size = length(0);
        nb::object s = steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(p_), static_cast<Py_ssize_t>(size),
                                                  "surrogatepass"));
        p_ += size;
        return s;
    }

    /// A str that gets the next id (tag 'S' read).
    nb::object shared_text() {
        nb::object s = text();
        remember(s.ptr());
        return s;
    }

    /// A back-reference in a key position, which must name a str.
    nb::object known_text() {
        PyObject *obj = memo_[reference()];
        if (!PyUnicode_CheckExact(obj)) fail("a key that is not a plain value");
        return nb::borrow(obj);
    }

    nb::object integer() {
        const uint64_t zigzag = varint();
        const auto n = static_cast<long long>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
        return steal(PyLong_FromLongLong(n));
    }

    nb::object big_integer() {
        const size_t size = length(0);
        if (size == 0) fail("empty integer");
        nb::object n = steal(PyLong_FromNativeBytes(p_, size, Py_ASNATIVEBYTES_LITTLE_ENDIAN));
        p_ += size;
        return n;
    }

    nb::object real() {
        if (left() < 8) fail("truncated");
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        return steal(PyFloat_FromDouble(value));
    }

    /// A map key: str, int, float, bool or None.
    nb::object key() {
        count();
        switch (tag()) {
            case kText: return text();
            case kSharedText: return shared_text();
            case kInt: return integer();
            case kFloat: return real();
            case kNone: return nb::none();
            case kTrue: return nb::borrow(Py_True);
            case kFalse: return nb::borrow(Py_False);
            case kBackref: return known_text();
            case kBigInt: fail("an int key beyond 64 bits");
            default: fail("a key that is not a plain value");
        }
    }

    /// A member name: a str, interned as attribute names are.
    nb::object member_name() {
        count();
        switch (tag()) {
            case kText: {
                PyObject *name = text().release().ptr();
                PyUnicode_InternInPlace(&name);
                return nb::steal(name);
            }
            case kSharedText: {
                remember(text().ptr());
                // The memo's reference becomes one to the interned str, so
                // that every later use of the name gets that one.
                PyUnicode_InternInPlace(&memo_.back());
                return nb::borrow(memo_.back());
            }
            case kBackref: {
                PyObject *&name = memo_[reference()];
                if (!PyUnicode_CheckExact(name)) fail("a member name that is not a text");
                if (!PyUnicode_CHECK_INTERNED(name)) PyUnicode_InternInPlace(&name);
                return nb::borrow(name);
            }
            default: fail("a member name that is not a text");
        }
    }

    nb::object value(int depth) {
        count();
        const uint8_t raw = tag();
        switch (raw) {
            case kText: return text();
            case kSharedText: return shared_text();
            case kInt: return integer();
            case kBigInt: return big_integer();
            case kFloat: return real();
            case kNone: return nb::none();
            case kTrue: return nb::borrow(Py_True);
            case kFalse: return nb::borrow(Py_False);
            case kBackref: return nb::borrow(memo_[reference()]);
            default: break;
        }
        const bool shared = raw & kShared;
        switch (raw & ~kShared) {
            case kDict: {
                enter(depth + 1, true);
                const size_t size = length(2);
                // Sized for its entries at once (the interpreter caps the size).
                nb::object d = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(size)));
                if (shared) remember(d.ptr());
                entries(d.ptr(), size, false, depth + 1);
                return d;
            }
            case kList: return list(depth + 1, shared);
            case kTuple: return tuple(depth + 1, shared);
            case kAttributeDict: {
                enter(depth + 1, true);
                nb::object d = make(types_.attribute_dict, shared);
                entries(d.ptr(), length(2), false, depth + 1);
                return d;
            }
            case kObject: return record(types_.orvel_object, depth + 1, shared);
            case kNode: return record(types_.orvel_node, depth + 1, shared);
            case kAttribute: return record(types_.orvel_attribute, depth + 1, shared);
            case kTask: return record(types_.orvel_task, depth + 1, shared);
            default:
                --p_;
                fail("unknown tag 0x%02x", static_cast<unsigned>(raw));
        }
    }

    /// A new instance of one of the record classes, made by the type's
    /// allocator without its constructor, with the next id.
    nb::object make(const nb::object &cls, bool shared) {
        PyTypeObject *type = as_type(cls);
        nb::object obj = steal(type->tp_new(type, empty_tuple_.ptr(), nullptr));
        if (shared) remember(obj.ptr());
        return obj;
    }

    nb::object record(const nb::object &cls, int depth, bool shared) {
        enter(depth, true);
        nb::object obj = make(cls, shared);
        // The instance's own member table: it shares its keys with the other
        // instances of the class, as the members of a constructed one do.
        nb::object members = steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        entries(members.ptr(), length(2), true, depth);
        return obj;
    }

    void entries(PyObject *dict, size_t size, bool members, int depth) {
        for (size_t i = 0; i < size; ++i) {
            nb::object k = members ? member_name() : key();
            nb::object v = value(depth);
            check(PyDict_SetItem(dict, k.ptr(), v.ptr()));
        }
    }

    /// Reads the `size` items of a new list or tuple into its slots. The
    /// slots hold None until their item is read: the garbage collector may
    /// hand the unfinished container to another thread (gc.get_objects), and
    /// no slot may be null then. None is immortal, so overwriting it without
    /// releasing it is sound.
    void fill(PyObject *sequence, size_t size, int depth) {
        const bool list = PyList_CheckExact(sequence);
        const auto set = [&](size_t i, PyObject *item) {
            if (list) PyList_SET_ITEM(sequence, static_cast<Py_ssize_t>(i), item);
            else PyTuple_SET_ITEM(sequence, static_cast<Py_ssize_t>(i), item);
        };
        for (size_t i = 0; i < size; ++i) set(i, Py_None);
        for (size_t i = 0; i < size; ++i) set(i, value(depth).release().ptr());
    }

    nb::object list(int depth, bool shared) {
        enter(depth, true);
        const size_t size = length(1);
        nb::object l = steal(PyList_New(static_cast<Py_ssize_t>(size)));
        if (shared) remember(l.ptr());
        fill(l.ptr(), size, depth);
        return l;
    }

    nb::object tuple(int depth, bool shared) {
        enter(depth, true);
        const size_t size = length(1);
        const size_t id = memo_.size();
        if (shared) remember(nullptr);  // until the tuple exists
        nb::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(size)));
        fill(t.ptr(), size, depth);
        if (shared) memo_[id] = Py_NewRef(t.ptr());
        return t;
    }

    const Types &types_;
    const uint8_t *p_;
    const uint8_t *const end_;
    const size_t size_;
    nb::object empty_tuple_ = steal(PyTuple_New(0));
    std::vector<PyObject *> memo_;  ///< strong references by id; null for a tuple still being read
    uint32_t values_ = 0;           ///< tagged values read
    uint32_t announced_values_ = 0; ///< tagged values that the header announces
};

}  // namespace

Types load_types() {
    return Types{import_from("veltra.bases.objbank", "OrvelObject"),
                 import_from("veltra.bases.objbank", "OrvelNode"),
                 import_from("veltra.bases.objbank", "OrvelAttribute"),
                 import_from("veltra.bases.objbank", "AttributeDict"),
                 import_from("veltra.bases.taskbank", "OrvelTask")};
}

std::string encode(const Types &types, nb::handle table) { return Encoder(types).run(table.ptr()); }

bool check_value(const Types &types, nb::handle value, int depth, Checked *checked) {
    return Encoder(types, true).check(value.ptr(), depth, checked);
}

nb::object decode(const Types &types, std::string_view bytes) { return Decoder(types, bytes).run(); }

}  // namespace veltra::ckpt
