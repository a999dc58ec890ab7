// Runs a program as this process's child and writes what the system counted for that child
// alone: its processor time and its peak resident memory. A process's count of peak memory
// starts from what its parent held when it was forked (or, for a vfork, from all the parent
// holds), so a test process with large buffers of its own cannot measure a program directly:
// this small process stands between them.
// Usage: oxlan_test_measure REPORT PROGRAM [ARGS...]. The program's output and status pass
// through; REPORT receives "CPU_SECONDS PEAK_KIB" once the program has ended.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 2;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(report, "%.3f %ld\n", cpu, usage.ru_maxrss);
  std::fclose(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
