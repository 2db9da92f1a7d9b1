// The per-user settings: the service's API origin in a small JSON file and
// the runner token in the platform's protected store beside it.
//
// Load and Save take one process-wide lock, so a Load that overlaps a Save
// sees the settings wholly before or wholly after it, never a half-written
// file or a file and a token from different saves.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace kestrova::config {

struct Saved {
  std::string API;    // callers remove trailing "/" before saving
  std::string Token;  // exactly as the caller gave it
};

// <configuration directory>/kestrova/config.json, computed anew on each call.
std::filesystem::path Path();

// The saved settings; empty fields for whatever is missing or malformed.
// Never fails.
Saved Load();

// Where Save kept the token. `fallbackFile` names the file readable by this
// user only that took it because no desktop keyring answered; it is empty
// when the keyring or the system's enciphered file took it, or there was no
// token to keep.
struct Stored {
  std::filesystem::path fallbackFile;
};

// Creates the directory, stores the token (an empty one leaves none stored)
// and writes the file with the origin. Stops at the first failing step.
[[nodiscard]] Result<Stored> Save(const Saved& saved);

}  // namespace kestrova::config
