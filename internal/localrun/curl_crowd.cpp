// The curl request that the probe's portable loop drives: its handle's
// options, its header callback and how its end is counted.
#include "internal/localrun/curl_crowd.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/text.h"
#include "internal/platform/sockets.h"
#include "internal/runner/http.h"
#include "internal/runner/url.h"

namespace kestrova::localrun::crowd {
namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Only a try that opens a connection has a handshake to watch; one on a
// kept connection never comes here.
int onSocket(void* data, curl_socket_t socket, curlsocktype) {
  auto* r = static_cast<CurlRequest*>(data);
  r->socket = static_cast<std::uintptr_t>(socket);
  r->dialNs = NowNs();
  if (r->dials != nullptr) r->dials->At(r->dialNs + Redials::kFloorNs, r->index, r->gen);
  return CURL_SOCKOPT_OK;
}

// Called once the connection is up (or a kept one taken), before the request goes.
int onConnected(void* data, char*, char*, int, int) {
  static_cast<CurlRequest*>(data)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Tells a final response from a redirect, which may be followed, so that a
// redirect whose body is cut short counts as no response.
size_t onHeader(char* line, size_t size, size_t n, void* data) {
  auto* r = static_cast<CurlRequest*>(data);
  const size_t len = size * n;
  if (len >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
    r->status = sp != nullptr ? std::strtol(sp + 1, nullptr, 10) : 0;
    r->redirect = false;
    r->answered = false;
  } else if (len >= 9 && EqualFold(std::string_view(line, 9), "location:")) {
    r->redirect = crowd::IsRedirect(r->status);
  } else if ((len == 2 && line[0] == '\r') || (len == 1 && line[0] == '\n')) {
    r->answered = !r->redirect && r->status >= 200;
  }
  return len;
}

// `next` with the user information of `target`, as curl keeps a target's
// credentials for its host across redirects whatever a Location says; empty
// when curl cannot read either.
std::string withCredentialsOf(const std::string& target, const char* next) {
  std::string out;
  CURLU* from = curl_url();
  CURLU* to = curl_url();
  if (from != nullptr && to != nullptr &&
      curl_url_set(from, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
      curl_url_set(to, CURLUPART_URL, next, 0) == CURLUE_OK) {
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* text = nullptr;
      curl_url_get(from, part, &text, 0);
      curl_url_set(to, part, text, 0);  // none clears it
      curl_free(text);
    }
    char* url = nullptr;
    if (curl_url_get(to, CURLUPART_URL, &url, 0) == CURLUE_OK) out = url;
    curl_free(url);
  }
  curl_url_cleanup(from);
  curl_url_cleanup(to);
  return out;
}

enum class Hop { kElsewhere, kFollow, kNowhere };

// Where a redirect that curl has read to its end leads: on to `next` when it
// keeps to the target's origin (scheme, host and port), elsewhere, or to no
// address at all.
Hop nextHop(const CurlRequest& r, std::string& next) {
  char* location = nullptr;
  curl_easy_getinfo(r.easy, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return Hop::kNowhere;
  const auto url = runner::http::ParseURL(location);
  if (!url) return Hop::kNowhere;
  if (!runner::http::SameOrigin(r.address->origin, *url)) return Hop::kElsewhere;
  next = withCredentialsOf(r.address->url, location);
  return next.empty() ? Hop::kNowhere : Hop::kFollow;
}

}  // namespace

void SetUp(CurlRequest& r, const Address& address, curl_slist* resolve) {
  r.easy = curl_easy_init();
  r.address = &address;
  CURL* e = r.easy;
  if (e == nullptr) return;
  curl_easy_setopt(e, CURLOPT_URL, address.url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kLimitMs);
  // Redirects are followed by record, on the target's origin only.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // measure the app, not a proxy on the way
  if (!address.authorities.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, address.authorities.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, runner::http::SSLOptions());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &r);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  if (resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
}

void Restart(CurlRequest& r) {
  if (r.hops > 0) {  // the previous request ended on the way
    curl_easy_setopt(r.easy, CURLOPT_URL, r.address->url.c_str());
    r.hops = 0;
  }
  if (r.shortened) {  // it went again with less than the whole limit left
    curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, kLimitMs);
    r.shortened = false;
  }
  r.redials = 0;
  r.status = 0;
  r.redirect = false;
  r.answered = false;
  r.startNs = NowNs();
}

void Try(CurlRequest& r) {
  ++r.gen;
  r.socket = ~std::uintptr_t{0};
  r.connected = false;
}

bool Stuck(const CurlRequest& r, int64_t nowNs) {
  if (r.connected || r.socket == ~std::uintptr_t{0}) return false;  // up, or not dialling yet
  // Only a handshake still out is dialled again; one that is up and busy
  // with TLS is left to finish.
  return !platform::HandshakeBack(r.socket) && r.startNs + kLimitNs - nowNs > 1'000'000;
}

void Again(CurlRequest& r) {
  ++r.redials;
  curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, static_cast<long>((r.startNs + kLimitNs - NowNs()) / 1'000'000));
  r.shortened = true;
  r.status = 0;
  r.redirect = false;
  r.answered = false;
}

bool Record(Tally& tally, Redials& redials, CurlRequest& r, CURLcode result) {
  curl_off_t connectUs = 0;
  curl_easy_getinfo(r.easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  long connects = 0;
  curl_easy_getinfo(r.easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0 && connectUs > 0) redials.Came(static_cast<int64_t>(connectUs) * 1000);
  if (result == CURLE_OK && r.redirect) {
    std::string next;
    switch (nextHop(r, next)) {
      case Hop::kNowhere:
        tally.Fail();
        return false;
      case Hop::kFollow: {
        const int64_t leftMs = (r.startNs + kLimitNs - NowNs()) / 1'000'000;
        // One redirect too many is no answer, and neither is one that the
        // limit leaves no time to follow.
        if (r.hops >= runner::http::kMaxRedirects || leftMs <= 0) {
          tally.Fail();
          return false;
        }
        ++r.hops;
        r.redials = 0;
        curl_easy_setopt(r.easy, CURLOPT_URL, next.c_str());
        curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
        r.shortened = true;
        r.status = 0;
        r.redirect = false;
        r.answered = false;
        return true;
      }
      case Hop::kElsewhere:
        break;
    }
  }
  const double ms = static_cast<double>(NowNs() - r.startNs) / 1e6;
  // An error after the final headers is one while reading the body (the
  // limit passing, a cut connection); the request still has its answer.
  if (result == CURLE_OK || r.answered) {
    long status = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
    tally.Answer(status, ms);
  } else {
    tally.Fail();
  }
  return false;
}

CurlRequest* RequestOf(CURL* easy) {
  CurlRequest* r = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
  return r;
}

}  // namespace kestrova::localrun::crowd
