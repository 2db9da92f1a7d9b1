// kestrova-service: a small stand-in for the certification service, so the
// runner can be tried without an account and the tests and the demo have a
// real peer. It keeps everything in memory and listens on loopback only.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/last_resort.h"
#include "internal/service/server.h"

namespace {

// Turns the command line into service options, checks them, starts the service and holds the
// process until a stop signal. main passes everything to serve through LastResort. In serve, help
// returns 0, argument mistakes go through usageError and return 2, and a service that cannot start
// returns 1. The order at the end matters: the signals are blocked before Start, the origin is
// printed only once Start has succeeded, and Stop runs after sigwait returns.
constexpr const char* kUsage =
    "Usage: kestrova-service --token TOKEN [--port N] [--prefix PATH] [--host HOST]\n"
    "                        [--cert FILE --key FILE]\n"
    "\n"
    "Serves the runner's API for one runner token, checks every telemetry record\n"
    "it receives, and shows the runs on a page at / (and as JSON at PREFIX/api/runs).\n"
    "\n"
    "  --token TOKEN   the runner token that the service accepts (required)\n"
    "  --port N        the port to listen on (default: one the system chooses)\n"
    "  --prefix PATH   the path the API lives under (default: /certify)\n"
    "  --host HOST     127.0.0.1, localhost or ::1 (default: 127.0.0.1)\n"
    "  --cert FILE     serve https with this certificate (PEM), signed for HOST\n"
    "  --key FILE      the certificate's private key (PEM)\n"
    "\n"
    "On start it prints one line, \"Kestrova service listening on ORIGIN\", whose\n"
    "last word is the API origin to give the runner. SIGINT or SIGTERM stops it.\n";

int usageError(const std::string& message) {
  std::cerr << "kestrova-service: " << message << "\n\n" << kUsage;
  return 2;
}

int serve(int argc, char** argv) {
  kestrova::service::Options options;
  bool tokenGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::cout << kUsage;
      return 0;
    }
    std::string name(arg), value;
    bool hasValue = false;
    // Split at the first '=' only: "--port=80" gives "--port" and "80", and "--token=a=b" keeps
    // "a=b" as the token.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      hasValue = true;
    }
    // Checked before a value is taken, so an unknown name in last place is reported as unknown,
    // not as lacking a value.
    if (name != "--token" && name != "--port" && name != "--prefix" && name != "--host" &&
        name != "--cert" && name != "--key")
      return usageError("unknown argument " + std::string(arg));
    if (!hasValue) {
      if (i + 1 >= argc) return usageError(name + " needs a value");
      // Stepping i here keeps the loop from reading the value as the next name.
      value = argv[++i];
    }
    if (name == "--token") {
      options.token = value;
      tokenGiven = true;
    } else if (name == "--port") {
      int port = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that is no digit, so `end` must reach the end of
      // the text: "80x" is refused there, an empty value by `ec`, and -1 or 70000 by the range.
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return usageError("--port takes a number from 0 to 65535");
      options.port = port;
    } else if (name == "--prefix") {
      options.prefix = value;
    } else if (name == "--cert") {
      options.certFile = value;
    } else if (name == "--key") {
      options.keyFile = value;
    } else {
      options.host = value;
    }
  }
  if (!tokenGiven || options.token.empty()) return usageError("--token is required");
  // Called for their errors only: options keeps the host and the prefix as they were typed.
  if (auto host = kestrova::service::LoopbackAddress(options.host); !host)
    return usageError(host.error().Text());
  if (auto prefix = kestrova::service::NormalisePrefix(options.prefix); !prefix)
    return usageError(prefix.error().Text());

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a peer that has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  kestrova::service::Service service(options);
  if (auto started = service.Start(); !started) {
    std::cerr << "kestrova-service: " << started.error().Text() << "\n";
    return 1;
  }
  // endl flushes, so a parent reading through a pipe gets the line while this process waits below.
  std::cout << "Kestrova service listening on " << service.Origin() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kestrova::LastResort(std::cerr, [&] { return serve(argc, argv); });
}
