// The certification run: the service's session, the source stage, the crowd
// ladder and the published result.
#include "internal/localrun/run.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/fingerprint/fingerprint.h"
#include "internal/localrun/probe.h"
#include "internal/localrun/stage.h"
#include "internal/runner/client.h"
#include "internal/runner/http.h"
#include "internal/runner/telemetry.h"

namespace kestrova::localrun {
namespace {

constexpr std::array<int64_t, 5> kFullLadder = {25, 100, 250, 500, 1000};
constexpr std::array<int64_t, 1> kSampleLadder = {5};
constexpr int64_t kRequestsPerUser = 4;

constexpr double kMaxErrorRate = 0.2;
constexpr double kMaxP95Ms = 1000;

// Integers and texts only: whole numbers go through FormatWhole, whose
// rounding does not depend on the C library.
template <class... A>
std::string format(const char* fmt, A... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// One telemetry chain: the next sequence number and the last hash.
class Chain {
 public:
  Chain(const runner::Client& client, const runner::Session& session,
        std::span<const uint8_t, 64> privateKey)
      : client_(client), session_(session), privateKey_(privateKey) {}

  [[nodiscard]] Result<> Send(std::string_view kind, const Json& body) {
    auto sent = runner::Send(client_, session_, privateKey_, kind, seq_, prev_, body);
    if (!sent) return Fail(sent.error());
    prev_ = sent->Hash;
    ++seq_;
    return {};
  }

 private:
  const runner::Client& client_;
  const runner::Session& session_;
  std::span<const uint8_t, 64> privateKey_;
  int64_t seq_ = 0;
  std::string prev_;
};

SortedJson scalePoint(int64_t users, const Measurement& m) {
  return SortedJson{{"virtualUsers", users},
                 {"p50Ms", m.p50Ms},
                 {"p95Ms", m.p95Ms},
                 {"p99Ms", m.p99Ms},
                 {"errorRate", m.errorRate}};
}

SortedJson finishBody(const SortedJson& scale, const std::string& breaking,
                   const std::vector<Finding>& findings) {
  SortedJson security = SortedJson::array();
  for (const Finding& f : findings) security.push_back(f.toJSON());
  SortedJson body{
      {"virtualUsers", 0},
      {"completedRequests", 0},
      {"wallClockMs", 0},
      {"cpuPercent", -1},
      {"p95Ms", 0},
      {"p99Ms", 0},
      {"errorRate", 0},
      {"scale", scale},
      {"breakingPoint", breaking},
      {"limitations", SortedJson::array()},
      {"excluded",
       SortedJson::array({SortedJson{
           {"id", "upload"},
           {"title", "Source upload"},
           {"reason",
            "The zip or repository stayed on this computer. Only the result was published."}}})},
      {"security", security},
  };
  if (!scale.empty()) {
    const SortedJson& last = scale.back();
    for (const char* key : {"virtualUsers", "p95Ms", "p99Ms", "errorRate"}) body[key] = last[key];
  }
  return body;
}

bool makesCopy(const Request& req) { return !req.ZipPath.empty() || !req.GitURL.empty(); }

// The run from its first line to its last; what it makes it pushes onto
// `undo`, which its caller runs.
Result<std::string> steps(const Request& req, const Log& log, const Seams& seams,
                          const StopRequest* stop, Undo& undo);

}  // namespace

Result<std::string> Execute(const Request& req, const Log& log) {
  return Execute(req, log, ProcessStop());
}

Result<std::string> Execute(const Request& req, const Log& log, const StopRequest& stop,
                            const Busy& busy) {
  const Seams seams{
      .stage = [&stop](const Request& r, std::string_view tier, std::string_view target,
                       const Log& l, Undo& undo) {
        return sourceStageWith(r, tier, target, l, undo, stop);
      },
      .probe = [&stop](std::string_view target, int64_t vu, int64_t total) {
        return probe(target, vu, total, &stop);
      },
  };
  return execute(req, log, seams, &stop, busy);
}

Result<std::string> execute(const Request& req, const Log& log, const Seams& seams,
                            const StopRequest* stop, const Busy& busy) {
  // Declared before the first resource is made, so its actions run on every
  // path, last registered first.
  Undo undo;
  // A stop turns the run to its clean-up at once: the command under way is
  // killed, and a container on its way up is removed by the stage itself
  // before the run's own actions run, so the step it was in is over.
  StopRequest::Watch cleaningOnStop;
  if (stop != nullptr && busy && makesCopy(req))
    cleaningOnStop = stop->OnStop([&busy] { busy(kCleanupStep); });
  Result<std::string> outcome = steps(req, log, seams, stop, undo);
  if (busy && !undo.Empty()) busy(kCleanupStep);
  undo.RunAll();
  cleaningOnStop.reset();
  if (busy) busy({});
  return outcome;
}

namespace {

Result<std::string> steps(const Request& req, const Log& log, const Seams& seams,
                          const StopRequest* stop, Undo& undo) {
  if (req.API.empty() || req.Token.empty() || req.App.empty())
    return Fail("the API, runner token, and app name are required");
  const std::string tier = req.Tier == "full" ? "full" : "sample";

  // Looked at before every request to the service and after every step
  // that can take long; whatever failed because of the stop is reported as
  // the stop. A run that made nothing to remove says only that it stopped.
  auto stopAsked = [stop] { return stop != nullptr && stop->Requested(); };
  auto stoppedRun = [copy = makesCopy(req)] {
    return Fail(copy ? kStopped : "The test was stopped.", ErrorKind::Stopped);
  };

  // Every request to the service ends at once on the stop too, rather than
  // at its 30-second limit.
  const runner::http::Options requests{.stop = stop};
  const runner::Client client{
      .API = std::string(TrimSlash(req.API)), .Token = req.Token, .HTTP = &requests};
  log("Asking Kestrova before measuring anything. The project stays on this computer.");
  if (stopAsked()) return stoppedRun();
  if (auto pinged = client.Ping(); !pinged) {
    if (stopAsked()) return stoppedRun();
    return Fail("the API refused this computer: " + pinged.error().Text());
  }

  if (TrimSpace(req.ZipPath).empty() && TrimSpace(req.GitURL).empty() &&
      TrimSpace(req.Target).empty())
    return Fail("add a zip, a git address, or the address of an app that is already running");

  Stage app{.target = std::string(TrimSpace(req.Target)), .started = true};
  if (stopAsked()) return stoppedRun();
  if (makesCopy(req)) {
    auto staged = seams.stage(req, tier, app.target, log, undo);
    if (stopAsked()) return stoppedRun();
    if (!staged) return Fail(staged.error());
    app = std::move(*staged);
  }

  auto slug = client.EnsureApp(req.App, req.About);
  if (stopAsked()) return stoppedRun();
  if (!slug) return Fail(slug.error());
  const fingerprint::Hardware hardware = fingerprint::Collect();
  auto keys = runner::GenerateKeyPair();
  if (!keys) return Fail(keys.error());
  const std::string machineID = fingerprint::MachineID();
  runner::Session session;
  if (stopAsked()) return stoppedRun();
  if (auto opened = client.Open(*slug, tier, keys->publicKey, hardware.toJSON(), machineID, session);
      !opened)
    return stopAsked() ? stoppedRun() : Fail(opened.error());

  log("The result is being published. The source is not.");
  Chain chain(client, session, keys->privateKey);
  if (stopAsked()) return stoppedRun();
  if (auto sent = chain.Send("hello", SortedJson{{"nonce", session.Nonce}}); !sent)
    return stopAsked() ? stoppedRun() : Fail(sent.error());

  SortedJson scale = SortedJson::array();
  std::string stopped;
  if (app.started) {
    const std::span<const int64_t> ladder =
        tier == "full" ? std::span<const int64_t>(kFullLadder) : std::span<const int64_t>(kSampleLadder);
    for (int64_t users : ladder) {
      if (!stopped.empty()) {
        log(format("%lld people were not sent. %s", static_cast<long long>(users), stopped.c_str()));
        continue;
      }
      log(format("Sending %lld people.", static_cast<long long>(users)));
      const Measurement measured = seams.probe(app.target, users, kRequestsPerUser * users);
      // A crowd cut short measured nothing worth sending.
      if (stopAsked()) return stoppedRun();
      if (auto sent = chain.Send("probe", measured.toJSON()); !sent)
        return stopAsked() ? stoppedRun() : Fail(sent.error());
      scale.push_back(scalePoint(users, measured));

      const double p95 = measured.p95Ms;
      const double rate = measured.errorRate;
      const std::string wait = FormatWhole(p95), failed = FormatWhole(100 * rate);
      log(format("%lld people. Typical wait %s ms. %s%% of requests failed.",
                 static_cast<long long>(users), wait.c_str(), failed.c_str()));
      if (rate > kMaxErrorRate || p95 > kMaxP95Ms)
        stopped = format("Stopped at %lld people. Typical wait %s ms, %s%% failed.",
                         static_cast<long long>(users), wait.c_str(), failed.c_str());
    }
  } else {
    if (stopAsked()) return stoppedRun();
    if (auto sent = chain.Send("probe", SortedJson{{"virtualUsers", 0}, {"note", "The app did not start."}});
        !sent)
      return stopAsked() ? stoppedRun() : Fail(sent.error());
    stopped = "The app did not start in the local container, so a crowd was not sent.";
  }

  std::string breaking = stopped;
  if (breaking.empty())
    breaking = tier == "sample" ? "That held for 5 people in a container on this computer."
                                : "That held through 1,000 people in a container on this computer.";

  if (stopAsked()) return stoppedRun();
  if (auto sent = chain.Send("finish", finishBody(scale, breaking, app.findings)); !sent)
    return stopAsked() ? stoppedRun() : Fail(sent.error());
  log("The result is on your Kestrova account. The container and the local copy were removed.");
  return breaking;
}

}  // namespace

std::string_view LongStep(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSteps{{
      {kCloneStep, "Cloning the repository"},
      {kContainerStep, "Starting the local container"},
      {kInstallStep, "Installing what the app needs"},
  }};
  for (const auto& [announce, label] : kSteps)
    if (line == announce) return label;
  return {};
}

}  // namespace kestrova::localrun
