// What the probe's curl loop needs of a request: one request as a curl easy
// handle carries it, its set-up, and how its end is counted. Only the
// probe's own files include this.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "internal/localrun/crowd.h"

namespace kestrova::localrun::crowd {

// A multi handle walks its whole connection cache when a transfer is taken
// out and when it looks for an idle connection, so one cache of a thousand
// connections costs more per request than the request itself: a crowd is
// split over a few loops, no more than one per this many users.
constexpr int64_t kUsersPerLoop = 64;

// One request as curl carries it, with what its header callback has seen.
struct CurlRequest {
  CURL* easy = nullptr;
  const Address* address = nullptr;
  int64_t startNs = 0;
  int hops = 0;            // redirects followed so far
  long status = 0;         // of the latest status line
  bool redirect = false;   // that response is a redirect with somewhere to go
  bool answered = false;   // the final response's headers have all arrived
  int redials = 0;         // handshakes of this hop dialled again
  bool shortened = false;  // its limit is what was left of the request's
  // The try in the multi handle: the socket curl opened for it (if it
  // opened one) and when, and whether its connection is up. Each socket
  // opened goes on `dials`, to be looked at when its handshake may be late.
  uint32_t index = 0;  // the user's number in its loop
  uint32_t gen = 0;
  Agenda* dials = nullptr;
  std::uintptr_t socket = ~std::uintptr_t{0};
  int64_t dialNs = 0;
  bool connected = false;
};

// Makes `r`'s handle for `address` (r.easy stays null when curl has no
// memory for one); `resolve` is curl's resolve list, or null.
void SetUp(CurlRequest& r, const Address& address, curl_slist* resolve);

// Forgets the previous request, just before the next one goes out.
void Restart(CurlRequest& r);

// Readies `r` for its next try, just before its handle goes in.
void Try(CurlRequest& r);

// Whether the try of `r` is dialling and its handshake is not back, with
// time left to dial it again; then Again readies it for that, on the
// request's own clock.
bool Stuck(const CurlRequest& r, int64_t nowNs);
void Again(CurlRequest& r);

// Counts a request that curl reports done, unless it was a redirect to
// follow: then the handle is set for the next hop and true comes back, for
// the caller to add it again. A redirect that leads away from the target's
// origin is the answer, counted by its status, so that an app cannot send
// the crowd at an address that only this computer can reach. A new
// connection's handshake tells `redials` how far the server is.
bool Record(Tally& tally, Redials& redials, CurlRequest& r, CURLcode result);

// The request that `easy` carries.
CurlRequest* RequestOf(CURL* easy);

}  // namespace kestrova::localrun::crowd
