// Runs a command and writes its wall time, processor time and peak memory
// to a file as one JSON line; the command's own output is left alone.
//
//   bench_measure OUTFILE COMMAND [ARGS...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_measure OUTFILE COMMAND [ARGS...]\n");
    return 2;
  }
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double wall = Now() - start;
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "{\"wallMs\":%.3f,\"cpuSeconds\":%.6f,\"maxRssKiB\":%ld,\"exit\":%d}\n", wall * 1000,
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
