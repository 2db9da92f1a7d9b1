// The telemetry chain sent to a loopback service: hashes, signatures, links and replies.
#include "internal/runner/telemetry.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "internal/runner/json.h"
#include "internal/testutil/loopback_server.h"

namespace kestrova::runner {
namespace {

using testutil::LoopbackServer;
using testutil::Received;
using testutil::Reply;

// The smallest reply that Send takes as success, for the tests whose subject is the request rather
// than the answer.
const char kOK[] = R"({"ok":true})";

// Each test starts with a new key pair and the same session. The fixture keeps no chain state: a
// test passes seq and the previous hash itself, so it can start, continue or repeat a chain at
// will.
class SendRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = GenerateKeyPair();
    // A fatal failure in SetUp keeps the test body from running, so no test signs with an unfilled
    // key.
    ASSERT_TRUE(pair) << pair.error().Text();
    keys = *pair;
    session.Token = "session-token";
    session.RunID = "run-7";
  }

  Client clientOf(const LoopbackServer& server) const {
    // This token differs from the session's, so a test can tell which header carried which.
    return Client{.API = server.Origin(), .Token = "runner-token"};
  }

  // Fixes the kind to "probe" for the tests that don't look at it, leaving only the chain position
  // and the body to vary.
  Result<Checkpoint> send(const Client& client, int64_t seq, std::string_view prev,
                          const Json& body) const {
    return Send(client, session, keys.privateKey, "probe", seq, prev, body);
  }

  KeyPair keys;
  Session session;
};

// Computes the expected hash directly with libsodium, apart from the code under test. The buffer
// holds two digits per byte and the closing NUL: 32 * 2 + 1 = 65.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The record as the service sees it: every member, in the order received.
Json parseRecord(const Received& r) {
  // With exceptions off, a malformed body gives a discarded value, which is not an object, so the
  // check below reports the text instead of the parser throwing.
  Json record = Json::parse(r.body, nullptr, false);
  EXPECT_TRUE(record.is_object()) << r.body;
  return record;
}

TEST_F(SendRecord, FirstRecordIsHashedSignedAndVerifiable) {
  // The private key is the seed followed by the public key.
  EXPECT_TRUE(
      std::equal(keys.publicKey.begin(), keys.publicKey.end(), keys.privateKey.begin() + 32));

  LoopbackServer server(200, kOK);
  const Json body{{"nonce", "n-1"}, {"people", 25}, {"note", "<ok> & done"}};
  // Calls Send directly because the helper would fix the kind. The empty previous hash marks the
  // start of a chain.
  auto cp = Send(clientOf(server), session, keys.privateKey, "hello", 0, "", body);
  ASSERT_TRUE(cp) << cp.error().Text();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/telemetry");
  EXPECT_EQ(r.Header("authorization"), "Bearer runner-token");
  EXPECT_EQ(r.Header("x-kestrova-session"), "session-token");
  EXPECT_EQ(r.Header("content-type"), "application/json");

  const Json record = parseRecord(r);
  std::vector<std::string> names;
  for (auto it = record.begin(); it != record.end(); ++it) names.push_back(it.key());
  // Comparing the whole list makes a missing, extra or reordered member fail.
  EXPECT_EQ(names, (std::vector<std::string>{"body", "hash", "kind", "prevHash", "runId", "seq",
                                             "signature", "token"}));
  EXPECT_EQ(record["kind"], "hello");
  EXPECT_EQ(record["prevHash"], "");
  // The type needs its own check, since the comparison with 0 would also accept 0.0.
  EXPECT_TRUE(record["seq"].is_number_integer());
  EXPECT_EQ(record["seq"], 0);
  EXPECT_EQ(record["runId"], "run-7");
  EXPECT_EQ(record["token"], "session-token");
  // The body travels as ordinary JSON, in the caller's order, HTML escaped.
  EXPECT_NE(
      r.body.find(R"("body":{"nonce":"n-1","people":25,"note":"\u003cok\u003e \u0026 done"})"),
      std::string::npos)
      << r.body;

  // The hash covers a line feed and the canonical body rebuilt from the wire.
  auto canon = canonical(record["body"]);
  ASSERT_TRUE(canon);
  EXPECT_EQ(*canon, R"({"nonce":"n-1","note":"<ok> & done","people":25})");
  const std::string hash = record["hash"].get<std::string>();
  // The previous hash goes before the line feed; here it is empty, so the hashed text starts with
  // the line feed itself.
  EXPECT_EQ(hash, sha256Hex("\n" + *canon));
  EXPECT_EQ(cp->Seq, 0);
  EXPECT_EQ(cp->Prev, "");
  EXPECT_EQ(cp->Hash, hash);

  // The signature is over the 64 hex characters, not the 32 digest bytes.
  const std::string sigText = record["signature"].get<std::string>();
  // Padded base64 writes 4 characters for every 3 bytes begun: 64 signature bytes make 22 groups,
  // or 88 characters.
  ASSERT_EQ(sigText.size(), 88u);
  unsigned char sig[crypto_sign_BYTES];
  size_t sigLen = 0;
  // With no end pointer given, the decoder fails unless it consumes the whole text, so trailing
  // characters are caught too.
  ASSERT_EQ(sodium_base642bin(sig, sizeof sig, sigText.data(), sigText.size(), nullptr, &sigLen,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(sigLen, sizeof sig);
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(hash.data()),
                                        hash.size(), keys.publicKey.data()),
            0);
  unsigned char digest[32];
  ASSERT_EQ(
      sodium_hex2bin(digest, sizeof digest, hash.data(), hash.size(), nullptr, nullptr, nullptr),
      0);
  EXPECT_NE(crypto_sign_verify_detached(sig, digest, sizeof digest, keys.publicKey.data()), 0);
}

TEST_F(SendRecord, SecondRecordNamesTheFirstHash) {
  LoopbackServer server(200, kOK);
  const Client client = clientOf(server);
  auto first = send(client, 0, "", Json{{"step", 1}});
  ASSERT_TRUE(first) << first.error().Text();
  auto second = send(client, 1, first->Hash, Json{{"step", 2}});
  ASSERT_TRUE(second) << second.error().Text();

  EXPECT_EQ(second->Seq, 1);
  EXPECT_EQ(second->Prev, first->Hash);
  // The input is the first record's 64 hex digits, a line feed and the canonical body, which is
  // how a change to one record would alter the hashes after it.
  EXPECT_EQ(second->Hash, sha256Hex(first->Hash + "\n" + R"({"step":2})"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json record = parseRecord(requests[1]);
  EXPECT_EQ(record["prevHash"], first->Hash);
  EXPECT_EQ(record["seq"], 1);
  EXPECT_EQ(record["hash"], second->Hash);
}

// Both sends use the same seq and previous hash, so only the bodies could make the hashes differ:
// the keys are in another order and 25 is given once as an integer and once as 25.0.
TEST_F(SendRecord, SameValueSameHashWhateverItsSpelling) {
  LoopbackServer server(200, kOK);
  const Client client = clientOf(server);
  auto a = send(client, 0, "", Json{{"b", 25}, {"a", "x"}});
  auto b = send(client, 0, "", Json{{"a", "x"}, {"b", 25.0}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Hash, b->Hash);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The wire keeps each caller's key order, so the equal hashes come from the canonical form and
  // not from identical request bodies. The second body also shows 25.0 written as 25.
  EXPECT_NE(requests[0].body.find(R"("body":{"b":25,"a":"x"})"), std::string::npos)
      << requests[0].body;
  EXPECT_NE(requests[1].body.find(R"("body":{"a":"x","b":25})"), std::string::npos)
      << requests[1].body;
}

// Arrays n levels deep: nested(2) is "[[]]".
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Only a reply whose "ok" is the boolean true counts; anything else fails
// with the reply's message.
TEST_F(SendRecord, Replies) {
  // A missing or null message reads as "<nil>", and one that is not a string is written as JSON.
  // The deepest accepted row has 511 arrays inside the reply's own object, 512 levels in all.
  struct Case {
    int status;
    std::string body;
    std::string wantError;
    bool succeeds = false;
  } cases[] = {
      {200, R"({"ok":true,"x":1})", "", true},
      {201, R"({"message":"m","ok":true})", "", true},
      {200, "{}", "<nil>"},
      {200, "", "<nil>"},
      {200, "null", "<nil>"},
      {200, R"({"ok":"true"})", "<nil>"},
      {200, R"({"OK":true})", "<nil>"},
      {200, R"({"ok":false,"message":"m"})", "m"},
      {200, R"({"ok":false,"message":null})", "<nil>"},
      {200, R"({"ok":false,"message":""})", ""},
      {200, R"({"message":42})", "42"},
      {200, R"({"message":{"why":["a<b",true]}})", R"({"why":["a<b",true]})"},
      {200, "[]", "json: cannot decode array into an object"},
      {200, "[{\"ok\":true}]", "json: cannot decode array into an object"},
      {200, "\"ok\"", "json: cannot decode string into an object"},
      {500, "", "500 Internal Server Error: "},
      {503, "  busy\n", "503 Service Unavailable: busy"},
      // A message as deep as a reply may be is written out; a deeper one is
      // refused as it is read, before anything walks it.
      {200, R"({"ok":false,"message":)" + nested(511) + "}", nested(511)},
      {200, R"({"ok":false,"message":)" + nested(200000) + "}",
       "json: the value is nested more than 512 levels deep"},
  };
  for (const auto& c : cases) {
    // The text is cut to 60 characters because one row's body holds 400,000 brackets.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    // A new server for each row gives it its own canned reply and a request count starting at
    // zero.
    LoopbackServer server(c.status, c.body);
    auto cp = send(clientOf(server), 3, "abc", Json{{"k", 1}});
    if (c.succeeds) {
      ASSERT_TRUE(cp) << cp.error().Text();
      // The checkpoint repeats the caller's position; the reply holds neither value.
      EXPECT_EQ(cp->Seq, 3);
      EXPECT_EQ(cp->Prev, "abc");
      continue;
    }
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error().Text(), c.wantError);
    // Exactly one request, also after 500 and 503: Send does not retry a failed record.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(SendRecord, BodyWithoutJSONFormIsNotSent) {
  LoopbackServer server(200, kOK);
  auto cp = send(clientOf(server), 0, "", Json{{"p95Ms", std::nan("")}});
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().Text(), "json: unsupported value: NaN");
  // The error comes before anything is sent, so the service never sees a record without a hash.
  EXPECT_TRUE(server.Requests().empty());
}

// The storage outlives the pair, so what the pair left behind can be read.
TEST(KeyPair, WipesThePrivateKeyWhenItEnds) {
  // A plain byte array has no alignment of its own to suit a KeyPair, hence the alignas.
  alignas(KeyPair) unsigned char storage[sizeof(KeyPair)];
  auto* pair = new (storage) KeyPair;
  // A nonzero fill makes the later zeros proof of wiping rather than memory that was zero already.
  pair->privateKey.fill(0xA5);
  pair->publicKey.fill(0x5A);
  // The key's place is taken as an offset while the pair is alive, so the check can go through the
  // storage and not through a destroyed object.
  const size_t keyAt =
      static_cast<size_t>(reinterpret_cast<unsigned char*>(pair->privateKey.data()) - storage);
  pair->~KeyPair();
  // Covers the whole private key, 32 bytes of seed and 32 of public key. The separate publicKey
  // member is not checked.
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(storage[keyAt + i], 0) << "byte " << i;
}

}  // namespace
}  // namespace kestrova::runner
