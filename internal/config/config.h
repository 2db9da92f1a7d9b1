// The per-user settings: the service's API origin in a small JSON file and
// the runner token in the platform's protected store beside it.
//
// Load and Save take one process-wide lock, so a Load that overlaps a Save
// sees the settings wholly before or wholly after it, never a half-written
// file or a file and a token from different saves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace kestrova::config {

struct Saved {
  std::string API;    // callers remove trailing "/" before saving
  std::string Token;  // stored exactly as the caller gave it; Load trims it
  // Set by Load only, when Token is empty although a token may be saved:
  // the error that says why it could not be read (a locked keyring, one
  // that did not answer). Save ignores it.
  std::string TokenUnread;
};

// The error of a token kept in a keyring that is locked.
inline constexpr std::string_view kLockedKeyring =
    "the runner token is in a locked keyring: unlock it, or log in again";

// <configuration directory>/kestrova/config.json, computed anew on each call.
std::filesystem::path Path();

// The saved settings; empty fields for whatever is missing or malformed,
// both trimmed of white space, since a hand-edited file or a token file
// written by echo ends in a line feed. Never fails. A locked keyring is not
// unlocked.
Saved Load();

// What the desktop window shows on each of its frequent looks: the saved
// origin, read anew each time, and whether a token is saved, readable or in
// a locked keyring. The token's stores are asked only when the settings
// changed since the last look (every Save rewrites the file, whichever
// process saves), so a keyring that is slow or stopped costs one look, not
// every one.
struct Summary {
  std::string API;
  bool Token = false;
};
Summary Summarize();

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
