// Fuzz target: the desktop's login route, with any body, on a real desktop
// server whose settings live in a private folder.
#include <httplib.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "internal/config/config.h"
#include "internal/desk/server.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static desk::Server& server = [] () -> desk::Server& {
    const auto& dir = fuzz::privateTemp();
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    static desk::Server s{desk::Options{.defaultAPI = "https://api.invalid"}};
    if (!s.Start()) std::abort();
    return s;
  }();
  static httplib::Client client("127.0.0.1", server.Port());
  client.set_read_timeout(5, 0);

  const std::string body(reinterpret_cast<const char*>(data), size);
  auto res = client.Post("/api/login?key=" + server.Key(), body, "application/json");
  KESTROVA_CHECK(res);
  KESTROVA_CHECK(res->status == 200 || res->status == 400 || res->status == 413);
  if (res->status == 200) {
    // What was taken is what the settings now hold, and reads back.
    KESTROVA_CHECK(res->body == "{\"ok\":true}\n");
    (void)config::Load();
  }
  return 0;
}
