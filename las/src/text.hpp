// Text helpers of the LAS layer: the fixed-width text fields of headers and VLRs and number
// renderings used inside messages (the UTF-8 checks and the plain float text are in las/text.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "las/error.hpp"
#include "las/text.hpp"

namespace las::text {

// A header text field: the bytes before the first zero, which must be followed by zeros only,
// and must be ASCII.
[[nodiscard]] Result<std::string> read_field(std::span<const uint8_t> field);
// A header text field (system identifier, generating software): the bytes before the first
// zero, which must be ASCII. Bytes after that zero are not looked at: real writers leave stray
// memory there, and refusing such a tile would drop its points from every extraction.
[[nodiscard]] Result<std::string> read_header_text(std::span<const uint8_t> field);
// A VLR text field: as read_field when that succeeds, else the whole field decoded lossily.
[[nodiscard]] std::string read_field_lossy(std::span<const uint8_t> field);
// Writes text zero-padded into the field; "string is too long for a slice of length {}: {}".
[[nodiscard]] Result<void> write_field(std::string_view text, std::span<uint8_t> field);

// "[1, 2, 3]"
[[nodiscard]] std::string byte_list(std::span<const uint8_t> bytes);

// Shortest round-trip with at least one fractional digit (1.0); exponent form (1e16, 1.5e-5)
// when the magnitude is at least 1e16 or below 1e-4.
[[nodiscard]] std::string debug_double(double value);
[[nodiscard]] std::string debug_float(float value);

}  // namespace las::text
