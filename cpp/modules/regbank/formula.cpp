// cpp/modules/regbank/formula.cpp: formula templates and the arithmetic evaluator of `Snapshot.evaluate`.
#include "formula.hpp"

#include <cmath>
#include <string>

namespace veltra::formula {

namespace {

const Name n_equals{"="}, n_blank{" "}, n_nothing{""}, n_open_angle{"\xe2\x9f\xa8"}, n_close_angle{"\xe2\x9f\xa9"},
    n_open_brace{"{"}, n_close_brace{"}"}, n_bit_length{"bit_length"};

[[noreturn]] void invalid(const char *message) { raise(PyExc_ValueError, "%s", message); }

}  // namespace

nb::object prepare(PyObject *formula) {
    nb::object text = steal(PyUnicode_Replace(formula, n_equals, n_nothing, -1));
    text = steal(PyUnicode_Replace(text.ptr(), n_blank, n_nothing, -1));
    text = steal(PyUnicode_Replace(text.ptr(), n_open_angle, n_open_brace, -1));
    return steal(PyUnicode_Replace(text.ptr(), n_close_angle, n_close_brace, -1));
}

std::vector<Chunk> cut(PyObject *prepared) {
    const int kind = PyUnicode_KIND(prepared);
    const void *data = PyUnicode_DATA(prepared);
    const Py_ssize_t end = PyUnicode_GET_LENGTH(prepared);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto text = [&](Py_ssize_t from, Py_ssize_t to) { return steal(PyUnicode_Substring(prepared, from, to)); };

    std::vector<Chunk> chunks;
    Py_ssize_t pos = 0;
    while (pos < end) {
        // The literal text runs to the next brace.
        const Py_ssize_t start = pos;
        Py_UCS4 c = 0;
        bool field = false;
        while (pos < end) {
            c = at(pos++);
            if (c == '{' || c == '}') {
                field = true;
                break;
            }
        }
        const bool at_end = pos >= end;
        Py_ssize_t length = pos - start;
        if (c == '}' && (at_end || at(pos) != '}')) invalid("Single '}' encountered in format string");
        if (at_end && c == '{') invalid("Single '{' encountered in format string");
        if (field && !at_end) {
            if (at(pos) == c) {
                // A doubled brace stands for one literal brace and ends the chunk.
                ++pos;
                field = false;
            } else {
                --length;
            }
        }
        Chunk chunk{text(start, start + length), nb::none(), nb::none()};
        if (!field) {
            chunks.push_back(std::move(chunk));
            continue;
        }

        // The field name runs to the first "!", ":" or "}" outside square brackets.
        const Py_ssize_t name_start = pos;
        c = 0;
        while (pos < end) {
            c = at(pos++);
            if (c == '{') invalid("unexpected '{' in field name");
            if (c == '[') {
                while (pos < end && at(pos) != ']') ++pos;
                continue;
            }
            if (c == '}' || c == ':' || c == '!') break;
        }
        chunk.field = text(name_start, pos - 1);
        chunk.spec = nb::borrow(n_nothing.get());
        if (c == '!' || c == ':') {
            bool closed = false;
            if (c == '!') {
                // A one-character conversion mark, then "}" or ":".
                if (pos >= end) invalid("end of string while looking for conversion specifier");
                ++pos;
                if (pos < end) {
                    c = at(pos++);
                    if (c == '}') closed = true;
                    else if (c != ':') invalid("expected ':' after conversion specifier");
                }
            }
            if (!closed) {
                // The format spec runs to the brace that closes the field;
                // it may hold nested pairs of braces.
                const Py_ssize_t spec_start = pos;
                int open = 1;
                while (pos < end && open > 0) {
                    c = at(pos++);
                    if (c == '{') ++open;
                    else if (c == '}') --open;
                }
                if (open > 0) invalid("unmatched '{' in format spec");
                chunk.spec = text(spec_start, pos - 1);
            }
        } else if (c != '}') {
            invalid("expected '}' before end of string");
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

namespace {

/// Most levels of parentheses, signs and exponents nested in one another.
constexpr int kMaxNesting = 100;
/// Most bits of an integer operand or result (about 2466 decimal digits).
constexpr long long kMaxIntegerBits = 8192;
/// Most significant digits of an integer literal within that size.
constexpr Py_ssize_t kMaxIntegerDigits = 2467;

long long bit_length(PyObject *integer) {
    nb::object bits = call_method(nb::handle(integer), n_bit_length);
    long long count = PyLong_AsLongLong(bits.ptr());
    if (count == -1 && PyErr_Occurred()) throw_error();
    return count;
}

[[noreturn]] void too_large() {
    raise(PyExc_ValueError, "integer result larger than %lld bits", kMaxIntegerBits);
}

/// `result` (a new reference, or null with an error set) when it is a value
/// that the evaluator admits: an int within the size limit or a finite float.
nb::object admitted(PyObject *result) {
    nb::object value = steal(result);
    if (PyLong_CheckExact(value.ptr())) {
        if (bit_length(value.ptr()) > kMaxIntegerBits) too_large();
    } else if (PyFloat_CheckExact(value.ptr())) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) raise(PyExc_OverflowError, "floating-point overflow");
    } else {
        // Only a power of a negative number to a fractional exponent leaves
        // the reals (as a complex number).
        raise(PyExc_ValueError, "power without a real result");
    }
    return value;
}

/// A recursive descent over the expression text:
///   sum     := product (("+" | "-") product)*
///   product := signed (("*" | "/" | "//" | "%") signed)*
///   signed  := ("+" | "-") signed | power
///   power   := atom ("**" signed)?
///   atom    := number | "(" sum ")"
/// Every operation runs on Python's int and float, so results are those of
/// the host's arithmetic; each result is checked before it goes on.
class Calculator {
  public:
    explicit Calculator(PyObject *text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), end_(PyUnicode_GET_LENGTH(text)) {}

    nb::object run() {
        if (end_ > kMaxExpressionLength)
            raise(PyExc_ValueError, "expression longer than %zd characters", kMaxExpressionLength);
        nb::object value = sum();
        if (peek() != 0) unexpected();
        return value;
    }

  private:
    /// Counts one level of nesting for as long as it lives.
    class Nested {
      public:
        explicit Nested(int &depth) : depth_(depth) {
            if (++depth_ > kMaxNesting) {
                --depth_;
                raise(PyExc_ValueError, "expression nested more than %d levels deep", kMaxNesting);
            }
        }
        ~Nested() { --depth_; }
        Nested(const Nested &) = delete;
        Nested &operator=(const Nested &) = delete;

      private:
        int &depth_;
    };

    Py_UCS4 at(Py_ssize_t i) const noexcept { return i < end_ ? PyUnicode_READ(kind_, data_, i) : 0; }

    static bool is_space(Py_UCS4 c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    static bool is_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

    /// The next character after white space (0 at the end).
    Py_UCS4 peek() noexcept {
        while (pos_ < end_ && is_space(at(pos_))) ++pos_;
        return at(pos_);
    }

    [[noreturn]] void unexpected() {
        if (pos_ >= end_) invalid("unexpected end of expression");
        raise(PyExc_ValueError, "unexpected '%c' at character %zd", static_cast<int>(at(pos_)), pos_ + 1);
    }

    nb::object sum() {
        nb::object left = product();
        for (;;) {
            const Py_UCS4 c = peek();
            if (c != '+' && c != '-') return left;
            ++pos_;
            nb::object right = product();
            left = admitted(c == '+' ? PyNumber_Add(left.ptr(), right.ptr())
                                     : PyNumber_Subtract(left.ptr(), right.ptr()));
        }
    }

    nb::object product() {
        nb::object left = signed_operand();
        for (;;) {
            const Py_UCS4 c = peek();
            if (c == '*' && at(pos_ + 1) != '*') {
                ++pos_;
                nb::object right = signed_operand();
                left = admitted(PyNumber_Multiply(left.ptr(), right.ptr()));
            } else if (c == '/' && at(pos_ + 1) == '/') {
                pos_ += 2;
                nb::object right = signed_operand();
                left = admitted(PyNumber_FloorDivide(left.ptr(), right.ptr()));
            } else if (c == '/') {
                ++pos_;
                nb::object right = signed_operand();
                left = admitted(PyNumber_TrueDivide(left.ptr(), right.ptr()));
            } else if (c == '%') {
                ++pos_;
                nb::object right = signed_operand();
                left = admitted(PyNumber_Remainder(left.ptr(), right.ptr()));
            } else {
                return left;
            }
        }
    }

    nb::object signed_operand() {
        const Py_UCS4 c = peek();
        if (c != '+' && c != '-') return power();
        ++pos_;
        Nested level(depth_);
        nb::object operand = signed_operand();
        return admitted(c == '-' ? PyNumber_Negative(operand.ptr()) : PyNumber_Positive(operand.ptr()));
    }

    nb::object power() {
        nb::object base = atom();
        if (peek() != '*' || at(pos_ + 1) != '*') return base;
        pos_ += 2;
        Nested level(depth_);
        nb::object exponent = signed_operand();
        return raise_to(base.ptr(), exponent.ptr());
    }

    /// `base` ** `exponent`, refusing at once an integer power whose result
    /// would be too large rather than computing it.
    static nb::object raise_to(PyObject *base, PyObject *exponent) {
        if (PyLong_CheckExact(base) && PyLong_CheckExact(exponent)) {
            int overflow = 0;
            const long long e = PyLong_AsLongLongAndOverflow(exponent, &overflow);
            if (e == -1 && PyErr_Occurred()) throw_error();
            const bool negative = overflow < 0 || (overflow == 0 && e < 0);
            // For |base| >= 2 the result has more than (bits(base) - 1) * exponent bits.
            if (!negative) {
                const long long bits = bit_length(base);
                if (bits >= 2 && (overflow > 0 || e > kMaxIntegerBits || (bits - 1) * e >= kMaxIntegerBits))
                    too_large();
            }
        }
        return admitted(PyNumber_Power(base, exponent, Py_None));
    }

    nb::object atom() {
        const Py_UCS4 c = peek();
        if (c == '(') {
            ++pos_;
            Nested level(depth_);
            nb::object value = sum();
            if (peek() != ')') unexpected();
            ++pos_;
            return value;
        }
        if (is_digit(c) || c == '.') return number();
        unexpected();
    }

    /// Digits with an optional point (digits on at least one side), then an
    /// optional exponent: "e" or "E", an optional sign and digits.
    nb::object number() {
        const Py_ssize_t start = pos_;
        Py_ssize_t digits = 0;
        while (is_digit(at(pos_))) ++pos_, ++digits;
        bool integer = true;
        if (at(pos_) == '.') {
            integer = false;
            ++pos_;
            while (is_digit(at(pos_))) ++pos_, ++digits;
        }
        if (digits == 0) unexpected_at(start);
        if (at(pos_) == 'e' || at(pos_) == 'E') {
            integer = false;
            const Py_ssize_t mark = pos_++;
            if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
            Py_ssize_t exponent_digits = 0;
            while (is_digit(at(pos_))) ++pos_, ++exponent_digits;
            if (exponent_digits == 0) unexpected_at(mark);
        }
        std::string literal;
        literal.reserve(static_cast<size_t>(pos_ - start));
        for (Py_ssize_t i = start; i < pos_; ++i) literal.push_back(static_cast<char>(at(i)));
        if (integer) {
            const size_t first = literal.find_first_not_of('0');
            const std::string significant = first == std::string::npos ? "0" : literal.substr(first);
            if (static_cast<Py_ssize_t>(significant.size()) > kMaxIntegerDigits) too_large();
            return admitted(PyLong_FromString(significant.c_str(), nullptr, 10));
        }
        // No overflow error: a literal beyond the float range reads as an
        // infinity, which `admitted` reports as the overflow.
        const double value = PyOS_string_to_double(literal.c_str(), nullptr, nullptr);
        if (value == -1.0 && PyErr_Occurred()) throw_error();
        return admitted(PyFloat_FromDouble(value));
    }

    [[noreturn]] void unexpected_at(Py_ssize_t position) {
        pos_ = position;
        unexpected();
    }

    int kind_;
    const void *data_;
    Py_ssize_t end_;
    Py_ssize_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

nb::object calculate(PyObject *expression) { return Calculator(expression).run(); }

}  // namespace veltra::formula
