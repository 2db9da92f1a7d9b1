// Whole files read and written by tests, byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::testutil {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes `data` as the whole file, making the folders on the way. A test
// that must see a write fail checks the file afterwards.
void WriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace kestrova::testutil
