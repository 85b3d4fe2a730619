// cpp/core/names.cpp: the list of interned names declared by one extension.
#include "veltra/names.hpp"

namespace veltra {

namespace {
/// Head of this extension's list of names; constant-initialised, so names
/// declared at namespace scope may register themselves in any order.
Name *first_name = nullptr;
}  // namespace

Name::Name(const char *text) noexcept : text_(text), next_(first_name) { first_name = this; }

bool Name::intern_all() noexcept {
    for (Name *n = first_name; n; n = n->next_) {
        if (n->obj_) continue;
        n->obj_ = PyUnicode_InternFromString(n->text_);
        if (!n->obj_) return false;
    }
    return true;
}

}  // namespace veltra
