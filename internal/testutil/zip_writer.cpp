// Zips written by tests with libzip.
#include "internal/testutil/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace kestrova::testutil {
namespace {

// libzip takes names in UTF-8 on every system, Windows too.
std::string utf8Name(const std::filesystem::path& path) {
  // In C++20 u8string returns char8_t characters, so the bytes are copied unchanged into a plain
  // string.
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
              ZipOptions options) {
  int err = 0;
  // ZIP_TRUNCATE discards the entries of a zip already at this path.
  zip_t* za = zip_open(utf8Name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller. libzip does not copy it and reads it only
      // in zip_close, so entries must stay unchanged until then.
      zip_source_t* src = e.from.empty() ? zip_source_buffer(za, e.data.data(), e.data.size(), 0)
                                         : zip_source_file(za, utf8Name(e.from).c_str(), 0, -1);
      ASSERT_NE(src, nullptr) << e.name << ": " << zip_strerror(za);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; after a failure it is still ours to free.
      if (index < 0) zip_source_free(src);
      else if (options.stored)
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    // Unix modes sit in the upper 16 bits of the attributes: 0100644 is 0x81A4 and becomes
    // 0x81A40000.
    if (e.mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *e.mode << 16);
  }
  // The archive is written here, so an unreadable source file can first show up as an error at
  // this point.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

}  // namespace kestrova::testutil
