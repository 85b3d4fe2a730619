// cpp/core/errors.cpp: turning C++ failures into Python errors.
#include "veltra/errors.hpp"

#include <cerrno>
#include <exception>
#include <new>

namespace veltra {

void throw_error() { throw ErrorAlreadySet{}; }

void raise(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw ErrorAlreadySet{};
}

void raise_from_errno(PyObject *filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    throw ErrorAlreadySet{};
}

void raise_argument_type(const char *name, const char *expected, PyObject *given) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          name, expected, Py_TYPE(given)->tp_name);
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "an operation failed without setting an error");
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's typed failures (type, value, index, ...) keep their type.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace veltra
