// bench_spawn: runs one program and reports its wall time and peak resident
// memory: "seconds S maxrss_kib K exit E" on standard error.
//
//   bench_spawn STDIN STDOUT -- PROGRAM ARGUMENTS...
//
// The kernel's peak RSS of a child counts the memory it had before exec too,
// so a launcher as large as a Python interpreter would hide the program's own
// figure; this one uses the C library alone and is linked statically where
// the toolchain allows, to stay well below the programs it measures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fputs("usage: bench_spawn STDIN STDOUT -- PROGRAM ARGUMENTS...\n", stderr);
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in < 0 || out < 0) {
    std::perror("bench_spawn: open");
    return 2;
  }
  timespec start{}, end{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("bench_spawn: fork");
    return 2;
  }
  if (child == 0) {
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    ::execv(argv[4], argv + 4);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) {
    std::perror("bench_spawn: wait4");
    return 2;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "seconds %.6f maxrss_kib %ld exit %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
