// The source scan: one walk over the project that reads every small file,
// checks each env file on its own, and joins the texts for the rules that
// look at the project as a whole.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/localrun/source.h"
#include "internal/platform/files.h"

namespace kestrova::localrun {
namespace {
namespace fs = std::filesystem;

// A larger file is not read at all.
constexpr std::uintmax_t kMaxFileBytes = 1'048'576;
// Texts are joined only while the joined text is shorter than this.
constexpr std::size_t kJoinedLimit = 2'000'000;
// Directories nested deeper than this under the root are not entered, so a
// hostile tree cannot exhaust the stack of this recursive walk.
constexpr int kMaxDepth = 256;

constexpr std::string_view kEnvDetail =
    " names a secret. The values were not copied into the report.";

// The patterns run over file bytes as read, which need not be UTF-8. Latin-1
// makes every byte one character: an invalid UTF-8 sequence cannot stop a
// match (\S takes any byte but the five blanks), and (?i) folds ASCII letters
// only, as there are no other case variants of them within Latin-1. Errors
// are not logged: the scan writes nothing, and ok() is checked below.
RE2::Options byteOptions() {
  RE2::Options options(RE2::Latin1);
  options.set_log_errors(false);
  return options;
}

// The six patterns, made once and shared read-only by every scan, on any
// thread. secretLine looks at one env file; the others at the joined text.
struct Patterns {
  RE2 secretLine{R"((?im)^[A-Z0-9_]*(SECRET|PASSWORD|TOKEN|KEY|PRIVATE)[A-Z0-9_]*\s*=\s*\S+)",
                 byteOptions()};
  RE2 hash{R"((?i)bcrypt|scrypt|argon2|pbkdf2)", byteOptions()};
  RE2 weak{R"((?i)(password|passwd)\s*[:=]\s*['\"]?(password|123456|admin|letmein)['\"]?)",
           byteOptions()};
  RE2 login{R"((?i)\b(login|sign-in|signin|authenticate)\b)", byteOptions()};
  RE2 secondFactor{
      R"((?i)totp|otpauth|speakeasy|otplib|pyotp|two[- ]factor|multi[- ]factor|\bmfa\b|webauthn)",
      byteOptions()};
  RE2 codeExecution{R"((?i)eval\(|child_process|os\.system\()", byteOptions()};

  // The patterns are fixed, so one that does not compile is a fault of this
  // build; stop loudly rather than let a rule go silent.
  Patterns() {
    for (const RE2* re : {&secretLine, &hash, &weak, &login, &secondFactor, &codeExecution}) {
      if (!re->ok()) {
        std::fprintf(stderr, "scan pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Only whether there is a match counts. Matching itself cannot fail: when the
// DFA runs out of its memory budget RE2 finishes the search with the NFA.
bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsFold(std::string_view text, std::string_view lowerWord) {
  return std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                     [](char a, char b) { return lowerASCII(a) == b; }) != text.end();
}

// A path's text in UTF-8. POSIX paths are bytes and are copied as they are;
// a Windows name that is not valid UTF-16 cannot be converted and is empty.
std::string utf8(const fs::path& p) {
  try {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  } catch (...) {
    return {};
  }
}

// ".env", or a name beginning ".env.", in any case.
bool isEnvFile(const fs::path& name) {
  const auto& s = name.native();
  constexpr std::string_view kEnv = ".env";
  if (s.size() < kEnv.size()) return false;
  for (std::size_t i = 0; i < kEnv.size(); ++i) {
    const auto c = s[i];
    const auto lower = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    if (lower != kEnv[i]) return false;
  }
  return s.size() == kEnv.size() || s[kEnv.size()] == '.';
}

// Names in the byte order of their UTF-8 form. POSIX names are that already;
// UTF-16 names (Windows) sort the same once surrogates, which stand for code
// points above U+FFFF, are moved after U+E000..U+FFFF.
bool byName(const fs::path& a, const fs::path& b) {
  auto key = [](auto c) -> std::uint32_t {
    std::uint32_t u = static_cast<std::make_unsigned_t<decltype(c)>>(c);
    if constexpr (sizeof(c) == 2) {
      if (u >= 0xE000)
        u -= 0x800;
      else if (u >= 0xD800)
        u += 0x2000;
    }
    return u;
  };
  const auto& x = a.native();
  const auto& y = b.native();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                      [&](auto l, auto r) { return key(l) < key(r); });
}

class Scan {
 public:
  Scan(const fs::path& root, const StopRequest* stop) : root_(root), stop_(stop) {}

  std::vector<Finding> run() {
    // Empty when it cannot be resolved: then no link is read.
    if (auto real = platform::ResolvedPath(root_)) realRoot_ = std::move(*real);
    visit(root_, fs::path(), 0);
    if (stopped()) return {};
    judge(joined_);
    return std::move(findings_);
  }

 private:
  // Looks at a path itself: a directory is entered, a regular file read, a
  // link read as the file it leads to when that is a regular file inside the
  // project, anything else passed over. A path whose metadata cannot be
  // read is passed over too.
  void visit(const fs::path& path, const fs::path& rel, int depth) {
    // The platform's status, not the library's: on Windows the library sees
    // no link, and the walk would go through a link to a folder anywhere.
    if (stopped()) return;
    std::error_code ec;
    const fs::file_status st = platform::LinkStatus(path, ec);
    if (ec) return;
    if (fs::is_directory(st)) {
      if (depth > 0 && skipDir(utf8(path.filename()))) return;
      if (depth >= kMaxDepth) return;
      for (const fs::path& name : list(path))
        visit(path / name, rel.empty() ? name : rel / name, depth + 1);
    } else if (fs::is_regular_file(st)) {
      readFile(path, path, rel);
    } else if (fs::is_symlink(st)) {
      if (std::optional<fs::path> target = insideFile(path)) readLinked(*target, path, rel);
    }
  }

  bool stopped() const { return stop_ != nullptr && stop_->Requested(); }

  // Where the link at `path` finally leads, when that is a regular file in
  // the project: a project may link its .env to a file it keeps elsewhere in
  // the tree. A link out of the tree could read the user's own files, and
  // one to a device or a FIFO could never end, so those stay unread, as do
  // links to directories, which the walk never follows.
  std::optional<fs::path> insideFile(const fs::path& path) const {
    if (realRoot_.empty()) return std::nullopt;
    auto resolved = platform::ResolvedPath(path);
    if (!resolved) return std::nullopt;
    const fs::path& target = *resolved;
    std::error_code ec;
    if (!fs::is_regular_file(platform::LinkStatus(target, ec)) || ec) return std::nullopt;
    auto [r, t] = std::mismatch(realRoot_.begin(), realRoot_.end(), target.begin(), target.end());
    if (r != realRoot_.end() || t == target.end()) return std::nullopt;
    return target;
  }

  // The names in a directory, sorted; when listing fails part way, the names
  // seen until then.
  static std::vector<fs::path> list(const fs::path& dir) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename());
    std::sort(names.begin(), names.end(), byName);
    return names;
  }

  // The text of the file at `path`, at most kMaxFileBytes; nullopt when it
  // cannot be read or is larger. The view lasts until the next read.
  std::optional<std::string_view> read(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes) return std::nullopt;
    // The size is read again in the reading: a file that grew past the limit
    // since is treated as too large, and no more than one byte past the limit
    // is ever read.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    buffer_.resize(kMaxFileBytes + 1);
    in.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (in.bad()) return std::nullopt;
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxFileBytes) return std::nullopt;
    return std::string_view(buffer_.data(), got);
  }

  // Reads the file at `path`, named `seen` in the walk.
  void readFile(const fs::path& path, const fs::path& seen, const fs::path& rel) {
    if (std::optional<std::string_view> text = read(path)) take(*text, seen, rel, std::nullopt);
  }

  // What was learnt of a file that links lead to.
  struct Linked {
    bool readable = false;
    bool secret = false;  // whether secretLine matches it
    std::string text;     // while the joined text has room for it
  };

  // Reads the file that the link `seen` leads to, `target`, once however
  // many links lead there: many links to one large env file would otherwise
  // have it read and matched again for each.
  void readLinked(const fs::path& target, const fs::path& seen, const fs::path& rel) {
    auto identity = platform::IdentityOf(target);
    if (!identity) return;
    auto [it, first] = linked_.try_emplace(*identity);
    Linked& known = it->second;
    if (first) {
      std::optional<std::string_view> text = read(target);
      if (!text) return;
      known.readable = true;
      known.secret = matches(patterns().secretLine, *text);
      // Kept only while it may still be joined, so the texts kept stay
      // within the joined text's own bound.
      if (joined_.size() < kJoinedLimit) known.text.assign(*text);
    }
    if (!known.readable) return;
    take(known.text, seen, rel, known.secret);
    if (joined_.size() >= kJoinedLimit && !textsDropped_) {
      for (auto& [id, other] : linked_) std::string().swap(other.text);
      textsDropped_ = true;
    }
  }

  // The rules for one file's text, found in the walk at `seen`, which names
  // it in the findings; `secret` is secretLine's answer for it when known.
  void take(std::string_view text, const fs::path& seen, const fs::path& rel,
            std::optional<bool> secret) {
    if (isEnvFile(seen.filename()) && (secret ? *secret : matches(patterns().secretLine, text))) {
      findings_.push_back({"env", "Secret in a shipped env file", "fail",
                           (rel.empty() ? std::string(".") : utf8(rel)) + std::string(kEnvDetail)});
    }
    // Whole or not at all, so the joined text can pass the limit by one file.
    if (joined_.size() < kJoinedLimit) {
      joined_ += '\n';
      joined_ += text;
    }
  }

  void judge(std::string_view body) {
    const Patterns& r = patterns();
    if (containsFold(body, "password") && !matches(r.hash, body)) {
      findings_.push_back({"nohash", "No password hash in the project", "fail",
                           "The project mentions passwords and does not mention bcrypt, scrypt, "
                           "Argon2, or PBKDF2."});
    }
    if (matches(r.weak, body)) {
      findings_.push_back({"weak", "Common password literal", "fail",
                           "A common password is written in the source. The value was not copied "
                           "into the report."});
    }
    if (matches(r.login, body)) {
      if (matches(r.secondFactor, body)) {
        findings_.push_back({"mfa", "Login has a second factor", "pass",
                             "The source has a login path and a second factor."});
      } else {
        findings_.push_back({"mfa", "Login has no second factor", "fail",
                             "The app has a login path and no TOTP, MFA, or WebAuthn "
                             "implementation."});
      }
    }
    if (matches(r.codeExecution, body)) {
      findings_.push_back({"backdoor", "Code execution helper", "fail",
                           "The source can run code or a shell from inside the app."});
    }
  }

  const fs::path& root_;
  const StopRequest* stop_;
  fs::path realRoot_;  // root_ with every link resolved, for where links lead
  std::vector<Finding> findings_;
  std::string joined_;  // each file's text after one line feed
  std::string buffer_;  // one file's bytes, one past the limit to see a larger file
  std::map<platform::FileIdentity, Linked> linked_;  // the files that links lead to
  bool textsDropped_ = false;  // the joined text is full: linked_ keeps no text
};

}  // namespace

bool skipDir(std::string_view name) {
  constexpr std::array<std::string_view, 6> kSkipped = {".git",   "dist",        ".next",
                                                        "vendor", "__pycache__", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::vector<Finding> scanSource(const std::filesystem::path& root, const StopRequest* stop) {
  return Scan(root, stop).run();
}

}  // namespace kestrova::localrun
