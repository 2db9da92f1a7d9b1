// The runner token on Windows: enciphered for the current user with the
// data protection API (DPAPI) and kept in a file beside config.json.
#include "internal/platform/win32.h"
#include <dpapi.h>

#include "internal/platform/files.h"
#include "internal/platform/token.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kTokenFile = L"token.dpapi";

}  // namespace

FoundToken LoadToken(const fs::path& dir) {
  auto sealed = ReadSmallFile(dir / kTokenFile, kSmallFileLimit);
  if (!sealed) return {};
  DATA_BLOB in{static_cast<DWORD>(sealed->size()),
               reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {};
  std::string token(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return {.state = FoundToken::State::Read, .token = std::move(token)};
}

Result<TokenPlace> StoreToken(const fs::path& dir, std::string_view token) {
  const fs::path path = dir / kTokenFile;
  if (token.empty()) {
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(lastError("remove", path));
    return TokenPlace{};
  }
  DATA_BLOB in{static_cast<DWORD>(token.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kestrova runner token", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Fail(lastError("protect the token for", path));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (auto written = WriteFileAtomic(path, sealed); !written) return Fail(written.error());
  return TokenPlace{.store = TokenStore::SealedFile, .file = path};
}

// Windows files have no permission bits; `mode` is for the other systems.
}  // namespace kestrova::platform
