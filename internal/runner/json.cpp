// The JSON writer, the canonical form and the readers of JSON with sorted members.
#include "internal/runner/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"

namespace kestrova::runner {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

const std::string& tooDeep() {
  static const std::string text =
      "json: the value is nested more than " + std::to_string(kMaxDepth) + " levels deep";
  return text;
}

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when
// the byte there does not start one (DecodeRune's strict reading: no overlong
// forms, encoded surrogates or values above U+10FFFF).
size_t runeLength(std::string_view s, size_t i) { return DecodeRune(s.substr(i)).length; }

// ECMAScript's Number-to-String layout over the shortest round-trip digits,
// except that negative zero keeps its sign.
Result<> appendNumber(std::string& out, double x) {
  if (std::isnan(x)) return Fail("json: unsupported value: NaN");
  if (std::isinf(x))
    return Fail(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return {};
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return Fail("json: cannot format number");
  // buf holds [-]d[.ddd]e(+|-)XX
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // the value is 0.<digits> times 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return {};
}

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = runeLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some JavaScript readers.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<':
      case '>':
      case '&':
        if (escapeHTML) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// One writer for both value types: `Json` keeps insertion order and
// `SortedJson` key order, so iterating an object is already the order to write.
template <class J>
class Writer {
 public:
  explicit Writer(WriteOptions options) : options_(options) {}

  Result<> write(const J& v, int depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null: out += "null"; return {};
      case T::boolean: out += v.template get<bool>() ? "true" : "false"; return {};
      case T::number_integer: out += std::to_string(v.template get<int64_t>()); return {};
      case T::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return {};
      case T::number_float: return appendNumber(out, v.template get<double>());
      case T::string:
        appendString(out, v.template get_ref<const std::string&>(), options_.escapeHTML);
        return {};
      case T::array: return writeArray(v, depth);
      case T::object: return writeObject(v, depth);
      case T::binary: return Fail("json: unsupported type: binary");
      case T::discarded: break;
    }
    return Fail("json: unsupported value: discarded");
  }

  std::string out;

 private:
  void newline(int depth) {
    if (options_.indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(depth), ' ');
  }

  Result<> writeArray(const J& v, int depth) {
    if (depth >= kMaxDepth) return Fail(tooDeep());
    if (v.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      if (auto r = write(element, depth + 1); !r) return r;
    }
    newline(depth);
    out += ']';
    return {};
  }

  Result<> writeObject(const J& v, int depth) {
    if (depth >= kMaxDepth) return Fail(tooDeep());
    if (v.empty()) {
      out += "{}";
      return {};
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      appendString(out, it.key(), options_.escapeHTML);
      out += options_.indent > 0 ? ": " : ":";
      if (auto r = write(it.value(), depth + 1); !r) return r;
    }
    newline(depth);
    out += '}';
    return {};
  }

  WriteOptions options_;
};

// Builds a value from the parser's events without recursion, refusing to
// open a container past kMaxDepth. For Json, whose objects keep insertion
// order in a vector that looks keys up one by one, each open object keeps
// an index of its keys, so a reply of many members is read in one pass.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit Builder(bool numbersAsDoubles) : doubles_(numbersAsDoubles) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool b) { return put(J(b)); }
  bool number_integer(number_integer_t n) {
    return doubles_ ? put(J(static_cast<double>(n))) : put(J(n));
  }
  bool number_unsigned(number_unsigned_t n) {
    return doubles_ ? put(J(static_cast<double>(n))) : put(J(n));
  }
  bool number_float(number_float_t x, const string_t&) { return put(J(x)); }
  bool string(string_t& s) { return put(J(std::move(s))); }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Level& level = open_.back();
    auto& members = *level.value->template get_ptr<typename J::object_t*>();
    if constexpr (std::is_same_v<J, Json>) {
      // The vector underneath: the map's own emplace would search every key.
      auto& vec = static_cast<typename J::object_t::Container&>(members);
      auto [it, fresh] = level.index.try_emplace(k, vec.size());
      if (fresh) vec.emplace_back(std::move(k), J());
      slot_ = &vec[it->second].second;
    } else {
      slot_ = &members[std::move(k)];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const typename J::exception& e) {
    error_ = e.what();
    return false;
  }

  J root;
  std::string error_;  // why the parse stopped; the parser's text or tooDeep()

 private:
  struct Level {
    J* value;
    std::unordered_map<std::string, size_t> index;  // Json only: key -> member position
  };

  // Where a new value goes: the root, the end of the open array, or the
  // member whose key came last. A container's address stays valid while it
  // is open, since its parent grows only after it closes.
  J* place(J&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    J& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = *parent.template get_ptr<typename J::array_t*>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& v) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = tooDeep();
      return false;
    }
    J* at = place(std::move(v));
    open_.push_back(Level{at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool doubles_;
  std::vector<Level> open_;
  J* slot_ = nullptr;
};

// Runs the parser over `text` with a Builder; the error is the builder's.
template <class J>
Result<J> build(std::string_view text, bool numbersAsDoubles, bool whole = true) {
  Builder<J> builder(numbersAsDoubles);
  try {
    if (J::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/whole,
                     /*ignore_comments=*/false))
      return std::move(builder.root);
  } catch (const std::exception& e) {  // allocation failures; the parser itself reports by event
    return Fail(std::string("json: ") + e.what());
  }
  return Fail(builder.error_.empty() ? std::string("json: cannot parse") : builder.error_);
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
Error withoutExceptionName(const Error& e) {
  if (e.Text() == tooDeep()) return e;
  std::string_view what = e.Text();
  if (size_t end = what.find("] "); what.starts_with("[") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return Error("json: " + std::string(what));
}

bool isHex4(std::string_view s, size_t i) {
  if (s.size() < i + 4) return false;
  for (size_t k = i; k < i + 4; ++k)
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

unsigned hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
  return v;
}

// Rewrites `text` so that the JSON parser yields the generic value: bytes
// that are not valid UTF-8 become U+FFFD (the parser would reject them),
// \u escapes of unpaired surrogates become \ufffd (likewise), and a bare
// "-0" becomes "-0.0" so that it reads as a double and keeps its sign.
std::string prepare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = runeLength(text, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == 'u' && isHex4(text, i + 2)) {
          const unsigned cp = hex4(text, i + 2);
          const bool high = cp >= 0xD800 && cp <= 0xDBFF;
          const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
          if (high && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
              isHex4(text, i + 8) && hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
          } else if (high || low) {
            out += "\\ufffd";
            i += 6;
          } else {
            out.append(text, i, 6);
            i += 6;
          }
          continue;
        }
        // Keep an escaped quote from ending the string here.
        if (static_cast<unsigned char>(text[i + 1]) < 0x80) {
          out.append(text, i, 2);
          i += 2;
          continue;
        }
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (out.empty() || (out.back() != 'e' && out.back() != 'E')) &&
               (i + 2 == text.size() ||
                std::string_view(".eE0123456789").find(text[i + 2]) == std::string_view::npos)) {
      out += "-0.0";
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

Result<std::string> WriteJSON(const Json& value, WriteOptions options) {
  Writer<Json> w(options);
  if (auto r = w.write(value, 0); !r) return std::unexpected(r.error());
  return std::move(w.out);
}

Result<Json> parseJSON(std::string_view text) {
  auto parsed = build<Json>(text, /*numbersAsDoubles=*/false);
  if (!parsed) return Fail(withoutExceptionName(parsed.error()));
  return parsed;
}

Result<SortedJson> ParseSorted(std::string_view text) {
  auto parsed = build<SortedJson>(text, /*numbersAsDoubles=*/false);
  if (!parsed) return Fail(withoutExceptionName(parsed.error()));
  return parsed;
}

Result<SortedJson> ParseSortedFirst(std::string_view text) {
  auto parsed = build<SortedJson>(text, /*numbersAsDoubles=*/false, /*whole=*/false);
  if (!parsed) return Fail(withoutExceptionName(parsed.error()));
  return parsed;
}

Result<SortedJson> DecodeGeneric(std::string_view text) {
  // Every number is held as a double, so the builder converts integers as
  // they are read.
  return build<SortedJson>(prepare(text), /*numbersAsDoubles=*/true);
}

SortedJson sortValue(const SortedJson& value) {
  // SortedJson objects are std::maps keyed by std::string, whose comparison is
  // unsigned byte by byte: every object is in order as it stands.
  return value;
}

Result<std::string> marshal(const SortedJson& value) {
  Writer<SortedJson> w(WriteOptions{.escapeHTML = false, .indent = 0});
  if (auto r = w.write(value, 0); !r) return std::unexpected(r.error());
  return std::move(w.out);
}

Result<std::string> canonical(const Json& value) {
  auto text = encode(value);
  if (!text) return std::unexpected(text.error());
  auto generic = DecodeGeneric(*text);
  if (!generic) return std::unexpected(generic.error());
  return marshal(sortValue(*generic));
}

}  // namespace kestrova::runner
