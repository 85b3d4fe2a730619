// cpp/modules/regbank/formula.hpp: the formulas of the registry's override view `Snapshot`.
//
// A formula names a target path and an arithmetic expression over other
// paths: ⟨Q1.params.frequency⟩ = ⟨Q0.setting.LO⟩ * 2 + 500. `prepare` and
// `cut` read it as a format template (the paths are its fields); the snapshot
// puts the values of the operand paths in place of their fields, and
// `calculate` evaluates the resulting expression text. The evaluator is our
// own: it admits numbers, parentheses and the arithmetic operators, nothing
// else, so an expression can name nothing and call nothing; and it bounds the
// work that one expression may demand (its length, its nesting, the size of
// its integers), failing cleanly beyond.
#pragma once

#include "veltra/core.hpp"

#include <vector>

namespace veltra::formula {

/// One piece of a template: literal text, then at most one field.
struct Chunk {
    nb::object literal;  ///< the literal text before the field (a str, maybe empty)
    nb::object field;    ///< the field name (a str, maybe empty); None when the chunk has no field
    nb::object spec;     ///< the field's format spec (a str, maybe empty); None when the chunk has no field
};

/// The formula with every "=" and every blank (U+0020) removed and the angle
/// brackets U+27E8 and U+27E9 turned into "{" and "}".
nb::object prepare(PyObject *formula);

/// The chunks of a prepared formula, read from left to right as a format
/// template is: "{{" and "}}" stand for one literal brace, a field runs from
/// "{" to its matching "}" with an optional conversion mark after "!" and an
/// optional format spec after ":". A template that cannot be cut (a single
/// "}", an unclosed field, a stray conversion mark) raises ValueError.
std::vector<Chunk> cut(PyObject *prepared);

/// Most characters that an expression text may have.
constexpr Py_ssize_t kMaxExpressionLength = 10000;

/// The value of an arithmetic expression text, an int or a float, with the
/// arithmetic of Python's int and float. Admitted: decimal numbers (with an
/// optional point and exponent), parentheses, "**" (from the right, binding
/// tighter than a unary sign on its left), unary "+" and "-", "*", "/",
/// "//", "%", and "+" and "-" between two operands; white space between
/// tokens is skipped. Raises ValueError for text that is not such an
/// expression or asks too much (longer than kMaxExpressionLength, nested too
/// deeply, integers too large), ZeroDivisionError, and OverflowError for a
/// floating-point overflow; a power without a real result is a ValueError.
nb::object calculate(PyObject *expression);

}  // namespace veltra::formula
