// cpp/modules/regbank/deepcopy.hpp: deep copies of registry content.
//
// The registry's frozen copies and the map answers of `Snapshot` are deep
// copies with the meaning of copy.deepcopy: every object reachable from the
// original is copied once, objects shared within the original stay shared
// within the copy (the observers among attribute cells, say) and cycles are
// kept. The content that registries are made of (maps, lists, tuples, plain
// values, attribute trees, cells and task records) is copied here directly;
// every other object goes to copy.deepcopy with the same memo, so both halves
// of one copy know each other's copies.
#pragma once

#include "veltra/core.hpp"

#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace veltra::regbank {

/// One deep copy: copies made through the same object share one memo.
class DeepCopy {
  public:
    /// `records`: record classes whose instances keep their members in
    /// their `__dict__` and are copied member by member, as their reduction
    /// would restore them (exactly these classes; a class that defines
    /// `__deepcopy__` is left to copy.deepcopy). `deepcopy`: copy.deepcopy,
    /// for every other kind of object.
    DeepCopy(std::initializer_list<PyTypeObject *> records, PyObject *deepcopy);
    DeepCopy(const DeepCopy &) = delete;
    DeepCopy &operator=(const DeepCopy &) = delete;

    /// The deep copy of `obj` (a new reference).
    nb::object operator()(PyObject *obj);

    /// Takes `copy` as the copy of `original` from now on (an object made by
    /// the caller, whose members it copies through this object).
    void remember(PyObject *original, nb::handle copy);

  private:
    nb::object known(PyObject *original);
    nb::object copy_dict(PyObject *obj);
    nb::object copy_list(PyObject *obj);
    nb::object copy_tuple(PyObject *obj);
    nb::object copy_record(PyObject *obj);
    nb::object fallback(PyObject *obj);
    bool is_record(PyObject *obj) const noexcept;

    std::vector<PyTypeObject *> records_;              ///< the classes copied member by member
    PyObject *deepcopy_;                               ///< copy.deepcopy (borrowed)
    std::unordered_map<PyObject *, PyObject *> memo_;  ///< original -> its copy
    std::vector<nb::object> kept_;  ///< originals and copies of `memo_`: no address is reused while the copy runs
    nb::object shared_memo_;        ///< the memo of copy.deepcopy (id -> copy), made at its first use
};

}  // namespace veltra::regbank
