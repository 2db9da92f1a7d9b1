// What the fuzz targets share: taking an input apart, a private temporary
// folder, and the check that stops a run at the first broken promise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::fuzz {

// A broken promise is a finding like a crash: libFuzzer saves the input
// when the process aborts.
#define KESTROVA_CHECK(cond)                                                         \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// Takes an input apart from its front: small numbers that steer the
// target, then the rest as the bytes under test.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  // Up to the next NUL (dropped) or the end.
  std::string_view field() {
    const size_t end = text_.find('\0');
    std::string_view f = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return f;
  }
  std::string_view rest() {
    std::string_view r = text_;
    text_ = {};
    return r;
  }
  bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// `text` cut into pieces whose lengths come from `cuts` (each 1 + a byte),
// the last piece taking what is left.
inline std::vector<std::string_view> pieces(std::string_view text, std::string_view cuts) {
  std::vector<std::string_view> out;
  for (unsigned char c : cuts) {
    if (text.empty()) break;
    const size_t n = std::min<size_t>(text.size(), size_t{c} + 1);
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (!text.empty() || out.empty()) out.push_back(text);
  return out;
}

// A folder of this process's own under the system's temporary folder,
// made once; TMPDIR is pointed into it, so that whatever the code under
// test makes in "the temporary folder" can be looked at and swept.
inline const std::filesystem::path& privateTemp() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path d(tmpl);
    std::filesystem::create_directories(d / "tmp");
    setenv("TMPDIR", (d / "tmp").c_str(), 1);
    return d;
  }();
  return dir;
}

// True when `path`, with every link on the way resolved, lies in `root`
// (itself resolved).
inline bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  const auto r = std::filesystem::weakly_canonical(root, ec);
  const auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end();
}

}  // namespace kestrova::fuzz
