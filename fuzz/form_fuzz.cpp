// Fuzz target: a run request's multipart form, read by the HTTP server's
// own multipart reader into the desktop's Form, as the run route reads it,
// over a real loopback connection.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fuzz/support.h"
#include "internal/desk/form.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

struct Site {
  httplib::Server server;
  int port = 0;
  std::mutex mu;
  std::optional<fs::path> lastZip;  // the upload copy the last form made, while it stood

  Site() {
    server.Post("/api/run", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      desk::Form form;
      if (!req.is_multipart_form_data()) return;
      const bool read = reader([&](const httplib::MultipartFormData& part) { return form.header(part); },
                               [&](const char* data, size_t n) { return form.content(data, n); });
      (void)form.get("api");
      (void)form.get("git");
      if (read && !form.over())
        if (auto zip = form.closeZip(); zip && *zip) {
          std::lock_guard<std::mutex> lock(mu);
          lastZip = **zip;
        }
      res.set_content(read ? "read" : "refused", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    std::thread([this] { server.listen_after_bind(); }).detach();
    while (!server.is_running()) std::this_thread::yield();
  }
};

}  // namespace

// The input: the boundary, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path& tmp = (fuzz::privateTemp(), fuzz::privateTemp() / "tmp");
  static Site site;
  fuzz::Input in(data, size);
  const std::string boundary(in.field());
  const std::string body(in.rest());

  httplib::Client client("127.0.0.1", site.port);
  client.set_read_timeout(5, 0);
  auto res = client.Post("/api/run", body, "multipart/form-data; boundary=" + boundary);
  KESTROVA_CHECK(res);
  // Whatever the form held, its upload copy went with it.
  std::error_code ec;
  KESTROVA_CHECK(fs::is_empty(tmp, ec) && !ec);
  return 0;
}
