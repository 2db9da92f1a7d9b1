// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

// One character decoded from UTF-8.
struct Rune {
  char32_t value = 0;
  size_t length = 0;  // bytes it took; 0 when the text does not start with one
};

// Decodes the UTF-8 sequence at the start of `s`. Only the shortest form of a
// scalar value counts: overlong forms, encoded surrogates (U+D800..U+DFFF),
// values above U+10FFFF, stray continuation bytes and sequences cut short all
// give length 0, as does an empty `s`.
Rune DecodeRune(std::string_view s);

// Removes leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return, and the Unicode white space
// characters written in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not well-formed
// UTF-8 are not white space, whatever value a lax decoder would give them.
std::string_view TrimSpace(std::string_view s);

// Removes every trailing "/".
std::string_view TrimSlash(std::string_view s);

// `s` as a sentence: its first letter in capitals (ASCII only) and a full
// stop at its end. An error's text is written as a clause ("the zip has to
// be under 200 MB"); a page shows it as a sentence.
std::string Sentence(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// `x` rounded to a whole number, an exact half to the even neighbour, in
// decimal without a decimal point: what "%.0f" prints under glibc, made here
// so that every C library gives the same text. The rounding is decided on
// the exact binary value, so 2.5 gives "2" and 0.49999999999999994 gives
// "0". A negative value that rounds to zero keeps its sign ("-0"); NaN and
// the infinities give "nan", "inf" and "-inf".
std::string FormatWhole(double x);

}  // namespace kestrova
