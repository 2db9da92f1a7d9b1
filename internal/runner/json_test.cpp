// The JSON writer and the canonical form against the shared vectors, and the readers' limits.
#include "internal/runner/json.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "internal/runner/telemetry.h"

namespace kestrova::runner {
namespace {

// The buffer starts as long as the text, which is always enough because base64 turns four
// characters into at most three bytes; the decoder reports the real length and the resize cuts off
// the rest. "YWJj" gets a 4-byte buffer, `len` becomes 3, and "abc" comes back.
std::string fromBase64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  size_t len = 0;
  // With no ignore set and no end pointer, a stray character or unread tail makes the decoder
  // fail. A function that returns a value cannot use ASSERT, so the failure is recorded and the
  // test runs on.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    ADD_FAILURE() << "bad base64 in the vectors: " << text;
  bytes.resize(len);
  return bytes;
}

// Every line of the shared vectors: the decoded input's canonical text and
// its first-record hash.
TEST(Canonical, SharedVectors) {
  // Binary mode keeps the platform from translating line endings inside the vectors.
  std::ifstream file(std::string(KESTROVA_VECTORS_DIR) + "/canonical.jsonl", std::ios::binary);
  ASSERT_TRUE(file) << "cannot open the vectors in " << KESTROVA_VECTORS_DIR;
  std::string line;
  int lineNo = 0;
  int cases = 0;
  while (std::getline(file, line)) {
    // Blank lines are counted too, so the number in a failure's trace matches the line in the
    // file, while `cases` counts just the vectors that were checked.
    ++lineNo;
    if (line.empty()) continue;
    SCOPED_TRACE("line " + std::to_string(lineNo) + ": " + line);
    // The `false` turns exceptions off: a malformed line gives a discarded value, which the next
    // assertion reports.
    const SortedJson vector = SortedJson::parse(line, nullptr, false);
    ASSERT_FALSE(vector.is_discarded());
    // The base64 form lets a vector hold bytes that a JSON string cannot carry, such as invalid
    // UTF-8.
    const std::string input = vector.contains("input_base64")
                                  ? fromBase64(vector["input_base64"].get<std::string>())
                                  : vector["input"].get<std::string>();
    auto generic = DecodeGeneric(input);
    ASSERT_TRUE(generic) << generic.error().Text();
    auto text = marshal(sortValue(*generic));
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, vector["canonical"].get<std::string>());
    // With an empty predecessor the hash covers a line feed followed by the canonical text.
    EXPECT_EQ(RecordHash("", *text), vector["sha256_first"].get<std::string>());
    ++cases;
  }
  // An empty or cut-off vector file would pass the loop without checking much, so at least 61
  // vectors must have run.
  EXPECT_GT(cases, 60);
}

// The writer as request bodies use it directly, before any canonical decode.
TEST(WriteJSON, Forms) {
  // The value has to be a double, since an integer -0 is plain 0 and would lose the sign.
  const double negZero = -0.0;
  struct Case {
    const char* name;
    Json value;
    WriteOptions options;
    std::string want;
  } cases[] = {
      {"integer", Json(25), {}, "25"},
      {"whole double", Json(25.0), {}, "25"},
      {"negative zero", Json(negZero), {}, "-0"},
      {"integer above 2^53 keeps its digits",
       Json(int64_t{9007199254740993}),
       {},
       "9007199254740993"},
      {"largest unsigned", Json(std::numeric_limits<uint64_t>::max()), {}, "18446744073709551615"},
      {"smallest integer", Json(std::numeric_limits<int64_t>::min()), {}, "-9223372036854775808"},
      {"fraction", Json(12.5), {}, "12.5"},
      {"html escaped",
       Json("<a href='x'>&</a>"),
       {},
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"html raw", Json("<&>"), {.escapeHTML = false}, R"("<&>")"},
      {"html escaped in keys", Json{{"<k>", 1}}, {}, R"({"\u003ck\u003e":1})"},
      {"control characters", Json("\x01\x1f\x7f\t"), {}, "\"\\u0001\\u001f\x7f\\t\""},
      {"line separators", Json("\xE2\x80\xA8\xE2\x80\xA9"), {}, R"("\u2028\u2029")"},
      {"stored member order", Json{{"b", 1}, {"a", 2}}, {}, R"({"b":1,"a":2})"},
      {"compact nesting",
       Json{{"a", Json::array({1, Json::object()})}, {"b", Json::array()}},
       {},
       R"({"a":[1,{}],"b":[]})"},
      {"indented",
       Json{{"a", 1},
            {"b", Json::array({1, "x"})},
            {"c", Json::object()},
            {"d", Json::array()},
            {"e", Json{{"f", nullptr}}}},
       {.indent = 2},
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n"
       "  \"e\": {\n    \"f\": null\n  }\n}"},
      {"indented scalar", Json(true), {.indent = 4}, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteJSON(c.value, c.options);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Bytes that are not UTF-8 go out as the escape, one per bad byte; after the
// canonical decode they are the raw U+FFFD character instead.
TEST(WriteJSON, InvalidUTF8) {
  const std::string r = "\xEF\xBF\xBD";
  // `wire` is what the writer gives directly; `canon` is the result after that text has been
  // decoded, where the six-character escape has become the three bytes of `r`. In "truncated
  // sequence", E2 82 starts a three-byte character but "Z" cannot continue it, so each of the two
  // bytes is replaced and "Z" survives.
  struct Case {
    const char* name;
    std::string text;
    std::string wire;
    std::string canon;
  } cases[] = {
      {"stray byte", "a\xFFz", R"("a\ufffdz")", "\"a" + r + "z\""},
      {"lone continuation", "\x80", R"("\ufffd")", "\"" + r + "\""},
      {"truncated sequence", "\xE2\x82Z", R"("\ufffd\ufffdZ")", "\"" + r + r + "Z\""},
      {"sequence cut by the end", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")",
       "\"x" + r + r + r + "\""},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")", "\"" + r + r + "\""},
      {"overlong three bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", "\"" + r + r + r + "\""},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", "\"" + r + r + r + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\"" + r + r + r + r + "\""},
      {"valid neighbours stay", "\xC3\xA9\xFF\xF0\x9F\x98\x80",
       "\"\xC3\xA9\\ufffd\xF0\x9F\x98\x80\"", "\"\xC3\xA9" + r + "\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Json holds the bad bytes as they are; replacing them is the work of the writer.
    auto wire = WriteJSON(Json(c.text));
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, c.wire);
    auto canon = canonical(Json(c.text));
    ASSERT_TRUE(canon) << canon.error().Text();
    EXPECT_EQ(*canon, c.canon);
    // A bad byte in a key is treated alike.
    auto key = canonical(Json{{c.text, 1}});
    ASSERT_TRUE(key) << key.error().Text();
    // `c.canon` already has its quotes, so it can stand as the key. For "stray byte" this is an
    // object whose one key is the quoted a, U+FFFD, z.
    EXPECT_EQ(*key, "{" + c.canon + ":1}");
  }
}

// The canonical form starts by encoding the value as a request body, so both calls must fail with
// the same text. The third case puts the number two levels down: the error names the number but
// not the path to it.
TEST(WriteJSON, NumbersWithoutJSONFormFail) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(std::nan("")), "json: unsupported value: NaN"},
      {Json(inf), "json: unsupported value: +Inf"},
      {Json{{"a", Json::array({1, -inf})}}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto wire = WriteJSON(c.value);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().Text(), c.want);
    auto canon = canonical(c.value);
    ASSERT_FALSE(canon);
    EXPECT_EQ(canon.error().Text(), c.want);
  }
}

// What the canonical decode does with texts our own writer never makes.
TEST(Canonical, DecodeEdges) {
  const std::string r = "\xEF\xBF\xBD";
  // In "high surrogate before a pair" the first escape is replaced alone, and the next two must
  // still join into one character. The exponent and string cases hold "-0" where it is not a
  // number of its own, so 1e-0 stays 1. In "negative integer", -9007199254740993 lies halfway
  // between two doubles and goes to the even one, -9007199254740992.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"lone high surrogate", R"("\ud800x")", "\"" + r + "x\""},
      {"lone low surrogate", R"("\uDC00")", "\"" + r + "\""},
      {"high surrogate before a pair", R"("\ud800\ud83d\ude00")", "\"" + r + "\xF0\x9F\x98\x80\""},
      {"surrogate in a key", R"({"\ud800":1})", "{\"" + r + "\":1}"},
      {"escaped quote before a surrogate", R"(["\"\ud800"])", "[\"\\\"" + r + "\"]"},
      {"negative zero everywhere", "[-0,-0e0,{\"a\":-0}]", R"([-0,-0,{"a":-0}])"},
      {"minus zero in an exponent", "[1e-0,2E-0]", "[1,2]"},
      {"minus zero inside a string", R"("-0")", R"("-0")"},
      {"integer beyond 64 bits", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {"negative integer", "-9007199254740993", "-9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto generic = DecodeGeneric(c.input);
    ASSERT_TRUE(generic) << generic.error().Text();
    auto text = marshal(sortValue(*generic));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

// The inputs are an empty text, an unclosed object, a trailing comma, a leading zero, an unknown
// escape and a cut-off literal. Just the words "parse error" are looked for, so the parser's
// details may vary.
TEST(Canonical, MalformedTextFailsWithTheParserMessage) {
  for (const char* input : {"", "{", "[1,]", "-01", "\"\\x\"", "nul"}) {
    SCOPED_TRACE(input);
    auto generic = DecodeGeneric(input);
    ASSERT_FALSE(generic);
    EXPECT_NE(generic.error().Text().find("parse error"), std::string::npos)
        << generic.error().Text();
  }
}

// Values nested as deep as kMaxDepth are read and written; deeper ones fail
// with an error, however deep they go, and nothing walks them.
TEST(ParseJSON, NestingIsBoundedWhenReadingAndWriting) {
  // The innermost array is empty and counts as a level: arrays(3) is [[[]]], three levels deep.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The 1 in the middle is a scalar and adds no level, so objects(2), {"a":{"a":1}}, is two levels
  // deep.
  const auto objects = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(n, '}');
  };
  // The bound is spelled out here and in the cases below, so a change to kMaxDepth must be made in
  // this test as well.
  const std::string tooDeep = "json: the value is nested more than 512 levels deep";
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  } cases[] = {
      {"512 arrays", arrays(512), true},
      {"513 arrays", arrays(513), false},
      {"200,000 arrays", arrays(200000), false},
      {"512 objects", objects(512), true},
      {"513 objects", objects(513), false},
      {"200,000 objects", objects(200000), false},
      {"200,000 arrays never closed", std::string(200000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto generic = DecodeGeneric(c.text);
    auto sorted = ParseSorted(c.text);
    auto ordered = parseJSON(c.text);
    // The arrays that are never closed must give the nesting error too, not a parse error, so the
    // bound has to act before the reader gets to the end of the text.
    if (!c.fits) {
      ASSERT_FALSE(generic);
      ASSERT_FALSE(sorted);
      ASSERT_FALSE(ordered);
      EXPECT_EQ(generic.error().Text(), tooDeep);
      EXPECT_EQ(sorted.error().Text(), tooDeep);
      EXPECT_EQ(ordered.error().Text(), tooDeep);
      // The three results hold errors here, and the checks below would dereference them.
      continue;
    }
    ASSERT_TRUE(generic && sorted && ordered);
    auto canon = marshal(sortValue(*generic));
    ASSERT_TRUE(canon) << canon.error().Text();
    // The input has no spaces and at most one key per object, so it is its own compact and
    // canonical form and must come back unchanged.
    EXPECT_EQ(*canon, c.text);
    auto wire = WriteJSON(*ordered);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(*wire, c.text);
  }

  // Values made in the program, one level past the bound and far past it.
  for (int depth : {513, 200000}) {
    SCOPED_TRACE(depth);
    // The outermost array is level one, so the loop starts at 1: for a depth of 513 it adds 512
    // arrays.
    Json value = Json::array();
    Json* inner = &value;
    // `inner` moves to the array just added. No array gets a second element, so nothing is
    // reallocated under the pointer.
    for (int i = 1; i < depth; ++i) inner = &inner->emplace_back(Json::array());
    auto wire = WriteJSON(value);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().Text(), tooDeep);
    auto canon = canonical(value);
    ASSERT_FALSE(canon);
    EXPECT_EQ(canon.error().Text(), tooDeep);
    // `marshal` gets a hand-built value because DecodeGeneric would refuse text this deep, and the
    // writer's own bound would go untested.
    SortedJson generic = SortedJson::array();
    SortedJson* in = &generic;
    for (int i = 1; i < depth; ++i) in = &in->emplace_back(SortedJson::array());
    auto marshalled = marshal(generic);
    ASSERT_FALSE(marshalled);
    EXPECT_EQ(marshalled.error().Text(), tooDeep);
  }
}

// A reply keeps the order of its members; a repeated key keeps its first
// place and its last value, as in the ordered map.
TEST(ParseJSON, RepliesKeepTheirMemberOrder) {
  // "b" comes first with 1 and again with 4: it must stay in front of "a" and hold 4. The inner
  // "y" before "x" shows that nested objects keep their order too.
  auto parsed = parseJSON(R"({"b":1,"a":{"y":2,"x":3},"b":4,"c":[5]})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto text = WriteJSON(*parsed);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"b":4,"a":{"y":2,"x":3},"c":[5]})");
  auto malformed = parseJSON("{\"a\":");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Text().starts_with("json: parse error")) << malformed.error().Text();
}

// A record built in field order hashes like the same value written sorted;
// the wire form keeps the field order and the integer spelling.
TEST(Canonical, RecordOrderAndIntegersOnlyShowOnTheWire) {
  // The keys are out of alphabetical order on purpose, and `big` is 2^53 + 1, the first positive
  // integer a double cannot hold. On the wire it keeps its last digit 3; the canonical form reads
  // it as a double and ends in 2.
  const Json record{{"virtualUsers", 25},
                    {"note", "The app did not start."},
                    {"p95Ms", 12.5},
                    {"scale", Json::array()},
                    {"big", int64_t{9007199254740993}}};
  auto wire = encode(record);
  ASSERT_TRUE(wire);
  EXPECT_EQ(
      *wire,
      R"({"virtualUsers":25,"note":"The app did not start.","p95Ms":12.5,"scale":[],"big":9007199254740993})");
  auto canon = canonical(record);
  ASSERT_TRUE(canon);
  EXPECT_EQ(
      *canon,
      R"({"big":9007199254740992,"note":"The app did not start.","p95Ms":12.5,"scale":[],"virtualUsers":25})");
}

}  // namespace
}  // namespace kestrova::runner
