// What the stand-in service remembers, each telemetry record checked as it arrives.
#include "internal/service/store.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "internal/base/text.h"
#include "internal/runner/json.h"
#include "internal/runner/telemetry.h"

namespace kestrova::service {
namespace {

// Keeps apps, sessions and their runs in memory and decides whether a telemetry record may join
// its run. A session opens only for a slug that EnsureApp registered, and it owns exactly one run.
// Accept tests a record's shape without the lock, finds the session by token, and lets check judge
// the record before appending it. The list of accepted records is itself the chain's state: its
// size is the next sequence and its last hash the next predecessor.
constexpr auto kSessionLife = std::chrono::hours(1);

// The static is initialised once, even with several threads calling. sodium_init returns 1 when
// the library was already set up, so only a negative result is a failure.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // Two characters per byte plus the NUL that sodium_bin2hex writes, which is dropped again below:
  // 32 bytes give 64 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r fills the caller's own struct; plain gmtime shares one between threads.
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Standard padded Base64 of exactly `want` bytes, nothing before or after.
bool decodeBase64(std::string_view text, unsigned char* out, size_t want) {
  size_t len = 0;
  const char* end = nullptr;
  // `out` must have room for `want` bytes; longer input fails here because it does not fit.
  if (sodium_base642bin(out, want, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Shorter input shows in len. Because `end` was passed, trailing characters are not an error to
  // sodium and must be caught by comparing pointers.
  return len == want && end == text.data() + text.size();
}

// Null for both a missing and a non-string member. The pointer leads into `o` and is valid only
// while `o` is unchanged.
const std::string* stringMember(const SortedJson& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string Slugify(std::string_view name) {
  std::string slug;
  bool dash = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      // A dash is written only once another letter or digit follows, so none ends up at either
      // end: " My  App!" becomes "my-app".
      if (dash && !slug.empty()) slug += '-';
      slug += static_cast<char>(std::tolower(c));
      dash = false;
    } else {
      dash = true;
    }
  }
  return slug.empty() ? "app" : slug;
}

Result<std::string> Store::EnsureApp(std::string_view name, std::string_view summary) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("the app name is empty");
  std::string slug = Slugify(trimmed);
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier app with the same slug, so "My App" and "my-app" share one entry. Runs
  // already opened keep the name and summary they copied.
  apps_[slug] = App{std::string(trimmed), std::string(TrimSpace(summary))};
  return slug;
}

Result<Opened> Store::Open(std::string_view appSlug, std::string_view tier,
                           std::string_view publicKey, std::string_view machineID) {
  if (!sodiumReady()) return Fail("cannot initialise the crypto library");
  if (tier != "full" && tier != "sample") return Fail("the tier must be full or sample");
  Session s;
  if (!decodeBase64(publicKey, s.publicKey.data(), s.publicKey.size()))
    return Fail("the public key must be 32 bytes in standard Base64");

  // One reading of the clock serves both times, so expiry is exactly one hour after the start.
  const auto now = std::chrono::system_clock::now();
  // Filled by position: token, nonce, seed, run id, expiry. The seed goes to the caller only; the
  // session does not keep it.
  Opened o{randomHex(32), randomHex(16), randomHex(32), "run-" + randomHex(8),
           rfc3339(now + kSessionLife)};
  s.nonce = o.nonce;
  s.expires = now + kSessionLife;
  s.run.runID = o.runID;
  s.run.tier = std::string(tier);
  s.run.machineID = std::string(machineID);
  s.run.startedAt = rfc3339(now);

  // Taken only now, so that decoding and random numbers do not hold up other threads.
  std::lock_guard<std::mutex> lock(mu_);
  auto app = apps_.find(std::string(appSlug));
  if (app == apps_.end()) return Fail("the app is not registered");
  s.run.appSlug = app->first;
  s.run.appName = app->second.name;
  s.run.appSummary = app->second.summary;
  // The map is ordered by random token, so this counter is what lets Runs put the newest first.
  s.opened = ++opened_;
  sessions_.emplace(o.token, std::move(s));
  return o;
}

Result<> Store::Accept(std::string_view sessionHeader, const SortedJson& record) {
  // The shape first: these need no state.
  if (!record.is_object()) return Fail("the record is not a JSON object");
  for (const char* name : {"hash", "kind", "prevHash", "runId", "signature", "token"})
    if (stringMember(record, name) == nullptr)
      return Fail(std::string("the record's ") + name + " is not a string");
  if (!record.contains("body")) return Fail("the record has no body");
  auto seqIt = record.find("seq");
  if (seqIt == record.end()) return Fail("the record's seq is not a whole number");
  const SortedJson& seq = *seqIt;
  // Written as !(x >= 0) so that NaN is refused too. Above 2^53 a double skips whole numbers; 3.0
  // counts as 3, while 1.5 is refused.
  if (!seq.is_number() || !(seq.get<double>() >= 0) || seq.get<double>() > 9007199254740992.0 ||
      std::floor(seq.get<double>()) != seq.get<double>())
    return Fail("the record's seq is not a whole number");

  const std::string& token = *stringMember(record, "token");
  if (sessionHeader.empty()) return Fail("the X-Kestrova-Session header is missing");
  if (sessionHeader != token) return Fail("the session header does not match the record's token");

  // Held from the lookup to the append; otherwise two records with the same sequence could both
  // pass check.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return Fail("unknown session");
  Session& s = it->second;
  auto checked = check(s, record);
  // Only refusals by check count against the run. The earlier ones return before any session is
  // known.
  if (!checked) {
    ++s.run.refused;
    s.run.lastRefusal = checked.error().Text();
    return checked;
  }
  Record r{*stringMember(record, "kind"), static_cast<int64_t>(seq.get<double>()),
           *stringMember(record, "hash"), *record.find("body")};
  // The kind is read before the record is moved away.
  if (r.kind == "finish") s.run.finished = true;
  s.run.records.push_back(std::move(r));
  return {};
}

// Expects the caller to hold mu_ and to have tested the shape, since members are dereferenced
// unchecked. The order of the tests decides which reason is reported.
Result<> Store::check(const Session& s, const SortedJson& record) const {
  const std::string& runID = *stringMember(record, "runId");
  const std::string& hash = *stringMember(record, "hash");
  const std::string& prev = *stringMember(record, "prevHash");
  const std::string& kind = *stringMember(record, "kind");
  const std::string& signature = *stringMember(record, "signature");
  const int64_t seq = static_cast<int64_t>(record.find("seq")->get<double>());
  const SortedJson& body = *record.find("body");

  if (runID != s.run.runID) return Fail("the run id does not match the session");
  if (std::chrono::system_clock::now() > s.expires) return Fail("the session has expired");

  // The body arrived as a generic value already, which is what the canonical
  // form is defined over: sorting and writing it gives the hashed bytes.
  auto canon = runner::marshal(runner::sortValue(body));
  if (!canon) return Fail("the record body has no canonical form: " + canon.error().Text());
  // Uses the predecessor the record claims; whether that is the chain's last hash is tested
  // further down.
  if (runner::RecordHash(prev, *canon) != hash) return Fail("the record hash does not match its body");

  unsigned char sig[crypto_sign_BYTES];
  if (!decodeBase64(signature, sig, sizeof sig))
    return Fail("the signature is not 64 bytes in standard Base64");
  // Signing the hash text also covers the body and predecessor, as the hash was just matched to
  // them.
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(hash.data()),
                                  hash.size(), s.publicKey.data()) != 0)
    return Fail("the signature does not verify");

  // Its place in the chain.
  if (s.run.finished) return Fail("the run is already finished");
  // With only the hello stored the size is 1, so the next record must have sequence 1.
  const int64_t want = static_cast<int64_t>(s.run.records.size());
  if (seq != want)
    return Fail("expected sequence " + std::to_string(want) + ", got " + std::to_string(seq));
  const std::string last = s.run.records.empty() ? std::string() : s.run.records.back().hash;
  if (prev != last) return Fail("the predecessor hash does not match");
  if (kind != "hello" && kind != "probe" && kind != "finish")
    return Fail("unknown record kind \"" + kind + "\"");
  if (want == 0 && kind != "hello") return Fail("the first record must be a hello record");
  if (want > 0 && kind == "hello") return Fail("only the first record is a hello record");
  if (kind == "hello") {
    // A body may be any JSON value, so a hello holding an array ends up with no nonce and is
    // refused.
    const std::string* nonce = body.is_object() ? stringMember(body, "nonce") : nullptr;
    if (nonce == nullptr || *nonce != s.nonce)
      return Fail("the hello record does not carry the session's nonce");
  }
  return {};
}

std::vector<Run> Store::Runs() const {
  // Copies are made under the lock and sorted after it is released.
  std::vector<std::pair<int64_t, Run>> ordered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [token, s] : sessions_) ordered.emplace_back(s.opened, s.run);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Run> runs;
  for (auto& [order, run] : ordered) runs.push_back(std::move(run));
  return runs;
}

}  // namespace kestrova::service
