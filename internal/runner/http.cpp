// The HTTP client over libcurl: one exchange per call, its redirects judged
// here, and curl's start for every user of it in this process.
#include "internal/runner/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "internal/base/text.h"
#include "internal/platform/files.h"
#include "internal/platform/platform.h"
#include "internal/platform/tls.h"

namespace kestrova::runner::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "POST" becomes "Post", the way the failed operation is named in errors.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// A line break inside a header would let a value (such as a session token
// that came from the service) smuggle in headers of its own.
bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What the callbacks learn about the response of one hop. Each status line
// starts a new response, so after interim (1xx) replies only the final one
// is left.
struct Received {
  std::string statusLine;
  int code = 0;
  bool hasLocation = false;
  bool headersDone = false;
  bool tooLarge = false;  // the body passed kMaxReplyBytes and reading stopped
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    *r = Received{};
    r->statusLine = statusLineOf(line);
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      for (size_t i = 0;
           i < 3 && i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
        r->code = r->code * 10 + (rest[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    r->headersDone = true;
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos &&
             EqualFold(TrimSpace(line.substr(0, colon)), "location")) {
    r->hasLocation = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t n = size * count;
  if (n > kMaxReplyBytes - r->body.size()) {
    r->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  r->body.append(data, n);
  return n;
}

// curl asks this between its steps, and at least once a second while it
// waits; a nonzero answer ends the exchange.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const StopRequest*>(user);
  return stop->Requested() ? 1 : 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one hop of the exchange. With a stop, the transfer runs on a multi
// handle of its own, so that the stop can wake curl out of its wait at
// once (the progress callback alone is asked only once a second while
// nothing arrives) and the callback then ends it.
CURLcode perform(CURL* h, const StopRequest* stop) {
  if (stop == nullptr) return curl_easy_perform(h);
  if (stop->Requested()) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // Gone before the handle is removed, so a late stop never wakes a
    // multi handle that is being freed.
    const StopRequest::Watch woken = stop->OnStop([m = multi.get()] { curl_multi_wakeup(m); });
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      if (done) break;
      if (stop->Requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The time limit is curl's own, so this wait needs no bound of ours;
      // a second is curl's own pace while it idles.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

// 300 as well, as curl follows it; the probe keeps to the fetch standard's
// five (localrun/crowd.h), since it measures what a browser would be shown.
bool isRedirect(const Received& r) {
  switch (r.code) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return r.hasLocation;
    default: return false;
  }
}

// Whether the file named by `name` (UTF-8, as the environment gives it on
// every system) can be opened for reading.
bool canOpen(const std::string& name) {
  auto file =
      platform::OpenForReading(std::filesystem::path(std::u8string(name.begin(), name.end())));
  if (!file) return false;
  std::fclose(*file);
  return true;
}

}  // namespace

// curl_global_init is not thread-safe itself; a function-local static runs
// it exactly once even when the first requests start on several tasks.
Result<> StartCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK)
    return Fail(std::string("cannot start the HTTP library: ") + curl_easy_strerror(rc));
  return {};
}

std::string TrustedAuthorities() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (std::string file = platform::Getenv(name); !file.empty()) return file;
  return "";
}

long SSLOptions() { return platform::SystemAuthoritiesOnRequest() ? CURLSSLOPT_NATIVE_CA : 0; }

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string statusLineOf(std::string_view received) {
  while (!received.empty() && (received.back() == '\n' || received.back() == '\r'))
    received.remove_suffix(1);
  const size_t sp = received.find(' ');
  if (!received.starts_with("HTTP/") || sp == std::string_view::npos) return "";
  const std::string_view version = received.substr(5, sp - 5);
  std::string_view rest = received.substr(sp + 1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (version.starts_with("0.") || version.starts_with("1.")) return std::string(rest);
  // HTTP/2 and later send the code alone.
  const std::string_view digits = rest.substr(0, 3);
  int code = 0;
  for (char c : digits)
    code = std::isdigit(static_cast<unsigned char>(c)) ? code * 10 + (c - '0') : 0;
  return std::string(digits) + " " + std::string(StatusText(code));
}

Result<Response> Do(const Request& request, const Options& options) {
  if (auto started = StartCurl(); !started) return Fail(started.error());
  auto target = ParseURL(request.url);
  if (!target) return Fail(target.error());
  for (const auto& [name, value] : request.headers)
    if (!validHeaderText(name) || !validHeaderText(value) || name.empty())
      return Fail("invalid header field value for \"" + name + "\"");
  // Every failure from here on names the request as it was asked for.
  const auto transport = [&](std::string_view why) {
    return Fail(opName(request.method) + " \"" + request.url + "\": " + std::string(why),
                ErrorKind::Transport);
  };
  if (auto ok = Requestable(*target); !ok) return transport(ok.error().Text());
  const StopRequest* stop = options.stop;
  const auto stopped = [&] { return transport("stopped"); };
  if (stop != nullptr && stop->Requested()) return stopped();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);

  // Declared before the handle: curl keeps pointers to them until cleanup.
  char errbuf[CURL_ERROR_SIZE] = {};
  Received received;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("out of memory");
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are ours to judge; see the loop below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  const std::string authorities = TrustedAuthorities();
  if (!authorities.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, authorities.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, SSLOptions());
  // Where the system's store is read as well (Windows), curl does not stop
  // at a named file that it cannot open: it goes on with the store, and what
  // the user is told then does not say why. Such a file is refused here, on
  // every system, in the words curl uses where that file is all it has.
  if (!authorities.empty() && target->scheme == "https" && !canOpen(authorities))
    return transport("error setting certificate file: " + authorities);
  if (stop != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<StopRequest*>(stop));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  std::string method = request.method;
  std::string url = request.url;
  bool withBody = true;  // false once a redirect has turned the request into a GET
  for (int redirects = 0;; ++redirects) {
    const bool get = method == "GET";
    const bool post = method == "POST";
    headers.reset();
    const auto append = [&headers](const std::string& line) {
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (head == nullptr) return false;
      if (headers == nullptr) headers.reset(head);  // otherwise the head stays the same
      return true;
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      const bool contentType = EqualFold(name, "Content-Type");
      if (contentType && !withBody) continue;  // it described the body left behind
      hasContentType = hasContentType || contentType;
      // curl drops "Name:" as a removal; "Name;" is how an empty value is sent.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return Fail("out of memory");
    }
    // Only the headers we were given: no "Expect: 100-continue" pause and no
    // form Content-Type that curl would add to a POST on its own.
    if (!get && !append("Expect:")) return Fail("out of memory");
    if (post && !hasContentType && !append("Content-Type:")) return Fail("out of memory");

    long timeoutMs = 0;
    if (options.timeoutMs > 0) {
      timeoutMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (timeoutMs <= 0)
        return transport("the time limit of " + std::to_string(options.timeoutMs) +
                         " ms passed while following redirects");
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (get) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, post ? nullptr : method.c_str());
      // Only a GET leaves the body behind, so every other method still has it.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    received = Received{};
    errbuf[0] = '\0';
    const CURLcode rc = perform(h, stop);
    // A reply cut short by the stop is no reply.
    if (stop != nullptr && stop->Requested()) return stopped();
    if (received.tooLarge)
      return Fail(opName(request.method) + " \"" + request.url + "\": the reply is larger than " +
                  std::to_string(kMaxReplyBytes >> 20) + " MiB");
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Once the reply's headers are in, a failure can only have cut the body
    // short; what arrived is the body.
    const bool gotReply = code != 0 && received.headersDone && received.code >= 200;
    if (rc != CURLE_OK && !gotReply) {
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      return transport(why);
    }

    // A redirect is followed only where it keeps to the origin (scheme, host
    // and port): the credentials and the record must not reach another host,
    // and the scheme must not fall from https to http. Anywhere else it is
    // the final reply, and its status speaks for it.
    char* location = nullptr;
    if (isRedirect(received)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    Result<URL> next = location != nullptr ? ParseURL(location) : Fail("no redirect");
    const bool follow = next && Requestable(*next) && SameOrigin(*target, *next);
    if (!follow) {
      Response response;
      response.status = static_cast<int>(code);
      response.statusLine = received.statusLine;
      if (response.statusLine.empty())
        response.statusLine = std::to_string(code) + " " + std::string(StatusText(response.status));
      response.body = std::move(received.body);
      return response;
    }
    if (redirects == kMaxRedirects)
      return transport("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    url = location;
    // As browsers and curl do: 303 asks for a GET, and so do 301 and 302
    // after a POST; 307 and 308 repeat the request as it was.
    if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && post)) {
      method = "GET";
      withBody = false;
    }
  }
}

}  // namespace kestrova::runner::http
