/*
 * Turns failing checks into thrown CheckFailure values and builds the texts that failure reports
 * show: the two-value comparison report and the quoted form of text values.
 */
#include "checkrun/check.hpp"

#include <cstdio>

namespace checkrun {

void fail(std::string message, SourcePosition where) {
  throw CheckFailure(std::move(message), where);
}

// With op "==", no message and debug texts 1 and 2, the result is "assertion `left == right`
// failed", then "  left: 1" and " right: 2", labels padded to line up.
std::string comparison_report(std::string_view op, std::string_view message, std::string_view left,
                              std::string_view right) {
  std::string out = "assertion `left ";
  out += op;
  out += " right` failed";
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  out += "\n  left: ";
  out += left;
  out += "\n right: ";
  out += right;
  return out;
}

namespace detail {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become hex escapes, so byte 0x01 shows as \x01; bytes from
        // 0x80 up pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace detail
}  // namespace checkrun
