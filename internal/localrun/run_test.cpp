// Tests of the run against a loopback stand-in for the service and a loopback
// target, with stand-in source stages.
#include "internal/localrun/run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "internal/localrun/stage.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/target_server.h"

namespace kestrova::localrun {
namespace {

using testutil::LoopbackServer;
using testutil::Received;
using testutil::Reply;
using testutil::TargetServer;

// A stand-in for the service that answers the four routes and keeps the
// telemetry records it accepted.
class FakeService {
 public:
  // Sequence numbers start at 0, so the default of -1 refuses nothing.
  int refuseSeq = -1;  // a record with this seq is refused

  // The handler uses the lock and the records, which are declared before the server and so exist
  // before it can receive a request.
  FakeService() : server_([this](const Received& r) { return serve(r); }) {}

  // The path prefix is part of the API address, so the routes below match only if the run appends
  // its own paths to it and keeps the prefix.
  std::string Origin() const { return server_.Origin() + "/certify"; }
  std::vector<Received> Requests() const { return server_.Requests(); }
  // Returns a copy made under the lock, since the server may be adding a record while the test
  // reads.
  std::vector<SortedJson> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  SortedJson SessionBody() const {
    std::lock_guard<std::mutex> lock(mu_);
    return session_;
  }

 private:
  // Answers by path: the ping and the app registration get fixed replies, a session request is
  // kept and answered with a nonce, and whatever else arrives is taken for a telemetry record.
  Reply serve(const Received& r) {
    if (r.path == "/certify/api/runner/whoami") return {200, "{}"};
    if (r.path == "/certify/api/apps") return {200, R"({"ok":true,"slug":"my-app"})"};
    SortedJson body = SortedJson::parse(r.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    if (r.path == "/certify/api/sessions") {
      session_ = body;
      // The run must send this nonce back in the body of its hello record.
      return {200, R"({"ok":true,"token":"sess","nonce":"n-1","runId":"run-1"})"};
    }
    // A refusal comes with status 200 and "ok" false, so the client has to read the body to notice
    // it. A body without a seq counts as -2, which does not match the default refuseSeq. A refused
    // record is not kept.
    if (body.value("seq", -2) == refuseSeq) return {200, R"({"ok":false,"message":"refused here"})"};
    records_.push_back(body);
    return {200, R"({"ok":true})"};
  }

  // Mutable so that the const readers above can take it.
  mutable std::mutex mu_;
  std::vector<SortedJson> records_;
  SortedJson session_;
  LoopbackServer server_;  // last: stops before the state it uses goes
};

// Collects a run's progress lines. The function from log() points back at this object, which must
// therefore outlive the run and stay where it is. No lock is needed, as the run logs from its
// caller's task.
struct Lines {
  std::vector<std::string> lines;
  Log log() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

const std::string kAsking =
    "Asking Kestrova before measuring anything. The project stays on this computer.";
const std::string kPublishing = "The result is being published. The source is not.";
const std::string kDone =
    "The result is on your Kestrova account. The container and the local copy were removed.";

// The kinds and sequence numbers of the records, and whether each names the
// hash of the one before.
std::vector<std::string> chainOf(const std::vector<SortedJson>& records) {
  std::vector<std::string> out;
  // Empty at first because the first record of a chain has no predecessor and must carry an empty
  // prevHash. Only the links are compared here; the hashes are not computed again.
  std::string prev;
  for (const SortedJson& r : records) {
    out.push_back(r["kind"].get<std::string>() + " " + std::to_string(r["seq"].get<int>()));
    EXPECT_EQ(r["prevHash"], prev);
    prev = r["hash"].get<std::string>();
  }
  return out;
}

TEST(Execute, RefusesAnIncompleteRequestBeforeAskingAnyone) {
  FakeService service;
  // Complete as it stands, so each case below fails for the one field it blanks.
  const Request base{.API = service.Origin(), .Token = "t", .App = "a", .Target = "http://x"};
  struct Case {
    const char* name;
    Request req;
  };
  Request noAPI = base, noToken = base, noApp = base;
  noAPI.API = "";
  noToken.Token = "";
  noApp.App = "";
  for (const Case& c : {Case{"no API", noAPI}, Case{"no token", noToken}, Case{"no app", noApp}}) {
    SCOPED_TRACE(c.name);
    Lines out;
    auto got = Execute(c.req, out.log());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "the API, runner token, and app name are required");
    // The check comes before the first progress line, so not even the opening sentence is logged.
    EXPECT_TRUE(out.lines.empty());
  }
  EXPECT_TRUE(service.Requests().empty());
}

TEST(Execute, FailsEarlyWhenThePingFailsOrThereIsNothingToMeasure) {
  // The blanks around the body must be gone from the reported error.
  LoopbackServer refusing(401, " token revoked \n");
  FakeService service;
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  // The first case ends its address in three slashes, all of which must go, or the ping's path
  // would not match below. In the last, a blank target and a blank zip path count as absent; that
  // is found only after a ping that succeeded.
  const Case kCases[] = {
      {"ping refused", {.API = refusing.Origin() + "///", .Token = "t", .App = "a", .Target = "x"},
       "the API refused this computer: token revoked"},
      {"a lone slash is the empty origin", {.API = "/", .Token = "t", .App = "a", .Target = "x"},
       "the API refused this computer: "},
      {"nothing to measure",
       {.API = service.Origin(), .Token = "t", .App = "a", .Target = " \t", .ZipPath = " "},
       "add a zip, a git address, or the address of an app that is already running"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Lines out;
    auto got = Execute(c.req, out.log());
    ASSERT_FALSE(got);
    // Only the start is compared, because the error that follows the prefix for an empty origin is
    // not fixed by this test.
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want);
    // A single line shows that the run ended before it announced publishing or sent a crowd.
    EXPECT_EQ(out.lines, std::vector<std::string>{kAsking});
  }
  // The ping was the only request: after the refusal no app was registered and no session opened.
  ASSERT_EQ(refusing.Requests().size(), 1u);
  EXPECT_EQ(refusing.Requests()[0].path, "/api/runner/whoami");
}

TEST(Execute, AnyTierButFullRunsTheSample) {
  LoopbackServer target(200, "hello");
  // Only the exact text "full" selects the full ladder, so a capital letter or an empty tier falls
  // back to the sample.
  for (const char* tier : {"Full", ""}) {
    SCOPED_TRACE(tier);
    FakeService service;
    Lines out;
    // The blanks and the line feed around the target must be trimmed, or its address could not be
    // used.
    auto got = Execute({.API = service.Origin(), .Token = "t", .App = "a", .Tier = tier,
                        .Target = "  " + target.Origin() + "/ \n"},
                       out.log());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "That held for 5 people in a container on this computer.");
    EXPECT_EQ(service.SessionBody()["tier"], "sample");

    ASSERT_EQ(out.lines.size(), 5u);
    EXPECT_EQ(out.lines[0], kAsking);
    EXPECT_EQ(out.lines[1], kPublishing);
    EXPECT_EQ(out.lines[2], "Sending 5 people.");
    // The wait depends on the machine, so a pattern stands for it; the failure rate must be
    // exactly 0.
    EXPECT_TRUE(std::regex_match(out.lines[3],
                                 std::regex(R"(5 people\. Typical wait \d+ ms\. 0% of requests failed\.)")))
        << out.lines[3];
    EXPECT_EQ(out.lines[4], kDone);

    auto records = service.Records();
    EXPECT_EQ(chainOf(records), (std::vector<std::string>{"hello 0", "probe 1", "finish 2"}));
    EXPECT_EQ(records[0]["body"], (SortedJson{{"nonce", "n-1"}}));
    EXPECT_EQ(records[1]["body"]["virtualUsers"], 5);
    // Five people at four requests each.
    EXPECT_EQ(records[1]["body"]["completedRequests"], 20);
    EXPECT_EQ(records[2]["body"]["scale"].size(), 1u);
    EXPECT_EQ(records[2]["body"]["breakingPoint"], *got);
  }
}

// An app that fails to start is a result, not an error: the run still opens a session, publishes
// the stage's findings and returns a sentence.
TEST(Execute, AppThatDidNotStartIsReportedNotFailed) {
  FakeService service;
  Lines out;
  std::vector<std::string> undone;
  SourceStage stage = [&](const Request&, std::string_view tier, std::string_view, const Log& log,
                          Undo& undo) -> Result<Stage> {
    EXPECT_EQ(tier, "full");
    // Pushed in the order the resources would be made. Undo actions run last first, so "stop" must
    // come out before "clean".
    undo.Push([&] { undone.push_back("clean"); });
    undo.Push([&] { undone.push_back("stop"); });
    log("docker: no such image");
    return Stage{.target = "", .started = false,
                 .findings = {{"env", "Env file", "fail", "An env file ships a secret."}}};
  };
  auto got = execute({.API = service.Origin(), .Token = "t", .App = "a", .Tier = "full",
                      .ZipPath = "app.zip"},
                     [&](std::string_view line) {
                       // Holds for every line, the closing one included: the run logs that line
                       // itself, and the clean-up starts only after the run's steps have returned.
                       EXPECT_TRUE(undone.empty()) << "cleaned up before: " << line;
                       out.lines.emplace_back(line);
                     },
                     Seams{.stage = stage});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "The app did not start in the local container, so a crowd was not sent.");
  EXPECT_EQ(undone, (std::vector<std::string>{"stop", "clean"}));
  // The stage's own line falls between the run's lines, and no "Sending" line appears because
  // there was no crowd.
  EXPECT_EQ(out.lines, (std::vector<std::string>{kAsking, "docker: no such image", kPublishing, kDone}));

  auto records = service.Records();
  ASSERT_EQ(chainOf(records), (std::vector<std::string>{"hello 0", "probe 1", "finish 2"}));
  EXPECT_EQ(records[1]["body"], (SortedJson{{"virtualUsers", 0}, {"note", "The app did not start."}}));
  // With an empty scale there is no last step to copy figures from, so the top-level numbers keep
  // their initial zeros. The stage's finding appears under "security".
  const SortedJson want = SortedJson::parse(R"({
    "virtualUsers": 0, "completedRequests": 0, "wallClockMs": 0, "cpuPercent": -1,
    "p95Ms": 0, "p99Ms": 0, "errorRate": 0, "scale": [],
    "breakingPoint": "The app did not start in the local container, so a crowd was not sent.",
    "limitations": [],
    "excluded": [{"id": "upload", "title": "Source upload",
                  "reason": "The zip or repository stayed on this computer. Only the result was published."}],
    "security": [{"id": "env", "title": "Env file", "status": "fail",
                  "detail": "An env file ships a secret."}]})");
  EXPECT_EQ(records[2]["body"], want);
  // Checked apart from the comparison above, because JSON equality treats 0 and 0.0 as the same
  // number.
  EXPECT_TRUE(records[2]["body"]["p95Ms"].is_number_integer());
}

TEST(Execute, CleansUpOnFailureAfterTheStage) {
  // Only the app registration is refused. Other paths get an empty 200, which is enough for the
  // ping to pass.
  LoopbackServer refusingApps([](const Received& r) {
    if (r.path == "/api/apps") return Reply{200, R"({"ok":false,"message":"name taken"})"};
    return Reply{200, ""};
  });
  std::vector<std::string> undone;
  SourceStage stage = [&](const Request&, std::string_view, std::string_view, const Log&,
                          Undo& undo) -> Result<Stage> {
    undo.Push([&] { undone.push_back("clean"); });
    // Never contacted: the registration fails before a crowd would be sent.
    return Stage{.target = "http://127.0.0.1:1/", .started = true};
  };
  Lines out;
  auto got = execute({.API = refusingApps.Origin(), .Token = "t", .App = "a", .GitURL = "x"},
                     out.log(), Seams{.stage = stage});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "name taken");
  // The stage had already finished when the registration failed, yet its action still ran, because
  // execute runs the undo list whatever the steps returned.
  EXPECT_EQ(undone, std::vector<std::string>{"clean"});

  // Fails without pushing anything. The run must pass its error on unchanged and stop before the
  // registration.
  SourceStage failing = [](const Request&, std::string_view, std::string_view, const Log&,
                           Undo&) -> Result<Stage> { return Fail("git clone failed: no such repo"); };
  got = execute({.API = refusingApps.Origin(), .Token = "t", .App = "a", .GitURL = "x"}, out.log(),
                Seams{.stage = failing});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "git clone failed: no such repo");
  auto asked = refusingApps.Requests();  // ping, apps, then only the ping
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].path, "/api/runner/whoami");
}


// What a display is told of the clean-up, in order with the clean-up
// itself, on each way a run ends: after its last line, after a failure,
// after a stop (told at the stop, while the stage still removes its own
// container), and for a run that made nothing.
TEST(Execute, TellsWhileItCleansUpOnEveryPath) {
  LoopbackServer refusingApps([](const Received& r) {
    if (r.path == "/api/apps") return Reply{200, R"({"ok":false,"message":"name taken"})"};
    return Reply{200, ""};
  });
  FakeService service;
  TargetServer target(TargetServer::Always({}));
  std::mutex mu;
  std::vector<std::string> events;
  // Run lines, clean-up actions and busy labels all go into one list, so their relative order can
  // be checked. The lock is there because a busy callback may come from the task that requests the
  // stop.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    events.push_back(std::move(what));
  };
  const Busy busy = [&](std::string_view label) { note("busy: " + std::string(label)); };
  const std::string cleaning = "busy: " + std::string(kCleanupStep);

  struct Case {
    std::string name;
    std::string api;
    bool copy;       // a zip, and a stage that makes a copy and a container
    bool stops;      // the stage is stopped while its container comes up
    std::vector<std::string> want;
  };
  // On a stop the cleaning label is told twice: first from inside the stop request, while the
  // stage is still working, then by execute once the steps have returned and something is left to
  // undo. A run that made nothing gets only the closing empty label.
  const std::vector<Case> cases = {
      {"published", service.Origin(), true, false, {cleaning, "stop", "clean", "busy: "}},
      {"refused", refusingApps.Origin(), true, false, {cleaning, "stop", "clean", "busy: "}},
      {"stopped", service.Origin(), true, true,
       {cleaning, "the stage removes its container", cleaning, "clean", "busy: "}},
      {"nothing made", service.Origin(), false, false, {"busy: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    StopRequest stop;
    SourceStage stage = [&](const Request&, std::string_view, std::string_view, const Log&,
                            Undo& undo) -> Result<Stage> {
      // Pushed before the stop is requested, so a stopped run still has one action to undo.
      undo.Push([&] { note("clean"); });
      if (c.stops) {
        // Calls the watcher that execute registered, so the first cleaning label is noted before
        // this call returns and ahead of the stage's own note.
        stop.Request();
        note("the stage removes its container");
        // This text must not reach the caller: the run looks at the stop before the stage's result
        // and reports kStopped instead.
        return Fail("stopped");
      }
      undo.Push([&] { note("stop"); });
      return Stage{.target = target.Origin(), .started = true};
    };
    Request req{.API = c.api, .Token = "t", .App = "a", .Tier = "sample"};
    // Without a zip the stage is never called, so nothing is pushed and no watcher is registered
    // for the stop.
    if (c.copy) req.ZipPath = "app.zip";
    else req.Target = target.Origin();
    auto got = execute(req, [&](std::string_view line) { note(std::string(line)); },
                       Seams{.stage = stage}, &stop, busy);
    EXPECT_EQ(got.has_value(), c.name == "published" || c.name == "nothing made");
    if (c.stops) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), kStopped);
      EXPECT_TRUE(got.error().Is(ErrorKind::Stopped));
    }
    if (c.name == "refused") {
      ASSERT_FALSE(got);
      // A refusal by the service must stay distinguishable from a stop, although both clean up in
      // the same way.
      EXPECT_FALSE(got.error().Is(ErrorKind::Stopped));
    }
    // The clean-up is told after the run's lines, whatever they were.
    std::vector<std::string> told;
    // True until the first clean-up event. A progress line after that point fails the test; the
    // clean-up events themselves are gathered for comparison with the case.
    bool lines = true;
    for (const std::string& e : events) {
      // What is neither an undo action, a busy label nor the stage's note must be a progress line.
      const bool line = e != "clean" && e != "stop" && !e.starts_with("busy: ") &&
                        e != "the stage removes its container";
      if (line) {
        EXPECT_TRUE(lines) << "a line after the clean-up began: " << e;
        continue;
      }
      lines = false;
      told.push_back(e);
    }
    EXPECT_EQ(told, c.want);
  }
}

// A full-tier run of an app that is already running at `target`.
Result<std::string> fullRun(const FakeService& service, const TargetServer& target, Lines& out) {
  return Execute({.API = service.Origin(), .Token = "t", .App = "a", .Tier = "full",
                  .Target = target.Origin()},
                 out.log());
}

// Every request answers until the 101st; from there one in `every` fails.
TargetServer::Plan failingFrom101(int64_t every) {
  // `n` counts requests over the whole run. The 25-people step uses up 1 to 100, so failures start
  // with the next step. With `every` at 4, requests 104, 108 and so on to 500 fail: 100 of that
  // step's 400.
  return [every](int64_t n) {
    return testutil::Behaviour{.status = n > 100 && (n - 100) % every == 0 ? 503 : 200};
  };
}

// Captures the people, the wait in ms and the failure percentage, in that order.
const std::regex kStepLine(R"((\d+) people\. Typical wait (\d+) ms\. (\d+)% of requests failed\.)");

TEST(Execute, FullRunThatBreaksAtItsSecondStep) {
  // The 100-people step (requests 101 to 500) fails a quarter of its requests.
  TargetServer target(failingFrom101(4));
  FakeService service;
  Lines out;
  auto got = fullRun(service, target, out);
  ASSERT_TRUE(got) << got.error().Text();

  std::smatch m;
  // Two opening lines, two for each of the two measured steps, one for each of the three steps not
  // sent, and the closing line.
  ASSERT_EQ(out.lines.size(), 10u);
  EXPECT_EQ(out.lines[2], "Sending 25 people.");
  ASSERT_TRUE(std::regex_match(out.lines[3], m, kStepLine)) << out.lines[3];
  EXPECT_EQ(m[3], "0");
  EXPECT_EQ(out.lines[4], "Sending 100 people.");
  ASSERT_TRUE(std::regex_match(out.lines[5], m, kStepLine)) << out.lines[5];
  EXPECT_EQ(m[1], "100");
  EXPECT_EQ(m[3], "25");
  // Built from the wait in the step's own line, so the verdict must repeat that figure exactly.
  const std::string stop = "Stopped at 100 people. Typical wait " + m[2].str() + " ms, 25% failed.";
  EXPECT_EQ(*got, stop);
  EXPECT_EQ(out.lines[6], "250 people were not sent. " + stop);
  EXPECT_EQ(out.lines[7], "500 people were not sent. " + stop);
  EXPECT_EQ(out.lines[8], "1000 people were not sent. " + stop);
  EXPECT_EQ(out.lines[9], kDone);
  // 100 requests for the first step and 400 for the second; the three later steps send none.
  EXPECT_EQ(target.Requests(), 500);

  auto records = service.Records();
  ASSERT_EQ(chainOf(records),
            (std::vector<std::string>{"hello 0", "probe 1", "probe 2", "finish 3"}));
  const SortedJson& probe2 = records[2]["body"];
  EXPECT_EQ(probe2["errorRate"], 0.25);
  const SortedJson& finish = records[3]["body"];
  EXPECT_EQ(finish.size(), 12u);
  // The finish record copies people, p95, p99 and error rate from the last step to its top level.
  // The median stays inside "scale".
  EXPECT_FALSE(finish.contains("p50Ms"));
  EXPECT_EQ(finish["virtualUsers"], 100);
  // Figures come from the step that broke, not from the last one that held.
  EXPECT_EQ(finish["p95Ms"], probe2["p95Ms"]);
  EXPECT_EQ(finish["errorRate"], 0.25);
  EXPECT_EQ(finish["breakingPoint"], stop);
  ASSERT_EQ(finish["scale"].size(), 2u);
  EXPECT_EQ(finish["scale"][1],
            (SortedJson{{"virtualUsers", 100}, {"p50Ms", probe2["p50Ms"]}, {"p95Ms", probe2["p95Ms"]},
                     {"p99Ms", probe2["p99Ms"]}, {"errorRate", 0.25}}));
  EXPECT_EQ(finish["security"], SortedJson::array());
  EXPECT_EQ(finish["excluded"].size(), 1u);
}

TEST(Execute, StepLinesRoundHalvesToEven) {
  // One in eight of the 100-people step fails: 12.5% shows as 12, and the
  // failures' 2000 ms make the typical wait.
  TargetServer target(failingFrom101(8));
  // 50 of 400 requests fail, a rate of 0.125 that is under the 0.2 limit. The run stops because
  // the wait of 2000 ms is over 1000.
  FakeService service;
  Lines out;
  auto got = fullRun(service, target, out);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_GE(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[5], "100 people. Typical wait 2000 ms. 12% of requests failed.");
  EXPECT_EQ(*got, "Stopped at 100 people. Typical wait 2000 ms, 12% failed.");
}

TEST(Execute, FullRunThatHoldsThroughAThousandPeople) {
  TargetServer target(TargetServer::Always({}));
  FakeService service;
  Lines out;
  auto got = fullRun(service, target, out);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "That held through 1,000 people in a container on this computer.");
  // Five probes, one for each step, between hello and finish, with no gap in the numbering.
  EXPECT_EQ(chainOf(service.Records()),
            (std::vector<std::string>{"hello 0", "probe 1", "probe 2", "probe 3", "probe 4",
                                      "probe 5", "finish 6"}));
  EXPECT_EQ(service.SessionBody()["tier"], "full");
  // 1875 people in all, so 7500 requests.
  EXPECT_EQ(target.Requests(), 4 * (25 + 100 + 250 + 500 + 1000));
}

TEST(Execute, AFailedSendEndsTheRunWithoutAFinish) {
  TargetServer target(TargetServer::Always({}));
  FakeService service;
  // Hello is 0 and the 25 and 100 people steps are 1 and 2, so this refuses the record of the 250
  // people step.
  service.refuseSeq = 3;  // the third probe
  Lines out;
  auto got = fullRun(service, target, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "refused here");
  // A step's result line is logged only once its record is accepted, so the refused step leaves
  // just its announcement.
  EXPECT_EQ(out.lines.back(), "Sending 250 people.");
  EXPECT_EQ(out.lines.size(), 7u);
  // The first refused record ends the run: it is not sent again, and no finish closes the chain.
  EXPECT_EQ(chainOf(service.Records()),
            (std::vector<std::string>{"hello 0", "probe 1", "probe 2"}));
  // The crowd of 250 was sent in full, as its record goes out only after the measurement; the
  // steps of 500 and 1000 never began.
  EXPECT_EQ(target.Requests(), 4 * (25 + 100 + 250));
}

}  // namespace
}  // namespace kestrova::localrun
