// Tests of the API client against loopback servers: routes, headers,
// replies, redirects and the errors of each operation.
#include "internal/runner/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/http.h"
#include "internal/runner/json.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/raw_server.h"

namespace kestrova::runner {
namespace {

using testutil::LoopbackServer;
using testutil::RawServer;
using testutil::Received;
using testutil::Reply;

// The key bytes 0, 1, ..., 31 and their standard padded Base64.
constexpr std::array<uint8_t, 32> kKey = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// Ten groups of three bytes give 40 characters; the two bytes left over give three more and one
// "=", 44 in all.
constexpr const char* kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The least that EnsureApp accepts: `ok` true and a slug that is not empty. The tests that expect
// "my-app" depend on this text.
constexpr const char* kAppOK = R"({"ok":true,"slug":"my-app"})";
// The least that Open accepts is `ok` true and a token; the nonce is there so that a second
// decoded field can be checked.
constexpr const char* kSessionOK = R"({"ok":true,"token":"sess-1","nonce":"n-1"})";

// Answers each route as a working service would.
Reply serviceReply(const Received& r) {
  // Matching the end of the path lets the same service answer under any prefix, such as
  // "/certify/api/apps" or "/next/api/apps".
  if (r.path.ends_with("/api/apps")) return {200, kAppOK};
  if (r.path.ends_with("/api/sessions")) return {200, kSessionOK};
  // Ping and the telemetry post land here. Neither caller reads the body, so the status alone
  // makes them succeed.
  return {200, R"({"ok":true})"};
}

// HTTP stays null in the client returned, so its requests run with the default options. A test
// that needs a stop has to build its Client itself.
Client clientOf(const LoopbackServer& server, std::string token = "tok-1") {
  return Client{server.Origin(), std::move(token)};
}

// Fixes every argument of Open, for the tests that are about the reply or the transport and not
// about the request body.
Result<> openWith(const Client& client, Session& session) {
  return client.Open("my-app", "full", kKey, Json::object(), "0123456789abcdef0123456789abcdef",
                     session);
}

// `n` arrays, one inside the other.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Runs `call` on a task of its own and ends the test program when it has
// not returned within `limit`, so that a test fails rather than hangs.
template <class F>
void withinDeadline(std::chrono::seconds limit, F call) {
  // The explicit launch policy matters: a deferred task would never start under wait_for, which
  // would report it as not ready and end the program.
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << limit.count() << " s";
    // _Exit flushes no stdio buffers, so the failure text must be pushed out first. Returning
    // instead would not help: the destructor of a future made by std::async waits for its task, so
    // the test would hang after all.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Waits no longer here, but rethrows on the test's own thread whatever the call threw.
  done.get();
}

// The operations, each as one call that may fail.
struct Operation {
  // Used in traces and also compared: two tests recognise the operation "Ping" by this text,
  // because its errors are worded differently.
  const char* name;
  std::function<Result<>(const Client&)> call;
};

// The order is part of the contract. Tests pair the i-th recorded request with the i-th operation,
// so a new entry also needs a row in their tables of expected values.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"Ping", [](const Client& c) { return c.Ping(); }},
      {"EnsureApp",
       [](const Client& c) -> Result<> {
         // The slug is dropped so that all operations share the result type Result<>; only the
         // error is passed on.
         if (auto slug = c.EnsureApp("app", "about"); !slug) return Fail(slug.error());
         return {};
       }},
      {"Open",
       [](const Client& c) {
         // A session for this call alone; callers of the table look at nothing but success or the
         // error.
         Session s;
         return openWith(c, s);
       }},
      {"post with a session",
       [](const Client& c) { return c.post("/api/telemetry", "sess-1", Json::object(), nullptr); }},
  };
  return ops;
}

TEST(ClientTest, RoutesGoUnderThePathPrefixOfTheOrigin) {
  LoopbackServer server(serviceReply);
  Client client{server.Origin() + "/certify", "tok-1"};
  // Each operation sends exactly one request here, and ASSERT stops at the first failure, so the
  // recorded requests line up with the operations by index.
  for (const Operation& op : operations()) ASSERT_TRUE(op.call(client)) << op.name;

  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/certify/api/runner/whoami"},
      {"POST", "/certify/api/apps"},
      {"POST", "/certify/api/sessions"},
      {"POST", "/certify/api/telemetry"},
  };
  auto got = server.Requests();
  // Must hold before the loop, which indexes `got` by the positions of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(operations()[i].name);
    EXPECT_EQ(got[i].method, want[i].first);
    EXPECT_EQ(got[i].path, want[i].second);
  }
}

TEST(ClientTest, SendsOnlyTheHeadersEachRequestNeeds) {
  struct Want {
    bool contentType;
    bool session;
  };
  // One row per operation, in table order: Ping has no body and so no content type, EnsureApp and
  // Open post without a session, and the last post carries one.
  const std::vector<Want> wants = {{false, false}, {true, false}, {true, false}, {true, true}};
  // The second pass has an empty token, for which the header must be missing altogether and not be
  // sent as a bare "Bearer ".
  for (const std::string token : {"tok-1", ""}) {
    LoopbackServer server(serviceReply);
    for (const Operation& op : operations()) ASSERT_TRUE(op.call(clientOf(server, token)));
    auto got = server.Requests();
    ASSERT_EQ(got.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(std::string(operations()[i].name) + ", token \"" + token + "\"");
      const Received& r = got[i];
      if (token.empty()) {
        EXPECT_FALSE(r.Has("authorization"));
      } else {
        EXPECT_EQ(r.Header("authorization"), "Bearer tok-1");
      }
      EXPECT_EQ(r.Has("content-type"), wants[i].contentType);
      if (wants[i].contentType) {
        EXPECT_EQ(r.Header("content-type"), "application/json");
      }
      EXPECT_EQ(r.Has("x-kestrova-session"), wants[i].session);
      if (wants[i].session) {
        EXPECT_EQ(r.Header("x-kestrova-session"), "sess-1");
      }
      // The client sets neither header, so neither may be added by the layers beneath it.
      EXPECT_FALSE(r.Has("user-agent"));
      EXPECT_FALSE(r.Has("expect"));
    }
  }
}

TEST(ClientTest, EnsureAppSendsNameAndSummaryWithHTMLEscaped) {
  LoopbackServer server(200, kAppOK);
  auto slug = clientOf(server).EnsureApp("<a&b>", "A shop.");
  ASSERT_TRUE(slug) << slug.error().Text();
  EXPECT_EQ(*slug, "my-app");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, R"({"name":"\u003ca\u0026b\u003e","summary":"A shop."})");
}

TEST(ClientTest, OpenSendsSortedMembersAndKeepsTheHardwareOrder) {
  LoopbackServer server(200, kSessionOK);
  Json hardware = Json::object();
  // Deliberately not in name order: sorting would put cpuModel first and os last, so a body that
  // sorted nested objects too would fail the comparison below.
  hardware["os"] = "linux";
  hardware["cpuModel"] = "Some CPU";
  hardware["memoryMb"] = 8192;
  Session session;
  auto opened = clientOf(server).Open("my-app", "sample", kKey, hardware, "ab12", session);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(session.Token, "sess-1");
  EXPECT_EQ(session.Nonce, "n-1");

  ASSERT_EQ(server.Requests().size(), 1u);
  // The whole body is compared as text, which pins the member order as well as the values:
  // appSlug, hardware, machineId, publicKey, tier outside, and the insertion order inside
  // hardware.
  EXPECT_EQ(server.Requests()[0].body,
            std::string(R"({"appSlug":"my-app","hardware":{"os":"linux","cpuModel":"Some CPU",)") +
                R"("memoryMb":8192},"machineId":"ab12","publicKey":")" + kKeyBase64 +
                R"(","tier":"sample"})");
  EXPECT_EQ(std::string(kKeyBase64).size(), 44u);
}

TEST(ClientTest, PingJudgesTheStatusAndFailsWithTheTrimmedBodyAlone) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  // The rows around 300 show that Ping looks at the body only on failure: 299 passes with text
  // that is not JSON, while 403 with an empty body fails with an empty error text.
  const Case cases[] = {
      {401, "  denied \n", false, "denied"},
      {403, "", false, ""},
      {500, "\t{\"message\":\"down\"}\r\n", false, R"({"message":"down"})"},
      {200, "<html><body>Hello</body></html>", true, ""},
      {204, "", true, ""},
      {299, "not json at all", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The handler refers to `c`, which outlives the server because the server is local to this
    // pass of the loop.
    LoopbackServer server([&](const Received&) { return Reply{c.status, c.body, "text/html"}; });
    auto pinged = clientOf(server).Ping();
    ASSERT_EQ(pinged.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(pinged.error().Text(), c.text);
    }
  }
}

// A reply with `n` members besides ok and slug, about 12 bytes each.
std::string manyMembers(int n) {
  // Left without its closing brace, so that each further member can be appended with a leading
  // comma.
  std::string body = R"({"ok":true,"slug":"many")";
  char member[32];
  for (int i = 0; i < n; ++i) {
    // For i = 0 this writes ,"m000000":0, which is 12 characters. The names differ for every i, so
    // no member replaces another, and none of them matches a field of the reply.
    std::snprintf(member, sizeof member, ",\"m%06d\":0", i);
    body += member;
  }
  return body + "}";
}

TEST(ClientTest, EnsureAppReplies) {
  struct Case {
    int status;
    std::string body;
    // Also selects the branch in the loop below, so a row that should succeed must name the slug
    // it expects.
    std::string slug;  // empty: the call fails with `text`
    std::string text;
  };
  // The rows follow the order of judgement: the status comes first, so a 400 with a good slug
  // still fails; then parsing; then the member types; and last `ok` and the slug. An empty body
  // and "null" both leave the reply null, which decodes without error into unset fields and so
  // ends as a refusal.
  const Case cases[] = {
      {200, kAppOK, "my-app", ""},
      {201, R"({"OK":true,"Slug":"caps","extra":[1,2]})", "caps", ""},
      {500, "", "", "500 Internal Server Error: "},
      {404, "  no such route\n", "", "404 Not Found: no such route"},
      {400, R"({"ok":true,"slug":"ignored"})", "",
       R"(400 Bad Request: {"ok":true,"slug":"ignored"})"},
      {200, "{}", "", "The app name was refused."},
      {200, "", "", "The app name was refused."},
      {200, "null", "", "The app name was refused."},
      {200, R"({"ok":true,"slug":""})", "", "The app name was refused."},
      {200, R"({"ok":true,"slug":null})", "", "The app name was refused."},
      {200, R"({"ok":false,"slug":"x","message":"That name is taken."})", "",
       "That name is taken."},
      {200, R"({"ok":true,"slug":5})", "",
       R"(json: cannot decode number into member "slug" of type string)"},
      {200, "[]", "", "json: cannot decode array into an object"},
      // 512 levels in all, the object being the first.
      {200, R"({"ok":true,"slug":"deep","x":)" + nested(511) + "}", "deep", ""},
      {200, R"({"ok":true,"slug":"deep","x":)" + nested(512) + "}", "",
       "json: the value is nested more than 512 levels deep"},
      {200, nested(200000), "", "json: the value is nested more than 512 levels deep"},
      {200, manyMembers(40000), "many", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    LoopbackServer server(c.status, c.body);
    auto slug = clientOf(server).EnsureApp("app", "");
    if (!c.slug.empty()) {
      ASSERT_TRUE(slug) << slug.error().Text();
      EXPECT_EQ(*slug, c.slug);
    } else {
      ASSERT_FALSE(slug);
      EXPECT_EQ(slug.error().Text(), c.text);
      // The service did answer, so no refusal or decoding error may be classed as a failure to
      // reach it.
      EXPECT_FALSE(slug.error().Is(ErrorKind::Transport));
    }
  }
}

TEST(ClientTest, EnsureAppFailsWithTheParserErrorOnABodyThatIsNotJSON) {
  LoopbackServer server(200, "<html>ok</html>");
  auto slug = clientOf(server).EnsureApp("app", "");
  ASSERT_FALSE(slug);
  // Only the prefix is pinned, since the rest of the parser's wording is not a matter for the
  // client. Ping would accept this same reply, as it never parses a body.
  EXPECT_TRUE(slug.error().Text().starts_with("json: ")) << slug.error().Text();
}

// Members are read in one pass: a reply of 300,000 members, close to the
// cap, takes a moment, not the minutes that a search per member would.
TEST(ClientTest, AReplyOfManyMembersIsReadInOnePass) {
  // The frame is 25 bytes and each member 12, so the body has 25 + 300,000 * 12 = 3,600,025 bytes,
  // below the cap of 4,194,304.
  const std::string body = manyMembers(300000);
  // Past the cap the call would fail because of the size, and the time of reading the members
  // would not be tested.
  ASSERT_LT(body.size(), http::kMaxReplyBytes);
  LoopbackServer server(200, body);
  // An ASSERT inside the lambda leaves only the lambda; the failure is still recorded for the
  // test.
  withinDeadline(std::chrono::seconds(60), [&] {
    auto slug = clientOf(server).EnsureApp("app", "");
    ASSERT_TRUE(slug) << slug.error().Text();
    EXPECT_EQ(*slug, "many");
  });
}

// A reply is read up to 4 MiB; one byte more and the call fails, whatever
// the status.
TEST(ClientTest, RepliesAreReadUpToTheirCap) {
  // Builds a valid reply of exactly `size` bytes: 31 of prefix, size - 33 of filler and 2 to close
  // it. A `size` below 33 would make the unsigned subtraction wrap around.
  const auto padded = [](size_t size) {
    std::string body = R"({"ok":true,"slug":"big","pad":")";
    body.append(size - body.size() - 2, 'x');
    return body + "\"}";
  };
  struct Case {
    const char* name;
    int status;
    size_t size;
    bool fits;
  } cases[] = {
      {"exactly the cap", 200, http::kMaxReplyBytes, true},
      {"one byte more", 200, http::kMaxReplyBytes + 1, false},
      {"a refusal past the cap", 500, http::kMaxReplyBytes + 1, false},
      {"far past the cap", 200, 3 * http::kMaxReplyBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = padded(c.size);
    LoopbackServer server(c.status, body);
    auto slug = clientOf(server).EnsureApp("app", "");
    // Ping ignores the body of a good reply, yet the cap applies to it too, because the limit is
    // enforced while the reply is read and before the status is judged.
    auto pinged = clientOf(server).Ping();
    if (c.fits) {
      ASSERT_TRUE(slug) << slug.error().Text();
      EXPECT_EQ(*slug, "big");
      EXPECT_TRUE(pinged);
      continue;
    }
    ASSERT_FALSE(slug);
    // The text is the same for the 500 row: the size error takes the place of the status line.
    EXPECT_EQ(slug.error().Text(),
              "Post \"" + server.Origin() + "/api/apps\": the reply is larger than 4 MiB");
    EXPECT_FALSE(slug.error().Is(ErrorKind::Transport));
    ASSERT_FALSE(pinged);
    // Without the "API unreachable: " prefix, which Ping adds only to transport and timeout
    // errors.
    EXPECT_EQ(pinged.error().Text(), "Get \"" + server.Origin() +
                                         "/api/runner/whoami\": the reply is larger than 4 MiB");
  }
}

TEST(ClientTest, OpenReplies) {
  struct Case {
    int status;
    std::string body;
    std::string text;  // empty: success
    Session want;      // what the call hands back either way
  };
  // The first row fills Session by position, so it depends on the order in which the fields are
  // declared. The others show what a failure leaves behind: `ok` true without a token is still a
  // refusal and keeps OK set, a refused token stays in the session, and a 401 leaves everything
  // empty because the reply is never decoded.
  const Case cases[] = {
      {200,
       R"({"OK":true,"Token":"t-1","Nonce":"n","seed":"s","RUNID":"r","expiresAt":"e"})",
       "",
       {"t-1", "n", "s", "r", "e", "", true}},
      {204, "", "session was refused", {.Message = "session was refused"}},
      {200,
       R"({"ok":true})",
       "session was refused",
       {.Message = "session was refused", .OK = true}},
      {200,
       R"({"ok":false,"token":"t","message":"Tier closed."})",
       "Tier closed.",
       {.Token = "t", .Message = "Tier closed."}},
      // The fields around a member of the wrong type are still decoded.
      {200,
       R"({"token":"t","ok":"true","nonce":"n"})",
       R"(json: cannot decode string into member "ok" of type boolean)",
       {.Token = "t", .Nonce = "n"}},
      {401, "bad token\n", "401 Unauthorized: bad token", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    LoopbackServer server(c.status, c.body);
    // Starts with old values so that a row expecting empty fields proves that Open resets the
    // session before anything else.
    Session session{.Token = "stale", .Message = "stale"};
    auto opened = openWith(clientOf(server), session);
    ASSERT_EQ(opened.has_value(), c.text.empty());
    if (!opened) {
      EXPECT_EQ(opened.error().Text(), c.text);
    }
    // Compared after failures as well, since callers may read Message and the other fields of a
    // refused session.
    EXPECT_EQ(session.Token, c.want.Token);
    EXPECT_EQ(session.Nonce, c.want.Nonce);
    EXPECT_EQ(session.Seed, c.want.Seed);
    EXPECT_EQ(session.RunID, c.want.RunID);
    EXPECT_EQ(session.ExpiresAt, c.want.ExpiresAt);
    EXPECT_EQ(session.Message, c.want.Message);
    EXPECT_EQ(session.OK, c.want.OK);
  }
}

TEST(ClientTest, PostDecodesIntoDestOnlyWhenThereIsABody) {
  LoopbackServer empty(200, "");
  // A string, which no JSON object from the service could be mistaken for, so any write to `dest`
  // would show.
  Json dest = "untouched";
  ASSERT_TRUE(clientOf(empty).post("/api/telemetry", "", Json::object(), &dest));
  EXPECT_EQ(dest, "untouched");

  LoopbackServer full(200, R"({"ok":true,"b":1,"a":2})");
  // The same `dest` is used again, now holding a string: the parsed reply replaces it whole and is
  // not merged into it.
  ASSERT_TRUE(clientOf(full).post("/api/telemetry", "", Json::object(), &dest));
  // "b" stays ahead of "a", so parsing keeps the members in the order received.
  EXPECT_EQ(dest.dump(), R"({"ok":true,"b":1,"a":2})");
  // With no destination, post returns before it parses, and the reply body is ignored.
  EXPECT_TRUE(clientOf(full).post("/api/telemetry", "", Json::object(), nullptr));
}

TEST(ClientTest, PostFailsWithTheEncoderErrorAndSendsNothing) {
  LoopbackServer server(200, "{}");
  Json body = Json::object();
  // JSON has no notation for NaN, so encoding fails. post encodes before it builds the request,
  // which is why the server must see nothing.
  body["x"] = std::numeric_limits<double>::quiet_NaN();
  auto sent = clientOf(server).post("/api/telemetry", "", body, nullptr);
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().Text().empty());
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTest, AnUnreachableServiceIsATransportError) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort());
  Client client{origin, "tok-1"};

  auto pinged = client.Ping();
  ASSERT_FALSE(pinged);
  // Refers into `pinged`, which therefore has to stay alive and unchanged for the checks below.
  const Error& err = pinged.error();
  const std::string prefix = "API unreachable: Get \"" + origin + "/api/runner/whoami\": ";
  EXPECT_TRUE(err.Text().starts_with(prefix)) << err.Text();
  // Some reason must follow the prefix; its wording depends on the system, so it is not pinned.
  EXPECT_GT(err.Text().size(), prefix.size());
  EXPECT_TRUE(err.Is(ErrorKind::Transport));
  ASSERT_NE(err.Cause(), nullptr);
  // The wrapper adds its prefix and nothing more: the cause keeps the full original text.
  EXPECT_EQ("API unreachable: " + err.Cause()->Text(), err.Text());

  // post hands the transport error on unchanged.
  auto slug = client.EnsureApp("app", "");
  ASSERT_FALSE(slug);
  EXPECT_TRUE(slug.error().Text().starts_with("Post \"" + origin + "/api/apps\": "))
      << slug.error().Text();
  EXPECT_TRUE(slug.error().Is(ErrorKind::Transport));
  Session session;
  auto opened = openWith(client, session);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("Post \"" + origin + "/api/sessions\": "));
}

// An origin that does not read as a URL at all fails as the request is
// built; one that reads as a URL but names no host, or a scheme other than
// http and https, fails as the request is sent, like an address nobody
// answers at.
TEST(ClientTest, AnOriginThatIsNotAnHTTPAddressFailsBeforeSending) {
  // Listens on the port that several of the origins name, so a request sent in spite of a bad
  // origin would be recorded and fail the last check.
  LoopbackServer server(serviceReply);
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string origin;
    // Whether the origin reads as a URL. It decides the rest: true means a transport error raised
    // at sending, false an "invalid URL" error that names no method.
    bool parses;
    std::string why;  // the end of the error's text
  };
  const Case cases[] = {
      {"://bad", false, "missing protocol scheme"},
      {"not a url", false, "invalid character in the URL"},
      {"127.0.0.1:" + port, false, "first path segment in URL cannot contain colon"},
      {"http://127.0.0.1:" + port + "/a b", false, "invalid character in the URL"},
      {"http://127.0.0.1:" + port + "/%zz", false, "invalid URL escape \"%zz\""},
      {"http://[::1", false, "missing ']' in host"},
      {"http://127.0.0.1:99999", false, "invalid port \":99999\" after host"},
      {"http://127.0.0.1:8x", false, "invalid port \":8x\" after host"},
      {"http://exa mple.org", false, "invalid character in the URL"},
      {"", true, "unsupported protocol scheme \"\""},
      {"localhost:" + port, true, "unsupported protocol scheme \"localhost\""},
      {"http://", true, "no host in request URL"},
      {"http:///certify", true, "no host in request URL"},
      {"http:/127.0.0.1:" + port, true, "no host in request URL"},
      {"http:///127.0.0.1:" + port, true, "no host in request URL"},
      {"ftp://127.0.0.1:" + port, true, "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc", true, "unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Client client{c.origin, "tok-1"};
    for (const Operation& op : operations()) {
      SCOPED_TRACE(op.name);
      auto done = op.call(client);
      ASSERT_FALSE(done);
      const Error& err = done.error();
      EXPECT_TRUE(err.Text().ends_with(": " + c.why)) << err.Text();
      EXPECT_EQ(err.Is(ErrorKind::Transport), c.parses) << err.Text();
      // Compares the characters; comparing the two const char pointers would test addresses.
      const bool ping = std::string_view(op.name) == "Ping";
      // Both conditions are needed: a URL that does not parse is no transport error, so even Ping
      // passes it on without its prefix.
      EXPECT_EQ(err.Text().starts_with("API unreachable: "), c.parses && ping) << err.Text();
      if (!c.parses) {
        EXPECT_TRUE(err.Text().starts_with("invalid URL \"" + c.origin + "/api/")) << err.Text();
      } else if (ping) {
        EXPECT_EQ(err.Text(), "API unreachable: Get \"" + c.origin + "/api/runner/whoami\": " + c.why);
      } else {
        EXPECT_TRUE(err.Text().starts_with("Post \"" + c.origin + "/api/")) << err.Text();
      }
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTest, AHeaderValueWithALineBreakIsNotSent) {
  LoopbackServer server(serviceReply);
  // Written out as it stands, the session value would end its own line and start a second header,
  // "X-Other: 1".
  auto sent =
      clientOf(server).post("/api/telemetry", "sess\r\nX-Other: 1", Json::object(), nullptr);
  ASSERT_FALSE(sent);
  // A lone line feed at the very end of the token is enough to have the request refused.
  EXPECT_FALSE(clientOf(server, "tok\n").Ping());
  EXPECT_TRUE(server.Requests().empty());
}

// A server whose replies may carry a Location header.
class RedirectingServer {
 public:
  // All routes are registered before the listening thread starts. The port is bound on the calling
  // thread, so Origin is valid at once, and the constructor returns only when the server runs, so
  // that a test cannot connect too early.
  RedirectingServer() {
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // The first path segment selects the scenario: tests use it as the path prefix of the client's
    // origin, and the client appends its usual route.
    server_.Get(
        "/ping-denied/api/runner/whoami",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/denied", 302); });
    server_.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(" gone elsewhere ", "text/plain");
    });
    server_.Get("/ping-ok/api/runner/whoami", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/fine", 301);
    });
    server_.Get("/fine", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // 307 and 308 keep the method and the body, so the targets "/broken" and "/registered" are
    // registered for POST.
    server_.Post("/app-fails/api/apps", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/broken", 307);
    });
    server_.Post("/app-ok/api/apps", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/registered", 308);
    });
    server_.Post("/broken",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // Captures this, so the object must stay where it was built while the server runs.
    server_.Post("/registered", [this](const httplib::Request& req, httplib::Response& res) {
      redirectedBody_ = req.body;
      res.set_content(kAppOK, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RedirectingServer() {
    // Must come before the join: listen_after_bind returns only once the server is stopped.
    // Without the join, destroying the running thread would end the program.
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written on a server thread when "/registered" is asked for; read it only after the call that
  // was redirected there has returned.
  std::string redirectedBody_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientTest, RedirectsAreFollowedAndTheFinalStatusCounts) {
  RedirectingServer server;
  const auto client = [&](const std::string& prefix) {
    return Client{server.Origin() + prefix, "t"};
  };

  EXPECT_TRUE(client("/ping-ok").Ping());
  auto denied = client("/ping-denied").Ping();
  ASSERT_FALSE(denied);
  // The text comes from the 403 page at the end of the redirect, trimmed, and not from the 302
  // before it.
  EXPECT_EQ(denied.error().Text(), "gone elsewhere");

  auto failed = client("/app-fails").EnsureApp("app", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "500 Internal Server Error: ");

  auto slug = client("/app-ok").EnsureApp("app", "about");
  ASSERT_TRUE(slug) << slug.error().Text();
  EXPECT_EQ(*slug, "my-app");
  // The body sent to the first address arrives again, unchanged, at the second.
  EXPECT_EQ(server.redirectedBody_, R"({"name":"app","summary":"about"})");

  // Endless redirects stop after a bounded number and count as unreachable.
  auto looped = http::Do({"GET", server.Origin() + "/loop", {}, {}});
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().Is(ErrorKind::Transport));
}

// A redirect is followed only within the origin. Anywhere else, another
// port, another spelling of the host or another scheme, the headers and
// the record stay here, and the redirect is the reply, judged by its status.
TEST(ClientTest, RedirectsToAnotherOriginAreNotFollowed) {
  // Answers every route with success, so an operation that did follow a redirect to it would
  // succeed and be caught twice: by its result and by the recorded request.
  LoopbackServer elsewhere(serviceReply);
  struct Case {
    const char* name;
    int status;
    // Where the redirect points, before "/next" and the path asked for.
    std::function<std::string(const LoopbackServer& here)> base;
    bool followed;
  };
  // The cases hold references to this string and to `port`, so both are declared ahead of them and
  // live as long.
  const std::string other = elsewhere.Origin();
  const auto port = [](const LoopbackServer& here) { return std::to_string(here.Port()); };
  const std::vector<Case> cases = {
      {"307 to another port", 307, [&](const LoopbackServer&) { return other; }, false},
      {"308 to another port", 308, [&](const LoopbackServer&) { return other; }, false},
      {"302 to another port", 302, [&](const LoopbackServer&) { return other; }, false},
      {"to another name of this host", 307,
       [&](const LoopbackServer& here) { return "http://localhost:" + port(here); }, false},
      {"to https on this port", 307,
       [&](const LoopbackServer& here) { return "https://127.0.0.1:" + port(here); }, false},
      {"to an address that does not parse", 307, [](const LoopbackServer&) { return "http://[x"; },
       false},
      {"to this origin in capitals", 307,
       [&](const LoopbackServer& here) { return "HTTP://127.0.0.1:" + port(here); }, true},
      {"to a path of this origin", 308, [](const LoopbackServer&) { return ""; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server because the handler reads it, and filled in after, because the
    // address may contain the port the server was given. No request is sent in between.
    std::string base;
    LoopbackServer here([&](const Received& r) {
      // The second hop: "/next/api/apps" ends like the plain route, so it gets the working answer
      // and the redirect is not repeated.
      if (r.path.starts_with("/next/")) return serviceReply(r);
      return Reply{c.status, " moved \n", "text/plain", {{"Location", base + "/next" + r.path}}};
    });
    base = c.base(here);
    for (const Operation& op : operations()) {
      SCOPED_TRACE(op.name);
      auto done = op.call(clientOf(here));
      if (c.followed) {
        EXPECT_TRUE(done) << done.error().Text();
        continue;
      }
      ASSERT_FALSE(done);
      const std::string statusLine = std::to_string(c.status) + " " +
                                     std::string(http::StatusText(c.status));
      // For a 307 that is "moved" from Ping and "307 Temporary Redirect: moved" from the others:
      // the redirect is judged like any other status of 300 or more.
      EXPECT_EQ(done.error().Text(),
                std::string_view(op.name) == "Ping" ? "moved" : statusLine + ": moved");
    }
    // A followed redirect costs two requests for each operation, 8 in all; one that is not
    // followed costs 4.
    EXPECT_EQ(here.Requests().size(), operations().size() * (c.followed ? 2 : 1));
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A service that holds its answer (a stalled proxy, a service under load):
// a stop asked for meanwhile ends every request at once, rather than at its
// 30-second limit, as a transport failure; a stop asked for before sends
// nothing at all.
TEST(ClientTest, AStopEndsARequestThatWaitsForItsReply) {
  // Shorter than the 30-second request limit, so if a stop had no effect the held answer would
  // arrive and the call would succeed instead of timing out.
  constexpr auto kHeld = std::chrono::seconds(20);
  std::atomic<bool> released{false};
  std::atomic<int> arrived{0};
  LoopbackServer server([&](const Received& r) {
    // Counted before the wait begins, since the stopper thread takes this as the sign that the
    // request is in the handler.
    ++arrived;
    for (auto until = std::chrono::steady_clock::now() + kHeld;
         !released && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return serviceReply(r);
  });
  // Lets the held handlers go before the server waits for them, on every
  // way out of the test.
  struct Release {
    // Declared after the server and so destroyed before it; in the other order the server could
    // wait for handlers that nobody has released.
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{released};
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // A new one for each operation, because a stop stays in force once asked for, as the second
    // call below relies on.
    StopRequest stop;
    const http::Options options{.stop = &stop};
    // The client keeps only the pointer, so `options` and `stop` must outlive each call made with
    // it.
    const Client client{server.Origin(), "tok-1", &options};
    // Taken before either the stopper or the call starts; read later, it might already include the
    // request being waited for.
    const int before = arrived;
    std::thread stopper([&] {
      // Gives up after 10 seconds, so that the thread can be joined even if no request ever
      // arrives.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           arrived == before && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
      stop.Request();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<> done;
    // Ends the program if the stop is ignored and the call hangs; `done` lives outside so that the
    // result can be checked afterwards.
    withinDeadline(std::chrono::seconds(30), [&] { done = op.call(client); });
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(ErrorKind::Transport)) << done.error().Text();
    EXPECT_NE(done.error().Text().find("stopped"), std::string::npos) << done.error().Text();
    // Well before the held answer, however loaded the machine.
    EXPECT_LT(took, kHeld / 4) << std::chrono::duration<double>(took).count() << " s";

    // The stop is still set, so the same client must now fail without its request reaching the
    // handler.
    const int sent = arrived;
    EXPECT_FALSE(op.call(client));
    EXPECT_EQ(arrived, sent) << "a request went out after the stop";
  }
}

TEST(ClientTest, ABodyCutShortIsUsedAsFarAsItCame) {
  {
    // The header promises 100 bytes but 9 come. The status is known by then, so the reply is
    // judged by it and the short body still serves as the error text.
    RawServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n  denied ");
    auto pinged = Client{server.Origin(), "t"}.Ping();
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().Text(), "denied");
  }
  {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>");
    // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in the initialiser would split the macro's argument.
    EXPECT_TRUE((Client{server.Origin(), "t"}.Ping()));
  }
}

TEST(ClientTest, AReplyWithoutHeadersIsUnreachable) {
  // With no status line there is nothing to judge, so this counts as a transport failure, unlike a
  // reply whose body alone is cut short.
  RawServer server("");
  auto pinged = Client{server.Origin(), "t"}.Ping();
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().Is(ErrorKind::Transport));
  EXPECT_TRUE(pinged.error().Text().starts_with("API unreachable: ")) << pinged.error().Text();
}

TEST(ClientTest, StatusLineIsTheReceivedOneOrTheStandardPhrase) {
  RawServer server("HTTP/1.1 503 Resting Now\r\nContent-Length: 4\r\n\r\nzzz\n");
  auto slug = Client{server.Origin(), "t"}.EnsureApp("app", "");
  ASSERT_FALSE(slug);
  // The server's own phrase is kept in place of the standard "Service Unavailable"; post then adds
  // the trimmed body.
  EXPECT_EQ(slug.error().Text(), "503 Resting Now: zzz");

  // A phrase that was received wins, even an odd one such as "Oops". Where it is empty, as in
  // HTTP/2 and HTTP/3, the standard phrase is filled in. 599 has none, so the result ends with the
  // space after the number.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\n", "401 Unauthorized"},
      {"HTTP/1.0 500 Oops\r\n", "500 Oops"},
      {"HTTP/2 404 \r\n", "404 Not Found"},
      {"HTTP/3 503 \r\n", "503 Service Unavailable"},
      {"HTTP/2 599 \r\n", "599 "},
  };
  for (const auto& [received, want] : cases) {
    SCOPED_TRACE(received);
    EXPECT_EQ(http::statusLineOf(received), want);
  }
}

}  // namespace
}  // namespace kestrova::runner
