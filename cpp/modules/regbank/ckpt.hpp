// cpp/modules/regbank/ckpt.hpp: the ".ckpt" checkpoint codec of the parameter registry.
//
// A registry's ".ckpt" file holds its node table (root node name to value) as
// objects, so that a restore gives back the same trees: attribute trees with
// their cells and the observer links between cells, task records and plain
// values, with shared objects shared and member order kept. The format is our
// own (see ckpt.cpp); reading a file admits only the system's own record
// types and plain values and runs no code, and writing refuses everything
// that reading would refuse.
#pragma once

#include "veltra/core.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::ckpt {

/// The caps of one file, which reading and writing apply alike.
inline constexpr int kMaxDepth = 1000;                     ///< nested containers and records, the node table included
inline constexpr uint32_t kMaxValues = uint32_t{1} << 24;  ///< tagged values in one file
inline constexpr size_t kMaxBytes = size_t{1} << 30;       ///< size of one file

/// The record classes that a checkpoint may hold, exactly these types
/// (subclasses are refused).
struct Types {
    nb::object orvel_object, orvel_node, orvel_attribute, attribute_dict, orvel_task;
};

/// Imports the record classes from veltra.bases.objbank and veltra.bases.taskbank.
Types load_types();

/// The file bytes of a node table (an exact dict from root node name, a
/// str, to value). Admitted values: None, bool, int, float, str, list, tuple
/// and dict (keys str, int within 64 bits, float, bool or None), and the
/// records of `Types` with str member names; exact types only. Throws with a
/// Python error set for anything that `decode` would refuse: TypeError for a
/// value, key or member name of another type (a subclass included) and
/// for an AttributeDict with members of its own besides its entries,
/// ValueError for an int key beyond 64 bits, a tuple that contains itself or
/// a cap exceeded (nesting, value count, size), RecursionError when the
/// stack runs short.
std::string encode(const Types &types, nb::handle table);

/// Refuses, as `encode` would, a value that a node table cannot hold at the
/// nesting depth `depth` (1 for a root node's value: the node table is the
/// first level), counting the value's own containers, records, values and
/// bytes against the caps; makes no bytes. Also refuses what a text file
/// cannot hold as text: a str (value, key or member name) with a surrogate
/// (ValueError), and an int with more decimal digits than the host converts
/// (ValueError). Its cost grows with the value, not with the table it joins.
/// Answers whether the value is a tree (no container or record met twice)
/// without task records, and fills `checked`, when given, with the bytes
/// that the value takes in a file and the deepest nesting depth in it.
struct Checked {
    size_t bytes = 0;  ///< the value's bytes in a file
    int deepest = 0;   ///< the deepest nesting depth of a value in it
};
bool check_value(const Types &types, nb::handle value, int depth, Checked *checked = nullptr);

/// The node table (a new dict) held in `bytes`. Throws with a Python error
/// set (ValueError for a damaged or foreign file, RecursionError when the
/// stack runs short, MemoryError) for anything not admitted; no code of the
/// file's choosing runs.
nb::object decode(const Types &types, std::string_view bytes);

}  // namespace veltra::ckpt
