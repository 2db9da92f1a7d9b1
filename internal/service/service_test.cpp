// The stand-in service as the runner meets it: sessions, telemetry chains and
// refusals, and its program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/client.h"
#include "internal/runner/json.h"
#include "internal/runner/telemetry.h"
#include "internal/service/server.h"
#include "internal/testutil/child.h"

namespace kestrova::service {
namespace {

// Drives the service over real loopback HTTP with the runner's own client, and checks both the
// replies and what the service shows afterwards. The fixture starts a fresh service for each test;
// a test registers an app, opens a session, and then sends records in which each carries the hash
// of the one accepted before it. Results are read back through the runs JSON and the HTML page, so
// a test covers the whole way from client to store to view. The ServiceProgram tests at the end
// run the built program as a child process instead.
constexpr const char* kToken = "runner-token-1";
// Store::Open copies the machine id into the run without examining it.
constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// A service on a system-chosen loopback port, and a runner client for it.
class ServiceAPI : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no apps, sessions or refusals carry
  // over. A fatal failure here keeps the test body from running against a service that did not
  // start.
  void SetUp() override { ASSERT_TRUE(service_.Start()); }

  // The token is a parameter so that a test can also call with one the service must refuse.
  runner::Client client(std::string token = kToken) const {
    return runner::Client{service_.Origin(), std::move(token)};
  }

  // Registers `app` and opens a session for `keys`.
  runner::Session open(const runner::KeyPair& keys, const std::string& app = "My App") {
    // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a Session cannot do.
    auto slug = client().EnsureApp(app, "A test app.");
    EXPECT_TRUE(slug) << (slug ? "" : slug.error().Text());
    runner::Session session;
    // If registration failed, the empty slug lets the call go ahead and fail as an unregistered
    // app, rather than reading a value that is not there.
    auto opened = client().Open(slug.value_or(""), "full", keys.publicKey, Json::object(), kMachine,
                                session);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
    return session;
  }

  // Sends no Authorization header: the page and the run list are read without the runner token.
  httplib::Result get(const std::string& path) {
    httplib::Client http("127.0.0.1", service_.Port());
    return http.Get(path);
  }

  // The service lists runs newest first, so element 0 belongs to the session opened last. A bad
  // reply gives a null value, on which the callers' lookups compare unequal instead of throwing.
  SortedJson newestRun() {
    auto res = get("/certify/api/runs");
    EXPECT_TRUE(res && res->status == 200);
    // With exceptions off, unreadable text parses to a discarded value, which the is_object tests
    // below turn away.
    SortedJson runs = SortedJson::parse(res ? res->body : "", nullptr, false);
    EXPECT_TRUE(runs.is_object() && !runs["runs"].empty());
    return runs.is_object() && !runs["runs"].empty() ? runs["runs"][0] : SortedJson();
  }

  Service service_{Options{.token = kToken}};
};

// Makes a new pair on each call, so two calls never stand for the same signer. A failed generation
// is reported and an empty pair returned.
runner::KeyPair keys() {
  auto pair = runner::GenerateKeyPair();
  EXPECT_TRUE(pair);
  return pair.value_or(runner::KeyPair{});
}

// The figures follow from the arguments: 25 users and a p95 of 12.5 give 100 completed requests
// and a p99 of 25. Whole numbers and fractions are mixed, so the canonical number form is
// exercised both ways.
Json probeBody(int users, double p95) {
  return Json{{"virtualUsers", users}, {"completedRequests", 4 * users}, {"wallClockMs", 120},
              {"cpuPercent", -1},      {"p50Ms", 3.25},                 {"p95Ms", p95},
              {"p99Ms", p95 * 2},      {"errorRate", 0}};
}

// The views take the verdict from "breakingPoint" and the findings from "security". The
// virtualUsers here adds no chart point, since only probe records do.
Json finishBody() {
  // The finding's title, status and detail reach the page and the JSON; its id does not.
  Json finding = {{"id", "weak"}, {"title", "Common password literal"}, {"status", "fail"},
                  {"detail", "A common password is written in the source."}};
  return Json{{"virtualUsers", 100}, {"completedRequests", 0}, {"wallClockMs", 0},
              {"cpuPercent", -1},    {"p95Ms", 30.5},          {"p99Ms", 61},
              {"errorRate", 0},      {"scale", Json::array()}, {"breakingPoint", "It held."},
              {"limitations", Json::array()}, {"excluded", Json::array()},
              {"security", Json::array({finding})}};
}

// Sends a whole run of hello, two probes and finish as sequences 0 to 3, then checks that the JSON
// and the page agree on it.
TEST_F(ServiceAPI, ValidChainIsAcceptedAndShownVerified) {
  const runner::KeyPair k = keys();
  const runner::Session session = open(k);
  ASSERT_FALSE(session.Nonce.empty());
  const runner::Client c = client();
  ASSERT_TRUE(c.Ping());

  // The first record has no predecessor, so the chain starts from an empty hash; the store expects
  // the same while a run has no records.
  std::string prev;
  int64_t seq = 0;
  // prev and seq move on only after a record was accepted. The ASSERT leaves just this lambda, so
  // after a failure the later sends still run and report failures of their own.
  auto send = [&](const char* kind, const Json& body) {
    auto sent = runner::Send(c, session, k.privateKey, kind, seq, prev, body);
    ASSERT_TRUE(sent) << kind << ": " << sent.error().Text();
    prev = sent->Hash;
    ++seq;
  };
  // The hello must repeat the nonce that Open handed out, which ties the chain to this session.
  send("hello", Json{{"nonce", session.Nonce}});
  send("probe", probeBody(25, 12.5));
  send("probe", probeBody(100, 30.5));
  send("finish", finishBody());

  // Read before the late record below is sent: that refusal is counted against the run and would
  // turn "verified" to false.
  SortedJson run = newestRun();
  EXPECT_EQ(run["app"], "My App");
  EXPECT_EQ(run["slug"], "my-app");
  EXPECT_EQ(run["tier"], "full");
  EXPECT_EQ(run["runId"], session.RunID);
  EXPECT_EQ(run["records"], 4);
  EXPECT_EQ(run["verified"], true);
  EXPECT_EQ(run["verdict"], "It held.");
  EXPECT_EQ(run["findings"][0]["title"], "Common password literal");
  // Fatal on a wrong size, because the next lines index into the array.
  ASSERT_EQ(run["probes"].size(), 2u);
  EXPECT_EQ(run["probes"][1]["virtualUsers"], 100);
  // 12.5 has an exact binary form, so comparing for equality holds after the trip through JSON.
  EXPECT_EQ(run["probes"][0]["p95Ms"], 12.5);

  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("It held."), std::string::npos);
  EXPECT_NE(page->body.find("Verified."), std::string::npos);
  // A chart is drawn only when some probe has a positive crowd, so this also shows that the probes
  // reached the page.
  EXPECT_NE(page->body.find("<svg"), std::string::npos);

  // Nothing follows a finish record.
  auto late = runner::Send(c, session, k.privateKey, "probe", seq, prev, probeBody(250, 1));
  // The sequence, 4, and the predecessor are both right for a next record, so the finish is the
  // only ground left for refusing it.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "the run is already finished");
}

// A record as the runner builds it, for the cases to spoil.
struct Draft {
  // token and runID have no default and must come from an open session, or the record fails before
  // the check a case is after.
  std::string token, runID, kind = "probe";
  // The place right after the hello; cases that send the session's first record set it to 0.
  int64_t seq = 1;
  std::string prev;  // the hello's hash unless a case changes it
  Json body = probeBody(25, 12.5);
  // Not owned, and it must be set before build, which dereferences it. The key pair has to outlive
  // the draft.
  const runner::KeyPair* signer = nullptr;
  std::string header;  // the session header; the token unless a case changes it
};

// Hashes and signs whatever the draft holds, so a spoilt draft is still consistent in itself and
// gets past the hash and signature checks. The hash is made from the predecessor and the body
// alone; kind, seq, runId and token can change without disturbing it.
Json build(const Draft& d) {
  auto canon = runner::canonical(d.body);
  EXPECT_TRUE(canon);
  const std::string hash = runner::RecordHash(d.prev, canon.value_or(""));
  unsigned char sig[crypto_sign_BYTES];
  // The signature is over the characters of the hash text, not over the body; the store verifies
  // the same bytes.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(hash.data()), hash.size(),
                       d.signer->privateKey.data());
  // The macro's length includes the closing NUL: 64 signature bytes make 88 characters, so the
  // buffer has 89.
  char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  return Json{{"body", d.body},   {"hash", hash},      {"kind", d.kind},      {"prevHash", d.prev},
              {"runId", d.runID}, {"seq", d.seq},      {"signature", b64},    {"token", d.token}};
}

// Gives each case one fault and expects the reason belonging to that fault. The store stops at its
// first failing check, so a case must be right in everything tested earlier.
TEST_F(ServiceAPI, EachFaultyRecordIsRefusedWithItsReason) {
  // Declared outside the loop because a draft keeps only a pointer to its signer.
  const runner::KeyPair other = keys();
  struct Case {
    const char* name;
    bool afterHello;  // false: the case's record is the session's first
    // Runs before hashing and signing, so the fault is carried by a properly signed record.
    std::function<void(Draft&)> spoil;
    // Runs after signing, so the change breaks the match with the hash or the signature.
    std::function<void(Json&)> tamper;  // applied to the built record
    std::string want;
  };
  // The same field can be wrong in two ways: a predecessor replaced after hashing fails the hash
  // check, while one replaced before hashing passes it and fails only against the last record of
  // the chain.
  const std::vector<Case> cases = {
      {"body changed after hashing", true, nullptr,
       [](Json& r) { r["body"]["p95Ms"] = 99; }, "the record hash does not match its body"},
      {"hash of another predecessor", true, nullptr,
       [](Json& r) { r["prevHash"] = std::string(64, 'a'); }, "the record hash does not match its body"},
      {"signed with another key", true, [&](Draft& d) { d.signer = &other; }, nullptr,
       "the signature does not verify"},
      {"signature not Base64", true, nullptr, [](Json& r) { r["signature"] = "not base64!"; },
       "the signature is not 64 bytes in standard Base64"},
      {"sequence skips ahead", true, [](Draft& d) { d.seq = 5; }, nullptr, "expected sequence 1, got 5"},
      {"sequence repeats the hello's", true, [](Draft& d) { d.seq = 0; }, nullptr,
       "expected sequence 1, got 0"},
      {"predecessor is not the last record", true, [](Draft& d) { d.prev = std::string(64, 'a'); },
       nullptr, "the predecessor hash does not match"},
      {"unknown session token", true, [](Draft& d) { d.token = d.header = "no-such-session"; },
       nullptr, "unknown session"},
      {"header and token differ", true, [](Draft& d) { d.header = "no-such-session"; }, nullptr,
       "the session header does not match the record's token"},
      {"run id of another run", true, [](Draft& d) { d.runID = "run-other"; }, nullptr,
       "the run id does not match the session"},
      {"a second hello", true, [](Draft& d) { d.kind = "hello"; }, nullptr,
       "only the first record is a hello record"},
      {"unknown kind", true, [](Draft& d) { d.kind = "bye"; }, nullptr,
       "unknown record kind \"bye\""},
      {"first record is a probe", false, [](Draft& d) { d.seq = 0; }, nullptr,
       "the first record must be a hello record"},
      {"hello without the nonce", false,
       [](Draft& d) { d.seq = 0, d.kind = "hello", d.body = Json{{"nonce", "forged"}}; }, nullptr,
       "the hello record does not carry the session's nonce"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh key and session for each case, so an earlier refusal or hello cannot affect the
    // sequence expected here.
    const runner::KeyPair k = keys();
    const runner::Session session = open(k);
    Draft d{.token = session.Token, .runID = session.RunID, .signer = &k, .header = session.Token};
    if (tc.afterHello) {
      auto hello = runner::Send(client(), session, k.privateKey, "hello", 0, "",
                                Json{{"nonce", session.Nonce}});
      ASSERT_TRUE(hello);
      // The hello's hash becomes the predecessor, which makes the unspoilt draft a valid second
      // record.
      d.prev = hello->Hash;
    } else {
      // prev stays empty, as the first record requires.
      d.seq = 0;
    }
    // Many cases leave one of the two functions null, and calling an empty std::function throws.
    if (tc.spoil) tc.spoil(d);
    Json record = build(d);
    if (tc.tamper) tc.tamper(record);
    Json reply;
    // The record is posted directly, as runner::Send would build a correct one. The post itself
    // succeeds: a refusal comes as an ordinary reply with "ok" false, not as an HTTP error.
    ASSERT_TRUE(client().post("/api/telemetry", d.header, record, &reply));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], tc.want);
  }
}

// One refused record costs a run its verified mark for good, even when the chain is then completed
// correctly.
TEST_F(ServiceAPI, ARunWithARefusedRecordIsNotVerified) {
  const runner::KeyPair k = keys();
  const runner::Session session = open(k);
  const runner::Client c = client();
  auto hello = runner::Send(c, session, k.privateKey, "hello", 0, "", Json{{"nonce", session.Nonce}});
  ASSERT_TRUE(hello);
  // Only the sequence is wrong here; the hello's hash is the right predecessor.
  EXPECT_FALSE(runner::Send(c, session, k.privateKey, "probe", 7, hello->Hash, probeBody(25, 1)));
  // The refusal did not move the chain: the right record still fits.
  auto probe = runner::Send(c, session, k.privateKey, "probe", 1, hello->Hash, probeBody(25, 1));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(runner::Send(c, session, k.privateKey, "finish", 2, probe->Hash, finishBody()));

  SortedJson run = newestRun();
  // The hello, the good probe and the finish; a refused record is counted but not stored.
  EXPECT_EQ(run["records"], 3);
  EXPECT_EQ(run["finished"], true);
  EXPECT_EQ(run["verified"], false);
  // The accepted records that followed did not clear the reason.
  EXPECT_EQ(run["lastRefusal"], "expected sequence 1, got 7");
}

// Covers a wrong token and an empty one, for both a ping and a call that changes state.
TEST_F(ServiceAPI, AWrongRunnerTokenIsUnauthorised) {
  for (const char* token : {"wrong", ""}) {
    SCOPED_TRACE(token);
    auto ping = client(token).Ping();
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().Text(), "the runner token is not valid");
    auto app = client(token).EnsureApp("My App", "");
    ASSERT_FALSE(app);
    // EnsureApp puts the HTTP status in front of the service's reason, whereas Ping gives the
    // reason alone.
    EXPECT_EQ(app.error().Text(), "401 Unauthorized: the runner token is not valid");
  }
}

// Uses a plain HTTP client, because these bodies must go out exactly as written, broken JSON
// included.
TEST_F(ServiceAPI, RequestsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    // 400 is for a body that cannot be read as the expected shape and has a plain-text reply; a
    // readable request that is refused gets 200 and a JSON reply with "ok" false.
    int status;
    std::string want;  // the reply's message, or the start of a plain-text body
  };
  // The short-key case names an app that was never registered, yet expects the key's reason,
  // because the store decodes the key before it looks up the app. The unknown-app case therefore
  // needs a key of the right length.
  const std::vector<Case> cases = {
      {"malformed apps body", "/certify/api/apps", "{\"name\":", 400, "the request body is not JSON"},
      {"malformed record", "/certify/api/telemetry", "{\"seq\":", 400, "the record is not JSON"},
      {"record that is an array", "/certify/api/telemetry", "[]", 400, "the record is not a JSON object"},
      {"empty app name", "/certify/api/apps", R"({"name":"  ","summary":""})", 200,
       "the app name is empty"},
      {"short public key", "/certify/api/sessions",
       R"({"appSlug":"x","tier":"full","publicKey":"AAAA","hardware":{},"machineId":"m"})", 200,
       "the public key must be 32 bytes in standard Base64"},
      {"unknown app", "/certify/api/sessions",
       R"({"appSlug":"nope","tier":"full","publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","hardware":{},"machineId":"m"})",
       200, "the app is not registered"},
  };
  httplib::Client http("127.0.0.1", service_.Port());
  // Without a valid token these requests would be refused before their bodies matter.
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = http.Post(tc.path, auth, tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.status == 200) {
      SortedJson reply = SortedJson::parse(res->body, nullptr, false);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["message"], tc.want);
    } else {
      // Compares only the start, so that the parser's own detail may follow the fixed words.
      EXPECT_TRUE(res->body.starts_with(tc.want)) << res->body;
    }
  }
}

// Bodies are bounded in size however they arrive, and in depth; the
// service refuses them and goes on serving.
TEST_F(ServiceAPI, OversizedAndDeepBodiesAreRefused) {
  const runner::KeyPair k = keys();
  const runner::Session session = open(k);
  // 5 << 20 is 5,242,880 letters, above the limit of 4 MiB, which is 4,194,304 bytes.
  const std::string big = R"({"name":"x","summary":")" + std::string(5 << 20, 'x') + R"("})";
  // A record that passes every check up to its body's canonical form.
  const std::string deep = R"({"body":)" + std::string(200000, '[') + std::string(200000, ']') +
                           R"(,"hash":"h","kind":"hello","prevHash":"","runId":")" + session.RunID +
                           R"(","seq":0,"signature":"s","token":")" + session.Token + R"("})";
  // 200,000 nested arrays take only about 400 KB, so the size limit does not apply and the depth
  // limit of 512 has to refuse them.
  const std::string deepApp = R"({"name":"x","summary":)" + std::string(200000, '[') +
                              std::string(200000, ']') + "}";
  // A plain body announces its length up front, a chunked one does not, and a compressed one is
  // far smaller on the wire than once unpacked; each reaches the size limit differently.
  enum class Send { Plain, Chunked, Compressed };
  struct Case {
    const char* name;
    const char* path;
    // A reference, to spare a copy of several megabytes per case; the strings above outlive the
    // table.
    const std::string& body;
    Send how;
    int status;
    std::string want;  // the start of the plain-text reply
  };
  const Case cases[] = {
      {"with its length", "/certify/api/apps", big, Send::Plain, 413,
       "the request body is larger than 4 MiB"},
      {"in chunks", "/certify/api/apps", big, Send::Chunked, 413,
       "the request body is larger than 4 MiB"},
      {"compressed", "/certify/api/apps", big, Send::Compressed, 413,
       "the request body is larger than 4 MiB"},
      {"a record nested too deep", "/certify/api/telemetry", deep, Send::Plain, 400,
       "the record is not JSON: json: the value is nested more than 512 levels deep"},
      {"an app nested too deep", "/certify/api/apps", deepApp, Send::Plain, 400,
       "the request body is not JSON: json: the value is nested more than 512 levels deep"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Client http("127.0.0.1", service_.Port());
    // One repeated letter compresses to a small fraction of 5 MiB, so a 413 here means the limit
    // counts the unpacked bytes.
    http.set_compress(tc.how == Send::Compressed);
    const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                      {"X-Kestrova-Session", session.Token}};
    httplib::Result res =
        tc.how == Send::Chunked
            ? http.Post(tc.path, headers,
                        [&](size_t offset, httplib::DataSink& sink) {
                          // Hands over at most 64 KiB at a time, starting at the bytes already
                          // sent. The 5,242,905 bytes of the large body make 80 full pieces and
                          // one of 25 bytes.
                          const size_t n = std::min<size_t>(64 << 10, tc.body.size() - offset);
                          if (n == 0) {
                            // Ends the chunked body; without it the client would go on asking for
                            // more.
                            sink.done();
                          } else if (!sink.write(tc.body.data() + offset, n)) {
                            // Returning false gives up the request when the connection no longer
                            // takes data.
                            return false;
                          }
                          return true;
                        },
                        "application/json")
            : http.Post(tc.path, headers, tc.body, "application/json");
    // A dropped connection is not enough: the client must receive the refusal itself.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status);
    // On failure only the first 200 bytes are printed, to keep the output short.
    EXPECT_TRUE(res->body.starts_with(tc.want)) << res->body.substr(0, 200);
    // A ping after each refusal shows that the service survived it.
    EXPECT_TRUE(client().Ping());
  }
}

TEST_F(ServiceAPI, ThePageEscapesWhatUsersWrote) {
  // The app name is the text a user controls here. It is stored as given and escaped only when the
  // page is written.
  open(keys(), "<script>alert(1)</script>");
  auto page = get("/certify/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page's own markup has no script element, so a match could come only from the app name.
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

// Asks for the port the fixture's service already holds, and expects an error rather than two
// services sharing it.
TEST_F(ServiceAPI, ASecondServiceCannotTakeThePort) {
  Service second(Options{.token = kToken, .port = service_.Port()});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "cannot listen on 127.0.0.1 port " + std::to_string(service_.Port()));
  // The failed start must leave the first service answering.
  EXPECT_TRUE(client().Ping());
}

TEST(ServiceProgram, RefusesAHostOffLoopback) {
  auto r = testutil::RunChild({KESTROVA_SERVICE_BIN, "--token", "t", "--host", "0.0.0.0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("loopback interface only"), std::string::npos) << r.err;
}

// Runs the real program from start to stop: its first output line must give a usable origin, its
// token must work, and SIGTERM must end it with status 0.
TEST(ServiceProgram, PrintsItsOriginAndStopsOnSigterm) {
  // The child writes its standard output into out[1]. The parent closes its own copy of that end,
  // since a copy left open would keep it from seeing end of file.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // If exec fails, _exit ends the child at once, without running the exit handlers and buffered
  // output it inherited from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(KESTROVA_SERVICE_BIN, KESTROVA_SERVICE_BIN, "--token", "t", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line, or what came of it before the service ended or its
  // time was up.
  std::string line;
  // A steady clock, so that a change of the system time cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads one byte at a time to stop exactly at the line's end, as a larger read could block or
  // take in later output.
  for (char c = 0; c != '\n';) {
    // Worked out anew for each byte, so 30 seconds bounds the whole line. Rounding up turns 0.4 ms
    // left into 1 rather than 0, which would end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    // Time running out, a failed poll, end of file and a read error all end the loop, leaving a
    // partial line for the checks below to report.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(out[0], &c, 1) != 1)
      break;
    if (c != '\n') line += c;
  }
  ::close(out[0]);

  const std::string lead = "Kestrova service listening on http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(lead)) << line;
  EXPECT_TRUE(line.ends_with("/certify")) << line;
  const int port = std::atoi(line.c_str() + std::min(line.size(), lead.size()));
  httplib::Client http("127.0.0.1", port);
  // Sends the token from the command line, which shows that the program passed it on to the
  // service.
  auto whoami = http.Get("/certify/api/runner/whoami", {{"Authorization", "Bearer t"}});
  EXPECT_TRUE(whoami && whoami->status == 200);

  ::kill(pid, SIGTERM);
  // One that does not stop in time is killed, and then fails below.
  int status = 0;
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended and
  // been collected.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stopBy) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    // A short pause, so that waiting does not keep a processor busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A process killed by SIGTERM's default action has not exited in this sense, so this passes only
  // if the program handles the signal and returns 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrova::service
