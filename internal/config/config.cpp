// The saved settings: the API origin in config.json and the token in the
// platform's protected store beside it.
#include "internal/config/config.h"

#include <mutex>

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

}  // namespace

fs::path Path() { return (platform::ConfigDir() / "kestrova" / "config.json").lexically_normal(); }

Saved Load() {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  Saved saved;
  std::string plainToken;

  // A settings file too large to be ours reads as no settings, as an
  // unreadable one does; the next save replaces it.
  if (auto text = platform::ReadSmallFile(path, platform::kSmallFileLimit)) {
    SortedJson doc = SortedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      saved.API = stringMember(doc, "api");
      plainToken = stringMember(doc, "token");
    }
  }

  // Files written before the protected store existed kept the token in the
  // clear; it still counts until the next save moves it.
  if (auto token = platform::LoadToken(path.parent_path()); token && !token->empty())
    saved.Token = *token;
  else
    saved.Token = plainToken;
  return saved;
}

Result<Stored> Save(const Saved& saved) {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  const fs::path dir = path.parent_path();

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
  Stored where;
  if (stored->store == platform::TokenStore::OwnerOnlyFile) where.fallbackFile = stored->file;
  return where;
}

}  // namespace kestrova::config
