// Our JSON writer and the canonical form that telemetry hashes cover.
//
// Writing rules shared by every form: strings escape the double quote, the
// backslash, \b \t \n \f \r, every other character below U+0020 as \u00xx,
// U+2028 and U+2029; bytes that are not valid UTF-8 become \ufffd; all else
// goes out as its own UTF-8 bytes. Integers are plain decimal digits; doubles
// take the fewest digits that read back as the same double, in plain
// notation from 1e-6 up to (not including) 1e21 and in exponent notation
// (1e+21, 1.5e-7) outside it; negative zero is "-0". Objects are written in
// the order their members are stored (see internal/base/json.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kestrova::runner {

// The deepest nesting of arrays and objects that is read or written. Our
// own values stay within a few levels; a deeper one from outside is refused
// with an error rather than walked, which would take a frame of the stack
// per level.
inline constexpr int kMaxDepth = 512;

struct WriteOptions {
  bool escapeHTML = true;  // "<", ">" and "&" as \u003c, \u003e and \u0026
  int indent = 0;          // spaces per level; 0 writes compact JSON
};

// Writes `value`, with no line feed after it. Indented output puts each
// member and element on its own line, a space after each colon, and writes
// empty objects and arrays as {} and []. Fails on a NaN or infinite number
// (and on a binary value, which has no JSON form), and on a value nested
// more than kMaxDepth levels deep.
Result<std::string> WriteJSON(const Json& value, WriteOptions options = {});

// A request body: compact, with HTML characters escaped.
inline Result<std::string> encode(const Json& value) { return WriteJSON(value); }

// Parses JSON text from outside (a reply of the service) into a Json whose
// objects keep their members in the order of the text; a repeated key keeps
// its first place and takes its last value. Time grows with the length of
// the text alone, however many members an object has. Text nested more than
// kMaxDepth levels deep fails, and so does malformed text, with the
// parser's message after "json: ".
Result<Json> parseJSON(std::string_view text);

// The same into a SortedJson: objects ordered by key, the last duplicate
// winning.
Result<SortedJson> ParseSorted(std::string_view text);

// The first JSON value of `text` into a SortedJson, as ParseSorted does; what
// follows the value is not read.
Result<SortedJson> ParseSortedFirst(std::string_view text);

// Decodes `text` into the generic value the canonical form is defined over:
// every number the double its text denotes (the sign of -0 kept), objects
// keyed by the bytes of their keys with the last duplicate winning, and bytes
// that are not valid UTF-8 replaced by U+FFFD, one for each such byte; a \u
// escape of an unpaired surrogate also reads as U+FFFD. Malformed text fails
// with the parser's message; text nested more than kMaxDepth levels deep
// fails too.
Result<SortedJson> DecodeGeneric(std::string_view text);

// Returns `value` with every object at every depth arranged in ascending byte
// order of its keys; arrays keep their element order.
SortedJson sortValue(const SortedJson& value);

// The compact canonical text of a generic value: no HTML escaping, no line
// feed at the end.
Result<std::string> marshal(const SortedJson& value);

// The canonical bytes of `value`: encoded as a request body, decoded into the
// generic value, sorted and written with `marshal`.
Result<std::string> canonical(const Json& value);

}  // namespace kestrova::runner
