// Peak memory of the desktop window's server while it takes a zip of the
// largest size accepted (200 MiB). The server runs in this process and the
// client streams the body from one small buffer, so the growth of the
// process's peak resident size is the server's share.
//   build/bench/desk_upload_bench
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/desk/server.h"

namespace {

// VmHWM from /proc/self/status, in KiB; -1 when it cannot be read.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  // Settings and the upload copy stay in the bench's own folder.
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);

  kestrova::desk::Server server(kestrova::desk::Options{.defaultAPI = "https://example.test/certify"});
  if (!server.Start()) return 1;
  httplib::Client client("127.0.0.1", server.Port());
  client.set_write_timeout(120, 0);
  client.set_read_timeout(120, 0);

  const std::string boundary = "bench";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"zip\"; filename=\"app.zip\"\r\n"
                           "Content-Type: application/zip\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const uint64_t zip = 209'715'200;
  static const std::string zeros(1 << 16, '\0');
  const long before = peakKiB();
  auto res = client.Post(
      "/api/run?key=" + server.Key(), {}, head.size() + zip + tail.size(),
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        offset -= head.size();
        if (offset < zip) return sink.write(zeros.data(), std::min<uint64_t>(zeros.size(), zip - offset));
        offset -= zip;
        return sink.write(tail.data() + offset, tail.size() - offset);
      },
      "multipart/form-data; boundary=" + boundary);
  const long after = peakKiB();
  server.Stop();
  fs::remove_all(dir);
  if (!res) {
    std::printf("the upload failed\n");
    return 1;
  }
  std::printf("status %d; peak resident size %.1f MiB before the upload, %.1f MiB after (%.1f MiB more) "
              "for a %.0f MiB zip\n",
              res->status, before / 1024.0, after / 1024.0, (after - before) / 1024.0, zip / 1048576.0);
  return res->status == 200 ? 0 : 1;
}
