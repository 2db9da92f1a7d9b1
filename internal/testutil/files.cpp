// Whole files read and written by tests.
#include "internal/testutil/files.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrova::testutil {

std::string ReadFile(const std::filesystem::path& path) {
  // A file under /proc can vanish between the open and the read, which
  // the stream reports by throwing; that counts as unreadable.
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace kestrova::testutil
