// cpp/modules/factory/shared_state.cpp: the shared run state, in one place.
//
// `manager` is a map that every process of the server sees (the factory's
// threads and the stage workers), served by a process of its own; `lock` is
// the inter-process lock that guards the writes the server makes under it.
// Both cross to the workers as the workers' own arguments do. Every room of
// the factory reaches the map through the functions here; they use only
// the map's item read, item write and clear, and the lock's acquire and
// release, which both forms below offer alike.
//
// The module setting `shared_state`, read by each `setup`, chooses the form:
//
//   "native" (the default)  veltra.pipeline's SharedState: the map and the
//            lock in shared memory, each access a few loads and stores; the
//            serving process only keeps the state alive
//   "host"   the host's manager map and a Lock of the fork-server context:
//            every access is a request to the manager's process
//
// Either lives as long as the server object: the server's native state owns
// it, and its serving process ends when that owner is released (the server
// collected), or when the server's process ends or replaces itself. A
// shutdown leaves it alone, so a monitor still running after a shutdown, and
// a later build or shutdown, find it whole.
#include "factory.hpp"

namespace veltra::factory {

namespace {
const Name n_Lock{"Lock"}, n_Manager{"Manager"}, n_dict{"dict"}, n_map{"map"}, n_changes{"changes"},
    n_wait_changed{"wait_changed"},
    n_shared_state{"shared_state"};
}  // namespace

void make_shared_state(State &state, PyObject *module, nb::object &lock, nb::object &manager, nb::object &owner) {
    nb::object form = get_attr(module, n_shared_state);
    if (PyUnicode_Check(form.ptr()) && PyUnicode_CompareWithASCIIString(form.ptr(), "native") == 0) {
        owner = call(import_from("veltra.pipeline", "SharedState"));
        lock = get_attr(owner, n_lock);
        manager = get_attr(owner, n_map);
        return;
    }
    if (!PyUnicode_Check(form.ptr()) || PyUnicode_CompareWithASCIIString(form.ptr(), "host") != 0)
        raise(PyExc_ValueError, "veltra.factory.shared_state must be 'native' or 'host', not %R", form.ptr());
    lock = call_method(state.context, n_Lock);
    // The host's manager: a server process holding one map, reached through
    // a proxy that pickles every request.
    owner = call_method(state.context, n_Manager);
    manager = call_method(owner, n_dict);
}

nb::object shared_read(PyObject *self, PyObject *key) {
    return steal(PyObject_GetItem(get_attr(self, n_manager).ptr(), key));
}

nb::object shared_read_optional(PyObject *self, PyObject *key) {
    nb::object value;
    failure_of(PyExc_KeyError, [&] { value = shared_read(self, key); });
    return value;
}

void shared_write(PyObject *self, PyObject *key, nb::handle value) {
    check(PyObject_SetItem(get_attr(self, n_manager).ptr(), key, value.ptr()));
}

void shared_write_locked(PyObject *self, PyObject *key, nb::handle value) {
    nb::object manager = get_attr(self, n_manager);
    Held held(get_attr(self, n_lock));
    check(PyObject_SetItem(manager.ptr(), key, value.ptr()));
}

long long shared_changes(PyObject *self) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(get_attr(self, n_manager).ptr(), n_changes, &found));
    if (!found) return -1;
    nb::object count = call(nb::steal(found));
    return PyLong_AsLongLong(count.ptr());
}

void wait_for_change(State &st, PyObject *self, long long seen, double seconds) {
    nb::object pause = steal(PyFloat_FromDouble(seconds));
    if (seen < 0) {
        call(st.sleep, pause);
        return;
    }
    call_method(get_attr(self, n_manager), n_wait_changed, steal(PyLong_FromLongLong(seen)), pause);
}

bool shutting_down(PyObject *self) {
    nb::object status = shared_read_optional(self, n_status);
    return status.is_valid() && same_text(status.ptr(), n_SHUTDOWN);
}

bool seeded(PyObject *self) { return shared_read_optional(self, n_status).is_valid(); }

}  // namespace veltra::factory
