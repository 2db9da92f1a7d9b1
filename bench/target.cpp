// A load target for the benchmark: answers every GET after a fixed delay.
// Prints its port on the first line; on SIGTERM or SIGINT prints what it
// counted as one JSON line and exits. The line also says how long the client
// took to open all its connections (firstArrivalSpreadMs) and how long it took
// to send the next request on a kept connection after an answer was written
// (turnaround*Ms), which tells a slow start from a slow client loop.
//
//   bench_target DELAY_MS
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "internal/testutil/target_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_target DELAY_MS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread inherits the mask

  kestrova::testutil::Behaviour answer;
  answer.delayMs = std::atoi(argv[1]);
  answer.body = "a page from the bench target\n";
  kestrova::testutil::TargetServer server(kestrova::testutil::TargetServer::Always(answer), {.timing = true});
  std::printf("%d\n", server.Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  const kestrova::testutil::Timing t = server.Timings();
  std::printf(
      "{\"requests\":%lld,\"peakInFlight\":%lld,\"connections\":%lld,\"firstArrivalSpreadMs\":%.3f,"
      "\"turnarounds\":%lld,\"turnaroundP50Ms\":%.3f,\"turnaroundP99Ms\":%.3f,\"turnaroundMaxMs\":%.3f}\n",
      static_cast<long long>(server.Requests()), static_cast<long long>(server.PeakInFlight()),
      static_cast<long long>(server.Connections()), t.firstArrivalSpreadMs, static_cast<long long>(t.turnarounds),
      t.turnaroundP50Ms, t.turnaroundP99Ms, t.turnaroundMaxMs);
  std::fflush(stdout);
  return 0;
}
