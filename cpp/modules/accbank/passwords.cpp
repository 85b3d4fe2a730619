// cpp/modules/accbank/passwords.cpp: the passwords of veltra.bases.accbank.
//
// A new password is stored as "pbkdf2_sha256$<iterations>$<salt>$<key>": the
// PBKDF2-HMAC-SHA256 key of its UTF-8 bytes under 16 random salt bytes, salt
// and key in lower-case hexadecimal. The text says how it was made, so a
// later change of `password_iterations` leaves stored passwords valid.
// Passwords stored earlier as the 32-digit MD5 digest are still accepted.
// Both comparisons take the same time wherever the texts differ.
#include "accbank.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace veltra::accbank {

namespace {

constexpr Py_ssize_t kSaltBytes = 16;    ///< random bytes of a password salt
constexpr Py_ssize_t kKeyBytes = 32;     ///< bytes of a PBKDF2-HMAC-SHA256 key
constexpr std::string_view kHashScheme = "pbkdf2_sha256";

const Name n_sha256{"sha256"}, n_default_password{"default_password"}, n_password_iterations{"password_iterations"};

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

bool is_lower_hex(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

/// The bytes written in `text` as lower-case hexadecimal; false when it is not.
bool from_hex(std::string_view text, std::string &bytes) {
    if (text.size() % 2 != 0 || !is_lower_hex(text)) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto value = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
        bytes += static_cast<char>(value(text[i]) << 4 | value(text[i + 1]));
    }
    return true;
}

std::string_view bytes_view(nb::handle bytes) {
    if (!PyBytes_Check(bytes.ptr())) raise(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(bytes.ptr())->tp_name);
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

nb::object bytes_of(std::string_view bytes) {
    return steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

/// The PBKDF2-HMAC-SHA256 key of `password`'s UTF-8 bytes (hashlib does the
/// work with the thread detached).
nb::object derive_key(State &st, PyObject *password, nb::handle salt, nb::handle iterations, Py_ssize_t length) {
    nb::object secret = steal(PyUnicode_AsUTF8String(password));
    nb::object size = steal(PyLong_FromSsize_t(length));
    return call(nb::handle(st.pbkdf2_hmac), nb::handle(n_sha256.get()), secret, salt, iterations, size);
}

bool equal_in_constant_time(State &st, nb::handle a, nb::handle b) {
    return truth(call(nb::handle(st.compare_digest), a, b));
}

}  // namespace

nb::object password_argument(PyObject *module, PyObject *password) {
    if (password != Py_None) return nb::borrow(password);
    nb::object setting = get_attr(module, n_default_password);
    if (!PyUnicode_Check(setting.ptr()))
        raise(PyExc_TypeError, "default_password must be a str, not %.200s", Py_TYPE(setting.ptr())->tp_name);
    return setting;
}

nb::object password_digest(State &st, PyObject *module, PyObject *password) {
    nb::object iterations = get_attr(module, n_password_iterations);
    if (!PyLong_CheckExact(iterations.ptr()))
        raise(PyExc_TypeError, "password_iterations must be an int, not %.200s", Py_TYPE(iterations.ptr())->tp_name);
    nb::object salt = call(nb::handle(st.urandom), steal(PyLong_FromSsize_t(kSaltBytes)));
    nb::object key = derive_key(st, password, salt, iterations, kKeyBytes);
    nb::object count = steal(PyObject_Str(iterations.ptr()));
    std::string text(kHashScheme);
    text += '$';
    text += utf8(count);
    text += '$';
    text += to_hex(bytes_view(salt));
    text += '$';
    text += to_hex(bytes_view(key));
    return str(text);
}

bool password_matches(State &st, PyObject *stored, PyObject *password) {
    if (!PyUnicode_Check(stored)) return false;
    std::string_view text = utf8(stored);
    if (text.size() == 32 && is_lower_hex(text)) {
        return equal_in_constant_time(st, md5_text(utf8(password)), stored);
    }
    std::string_view parts[4];
    size_t count = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '$') continue;
        if (count == 4) return false;
        parts[count++] = text.substr(start, i - start);
        start = i + 1;
    }
    if (count != 4 || parts[0] != kHashScheme) return false;
    std::string_view rounds = parts[1];
    if (rounds.empty() || rounds.size() > 9 || rounds[0] == '0' ||
        !std::all_of(rounds.begin(), rounds.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    long iterations = 0;
    for (char ch : rounds) iterations = iterations * 10 + (ch - '0');
    std::string salt, key;
    if (!from_hex(parts[2], salt) || salt.empty() || !from_hex(parts[3], key) ||
        key.size() != static_cast<size_t>(kKeyBytes))
        return false;
    nb::object derived =
        derive_key(st, password, bytes_of(salt), steal(PyLong_FromLong(iterations)), kKeyBytes);
    return equal_in_constant_time(st, derived, bytes_of(key));
}

}  // namespace veltra::accbank
