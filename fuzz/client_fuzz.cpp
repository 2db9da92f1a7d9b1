// Fuzz target: the API client's replies (whoami, apps, sessions,
// telemetry) as a real loopback server sends them, with any status and body.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fuzz/support.h"
#include "internal/runner/client.h"
#include "internal/runner/http.h"
#include "internal/runner/telemetry.h"
#include "internal/testutil/loopback_server.h"

using namespace kestrova;

namespace {

std::mutex mu;
testutil::Reply next;  // what the server answers, set by each input

testutil::LoopbackServer& server() {
  static testutil::LoopbackServer s([](const testutil::Received&) {
    std::lock_guard<std::mutex> lock(mu);
    return next;
  });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int statuses[] = {200, 201, 204, 299, 300, 302, 400, 401, 404, 500, 503};
  static runner::http::Options options{.timeoutMs = 5000};
  static const auto keys = runner::GenerateKeyPair();
  if (!keys) std::abort();

  fuzz::Input in(data, size);
  const uint8_t route = in.byte();
  const uint8_t status = in.byte();
  {
    std::lock_guard<std::mutex> lock(mu);
    next = testutil::Reply{.status = statuses[status % std::size(statuses)],
                           .body = std::string(in.rest())};
  }
  const runner::Client client{.API = server().Origin(), .Token = "t", .HTTP = &options};
  switch (route % 4) {
    case 0: (void)client.Ping(); break;
    case 1: {
      auto slug = client.EnsureApp("app", "about");
      KESTROVA_CHECK(!slug || !slug->empty());
      break;
    }
    case 2: {
      runner::Session session;
      auto opened = client.Open("app", "full", keys->publicKey, Json::object(), "m", session);
      // Open only succeeds with a token granted; a refusal always has words.
      KESTROVA_CHECK(!opened || (session.OK && !session.Token.empty()));
      KESTROVA_CHECK(opened || session.OK || !session.Message.empty() || !opened.error().Text().empty());
      break;
    }
    default: {
      runner::Session session{.Token = "s", .OK = true};
      auto sent = runner::Send(client, session, keys->privateKey, "probe", 1, std::string(64, 'a'),
                               Json{{"n", 1}});
      KESTROVA_CHECK(!sent || sent->Hash.size() == 64);
      break;
    }
  }
  return 0;
}
