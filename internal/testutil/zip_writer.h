// Zips written by tests, entry by entry with libzip or whole by the tools
// users zip with: the archives that the runner unpacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testutil {

struct ZipEntry {
  std::string name;
  std::string data;                  // ignored for a directory or a `from` file
  bool dir = false;                  // added as a directory entry (name gets "/")
  std::optional<uint32_t> mode;      // a Unix mode recorded for the entry
  std::filesystem::path from;        // when set, the entry's bytes are read from this file
};

struct ZipOptions {
  // Stored uncompressed, so that a test can find and change the entries'
  // bytes, or size the archive to the byte.
  bool stored = false;
};

// Writes the zip `path` of `entries`, in order; a failure is a fatal
// failure of the calling test.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
              ZipOptions options = {});

// The tools users zip a folder with, each putting the folder's name at the
// top of every entry and recording the files' Unix modes.
enum class ZipTool {
  InfoZip,  // `zip -r site.zip site`, run in the folder's parent
  Python,   // Python's shutil.make_archive with the folder as its base_dir
};

// Zips the folder `parent`/`folder` into `zip` with `tool` (a Linux program:
// zip_folder.cpp, which the Windows tests leave out); a failure is a
// fatal failure of the calling test.
void ZipFolder(ZipTool tool, const std::filesystem::path& parent, const std::string& folder,
               const std::filesystem::path& zip);

}  // namespace kestrova::testutil
