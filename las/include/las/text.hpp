// The UTF-8 checks and the plain float text of the whole project: the LAS layer's messages, the
// tile index's text columns, the escaping of paths and the geometries' messages all use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace las::text {

// Where UTF-8 decoding of a byte string stops: `valid_up_to` bytes are valid; then either the
// input ended inside a sequence (error_length 0) or error_length bytes form an invalid
// sequence. error_length is -1 when the whole input is valid.
struct Utf8Status {
  size_t valid_up_to = 0;
  int error_length = -1;
  [[nodiscard]] bool ok() const { return error_length < 0; }
};
[[nodiscard]] Utf8Status check_utf8(std::span<const uint8_t> bytes);
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index
// {}"
[[nodiscard]] std::string utf8_error_text(const Utf8Status& status);
// Decodes, replacing each maximal invalid sequence (or a truncated final one) by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const uint8_t> bytes);

// The well-formed UTF-8 sequence at the start of `text` (no overlong forms, no surrogates,
// nothing above U+10FFFF): its length with the code point, or 0 when none starts there.
[[nodiscard]] size_t decode_code_point(std::string_view text, char32_t& code_point);

// Shortest round-trip decimal without exponent; whole numbers without a decimal point;
// NaN, inf, -inf.
[[nodiscard]] std::string display_double(double value);

}  // namespace las::text
