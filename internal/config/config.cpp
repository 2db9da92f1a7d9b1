#include "internal/config/config.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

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

Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + platform::PathText(path) + ": " + ec.message(),
               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Plain);
}

}  // namespace

fs::path Path() { return (platform::ConfigDir() / "kestrova" / "config.json").lexically_normal(); }

Saved Load() {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  Saved saved;
  std::string plainToken;

  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (in && !fs::is_directory(path, ec)) {
    std::ostringstream text;
    text << in.rdbuf();
    SortedJson doc = SortedJson::parse(text.str(), nullptr, /*allow_exceptions=*/false);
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

Result<> Save(const Saved& saved) {
  std::lock_guard<std::mutex> lock(settingsLock());
  const fs::path path = Path();
  const fs::path dir = path.parent_path();

  // The directories this save makes get 0755 whatever the umask; existing
  // ones keep theirs. A folder that cannot even be examined (a link loop, a
  // name too long) ends the walk; making the directories then fails and
  // says why.
  std::error_code ec;
  std::vector<fs::path> made;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) || ec) break;
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return Fail(fsError("mkdir", dir, ec));
  for (const fs::path& p : made) fs::permissions(p, fs::perms(0755), ec);

  if (auto stored = platform::StoreToken(dir, saved.Token); !stored) return Fail(stored.error());

  Json doc = Json::object();
  doc["api"] = saved.API;
  return platform::WriteFileAtomic(
      path, doc.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
}

}  // namespace kestrova::config
