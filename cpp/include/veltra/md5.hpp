// veltra/md5.hpp: the MD5 message digest (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltra {

/// The 16-byte MD5 digest of `data`.
std::array<uint8_t, 16> md5(std::string_view data) noexcept;

/// The digest written as 32 lower-case hexadecimal digits into `out`.
void md5_hex(std::string_view data, char out[32]) noexcept;

}  // namespace veltra
