// The probe's loop for plain http, on either of the platform's event sets:
// epoll on Linux, or the poll set on every system. It speaks HTTP/1.1
// itself: one socket per user in one level-triggered event set, the request
// written
// straight after the last answer was read, responses read by http_parser
// from one buffer per loop, and nothing stored of a body. A request costs a
// send and a read, and its share of a wait on the set; curl's own exchange cost
// twice that in system calls and more again in its bookkeeping.
//
// It behaves as the probe's curl handles do: the same request line and
// headers (read with curl's URL parser), one 2 s limit over the whole
// exchange, redirects followed at most ten in a row, a kept connection that
// turns out dead before any answer retried once on a fresh one, and a body
// cut by the limit counted by its status. A redirect is followed only on the
// target's origin; one that leads elsewhere is the answer.
#include <curl/curl.h>
#include <http_parser.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/base/text.h"
#include "internal/localrun/crowd.h"
#include "internal/platform/sockets.h"

namespace kestrova::localrun::crowd {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxLocation = 16 * 1024;
// curl's own limit on a response's headers.
constexpr uint32_t kMaxHeaderBytes = 100 * 1024;

bool printable(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

// The part of an address, or nothing when the address has no such part.
std::optional<std::string> maybePartOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string partOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  return maybePartOf(u, part, flags).value_or("");
}

// curl sends the user information of an address, whenever it has any (even
// a lone "@"), as Basic credentials to that host, and so does this loop: an
// app behind a password is measured as the page it guards, not as its 401.
std::string authorizationOf(CURLU* u) {
  const auto user = maybePartOf(u, CURLUPART_USER, CURLU_URLDECODE);
  const auto password = maybePartOf(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  if ((!user && !password) || sodium_init() < 0) return "";
  const std::string pair = user.value_or("") + ":" + password.value_or("");
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_ENCODED_LEN(pair.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(pair.data()),
                    pair.size(), kVariant);
  text.resize(std::strlen(text.c_str()));
  return "Authorization: Basic " + text + "\r\n";
}

// Reads `ref`, relative to `base` when one is given (a Location header).
// `authorization` is the line that goes with every request to the target's
// origin: curl keeps the first address's credentials for its host across
// redirects, whatever a Location says.
PlainRequest readAddress(const std::string& ref, const std::string* base,
                         const std::string* authorization) {
  PlainRequest w;
  CURLU* u = curl_url();
  if (u == nullptr) return w;
  bool ok = true;
  if (base != nullptr) ok = curl_url_set(u, CURLUPART_URL, base->c_str(), 0) == CURLUE_OK;
  // As curl reads a Location: spaces and other bytes outside the URL
  // alphabet are escaped, not refused.
  const unsigned flags = base != nullptr ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0;
  ok = ok && curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK;
  if (ok) {
    w.host = partOf(u, CURLUPART_HOST);
    const long port = std::strtol(partOf(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10);
    // The origin is compared as the address rule compares its own: the
    // host without regard to ASCII case.
    w.origin.scheme = partOf(u, CURLUPART_SCHEME);
    w.origin.hasAuthority = true;
    w.origin.host = w.host;
    for (char& c : w.origin.host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    w.origin.port = static_cast<int>(port);
    w.url = partOf(u, CURLUPART_URL);
    std::string path = partOf(u, CURLUPART_PATH);
    if (path.empty()) path = "/";
    const std::string query = partOf(u, CURLUPART_QUERY);
    const std::string line = path + (query.empty() ? "" : "?" + query);
    w.head = "GET " + line + " HTTP/1.1\r\nHost: " + w.host;
    if (port != 80) w.head += ":" + std::to_string(port);
    w.authorization = authorization != nullptr ? *authorization : authorizationOf(u);
    w.head += "\r\n" + w.authorization + "Accept: */*\r\n\r\n";
    // Whatever a server put in its Location, the request line stays one line.
    w.ok = !w.host.empty() && port > 0 && port < 65536 && printable(line) && printable(w.host);
  }
  curl_url_cleanup(u);
  return w;
}

std::vector<platform::PeerAddress> resolve(const PlainRequest& w) {
  std::string host = w.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return platform::ResolveStream(host, std::to_string(w.origin.port));
}

constexpr platform::Socket kNoSocket = platform::kNoSocket;

struct User {
  uint32_t index = 0;
  uint32_t gen = 0;         // told apart from a closed socket's late events
  platform::Socket fd = kNoSocket;
  bool connecting = false;
  bool reused = false;      // the connection carried a request before this one
  bool retried = false;     // this request already went out again on a fresh connection
  bool wantOut = false;     // the request is not all written yet
  size_t peer = 0;          // the address being connected to
  size_t firstPeer = 0;     // where this round of connecting started
  size_t triedPeers = 0;
  size_t sent = 0;
  const std::string* head = nullptr;
  int64_t connectNs = 0;    // when the handshake in progress began
  int redials = 0;          // of this request's handshake

  // The exchange in progress.
  int64_t startNs = 0;
  int hops = 0;
  std::string url;          // the address of the latest hop, once there was one
  std::string redirectHead;
  http_parser parser{};
  unsigned status = 0;
  bool gotBytes = false;
  bool answered = false;    // the final response's headers have all arrived
  bool complete = false;
  bool keepAlive = false;
  bool inLocation = false;  // the header being read is a Location
  bool lastWasValue = true;
  std::string field;        // the start of the header name being read
  std::string location;
  bool locationTooLong = false;

  // Requests in flight on this loop, oldest first: every one has the same
  // limit, so the head of the list is always the next to run out.
  User* prev = nullptr;
  User* next = nullptr;
  bool listed = false;
};

int onHeaderField(http_parser* p, const char* at, size_t len) {
  auto* u = static_cast<User*>(p->data);
  if (u->lastWasValue) u->field.clear();
  u->lastWasValue = false;
  if (u->field.size() < 9) u->field.append(at, std::min(len, 9 - u->field.size()));
  return 0;
}

int onHeaderValue(http_parser* p, const char* at, size_t len) {
  auto* u = static_cast<User*>(p->data);
  if (!u->lastWasValue) {
    u->lastWasValue = true;
    // A second Location replaces the first, as curl keeps the last one it read.
    u->inLocation = EqualFold(u->field, "location");
    if (u->inLocation) {
      u->location.clear();
      u->locationTooLong = false;
    }
  }
  if (!u->inLocation) return 0;
  if (u->location.size() + len > kMaxLocation) {
    u->locationTooLong = true;  // no address to follow, and no answer either
    return 0;
  }
  u->location.append(at, len);
  return 0;
}

int onHeadersComplete(http_parser* p) {
  auto* u = static_cast<User*>(p->data);
  u->status = p->status_code;
  const bool redirect = IsRedirect(static_cast<long>(u->status)) && !TrimSpace(u->location).empty();
  u->answered = u->status >= 200 && !redirect;
  return 0;
}

int onMessageComplete(http_parser* p) {
  auto* u = static_cast<User*>(p->data);
  if (u->status >= 100 && u->status < 200 && u->status != 101) {
    // An interim answer: the real one follows on the same connection.
    u->status = 0;
    u->location.clear();
    u->locationTooLong = false;
    u->inLocation = false;
    u->lastWasValue = true;
    return 0;
  }
  u->complete = true;
  u->keepAlive = http_should_keep_alive(p) != 0 && u->status != 101;
  http_parser_pause(p, 1);  // anything after this answer is not ours to read
  return 0;
}

const http_parser_settings& parserSettings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s{};
    s.on_header_field = &onHeaderField;
    s.on_header_value = &onHeaderValue;
    s.on_headers_complete = &onHeadersComplete;
    s.on_message_complete = &onMessageComplete;
    http_parser_set_max_header_size(kMaxHeaderBytes);
    return s;
  }();
  return settings;
}

class Plain : public Loop {
 public:
  Plain(const Address& address, int64_t vu, Tally& tally, platform::EventSet::Kind kind)
      : set_(kind), target_(address.plain), tally_(tally) {
    if (target_.ok) peers_ = resolve(target_);
    users_.resize(static_cast<size_t>(vu));
    for (size_t i = 0; i < users_.size(); ++i) users_[i].index = static_cast<uint32_t>(i);
    buffer_.resize(kReadBuffer);
    parserSettings();
  }

  ~Plain() override {
    for (User& u : users_)
      if (u.fd != kNoSocket) platform::ReleaseSocket(u.fd);
  }

  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  void Run() override {
    // Without an event set nothing could be waited on; the jobs stay for
    // the other loops, or fail at the end of the probe.
    if (!set_.Ok()) return;
    for (User& u : users_) {
      if (!tally_.Take()) break;
      ++active_;
      Begin(u);
    }
    std::vector<platform::SocketEvent> events(1024);
    while (active_ > 0 && !tally_.Stopped()) {
      while (!pending_.empty()) {
        User* u = pending_.back();
        pending_.pop_back();
        Begin(*u);
      }
      if (active_ == 0) break;
      const int n = set_.Wait(events, tally_.Wait(WaitMs()));
      for (int i = 0; i < n; ++i) {
        const platform::SocketEvent& ev = events[static_cast<size_t>(i)];
        User& u = users_[ev.data & 0xffffffffu];
        if ((ev.data >> 32) == u.gen && u.fd != kNoSocket) OnEvent(u, ev.events);
      }
      Expire();
      Redial();
    }
  }

 private:
  // --- one request's life ---

  // Starts the user's next request. A request that fails at once starts
  // the one after it from the loop, not from here, so that a target that
  // refuses everything does not stack a call per request.
  void Begin(User& u) {
    ++depth_;
    u.startNs = NowNs();
    u.hops = 0;
    u.url.clear();
    u.retried = false;
    u.redials = 0;
    u.head = &target_.head;
    List(u);
    if (!target_.ok || peers_.empty())
      Fail(u);
    else
      Send(u);
    --depth_;
  }

  // Sends the current request, on the kept connection if there is one.
  void Send(User& u) {
    if (u.fd != kNoSocket) {
      u.reused = true;
      StartWrite(u);
    } else {
      Connect(u, preferred_, 0);
    }
  }

  void Connect(User& u, size_t first, size_t tried) {
    for (; tried < peers_.size(); ++tried) {
      const size_t at = (first + tried) % peers_.size();
      platform::Socket fd = kNoSocket;
      const int64_t dialNs = NowNs();
      const platform::Connecting how = platform::StartConnect(peers_[at], fd);
      if (how == platform::Connecting::NoSocket) break;  // out of descriptors: no other address helps
      if (how == platform::Connecting::Refused) continue;
      u.fd = fd;
      ++u.gen;
      u.reused = false;
      u.peer = at;
      u.firstPeer = first;
      u.triedPeers = tried + 1;
      u.connecting = how == platform::Connecting::InProgress;
      u.wantOut = false;
      u.connectNs = dialNs;
      if (u.connecting)
        due_.At(u.connectNs + Redials::kFloorNs, u.index, u.gen);
      else
        redials_.Came(NowNs() - dialNs);  // back within the call itself
      const uint32_t events = u.connecting ? platform::kCanRead | platform::kCanWrite : platform::kCanRead;
      if (!set_.Add(fd, events, Key(u))) {
        Drop(u);
        break;
      }
      if (!u.connecting) {
        preferred_ = at;
        StartWrite(u);
      }
      return;
    }
    Fail(u);
  }

  void OnEvent(User& u, uint32_t events) {
    if (!u.listed) {
      Drop(u);  // an idle connection that its server closed, most likely
      return;
    }
    if (u.connecting) {
      if ((events & (platform::kCanWrite | platform::kSocketError | platform::kHungUp)) == 0) return;
      if (platform::ConnectResult(u.fd) != 0) {
        const size_t first = u.firstPeer, tried = u.triedPeers;
        Drop(u);
        Connect(u, first, tried);
        return;
      }
      u.connecting = false;
      redials_.Came(NowNs() - u.connectNs);
      preferred_ = u.peer;
      Watch(u, platform::kCanRead);
      StartWrite(u);
      return;
    }
    if ((events & platform::kCanWrite) && u.wantOut) {
      const uint32_t gen = u.gen;
      Write(u);
      if (u.fd == kNoSocket || u.gen != gen) return;  // it failed, and may have started over
    }
    if (events & (platform::kCanRead | platform::kHungUp | platform::kSocketError)) Read(u);
  }

  void StartWrite(User& u) {
    http_parser_init(&u.parser, HTTP_RESPONSE);
    u.parser.data = &u;
    u.status = 0;
    u.gotBytes = false;
    u.answered = false;
    u.complete = false;
    u.keepAlive = false;
    u.inLocation = false;
    u.lastWasValue = true;
    u.field.clear();
    u.location.clear();
    u.locationTooLong = false;
    u.sent = 0;
    Write(u);
  }

  void Write(User& u) {
    const std::string& head = *u.head;
    while (u.sent < head.size()) {
      const int64_t n = platform::WriteSocket(u.fd, head.data() + u.sent, head.size() - u.sent);
      if (n > 0) {
        u.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && platform::WouldBlock()) {
        if (!u.wantOut) Watch(u, platform::kCanRead | platform::kCanWrite);
        u.wantOut = true;
        return;
      }
      Dead(u);
      return;
    }
    if (u.wantOut) Watch(u, platform::kCanRead);
    u.wantOut = false;
  }

  void Read(User& u) {
    for (int round = 0; round < 4; ++round) {
      const int64_t n = platform::ReadSocket(u.fd, buffer_.data(), buffer_.size());
      if (n > 0) {
        u.gotBytes = true;
        const size_t used = http_parser_execute(&u.parser, &parserSettings(), buffer_.data(), static_cast<size_t>(n));
        if (u.complete) {
          Answered(u, used < static_cast<size_t>(n));
          return;
        }
        if (HTTP_PARSER_ERRNO(&u.parser) != HPE_OK) {
          Broken(u);
          return;
        }
        if (static_cast<size_t>(n) < buffer_.size()) return;  // drained for now
        continue;
      }
      if (n < 0 && platform::WouldBlock()) return;
      if (n == 0) {
        // The end of the stream ends a body that has no length.
        http_parser_execute(&u.parser, &parserSettings(), nullptr, 0);
        if (u.complete) {
          u.keepAlive = false;
          Answered(u, false);
          return;
        }
      }
      if (!u.gotBytes)
        Dead(u);
      else
        Broken(u);
      return;
    }
  }

  // The connection ended before any byte of an answer. On a kept connection
  // the server most likely closed it while idle, so the request goes once
  // more on a fresh one, as any client would; on a fresh one it has failed.
  void Dead(User& u) {
    const bool again = u.reused && !u.retried;
    Drop(u);
    if (!again) {
      Fail(u);
      return;
    }
    u.retried = true;
    Connect(u, preferred_, 0);
  }

  // An answer that went wrong part way: it counts by its status once its
  // headers were all there, like a body cut short.
  void Broken(User& u) {
    Drop(u);
    if (u.answered)
      Finish(u, static_cast<long>(u.status));
    else
      Fail(u);
  }

  void Answered(User& u, bool extra) {
    // An answer that came before the whole request went out leaves the rest
    // of the request on the connection, so the connection is not reused.
    const bool keep = u.keepAlive && !extra && !u.wantOut;
    if (!keep) Drop(u);
    if (!IsRedirect(static_cast<long>(u.status)) || TrimSpace(u.location).empty()) {
      Finish(u, static_cast<long>(u.status));
      return;
    }
    const std::string base = u.url.empty() ? target_.url : u.url;
    const PlainRequest next =
        readAddress(std::string(TrimSpace(u.location)), &base, &target_.authorization);
    if (u.locationTooLong || !next.ok) {
      Fail(u);
      return;
    }
    // Away from the target's origin the redirect is the answer, so that an
    // app cannot send the crowd at an address only this computer can reach.
    if (!runner::http::SameOrigin(next.origin, target_.origin)) {
      Finish(u, static_cast<long>(u.status));
      return;
    }
    if (u.hops >= runner::http::kMaxRedirects) {
      Fail(u);  // one redirect too many is no answer
      return;
    }
    ++u.hops;
    u.url = next.url;
    u.redirectHead = next.head;
    u.head = &u.redirectHead;
    u.retried = false;
    Send(u);
  }

  void Finish(User& u, long status) {
    const double ms = static_cast<double>(NowNs() - u.startNs) / 1e6;
    tally_.Answer(status, ms);
    Next(u);
  }

  void Fail(User& u) {
    tally_.Fail();
    Next(u);
  }

  void Next(User& u) {
    Unlist(u);
    if (!tally_.Take()) {
      --active_;
      return;
    }
    if (depth_ > 0)
      pending_.push_back(&u);
    else
      Begin(u);
  }

  // Closes the user's connection, out of the set first: a poll set would
  // go on reporting the closed number.
  void Drop(User& u) {
    if (u.fd == kNoSocket) return;
    set_.Remove(u.fd);
    platform::ReleaseSocket(u.fd);
    u.fd = kNoSocket;
    u.connecting = false;
    u.wantOut = false;
  }

  void Watch(User& u, uint32_t events) { set_.Modify(u.fd, events, Key(u)); }

  // What the set reports for `u`: its number, and its connection's
  // generation, so that a closed connection's late events are told apart.
  static uint64_t Key(const User& u) { return (uint64_t{u.gen} << 32) | u.index; }

  // --- the limit ---

  void List(User& u) {
    u.listed = true;
    u.next = nullptr;
    u.prev = tail_;
    if (tail_ != nullptr)
      tail_->next = &u;
    else
      head_ = &u;
    tail_ = &u;
  }

  void Unlist(User& u) {
    if (!u.listed) return;
    u.listed = false;
    if (u.prev != nullptr)
      u.prev->next = u.next;
    else
      head_ = u.next;
    if (u.next != nullptr)
      u.next->prev = u.prev;
    else
      tail_ = u.prev;
    u.prev = u.next = nullptr;
  }

  void Expire() {
    const int64_t now = NowNs();
    while (head_ != nullptr && now - head_->startNs >= kLimitNs) {
      User& u = *head_;
      Drop(u);  // whatever is still on its way is not read
      if (u.answered)
        Finish(u, static_cast<long>(u.status));
      else
        Fail(u);
    }
  }

  int WaitMs() const {
    int64_t at = head_ != nullptr ? head_->startNs + kLimitNs : -1;
    const int64_t redial = due_.Next();
    if (redial >= 0 && (at < 0 || redial < at)) at = redial;
    return WaitMsUntil(at);
  }

  // --- handshakes that do not come back ---

  // Each handshake in progress is looked at when its patience may be over.
  void Redial() {
    const int64_t now = NowNs();
    Agenda::Entry due{};
    while (due_.Due(now, due)) {
      User& u = users_[due.index];
      if (u.gen != due.gen || !u.connecting) continue;  // long back, or closed
      const int64_t at = redials_.DueAt(u.index, u.redials, u.connectNs, now);
      if (at > now) {
        due_.At(at, u.index, u.gen);
        continue;
      }
      if (platform::HandshakeBack(u.fd)) continue;  // its event is on the way
      const size_t first = u.firstPeer, tried = u.triedPeers - 1;
      Drop(u);
      ++u.redials;
      Connect(u, first, tried);
    }
  }

  platform::EventSet set_;
  const PlainRequest& target_;  // read before the clock started, and kept by the probe
  std::vector<platform::PeerAddress> peers_;
  size_t preferred_ = 0;  // the address that took the latest connection
  Redials redials_;
  Agenda due_;  // handshakes to look at again
  std::vector<User> users_;
  std::vector<char> buffer_;
  User* head_ = nullptr;
  User* tail_ = nullptr;
  std::vector<User*> pending_;  // users whose next request starts from the loop
  int depth_ = 0;               // calls of Begin under way
  int64_t active_ = 0;          // users with a request in flight or about to start
  Tally& tally_;
};

}  // namespace

bool PlainLoopBuilt() { return true; }

PlainRequest ReadPlainRequest(const std::string& target) {
  return readAddress(target, nullptr, nullptr);
}

std::unique_ptr<Loop> PlainLoop(const Address& address, int64_t vu, Tally& tally, LoopKind kind) {
  using platform::EventSet;
  const EventSet::Kind set = kind == LoopKind::kPlainPoll ? EventSet::Kind::kPoll : EventSet::Kind::kSystem;
  return std::make_unique<Plain>(address, vu, tally, set);
}

}  // namespace kestrova::localrun::crowd
