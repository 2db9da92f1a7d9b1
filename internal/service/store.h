// What the stand-in service remembers: the registered apps, the open
// sessions and the telemetry chain of each run, all in memory.
//
// Every telemetry record is checked on its own when it arrives (its hash
// against its body, its signature against the session's key, its place in
// the chain), so a run shows as verified only when each of its records
// passed and a finish record closed it. One mutex guards everything; the
// methods may be called from any number of server threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kestrova::service {

// One accepted telemetry record.
struct Record {
  std::string kind;
  int64_t seq = 0;
  std::string hash;
  SortedJson body;
};

// A run, opened by one session. Copies of it are what the page shows.
struct Run {
  std::string runID;
  std::string appSlug, appName, appSummary;
  std::string tier;
  std::string machineID;
  std::string startedAt;  // RFC 3339, UTC
  std::vector<Record> records;
  bool finished = false;   // a finish record was accepted
  int refused = 0;         // records of this run that failed a check
  std::string lastRefusal; // the reason given for the latest of them
};

// What POST /api/sessions hands back.
struct Opened {
  std::string token, nonce, seed, runID, expiresAt;
};

class Store {
 public:
  // Registers (or re-registers) an app and returns its slug. The name is
  // trimmed; an empty one is refused.
  Result<std::string> EnsureApp(std::string_view name, std::string_view summary);

  // Opens a session for a registered app. `publicKey` is the run's Ed25519
  // key in standard padded Base64; anything but 32 bytes is refused.
  Result<Opened> Open(std::string_view appSlug, std::string_view tier,
                      std::string_view publicKey, std::string_view machineID);

  // Checks one telemetry record (a decoded generic JSON object) that came
  // with the session header `sessionHeader`, and appends it to its run when
  // every check passes. A refusal's text says which check failed.
  Result<> Accept(std::string_view sessionHeader, const SortedJson& record);

  // Copies of the runs, newest first.
  std::vector<Run> Runs() const;

 private:
  struct Session {
    Run run;
    std::array<uint8_t, 32> publicKey{};
    std::string nonce;
    std::chrono::system_clock::time_point expires;
    int64_t opened = 0;  // order of opening
  };
  struct App {
    std::string name, summary;
  };

  Result<> check(const Session& s, const SortedJson& record) const;

  mutable std::mutex mu_;
  std::map<std::string, App> apps_;          // by slug
  std::map<std::string, Session> sessions_;  // by session token
  int64_t opened_ = 0;
};

// The slug of an app name: ASCII letters and digits in lower case, every
// other run of characters one "-", none at either end; "app" when nothing
// is left.
std::string Slugify(std::string_view name);

}  // namespace kestrova::service
