// Escaping of paths for log records; the table of escaped code points is generated from the
// Unicode Character Database by tools/gen_escape_table.py.
#include "pipeline/quote_path.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "las/text.hpp"

namespace quarrix_core::pipeline {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "pipeline/escape_table.inc"
};

// Finds the last range whose first is at most the code point, then checks the code point against
// that range's last. With ranges {5,9} and {20,30}, 7 gives true, 12 gives false because the
// nearest range ends at 9, and 3 gives false because no range starts at or below it. This relies
// on the table being sorted by first with no overlaps.
bool must_escape(char32_t code_point) {
  const auto* after = std::upper_bound(
      std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kEscapedRanges) && code_point <= std::prev(after)->last;
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out;
  // Room for the two quotes only; escapes may grow the string past this.
  out.reserve(path.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t code_point = 0;
    const std::size_t length = las::text::decode_code_point(path.substr(pos), code_point);
    // A byte that starts no decodable code point is written as \x and two uppercase hex digits, so
    // 0xFF becomes \xFF, and decoding resumes at the next byte.
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(path[pos]));
      ++pos;
      continue;
    }
    switch (code_point) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      // A NUL inside the view is written out visibly rather than ending the text.
      case U'\0':
        out += "\\0";
        break;
      default:
        if (must_escape(code_point)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                         static_cast<std::uint32_t>(code_point));
        } else {
          // The source bytes are copied as they stand rather than re-encoded.
          out.append(path.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarrix_core::pipeline
