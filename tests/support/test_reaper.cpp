// Stands between a test and a program whose processes may outlive it (a chain of processes that
// fork, lead a session of their own and end, without pause): every process that loses its parent
// below this one comes back to it (a child subreaper) and is reaped at once, so none waits as a
// zombie for a slow init, and none is left once this one ends.
// Usage: oxlan_test_reaper LINGER_MS PROGRAM [ARGS...]. The program runs as its child, with its
// standard streams; SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent here go on to it.
// Once the program has ended, this one reaps for LINGER_MS more (what the program left runs on
// meanwhile), or until one of those signals comes, then stops and kills every process left
// below it, round after round until none is left, and ends with the program's status (128 and
// the signal's number for a signal).
// Status 125 when it could not do its own part.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

std::int64_t now_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Reaps every child that has ended; notes the program's status when it is among them.
void reap(pid_t program, int& status, bool& ended) {
  for (;;) {
    int got_status = 0;
    const pid_t got = ::waitpid(-1, &got_status, WNOHANG | __WALL);
    if (got <= 0) return;
    if (got == program) {
      status = got_status;
      ended = true;
    }
  }
}

// Adds to `found` the children of the process whose folder is `process` ("/proc/self", say), as
// the kernel lists them for each of its threads.
void add_children(const char* process, std::vector<pid_t>& found) {
  char folder[320];
  std::snprintf(folder, sizeof folder, "%s/task", process);
  DIR* tasks = ::opendir(folder);
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char path[640];
    std::snprintf(path, sizeof path, "%s/%s/children", folder, task->d_name);
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    char text[65536];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0) continue;
    text[got] = '\0';
    for (char* at = text; *at != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 1) found.push_back(static_cast<pid_t>(pid));
      at = end;
    }
  }
  ::closedir(tasks);
}

// Every process below this one: each stopped where it stands, so that none ends and lets its
// own children go meanwhile, then all of it killed and reaped, until nothing is left.
void end_everything_below() {
  const std::int64_t give_up = now_milliseconds() + 60'000;
  for (;;) {
    int ignored = 0;
    bool unused = false;
    reap(0, ignored, unused);
    std::vector<pid_t> found;
    add_children("/proc/self", found);
    if (found.empty() || now_milliseconds() >= give_up) return;
    for (std::size_t at = 0; at < found.size(); ++at) {
      ::kill(found[at], SIGSTOP);
      char process[64];
      std::snprintf(process, sizeof process, "/proc/%d", static_cast<int>(found[at]));
      add_children(process, found);
    }
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const std::int64_t linger = std::atoll(argv[1]);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 125;
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  for (const int signal : kPassedOn) sigaddset(&waited, signal);
  sigset_t old_mask;
  if (::sigprocmask(SIG_BLOCK, &waited, &old_mask) != 0) return 125;
  const pid_t program = ::fork();
  if (program < 0) return 125;
  if (program == 0) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execv(argv[2], argv + 2);
    std::_Exit(127);
  }
  int status = 0;
  bool ended = false;
  std::int64_t until = -1;
  for (;;) {
    reap(program, status, ended);
    if (ended && until < 0) until = now_milliseconds() + linger;
    if (ended && now_milliseconds() >= until) break;
    const timespec tick{0, 20'000'000};
    siginfo_t info{};
    const int signal = ::sigtimedwait(&waited, &info, &tick);
    if (signal > 0 && signal != SIGCHLD) {
      if (!ended) {
        ::kill(program, signal);
      } else {
        until = now_milliseconds();  // the lingering ends
      }
    }
  }
  end_everything_below();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
