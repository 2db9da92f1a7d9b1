// The saved settings: the API origin in config.json and the token in the
// platform's protected store beside it.
#include "internal/config/config.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace kestrova::config {
namespace fs = std::filesystem;

namespace {

std::mutex& settingsLock() {
  static std::mutex mu;
  return mu;
}

// The member of `obj` named `name`, matched exactly first and then without
// regard to ASCII case; a value that is not a string counts as empty.
std::string stringMember(const SortedJson& obj, std::string_view name) {
  const SortedJson* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (key == name) {
      found = &value;
      break;
    }
    if (found == nullptr && EqualFold(key, name)) found = &value;
  }
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// The file part of the settings, trimmed.
struct FileSettings {
  std::string API;
  std::string plainToken;
};

FileSettings readFile(const fs::path& path) {
  FileSettings file;
  // A settings file too large to be ours reads as no settings, as an
  // unreadable one does (a FIFO or a device among them); the next save
  // replaces it.
  if (auto text = platform::ReadSmallFile(path, platform::kSmallFileLimit)) {
    SortedJson doc = SortedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      file.API = std::string(TrimSpace(stringMember(doc, "api")));
      file.plainToken = std::string(TrimSpace(stringMember(doc, "token")));
    }
  }
  return file;
}

// The settings file and its folder as they stand. Every save replaces the
// file through a rename in the folder, so the pair changes with each one,
// and so does the folder when a token file comes or goes; the file's size
// tells apart two writes within one tick of the file system's clock.
struct Stamp {
  fs::file_time_type file, folder;
  std::uintmax_t size = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
  auto when = [](const fs::path& p) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(p, ec);
    return ec ? fs::file_time_type::min() : t;
  };
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return {when(path), when(path.parent_path()), ec ? 0 : size};
}

// Whether the token's stores held one at the last look, and the settings as
// they stood just before it. Under settingsLock.
struct TokenLook {
  Stamp stamp;
  bool held = false;
};

std::optional<TokenLook>& lastLook() {
  static std::optional<TokenLook> look;
  return look;
}

bool held(const platform::FoundToken& found) {
  using State = platform::FoundToken::State;
  return (found.state == State::Read && !TrimSpace(found.token).empty()) ||
         found.state == State::Locked;
}

}  // namespace

fs::path Path() { return (platform::ConfigDir() / "kestrova" / "config.json").lexically_normal(); }

Saved Load() {
  using State = platform::FoundToken::State;
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  const Stamp stamp = stampOf(path);
  FileSettings file = readFile(path);
  const platform::FoundToken found = platform::LoadToken(path.parent_path());
  lastLook() = TokenLook{stamp, held(found)};

  Saved saved{.API = std::move(file.API)};
  // Files written before the protected store existed kept the token in the
  // clear; it still counts until the next save moves it.
  if (std::string_view token = TrimSpace(found.token); !token.empty())
    saved.Token = std::string(token);
  else
    saved.Token = std::move(file.plainToken);
  if (saved.Token.empty() && found.state == State::Locked)
    saved.TokenUnread = std::string(kLockedKeyring);
  else if (saved.Token.empty() && found.state == State::Unanswered)
    saved.TokenUnread = "the runner token could not be read: " + found.why;
  return saved;
}

Summary Summarize() {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  const Stamp stamp = stampOf(path);
  FileSettings file = readFile(path);
  std::optional<TokenLook>& look = lastLook();
  if (!look || look->stamp != stamp)
    look = TokenLook{stamp, held(platform::LoadToken(path.parent_path()))};
  return {.API = std::move(file.API), .Token = look->held || !file.plainToken.empty()};
}

Result<Stored> Save(const Saved& saved) {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  const fs::path dir = path.parent_path();
  // Whatever part of a save is done, the next look asks the stores again.
  lastLook().reset();

  // Settings are saved where the file system has no permissions too, so a
  // directory whose mode cannot be set is no failure.
  if (auto made = platform::MakeDirs(dir, platform::DirMode::WherePossible); !made)
    return Fail(made.error());

  auto stored = platform::StoreToken(dir, saved.Token);
  if (!stored) return Fail(stored.error());

  Json doc = Json::object();
  doc["api"] = saved.API;
  if (auto written = platform::WriteFileAtomic(
          path, doc.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
      !written)
    return Fail(written.error());
  // What was just stored is what the next look would find.
  lastLook() = TokenLook{stampOf(path), !TrimSpace(saved.Token).empty()};
  Stored where;
  if (stored->store == platform::TokenStore::OwnerOnlyFile) where.fallbackFile = stored->file;
  return where;
}

}  // namespace kestrova::config
