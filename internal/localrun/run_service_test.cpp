// Runs against the stand-in service, which checks every record's hash, its
// signature against the key the session was opened with, and its place in
// the chain; a record it refuses fails the run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/localrun/run.h"
#include "internal/localrun/stage.h"
#include "internal/service/server.h"
#include "internal/testutil/loopback_server.h"
#include "internal/testutil/target_server.h"

namespace kestrova::localrun {
namespace {

using testutil::TargetServer;

// Goes into the service's options as well as each request built below, so the two ends agree on
// it.
constexpr const char* kToken = "runner-token";

// Each test gets a fixture of its own and so a fresh service. A test builds a request aimed at
// that service, runs it to the end, then reads back what the service recorded about it and
// compares that with what the run returned.
class WithService : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no run is tried against a service
  // that did not start.
  void SetUp() override { ASSERT_TRUE(service_.Start()); }

  // ZipPath and GitURL stay empty, so the run skips the source stage and measures `target`
  // directly unless the test adds a source itself.
  Request request(std::string tier, std::string target) const {
    return Request{.API = service_.Origin(), .Token = kToken, .App = "My App", .Tier = tier,
                   .Target = target, .About = "A test app."};
  }

  // The service's own account of the run it saw last.
  SortedJson newestRun() {
    // Asked in process rather than over HTTP. The parse does not throw: a malformed body gives a
    // value that is not an object and ends in the failure below.
    const service::Reply reply = service_.Handle({.method = "GET", .path = "/certify/api/runs"});
    SortedJson runs = SortedJson::parse(reply.body, nullptr, false);
    if (!runs.is_object() || !runs["runs"].is_array() || runs["runs"].empty()) {
      // Not fatal, because a function that returns a value cannot use ASSERT. The empty object
      // lets the caller's lookups yield nulls, which fail its comparisons.
      ADD_FAILURE() << "no run: " << reply.body;
      return SortedJson::object();
    }
    return runs["runs"][0];
  }

  service::Service service_{service::Options{.token = kToken}};
};

const Log kQuiet = [](std::string_view) {};

TEST_F(WithService, EveryKindOfRunPublishesAChainTheServiceVerifies) {
  TargetServer holding(TargetServer::Always({}));
  // Nothing listens on this port, so the requests of the first step fail and the ladder ends at 25
  // people.
  const std::string down = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/";
  // With `started` false the run sends no crowd, only one probe record with a note, so its chain
  // has the same three kinds as a sample run.
  SourceStage notStarted = [](const Request&, std::string_view, std::string_view, const Log&,
                              Undo&) -> Result<Stage> { return Stage{.started = false}; };
  struct Case {
    const char* name;
    Request req;
    SourceStage stage;
    std::vector<std::string> kinds;
    std::string verdict;  // empty: a stop sentence
  };
  // The zip path does two things: it lets a request with an empty target past the
  // nothing-to-measure check, and it makes the run call the stage. The file is not opened, as
  // notStarted ignores its request.
  Request fromZip = request("full", "");
  fromZip.ZipPath = "app.zip";
  // A full run that holds has seven records: hello, one probe for each of the five steps, finish.
  // Cases without a zip or git address never call the sourceStage they name.
  const std::vector<Case> cases = {
      {"held through the ladder", request("full", holding.Origin()), sourceStage,
       {"hello", "probe", "probe", "probe", "probe", "probe", "finish"},
       "That held through 1,000 people in a container on this computer."},
      {"sample", request("sample", holding.Origin()), sourceStage, {"hello", "probe", "finish"},
       "That held for 5 people in a container on this computer."},
      {"broke at the first step", request("full", down), sourceStage, {"hello", "probe", "finish"},
       ""},
      {"app did not start", fromZip, notStarted, {"hello", "probe", "finish"},
       "The app did not start in the local container, so a crowd was not sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = execute(c.req, kQuiet, Seams{.stage = c.stage});
    ASSERT_TRUE(got) << got.error().Text();
    // A stop sentence contains the measured wait, which differs from run to run, so only its start
    // is compared.
    if (!c.verdict.empty()) EXPECT_EQ(*got, c.verdict);
    else EXPECT_TRUE(got->starts_with("Stopped at 25 people.")) << *got;

    // Verified: each record's signature checked out against the public key
    // that Open sent, and a finish record closed the chain.
    SortedJson run = newestRun();
    EXPECT_EQ(run["verified"], true) << run["lastRefusal"];
    EXPECT_EQ(run["refused"], 0);
    EXPECT_EQ(run["kinds"], SortedJson(c.kinds));
    // The returned sentence is the same text the finish record carries as breakingPoint.
    EXPECT_EQ(run["verdict"], *got);
    EXPECT_EQ(run["app"], "My App");
    EXPECT_EQ(run["summary"], "A test app.");
    EXPECT_EQ(run["tier"], c.req.Tier);
  }
}

// The break rule over the first step's measurement: a step holds at 1000 ms
// and a 20% error rate, and either clause alone breaks it just above.
TEST_F(WithService, TheFirstStepBreaksOnlyAboveEitherLimit) {
  // The smallest double above the limit, so the test would notice if the strict comparison became
  // >= or gained a tolerance.
  const double overMs = std::nextafter(1000.0, std::numeric_limits<double>::infinity());
  // 4.0 / 20.0 rounds to the same double as the literal 0.2, so four failures in twenty sit
  // exactly on the limit and hold.
  const double overRate = std::nextafter(0.2, 1.0);
  struct Case {
    const char* name;
    double p95Ms, errorRate;
    bool holds;
  } cases[] = {
      {"nothing failed, no wait", 0, 0, true},
      {"both at their limits", 1000, 0.2, true},
      {"4 of 20 failed", 1000, 4.0 / 20.0, true},
      {"wait just above", overMs, 0, false},
      {"wait just above, rate at its limit", overMs, 0.2, false},
      {"rate just above", 0, overRate, false},
      {"rate just above, wait at its limit", 1000, overRate, false},
      {"every request failed, fast", 1, 1.0, false},
      {"the failure latency, none failed", 2000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> crowds;
    Seams seams{.probe = [&](std::string_view target, int64_t vu, int64_t total) {
      EXPECT_EQ(target, "http://app.test/");
      // Four requests for each person: 25 people make 100.
      EXPECT_EQ(total, 4 * vu);
      crowds.push_back(vu);
      Measurement m{.virtualUsers = vu, .completedRequests = total};
      // Only the first step gets the case's figures. Later steps report zeros and hold, so a first
      // step that holds always leads on to 1000.
      if (crowds.size() == 1) {
        m.p95Ms = c.p95Ms;
        m.errorRate = c.errorRate;
      }
      return m;
    }};
    // The blanks around the address check that the run trims the target before it reaches the
    // probe.
    auto got = execute(request("full", " http://app.test/ "), kQuiet, seams);
    ASSERT_TRUE(got) << got.error().Text();
    if (c.holds) {
      EXPECT_EQ(crowds, (std::vector<int64_t>{25, 100, 250, 500, 1000}));
      EXPECT_EQ(*got, "That held through 1,000 people in a container on this computer.");
    } else {
      EXPECT_EQ(crowds, std::vector<int64_t>{25});
      EXPECT_TRUE(got->starts_with("Stopped at 25 people.")) << *got;
    }
    SortedJson run = newestRun();
    EXPECT_EQ(run["verified"], true) << run["lastRefusal"];
    // One probe record for each crowd sent: five when the first step holds, one when it breaks.
    // Steps skipped after a break leave no record.
    EXPECT_EQ(run["probes"].size(), crowds.size());
  }
}

}  // namespace
}  // namespace kestrova::localrun
