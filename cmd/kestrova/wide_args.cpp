// Conversion of the UTF-16 command line to the UTF-8 that the program uses inside.
#include "cmd/kestrova/wide_args.h"

#include <cstdint>

namespace kestrova::cmd {

// Decodes UTF-16 one code point at a time and writes each as one to four UTF-8 bytes; the list
// form below applies this to the arguments in order and stops at the first failure, so a caller
// gets the whole list or only an error.
Result<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Exact for ASCII only; other text can need up to three bytes a unit, and the string then grows.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end test comes first so that text[i + 1] is never read past the view.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        return Fail("a high surrogate at unit " + std::to_string(i) + " has no low surrogate");
      // Each half carries ten bits: D83D DE80 gives 0x10000 + 0xF400 + 0x280 = 0x1F680.
      c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t{text[i + 1]} - 0xDC00);
      // Steps over the low half, which the next pass would otherwise refuse as unpaired.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return Fail("a low surrogate at unit " + std::to_string(i) + " has no high surrogate");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits 3, then the low six, 0x29.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Result<std::vector<std::string>> ArgsToUtf8(const std::vector<std::u16string_view>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto arg = Utf16ToUtf8(args[i]);
    if (!arg) return Fail(Error::Wrap("argument " + std::to_string(i + 1) + " is not valid text: ",
                                      std::move(arg.error())));
    out.push_back(std::move(*arg));
  }
  return out;
}

}  // namespace kestrova::cmd
