// Small text helpers: UTF-8 runes, trimming, case folding, whole numbers and
// sentences.
#include "internal/base/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestrova {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte length of the white space rune that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if ((static_cast<uint8_t>(s[end - n]) & 0xC0) == 0x80) continue;  // inside a sequence
    const Rune r = DecodeRune(s.substr(end - n, n));
    if (r.length == n) return isSpaceRune(r.value) ? n : 0;
  }
  return 0;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  // The lead byte fixes the length and the range of the second byte; the
  // narrowed ranges are what shut out overlong forms, surrogates and values
  // past U+10FFFF.
  size_t n = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s.substr(begin));
    if (r.length == 0 || !isSpaceRune(r.value)) break;
    begin += r.length;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string FormatWhole(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // x - floor(x) is exact for every double, so the tie test sees the true
  // value; at 2^52 and beyond every double is whole already.
  double whole = std::floor(x);
  const double rest = x - whole;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2) != 0)) whole += 1;
  if (whole == 0) whole = std::copysign(0.0, x);
  // With no digits after the point, to_chars writes the whole number's exact
  // digits and has nothing left to round.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, whole, std::chars_format::fixed, 0);
  if (ec != std::errc()) return "nan";  // cannot happen: 400 bytes hold any double's digits
  return std::string(text, end);
}

std::string Sentence(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

}  // namespace kestrova
