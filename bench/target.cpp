// A load target for the benchmark: answers every GET after a fixed delay.
// Prints its port on the first line; on SIGTERM or SIGINT prints what it
// counted as one JSON line and exits.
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
  kestrova::testutil::TargetServer server(kestrova::testutil::TargetServer::Always(answer));
  std::printf("%d\n", server.Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("{\"requests\":%lld,\"peakInFlight\":%lld,\"connections\":%lld}\n",
              static_cast<long long>(server.Requests()), static_cast<long long>(server.PeakInFlight()),
              static_cast<long long>(server.Connections()));
  std::fflush(stdout);
  return 0;
}
