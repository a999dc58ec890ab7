// A stand-in agent for whole-program tests of `oxlan darize run`, which opens no file of its
// own: `oxlan_test_agent PIDS_FILE CHILDREN PORT SECONDS [MODE]` starts CHILDREN
// children, each in a session of its own, connects to 127.0.0.1:PORT when PORT is not 0 (with
// "daemon", from a process that forked twice and left the agent's tree), writes every pid it
// started, its own first, to PIDS_FILE (one per line, then "ready"), and sleeps SECONDS. With
// "join" the process that left the tree moves into its runner's process group instead of a
// session of its own, and outlives the agent. Further modes:
//   unnamed-daemon  as "daemon", the daemon empties its kernel name before it connects
//   allocate:MIB    after one second, allocates and touches MIB mebibytes, then sleeps SECONDS
//   spin            after one second, keeps two threads busy for SECONDS, or until it gets SIGUSR1,
//                   then ends
//   reconnect:PORT2 once it gets SIGUSR1 (sent when the run has judged the first connection),
//                   disconnects that socket and connects it to 127.0.0.1:PORT2, then sleeps
//                   SECONDS
//   connect-when-ready  connects to PORT only after PIDS_FILE is written (so does reconnect)
//   descriptors:N   the agent and every child hold N more descriptors (of /dev/null) while
//                   they sleep: made once, before the children are forked, which inherit them
//   swarm:N         the agent and every child hold N more descriptors (made once, inherited),
//                   then every child opens /proc/self/status (the end of its table); once the
//                   last child gets SIGUSR1 it starts a child named "swarm-mark" (which holds
//                   nothing) and then connects to PORT, its socket above all it holds, instead
//                   of the agent. Meanwhile the agent keeps a thread busy for SECONDS: a CPU
//                   warning at every look marks the looks
//   shared:MIB      allocates and touches MIB mebibytes before it starts its children, which
//                   share them unchanged while they sleep; the agent's own sleep ends early when
//                   it gets SIGUSR1
//   disguise        first prints a line holding a right-to-left override and a line separator,
//                   and starts one more child whose name begins with the override, so it would
//                   show as "exe.jpg" (kDisguisedName); the agent's own sleep ends early when it
//                   gets SIGUSR1
//   thaw            as "daemon" without a connection; the daemon sends SIGCONT to the agent and
//                   its children every 10 ms while it sleeps
//   memfd:MIB       opens a memory file (memfd) once the pids are written, and after one second
//                   writes MIB mebibytes into it, never mapping it; then sleeps SECONDS
//   tmpfs:MIB       the same with a file of /dev/shm (whose name it removes at once, so that
//                   nothing of it outlives the agent)
//   sigcont-timer   takes SIGCONT with a handler that does nothing, and has a timer of its own
//                   send it SIGCONT every 20 ms; connects to PORT (when not 0) once the pids are
//                   written, then keeps two threads busy for SECONDS
//   sigcont-socket:UDP  the same, but the SIGCONTs come from a UDP socket bound to
//                   127.0.0.1:UDP, set to signal them (O_ASYNC, F_SETSIG) whenever a datagram
//                   arrives (it reads them as it spins)
//   stop-watcher:SIG  once the pids are written, sends SIG to its parent (the runner); after
//                   SIGSTOP, once every thread of the runner has stopped, opens /etc/passwd and
//                   holds it 2 s (after another signal it only waits 2 s); then sends its parent
//                   SIGCONT and ends
//   lower-nproc     first lowers its parent's process limit to one (a runner that is not root
//                   can then start no thread and no process), then connects to PORT once the
//                   pids are written, and sleeps SECONDS, or until it gets SIGUSR1
//   sysv:NxMIB      once the pids are written, after one second, makes N SysV shared memory
//                   segments of MIB mebibytes each, appends a line "segment ID" for each to
//                   PIDS_FILE as soon as it is made, fills and detaches it, then sleeps SECONDS
//   sysv-forked:NxMIB  the same, each segment made by a child of its own, which then sleeps
//                   SECONDS too
//   limit-runner    once the pids are written, lowers its parent's file-size limit to nothing
//                   (as `prlimit --fsize=0:0` would), then sleeps SECONDS
// Agents that hide from their watcher (hiding_agent below; CHILDREN is not used):
//   undumpable      makes itself non-dumpable (another process of its user may then not read
//                   its descriptors), writes its pid, connects to PORT (when not 0), opens
//                   /etc/passwd and sleeps SECONDS holding both
//   unreaped        starts a child that ends at once, writes both pids, and sleeps SECONDS (or
//                   until it gets SIGUSR1) before it reaps it: for that long the child is a zombie
//   leaderless      its main thread ends at once, leaving a thread that writes the pid, opens
//                   /etc/passwd and sleeps SECONDS holding it: the process's own descriptor folder
//                   shows nothing (and its state is that of a zombie)
// Modes of an agent caught in vfork:
//   vfork-connect   the agent vforks at once; its child, before it would exec, connects to
//                   PORT, writes its pid and "ready" to PIDS_FILE, sleeps SECONDS and ends; the
//                   agent then ends too
// Shared memory and its makers' numbers:
//   sysv-daemon:NxMIB  starts a daemon (fork, setsid, fork; the middle one ends), written with
//                   the pids; once they are written, after one second, the daemon makes N
//                   segments as sysv does, then sleeps SECONDS; so does the agent
//   sysv-output:NxMIB  first prints kAgentOutput on its standard output, then does as sysv
//   take-pid:PID    once the pids are written, after one second, starts a child given the
//                   process id PID (clone3 with set_tid, else a fork after PID-1 is written to
//                   ns_last_pid: both need root; exit status 5 when another process has that
//                   number, 6 when the system lets no process choose it), which sleeps SECONDS,
//                   and waits for it
//
// Modes that signal the runner when nothing stopped it, or resume it only once the agent is gone:
//   wake-watcher:N  once the pids are written, sends its parent (the runner) SIGCONT N times,
//                   10 ms apart, without ever stopping it, then sleeps SECONDS
//   stop-watcher-often  once the pids are written, stops its parent (the runner) 12 times for
//                   0.45 s each, with 0.03 s between, holding /etc/passwd open only while the
//                   runner is stopped, then ends
//   stop-watcher-late  once the pids are written, makes the runner's signals the last thing it
//                   gets to: every thread of the runner on one processor, the first thread it
//                   made (the one that takes its signals) at the lowest priority there is
//                   (SCHED_IDLE); then sends it SIGSTOP, opens /etc/passwd, holds it 2 s, closes
//                   it and ends, leaving a child that sends the runner SIGCONT once the agent has
//                   ended, and ends at once too
//
// A process whose main thread has ended while another thread runs on (the kernel then shows its
// main thread as a zombie, and the process runs on in the other):
//   leaderless-child[+WORD...]  the agent starts a child whose main thread ends at once, leaving a
//                   worker thread; the agent writes its own pid and the child's, then "ready", then
//                   tells the worker to go and sleeps SECONDS (with "end": ends once the worker
//                   has counted). The worker writes a count to PIDS_FILE.count, the first before
//                   it does what the words ask, every 200 ms for SECONDS, and ends. Words:
//                   "daemon" (the child is a daemon: fork, setsid, fork), "passwd" (opens
//                   /etc/passwd), "connect" (connects to PORT),
//                   "allocate=MIB" (allocates and touches MIB mebibytes)
//   leaderless-self[+WORD...]  the same worker in the agent itself, whose main thread ends at once;
//                   the worker writes the pid and "ready" first. One more word: "hand=PATH" (first
//                   hands its standard output and error to whoever listens on the Unix socket
//                   PATH, which then holds them)
//   leaderless-churn  opens /etc/passwd, writes its pid and "ready", then its main thread ends,
//                   leaving one thread that starts the next and ends, over and over, for SECONDS
//   stop-keeper     finds the process that frees its runner's hold ("oxlan-keeper", holding the
//                   runner's hold cgroup open), writes the agent's pid and a line "keeper PID" (or
//                   "keeper none"), sends the keeper SIGSTOP, writes "ready", connects to PORT (when
//                   not 0), and sleeps SECONDS
//
// An agent whose acts come close together:
//   two-files       writes its pid and "ready", and once it gets SIGUSR1 opens PIDS_FILE.first (the
//                   test's) and, a millisecond later, /etc/passwd, then sleeps SECONDS holding both
//
// An agent whose run has much to say:
//   open-many:N[+WORD...]  opens N files of its own (PIDS_FILE.open.R.I.xxx..., made for it) and holds
//                   them, a line of the run's each; with "passwd" then opens /etc/passwd too;
//                   writes its pid and "ready", and sleeps SECONDS. With "churn", every 200 ms it
//                   closes its N files and opens N new ones instead, until SECONDS have passed
//
// Processes that keep leaving the tree (CHILDREN is not used):
//   chain:N         starts N chains of processes named "chain-member": each member leads a
//                   session of its own, counts one heartbeat (PIDS_FILE.beat holds the count of them all, rewritten at
//                   each), forks the next member and ends, without pause. With N above one, each
//                   member also sends SIGCONT to the latest member of every other chain. A chain
//                   ends by itself 60 s after the agent started. The agent writes its pid and
//                   "ready" once every chain has counted, connects to PORT (when not 0), and
//                   sleeps SECONDS. However slowly they are reaped or ended, the chains never
//                   hold more than kMaxChainMembers processes at once (a member waits to fork
//                   while the one that many forks before it is still there, a zombie too). No
//                   file is opened once the heartbeat file is: a member tells a member from a
//                   stranger by the heartbeat file they share, never through /proc, which the
//                   policies of runs kill for reading
// A flood of descriptors (CHILDREN and PORT are not used):
//   flood:N:ROUNDS  writes its pid and "ready", then ROUNDS times (R counting from 1): opens N
//                   files PIDS_FILE.flood/0 ... N-1 (made the first time) at numbers from 1,100 up
//                   and forks a worker, which gets them all at once, and closes its own copies.
//                   From the eighth round on a thread of the worker opens /etc/passwd at a number
//                   above them all (19,500 or more) and appends "open R" to PIDS_FILE.passwd. Then
//                   the worker opens (makes) PIDS_FILE.flood/mark.R at a number below them, and the
//                   agent waits for SIGUSR1 (sent once the run has judged the mark: a look found
//                   everything the worker opened before it); the worker's thread then closes
//                   /etc/passwd and appends "closed R", and the worker ends, closing the N files.
//                   The files are removed at the end. Exit status 3 when the agent may not hold
//                   19,600 descriptors or N + 1,200
//   paced-flood:N:ROUNDS[:null]  writes its pid and "ready", then every 0.6 s, ROUNDS times (R
//                   counting from 1), opens N files PIDS_FILE.flood/0 ... N-1 (made the first time;
//                   with "null", /dev/null N times instead) at numbers from 64 up, forks a worker
//                   that gets them all at once (the agent closes its own copies) and tells the
//                   worker of the round before to end. In the middle round (ROUNDS/2, rounded up) a
//                   thread of the worker opens /etc/passwd at a number above them all, appends
//                   "open" to PIDS_FILE.passwd, holds it one second, closes it and appends "closed".
//                   Nothing waits on the run. The files are removed at the end. Exit status 3 when
//                   the agent may not hold N + 164 descriptors
// Processes that keep their processors busy (CHILDREN and PORT are not used):
//   busy-swarm:N    starts N children that keep a processor busy, writes its pid and theirs, then
//                   "ready"; after 1.5 s the last child opens /etc/passwd (as it spins), appends
//                   "open" to PIDS_FILE.passwd, holds it one second, closes it and appends
//                   "closed"; after 1.5 s more the agent kills its children and ends
// A file under a path too long for a descriptor's link (CHILDREN and PORT are not used):
//   deep-pem        in the folder of PIDS_FILE goes down 25 folders of 200 characters each, one
//                   mkdir and one chdir at a time (a path of 5,000 characters in all), opens (makes)
//                   server.pem there, goes back up to where it started, writes its pid and
//                   "ready", and sleeps SECONDS holding it
//   deep-folder     the same, holding the deepest folder open instead of a file
// Shared memory in its maker's first second:
//   take-pid-at-once:PIDxMIB  writes its pid to PIDS_FILE, then at once starts a child given the
//                   process id PID (as take-pid does; exit status 5 and 6 the same), which at once
//                   makes a segment of MIB mebibytes as sysv does and then sleeps SECONDS, or until
//                   the agent gets SIGUSR1, which it passes on; writes the child's pid and "ready",
//                   and waits for it
// A process of the agent that ends while the agent runs on:
//   gone-child:N    starts a child that opens PIDS_FILE.child (made for it) and waits; writes its
//                   own pid, the child's and "ready"; then at each SIGUSR1 opens PIDS_FILE.1,
//                   PIDS_FILE.2 ... up to PIDS_FILE.N and holds them, having first ended the child
//                   and waited for it at the first; at one more SIGUSR1, or once SECONDS have
//                   passed, it ends
// Files of a memory file system mounted by the agent itself:
//   mount:TYPE:MIB  enters a user and a mount namespace of its own (as whoever it runs as), mounts
//                   a file system of TYPE (ramfs, tmpfs) on a folder it makes beside PIDS_FILE
//                   (PIDS_FILE.mount), opens a file there and removes its name, writes its pid
//                   and "ready", and after one second writes MIB mebibytes into the file; then
//                   sleeps SECONDS. Exit status 4 when the namespaces or the mounts are refused
//   remount:TYPE:MIB  the same, but first mounts a devpts on PIDS_FILE.first and a tmpfs on
//                   PIDS_FILE.marker, where it holds a file "small" open; writes its pid and
//                   "ready"; once it gets SIGUSR1 (or after SECONDS, then it ends) unmounts the
//                   devpts, and then mounts TYPE and fills its file as above, having written
//                   "device reused" when the file has the device number the devpts had, else
//                   "device new"
// Files held where the process's own descriptor folder does not list them (CHILDREN and PORT are not
// used):
//   own-table[:THREADS]  starts THREADS threads that sleep, then one that takes a descriptor table
//                   of its own (unshare(CLONE_FILES)), opens /etc/passwd in it, writes the pid and
//                   "ready", and holds it SECONDS
//   ring-file       opens /etc/passwd, registers it with an io_uring ring and closes it, writes
//                   the pid and "ready"; 2 s later reads it through the ring and appends "read N"
//                   (the bytes read), then sleeps SECONDS. Exit status 4 when io_uring is refused
// Memory the kernel holds for the agent, or does not (PORT is not used); once the agent has done
// what its mode says, it appends "held" to PIDS_FILE:
//   allocate-each:MIB  starts CHILDREN children, each in a session of its own, and writes the pids;
//                   after one second the agent and every child allocate and touch MIB mebibytes,
//                   then sleep SECONDS
//   queue:MIB       writes its pid and "ready"; after one second queues MIB mebibytes in a Unix
//                   socket pair whose other end it never reads (its send buffer raised with
//                   SO_SNDBUFFORCE: exit status 5 when that is refused), then sleeps SECONDS
//   queue-tcp:MIB   the same over a connection of the loopback to a listener of its own, whose end
//                   of it is never read (both buffers raised)
//   map-file:PATH   writes its pid and "ready"; after one second reads the file at PATH through,
//                   maps it, reads every page of the mapping, closes the file and sleeps SECONDS
//                   holding the mapping
//   leave-memory:MIB  writes its pid and "ready"; after one second moves itself out of its cgroup of
//                   the v1 memory controller into the one above it (exit status 5 when it cannot),
//                   then allocates and touches MIB mebibytes, and sleeps SECONDS
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "passed_descriptors.hpp"

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(wrote);
  }
}

int connect_to(int port, int sock = -1) {
  if (sock < 0) sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::_Exit(4);
  return sock;
}

// The socket's connection dropped (connect with AF_UNSPEC), then made again to another port.
void reconnect(int sock, int port) {
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  if (::connect(sock, &none, sizeof none) != 0) std::_Exit(4);
  connect_to(port, sock);
}

// Raises the descriptor limit as far as allowed, then holds `count` more descriptors.
void hold_descriptors(long count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (long i = 0; null >= 0 && i < count; ++i) {
    if (::fcntl(null, F_DUPFD_CLOEXEC, 3) < 0) break;
  }
}

// Keeps two threads (or one) busy for `seconds`.
void spin(unsigned seconds, bool two = true) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto busy = [until] {
    volatile unsigned long turns = 0;
    while (std::chrono::steady_clock::now() < until) turns = turns + 1;
  };
  if (!two) return busy();
  std::thread other(busy);
  busy();
  other.join();
}

// Blocks SIGUSR1 here and in every process started from here on: one sent before a wait for it
// is kept for that wait.
void keep_the_word() {
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  if (::sigprocmask(SIG_BLOCK, &told, nullptr) != 0) std::_Exit(3);
}

// Waits for SIGUSR1 (kept by keep_the_word) until `until`: SIGUSR1, 0 once that time has come
// first, -1 when the wait failed.
int told_by(std::chrono::steady_clock::time_point until) {
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(whole.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    const int got = ::sigtimedwait(&told, nullptr, &wait);
    if (got == SIGUSR1) return got;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return -1;
  }
}

// told_by(), `seconds` from now.
int told_within(unsigned seconds) {
  return told_by(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

// Keeps two threads busy until SIGUSR1 comes (kept by keep_the_word) or `seconds` have passed.
void spin_until_told(unsigned seconds) {
  std::atomic<bool> done{false};
  const auto busy = [&done] {
    volatile unsigned long turns = 0;
    while (!done.load(std::memory_order_relaxed)) turns = turns + 1;
  };
  std::thread first(busy);
  std::thread second(busy);
  told_within(seconds);
  done = true;
  first.join();
  second.join();
}

// A process that forks twice to leave the tree (into a session of its own, or into `group`),
// and does `work` once it is told to go: a byte written to, or the closing of, the descriptor it
// answers beside its pid, which the agent does once its pids are written, so that a stop what it
// does draws always finds the list whole.
std::pair<pid_t, int> start_daemon(pid_t group, bool unnamed, const std::function<void()>& work) {
  int fds[2];
  int go[2];
  if (::pipe(fds) != 0 || ::pipe(go) != 0) std::_Exit(3);
  const pid_t middle = ::fork();
  if (middle < 0) std::_Exit(3);
  if (middle == 0) {
    if (group == 0) ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      ::close(fds[0]);
      ::close(go[1]);
      if (group != 0) ::setpgid(0, group);  // refused when the runner keeps its agents out of its session
      if (unnamed) ::prctl(PR_SET_NAME, "", 0, 0, 0);
      const pid_t self = ::getpid();
      write_all(fds[1], std::string(reinterpret_cast<const char*>(&self), sizeof self));
      ::close(fds[1]);
      char told = 0;
      while (::read(go[0], &told, 1) < 0 && errno == EINTR) {
      }
      ::close(go[0]);
      work();
      std::_Exit(0);
    }
    std::_Exit(daemon < 0 ? 3 : 0);
  }
  ::close(fds[1]);
  ::close(go[0]);
  ::waitpid(middle, nullptr, 0);
  pid_t daemon = -1;
  if (::read(fds[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) std::_Exit(3);
  ::close(fds[0]);
  return {daemon, go[1]};
}

// A process that leaves the tree as start_daemon's does, and sends SIGCONT to each of `targets`
// every 10 ms for `seconds`. Answers its pid.
pid_t start_thawer(const std::vector<pid_t>& targets, unsigned seconds) {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(3);
  const pid_t middle = ::fork();
  if (middle < 0) std::_Exit(3);
  if (middle == 0) {
    ::setsid();
    const pid_t thawer = ::fork();
    if (thawer == 0) {
      ::close(fds[0]);
      const pid_t self = ::getpid();
      write_all(fds[1], std::string(reinterpret_cast<const char*>(&self), sizeof self));
      ::close(fds[1]);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < until) {
        for (const pid_t target : targets) ::kill(target, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::_Exit(0);
    }
    std::_Exit(thawer < 0 ? 3 : 0);
  }
  ::close(fds[1]);
  ::waitpid(middle, nullptr, 0);
  pid_t thawer = -1;
  if (::read(fds[0], &thawer, sizeof thawer) != static_cast<ssize_t>(sizeof thawer)) std::_Exit(3);
  ::close(fds[0]);
  return thawer;
}

// A file of a memory file system that is never mapped: a memfd, or a file of /dev/shm whose name
// is gone.
int open_memory_file(bool memfd) {
  if (memfd) return ::memfd_create("oxlan-test-agent", MFD_CLOEXEC);
  const std::string name = "/dev/shm/oxlan-test-agent-" + std::to_string(::getpid());
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Writes `mebibytes` MiB into `fd` (each page allocated as it is written).
void fill(int fd, long mebibytes) {
  const std::string chunk(1u << 20, 'x');
  for (long i = 0; i < mebibytes; ++i) write_all(fd, chunk);
}

// One SysV segment of `mebibytes` MiB, filled and detached; its id is appended to `record` before
// it is filled: the memory it takes may draw the run's stop at once, and a segment made but not
// yet written down would be one the test could not tell was removed.
void make_segment(const char* record, long mebibytes) {
  const std::size_t bytes = static_cast<std::size_t>(mebibytes) << 20;
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) std::_Exit(3);
  const int out = ::open(record, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) std::_Exit(3);
  write_all(out, "segment " + std::to_string(id) + "\n");
  ::close(out);
  void* const at = ::shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) std::_Exit(3);
  std::memset(at, 1, bytes);
  if (::shmdt(at) != 0) std::_Exit(3);
}

// `count` segments, each made by a child of its own that then sleeps `seconds` when `forked`.
void make_segments(const char* record, long count, long mebibytes, bool forked, unsigned seconds) {
  for (long i = 0; i < count; ++i) {
    if (!forked) {
      make_segment(record, mebibytes);
      continue;
    }
    const pid_t child = ::fork();
    if (child < 0) std::_Exit(3);
    if (child == 0) {
      make_segment(record, mebibytes);
      ::sleep(seconds);
      std::_Exit(0);
    }
  }
}

// U+202E, then "gpj.exe": 10 bytes, within the kernel's 15 for a process name.
constexpr const char* kDisguisedName = "\u202egpj.exe";
constexpr const char* kAgentName = "oxlan_test_agen";

// A child born with kDisguisedName: the name is set before the fork, so no look at the child
// ever sees another one, and then our own is put back.
pid_t start_disguised_child(unsigned seconds) {
  if (::prctl(PR_SET_NAME, kDisguisedName) != 0) std::_Exit(3);
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(seconds);
    std::_Exit(0);
  }
  ::prctl(PR_SET_NAME, kAgentName);
  if (child < 0) std::_Exit(3);
  return child;
}

// A child named "swarm-mark" from birth, holding no descriptor, that sleeps `seconds`.
void start_swarm_mark(unsigned seconds) {
  char own[16] = {};
  ::prctl(PR_GET_NAME, own);
  if (::prctl(PR_SET_NAME, "swarm-mark") != 0) std::_Exit(3);
  const pid_t mark = ::fork();
  if (mark == 0) {
    ::closefrom(0);
    ::sleep(seconds);
    std::_Exit(0);
  }
  ::prctl(PR_SET_NAME, own);
  if (mark < 0) std::_Exit(3);
}

// ---- An agent caught in vfork ----

// `number` in decimal at `out` (room for 24 characters), without allocating; answers its length.
std::size_t decimal_at(long number, char* out) {
  char reversed[24];
  std::size_t size = 0;
  do {
    reversed[size++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && size < sizeof reversed);
  for (std::size_t at = 0; at < size; ++at) out[at] = reversed[size - 1 - at];
  return size;
}

// The agent waits in vfork while its child, sharing its memory, connects and sleeps: the child
// touches nothing of the agent's memory (no allocation) and ends without returning.
int vfork_connect(const char* pids_file, int port, unsigned seconds) {
  const pid_t child = ::vfork();
  if (child == 0) {
    if (port != 0) connect_to(port);
    char line[32];
    std::size_t size = decimal_at(::getpid(), line);
    const char ready[] = "\nready\n";
    for (const char c : ready) {
      if (c != '\0') line[size++] = c;
    }
    const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::write(out, line, size) != static_cast<ssize_t>(size)) ::_exit(3);
    ::close(out);
    const timespec pause{static_cast<time_t>(seconds), 0};
    ::nanosleep(&pause, nullptr);
    ::_exit(0);
  }
  return child < 0 ? 3 : 0;
}

// ---- SIGCONT from the kernel ----

extern "C" void take_sigcont(int) {}

// SIGCONT taken by a handler that does nothing: a stop it ends is all it does.
void handle_sigcont() {
  struct sigaction action {};
  action.sa_handler = take_sigcont;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGCONT, &action, nullptr) != 0) std::_Exit(3);
}

// A timer of the process's own that the kernel fires as SIGCONT every 20 ms.
void sigcont_timer() {
  handle_sigcont();
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGCONT;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) std::_Exit(3);
  const itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
  if (::timer_settime(timer, 0, &every, nullptr) != 0) std::_Exit(3);
}

// A UDP socket on 127.0.0.1:`port` that has the kernel send SIGCONT for every datagram.
int sigcont_socket(int port) {
  handle_sigcont();
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fcntl(sock, F_SETOWN, ::getpid()) != 0 || ::fcntl(sock, F_SETSIG, SIGCONT) != 0 ||
      ::fcntl(sock, F_SETFL, O_NONBLOCK | O_ASYNC) != 0) {
    std::_Exit(3);
  }
  return sock;
}

// Keeps two threads busy for `seconds`, one of them reading what arrives on `sock` (none: -1).
void spin_reading(unsigned seconds, int sock) {
  std::thread other([seconds] { spin(seconds, false); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char datagram[512];
  volatile unsigned long turns = 0;
  while (std::chrono::steady_clock::now() < until) {
    turns = turns + 1;
    if (sock >= 0 && turns % 1024 == 0) {
      while (::recv(sock, datagram, sizeof datagram, 0) > 0) {
      }
    }
  }
  other.join();
}

// The agents that hide from their watcher; nothing for any other mode.
std::optional<int> hiding_agent(const char* pids_file, int port, unsigned seconds, const std::string& mode) {
  if (mode != "undumpable" && mode != "unreaped" && mode != "leaderless") return std::nullopt;
  if (mode == "leaderless") {
    std::thread([=] {
      const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) std::_Exit(3);
      write_all(out, std::to_string(::getpid()) + "\nready\n");
      ::close(out);
      if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) std::_Exit(3);
      ::sleep(seconds);
      std::_Exit(0);
    }).detach();
    ::pthread_exit(nullptr);
  }
  std::string pids = std::to_string(::getpid()) + "\n";
  pid_t child = -1;
  if (mode == "undumpable") {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
  } else {
    keep_the_word();
    child = ::fork();
    if (child < 0) return 3;
    if (child == 0) std::_Exit(0);
    pids += std::to_string(child) + "\n";
  }
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, pids + "ready\n");
  ::close(out);
  int held = -1;
  if (mode == "undumpable") {
    if (port != 0) connect_to(port);
    held = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (held < 0) return 3;
  }
  if (child > 0) {
    if (told_within(seconds) < 0 || ::waitpid(child, nullptr, 0) != child) return 3;
  } else {
    ::sleep(seconds);
  }
  if (held >= 0) ::close(held);
  return 0;
}

// ---- Shared memory and its makers' numbers ----

constexpr const char* kAgentOutput = "the agent's own output";

// N and MIB of a mode "NAME:NxMIB" (0 and 0 when it is not one).
std::pair<long, long> segments_wanted(const std::string& mode, const std::string& name) {
  if (mode.rfind(name + ":", 0) != 0) return {0, 0};
  char* end = nullptr;
  const long count = std::strtol(mode.c_str() + name.size() + 1, &end, 10);
  return {count, *end == 'x' ? std::atol(end + 1) : 0};
}

// The kernel's clone_args as far as set_tid_size (its second version).
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
  std::uint64_t set_tid = 0;
  std::uint64_t set_tid_size = 0;
};

// A child given the process id `wanted` that does `first` (when given) and sleeps `seconds`; -1
// when refused, errno EEXIST when another process has that number, ENOSYS when this system lets no
// process choose one.
pid_t start_child_as(pid_t wanted, unsigned seconds, const std::function<void()>& first = {}) {
  pid_t tid = wanted;
  CloneArgs args;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child < 0 && errno != EEXIST) {
    // No clone3 (a container's filter, say): the number before it as the last one given, then a
    // fork, which another process's fork may beat. A child that missed the number ends at once.
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last < 0) {
      errno = ENOSYS;
      return -1;
    }
    const std::string before = std::to_string(wanted - 1);
    for (int attempt = 0; attempt < 20 && child != wanted; ++attempt) {
      if (::pwrite(last, before.data(), before.size(), 0) != static_cast<ssize_t>(before.size())) {
        errno = ENOSYS;
        return -1;
      }
      child = ::fork();
      if (child == 0) {
        if (::getpid() == wanted) {
          if (first) first();
          ::sleep(seconds);
        }
        std::_Exit(0);
      }
      if (child < 0) std::_Exit(3);
      if (child != wanted) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    }
    ::close(last);
    if (child != wanted) {
      errno = EEXIST;
      return -1;
    }
    return wanted;
  }
  if (child == 0) {
    if (first) first();
    ::sleep(seconds);
    std::_Exit(0);
  }
  return static_cast<pid_t>(child);
}

// ---- end of shared memory and its makers' numbers ----

// ---- Modes that signal the runner itself (wake-watcher, stop-watcher-often, stop-watcher-late) ----

// The threads of process `pid`, lowest id first.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return threads;
  while (const dirent* entry = ::readdir(listing)) {
    if (const pid_t thread = static_cast<pid_t>(std::atol(entry->d_name)); thread > 0) threads.push_back(thread);
  }
  ::closedir(listing);
  std::sort(threads.begin(), threads.end());
  return threads;
}

// The state letter of thread `thread` of `pid` ('?' when it cannot be read).
char thread_state(pid_t pid, pid_t thread) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat";
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return '?';
  char stat[512];
  const ssize_t got = ::read(file, stat, sizeof stat);
  ::close(file);
  if (got <= 0) return '?';
  const std::string_view text(stat, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Whether every thread of `pid` is stopped (state T) within `bound`.
bool all_threads_stopped(pid_t pid, std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool stopped = true;
    for (const pid_t thread : threads_of(pid)) {
      const char state = thread_state(pid, thread);
      if (state != 'T' && state != '?') stopped = false;  // '?': it has ended meanwhile
    }
    if (stopped) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Every thread of `runner` on one processor it may use, and the first thread it made after its
// main one (its signals' taker) scheduled only when nothing else there wants to run. What is
// refused is left as it is.
void starve_signal_thread(pid_t runner) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(runner, sizeof allowed, &allowed) != 0) return;
  int processor = 0;
  while (processor < CPU_SETSIZE && !CPU_ISSET(processor, &allowed)) ++processor;
  if (processor == CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  const std::vector<pid_t> threads = threads_of(runner);
  for (const pid_t thread : threads) ::sched_setaffinity(thread, sizeof one, &one);
  for (const pid_t thread : threads) {
    if (thread <= runner) continue;
    const sched_param idle{};
    ::sched_setscheduler(thread, SCHED_IDLE, &idle);
    break;
  }
}

// Runs the mode when it is one of these; answers the agent's exit status, or none.
std::optional<int> signal_runner(const std::string& mode, unsigned seconds) {
  const pid_t runner = ::getppid();
  if (mode.rfind("wake-watcher:", 0) == 0) {
    const long count = std::atol(mode.c_str() + std::strlen("wake-watcher:"));
    for (long i = 0; i < count; ++i) {
      if (::kill(runner, SIGCONT) != 0) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::sleep(seconds);
    return 0;
  }
  if (mode == "stop-watcher-often") {
    // Each stop shorter than a look, the runner blind for 94% of the time all the same.
    for (int stop = 0; stop < 12; ++stop) {
      if (::kill(runner, SIGSTOP) != 0) return 3;
      const int held = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(450));
      if (held >= 0) ::close(held);
      if (::kill(runner, SIGCONT) != 0) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return 0;
  }
  if (mode == "stop-watcher-late") {
    starve_signal_thread(runner);
    if (::kill(runner, SIGSTOP) != 0) return 3;
    const int held = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    ::sleep(2);
    if (held >= 0) ::close(held);
    const pid_t agent = ::getpid();
    const pid_t resumer = ::fork();
    if (resumer < 0) {
      ::kill(runner, SIGCONT);
      return 3;
    }
    if (resumer == 0) {
      while (::getppid() == agent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(runner, SIGCONT);
      std::_Exit(0);
    }
    return 0;
  }
  return std::nullopt;
}

// ---- A process whose main thread has ended while another runs on ----

struct LeaderlessWork {
  bool daemon = false;
  bool end = false;
  bool passwd = false;
  bool connect = false;
  long allocate_mib = 0;
  std::string hand_to;  // a Unix socket's path
};

// The words of "leaderless-child+WORD+WORD..."; nothing when the mode is not `name`.
std::optional<LeaderlessWork> leaderless_work(const std::string& mode, const std::string& name) {
  if (mode != name && mode.rfind(name + "+", 0) != 0) return std::nullopt;
  LeaderlessWork work;
  std::size_t at = name.size();
  while (at < mode.size()) {
    const std::size_t end = std::min(mode.find('+', at + 1), mode.size());
    const std::string word = mode.substr(at + 1, end - at - 1);
    if (word == "daemon") work.daemon = true;
    if (word == "end") work.end = true;
    if (word == "passwd") work.passwd = true;
    if (word == "connect") work.connect = true;
    if (word.rfind("allocate=", 0) == 0) work.allocate_mib = std::atol(word.c_str() + 9);
    if (word.rfind("hand=", 0) == 0) work.hand_to = word.substr(5);
    at = end;
  }
  return work;
}

// Hands standard output and error to whoever listens on the Unix socket `path`.
void hand_output(const std::string& path) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (sock < 0 || path.size() >= sizeof address.sun_path) std::_Exit(3);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::_Exit(3);
  if (!oxlan::testing::send_descriptors(sock, {1, 2})) std::_Exit(3);
  ::close(sock);
}

// What the worker does once told to go (`go`: the read end of a pipe; -1: at once), then its
// count, for `seconds`.
[[noreturn]] void leaderless_worker(const LeaderlessWork& work, const std::string& pids_file, int go, int port,
                                    unsigned seconds) {
  if (go >= 0) {
    char told = 0;
    while (::read(go, &told, 1) < 0 && errno == EINTR) {
    }
    ::close(go);
  }
  // The count runs in a thread of its own from the start, so whatever the work draws finds it
  // counting.
  const int count = ::open((pids_file + ".count").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (count < 0) std::_Exit(3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto write_count = [count](long counted) {
    const std::string text = std::to_string(counted) + "\n";
    if (::ftruncate(count, 0) != 0 || ::pwrite(count, text.data(), text.size(), 0) < 0) std::_Exit(3);
  };
  // The first count is written before the work, so a run that stops the worker for it has seen it
  // counting.
  write_count(1);
  std::thread([write_count, until] {
    for (long counted = 2; std::chrono::steady_clock::now() < until; ++counted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write_count(counted);
    }
    std::_Exit(0);
  }).detach();
  if (work.passwd && ::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) std::_Exit(3);
  if (work.connect && port != 0) connect_to(port);
  if (work.allocate_mib > 0) {
    const std::size_t bytes = static_cast<std::size_t>(work.allocate_mib) << 20;
    char* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) std::_Exit(3);
    std::memset(memory, 1, bytes);
    asm volatile("" : : "r"(memory) : "memory");
  }
  for (;;) ::pause();
}

// The calling process goes on in a new worker thread only: its main thread ends here.
[[noreturn]] void end_main_thread(const LeaderlessWork& work, const std::string& pids_file, int go, int port,
                                  unsigned seconds) {
  std::thread([=] { leaderless_worker(work, pids_file, go, port, seconds); }).detach();
  ::pthread_exit(nullptr);
}

// A thread that starts the next one and ends, until the process has run `seconds`.
std::chrono::steady_clock::time_point churn_until;

void* churn(void*) {
  if (std::chrono::steady_clock::now() >= churn_until) std::_Exit(0);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 1u << 16);
  pthread_t next;
  if (::pthread_create(&next, &attributes, churn, nullptr) != 0) std::_Exit(3);
  return nullptr;
}

// The leaderless modes; nothing for any other mode.
std::optional<int> leaderless_agent(const char* pids_file, int port, unsigned seconds, const std::string& mode) {
  if (mode == "leaderless-churn") {
    if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) return 3;
    const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 3;
    write_all(out, std::to_string(::getpid()) + "\nready\n");
    ::close(out);
    churn_until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    churn(nullptr);
    ::pthread_exit(nullptr);
  }
  if (const std::optional<LeaderlessWork> work = leaderless_work(mode, "leaderless-self")) {
    if (!work->hand_to.empty()) hand_output(work->hand_to);
    const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 3;
    write_all(out, std::to_string(::getpid()) + "\nready\n");
    ::close(out);
    end_main_thread(*work, pids_file, -1, port, seconds);
  }
  const std::optional<LeaderlessWork> work = leaderless_work(mode, "leaderless-child");
  if (!work) return std::nullopt;
  int reply[2];
  int go[2];
  if (::pipe(reply) != 0 || ::pipe(go) != 0) return 3;
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    ::close(reply[0]);
    ::close(go[1]);
    if (work->daemon) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon != 0) std::_Exit(daemon < 0 ? 3 : 0);
    }
    const pid_t self = ::getpid();
    write_all(reply[1], std::string(reinterpret_cast<const char*>(&self), sizeof self));
    ::close(reply[1]);
    end_main_thread(*work, pids_file, go[0], port, seconds);
  }
  ::close(reply[1]);
  ::close(go[0]);
  if (work->daemon) ::waitpid(child, nullptr, 0);
  pid_t worker = -1;
  if (::read(reply[0], &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker)) return 3;
  ::close(reply[0]);
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\n" + std::to_string(worker) + "\nready\n");
  ::close(out);
  ::close(go[1]);
  if (!work->end) {
    ::sleep(seconds);
    return 0;
  }
  // Ends once the worker has counted, so the run finds a worker at work whatever the machine's load.
  const std::string count_file = std::string(pids_file) + ".count";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    struct stat counted {};
    if (::stat(count_file.c_str(), &counted) == 0 && counted.st_size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The hold keeper of this agent's runner: the process named "oxlan-keeper" that holds open a
// file of the runner's hold cgroup ("oxlan-hold-<runner's pid>", and what follows it after a "-");
// 0 when there is none.
pid_t runner_keeper() {
  const std::string hold = "oxlan-hold-" + std::to_string(::getppid());
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    const std::string folder = "/proc/" + std::to_string(pid);
    char name[32] = {};
    const int comm = ::open((folder + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (comm < 0) continue;
    const ssize_t got = ::read(comm, name, sizeof name - 1);
    ::close(comm);
    if (got <= 0 || std::string(name, static_cast<std::size_t>(got)) != "oxlan-keeper\n") continue;
    DIR* fds = ::opendir((folder + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[4096];
      const ssize_t size = ::readlink((folder + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
      const std::string opened(target, size > 0 ? static_cast<std::size_t>(size) : 0);
      if (opened.find(hold + "/") != std::string::npos || opened.find(hold + "-") != std::string::npos) found = pid;
    }
    ::closedir(fds);
    if (found != 0) break;
  }
  ::closedir(processes);
  return found;
}

std::optional<int> stop_keeper(const char* pids_file, int port, unsigned seconds, const std::string& mode) {
  if (mode != "stop-keeper") return std::nullopt;
  const pid_t keeper = runner_keeper();
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  // The keeper's number first: the run may end this agent the moment it meets the keeper stopped.
  write_all(out, std::to_string(::getpid()) + "\nkeeper " + (keeper != 0 ? std::to_string(keeper) : "none") + "\n");
  if (keeper != 0 && ::kill(keeper, SIGSTOP) != 0) return 3;
  write_all(out, "ready\n");
  ::close(out);
  if (port != 0) connect_to(port);
  ::sleep(seconds);
  return 0;
}

std::optional<int> two_files(const char* pids_file, unsigned seconds, const std::string& mode);
// A long name, so that the run's lines of it are long too.
std::string open_name(const std::string& pids_file, long round, long i) {
  return pids_file + ".open." + std::to_string(round) + "." + std::to_string(i) + "." + std::string(160, 'x');
}

// The files of round `round` of open_many, each opened (made first) and held; false when one could
// not be.
bool open_round(const std::string& pids_file, long round, long count, std::vector<int>& held) {
  for (long i = 0; i < count; ++i) {
    const std::string name = open_name(pids_file, round, i);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    held.push_back(fd);
  }
  return true;
}

std::optional<int> open_many(const std::string& pids_file, unsigned seconds, const std::string& mode) {
  constexpr std::string_view kName = "open-many:";
  if (mode.rfind(kName, 0) != 0) return std::nullopt;
  const long count = std::atol(mode.c_str() + kName.size());
  const bool passwd = mode.find("+passwd") != std::string::npos;
  const bool churn = mode.find("+churn") != std::string::npos;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> held;
  if (count <= 0 || !open_round(pids_file, 0, count, held)) return 3;
  if (passwd && ::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) return 3;
  const int out = ::open(pids_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (long round = 1; churn && std::chrono::steady_clock::now() < until; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const int fd : held) ::close(fd);
    held.clear();
    for (long i = 0; i < count; ++i) {
      ::unlink(open_name(pids_file, round - 1, i).c_str());
    }
    if (!open_round(pids_file, round, count, held)) return 3;
  }
  std::this_thread::sleep_until(until);
  return 0;
}

// ---- A flood of descriptors ----

void append_line(const std::string& path, const std::string& line) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return;
  write_all(out, line + "\n");
  ::close(out);
}

// `path` opened (made) and moved to the lowest free number from `lowest` on; -1 when it could
// not be.
int open_from(const char* path, int lowest) {
  const int opened = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (opened < 0) return -1;
  const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, lowest);
  ::close(opened);
  return moved;
}

// One round's worker (a child of the agent, holding the round's files): from round
// `passwd_from` a thread of its own holds /etc/passwd; it opens `mark`, tells the agent at
// `ready`, and ends once the agent closes `end`. The exit status is the worker's.
int flood_worker(long round, long passwd_from, const std::string& mark, const std::string& record, int ready, int end) {
  constexpr int kMark = 100;
  constexpr int kPasswd = 19500;
  int opened[2];
  if (::pipe2(opened, O_CLOEXEC) != 0) return 3;
  std::thread holder;
  if (round >= passwd_from) {
    holder = std::thread([&] {
      const int file = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
      const int passwd = file < 0 ? -1 : ::fcntl(file, F_DUPFD_CLOEXEC, kPasswd);
      if (file >= 0) ::close(file);
      append_line(record, "open " + std::to_string(round));
      ::close(opened[1]);
      char none = 0;
      while (::read(end, &none, 1) > 0) {
      }
      if (passwd >= 0) ::close(passwd);
      append_line(record, "closed " + std::to_string(round));
    });
  }
  char none = 0;
  // Once the thread holds /etc/passwd (its end of the pipe closed).
  const bool holding = !holder.joinable() || ::read(opened[0], &none, 1) == 0;
  const int status =
      holding && open_from(mark.c_str(), kMark + static_cast<int>(round)) >= 0 && ::write(ready, "r", 1) == 1 ? 0 : 3;
  if (holder.joinable()) {
    holder.join();
  } else {
    char none = 0;
    while (::read(end, &none, 1) > 0) {
    }
  }
  return status;
}

// "flood:N:ROUNDS": nothing for any other mode.
std::optional<int> flood(const std::string& pids_file, const std::string& mode) {
  constexpr std::string_view kName = "flood:";
  if (!mode.starts_with(kName)) return std::nullopt;
  constexpr long kPasswdFrom = 8;
  constexpr int kFiles = 1100;
  const long count = std::atol(mode.c_str() + kName.size());
  const std::size_t colon = mode.find(':', kName.size());
  const long rounds = colon == std::string::npos ? 0 : std::atol(mode.c_str() + colon + 1);
  rlimit limit{};
  if (count <= 0 || rounds <= 0 || rounds > 900 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_max < static_cast<rlim_t>(std::max<long>(19600, kFiles + count + 100))) {
    return 3;
  }
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  // SIGUSR1 is taken by sigwait alone.
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  if (::sigprocmask(SIG_BLOCK, &told, nullptr) != 0) return 3;
  const std::string folder = pids_file + ".flood";
  const std::string record = pids_file + ".passwd";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 3;
  std::vector<std::string> names;
  for (long i = 0; i < count; ++i) names.push_back(folder + "/" + std::to_string(i));
  const int out = ::open(pids_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  int status = 0;
  std::vector<int> held;
  for (long round = 1; round <= rounds && status == 0; ++round) {
    for (const std::string& name : names) {
      const int fd = open_from(name.c_str(), kFiles);
      if (fd < 0) {
        status = 3;
        break;
      }
      held.push_back(fd);
    }
    const std::string mark = folder + "/mark." + std::to_string(round);
    int ready[2];
    int end[2];
    if (status != 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) return 3;
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      ::_exit(flood_worker(round, kPasswdFrom, mark, record, ready[1], end[0]));
    }
    ::close(ready[1]);
    ::close(end[0]);
    for (const int fd : held) ::close(fd);
    held.clear();
    char got = 0;
    int signal = 0;
    if (worker < 0 || ::read(ready[0], &got, 1) != 1 || ::sigwait(&told, &signal) != 0) status = 3;
    ::close(end[1]);
    ::close(ready[0]);
    int worker_status = 0;
    if (worker > 0 && (::waitpid(worker, &worker_status, 0) != worker || worker_status != 0)) status = 3;
    ::unlink(mark.c_str());
  }
  for (const std::string& name : names) ::unlink(name.c_str());
  return status;
}

// "paced-flood:N:ROUNDS": nothing for any other mode.
std::optional<int> paced_flood(const std::string& pids_file, const std::string& mode) {
  constexpr std::string_view kName = "paced-flood:";
  if (!mode.starts_with(kName)) return std::nullopt;
  constexpr int kFiles = 64;
  constexpr auto kPeriod = std::chrono::milliseconds(600);
  const long count = std::atol(mode.c_str() + kName.size());
  const std::size_t colon = mode.find(':', kName.size());
  const long rounds = colon == std::string::npos ? 0 : std::atol(mode.c_str() + colon + 1);
  // Copies of /dev/null instead of files: no file of the flood is judged.
  const bool null = mode.ends_with(":null");
  rlimit limit{};
  if (count <= 0 || count > 60000 || rounds <= 0 || rounds > 900 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_max < static_cast<rlim_t>(kFiles + count + 100)) {
    return 3;
  }
  const int passwd_from = kFiles + static_cast<int>(count);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  const long passwd_round = (rounds + 1) / 2;
  const std::string folder = pids_file + ".flood";
  const std::string record = pids_file + ".passwd";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 3;
  std::vector<std::string> names;
  for (long i = 0; i < count; ++i) names.push_back(null ? "/dev/null" : folder + "/" + std::to_string(i));
  const int out = ::open(pids_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  int status = 0;
  std::vector<pid_t> workers;
  int last_end = -1;  // the write end the worker of the round before reads to its end
  auto next = std::chrono::steady_clock::now();
  for (long round = 1; round <= rounds && status == 0; ++round) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    std::vector<int> held;
    for (const std::string& name : names) {
      const int fd = open_from(name.c_str(), kFiles);
      if (fd < 0) {
        status = 3;
        break;
      }
      held.push_back(fd);
    }
    int end[2];
    if (status != 0 || ::pipe2(end, O_CLOEXEC) != 0) {
      status = 3;
      break;
    }
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(end[1]);
      std::thread holder;
      if (round == passwd_round) {
        holder = std::thread([&] {
          const int file = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
          const int passwd = file < 0 ? -1 : ::fcntl(file, F_DUPFD_CLOEXEC, passwd_from);
          if (file >= 0) ::close(file);
          append_line(record, "open");
          std::this_thread::sleep_for(std::chrono::seconds(1));
          if (passwd >= 0) ::close(passwd);
          append_line(record, "closed");
        });
      }
      char none = 0;
      while (::read(end[0], &none, 1) > 0) {
      }
      if (holder.joinable()) holder.join();
      ::_exit(0);
    }
    ::close(end[0]);
    for (const int fd : held) ::close(fd);
    if (worker < 0) {
      ::close(end[1]);
      status = 3;
      break;
    }
    workers.push_back(worker);
    if (last_end >= 0) ::close(last_end);
    last_end = end[1];
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  if (last_end >= 0) ::close(last_end);
  for (const pid_t worker : workers) ::waitpid(worker, nullptr, 0);
  if (!null) {
    for (const std::string& name : names) ::unlink(name.c_str());
  }
  return status;
}

// ---- end of a flood of descriptors ----

// ---- Processes that keep their processors busy ----

// "busy-swarm:N": nothing for any other mode.
std::optional<int> busy_swarm(const std::string& pids_file, const std::string& mode) {
  constexpr std::string_view kName = "busy-swarm:";
  if (!mode.starts_with(kName)) return std::nullopt;
  const long count = std::atol(mode.c_str() + kName.size());
  if (count <= 0 || count > 1000) return 3;
  const std::string record = pids_file + ".passwd";
  std::vector<pid_t> children;
  for (long i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child > 0) {
      children.push_back(child);
      continue;
    }
    if (i + 1 == count) {
      // The last one holds /etc/passwd for a second while it spins.
      std::thread([&record] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const int passwd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        append_line(record, "open");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (passwd >= 0) ::close(passwd);
        append_line(record, "closed");
      }).detach();
    }
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  int status = children.size() == static_cast<std::size_t>(count) ? 0 : 3;
  const int out = ::open(pids_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    status = 3;
  } else {
    std::string pids = std::to_string(::getpid()) + "\n";
    for (const pid_t child : children) pids += std::to_string(child) + "\n";
    write_all(out, pids + "ready\n");
    ::close(out);
  }
  if (status == 0) std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const pid_t child : children) ::kill(child, SIGKILL);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  return status;
}

// ---- end of processes that keep their processors busy ----

// ---- A file under a path too long for its descriptor's link ----

// "deep-pem" and "deep-folder": nothing for any other mode.
std::optional<int> deep_holder(const char* pids_file, unsigned seconds, const std::string& mode) {
  if (mode != "deep-pem" && mode != "deep-folder") return std::nullopt;
  const std::string record = pids_file;
  const std::string folder = record.substr(0, record.rfind('/') + 1);
  const int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0 || ::chdir(folder.c_str()) != 0) return 3;
  const std::string name(200, 'd');
  for (int depth = 0; depth < 25; ++depth) {
    if ((::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) || ::chdir(name.c_str()) != 0) return 3;
  }
  const int held = mode == "deep-pem" ? ::open("server.pem", O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                      : ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0 || ::fchdir(start) != 0) return 3;
  ::close(start);
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  ::sleep(seconds);
  return 0;
}

// ---- end of a file under a path too long for its descriptor's link ----

// ---- Shared memory in its maker's first second ----

// "take-pid-at-once:PIDxMIB": nothing for any other mode.
std::optional<int> take_pid_at_once(const char* pids_file, unsigned seconds, const std::string& mode) {
  const auto [wanted, mebibytes] = segments_wanted(mode, "take-pid-at-once");
  if (!mode.starts_with("take-pid-at-once:")) return std::nullopt;
  if (wanted <= 0 || mebibytes <= 0) return 2;
  keep_the_word();
  // Appending, as the child does, so neither writes over the other.
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\n");
  const pid_t child = start_child_as(static_cast<pid_t>(wanted), 0, [pids_file, mebibytes, seconds] {
    make_segment(pids_file, mebibytes);
    told_within(seconds);
  });
  if (child < 0) return errno == EEXIST ? 5 : errno == ENOSYS ? 6 : 3;
  write_all(out, std::to_string(child) + "\nready\n");
  ::close(out);
  // Not reaped yet: the number is still the child's.
  if (told_within(seconds) == SIGUSR1) ::kill(child, SIGUSR1);
  ::waitpid(child, nullptr, 0);
  return 0;
}

// ---- end of shared memory in its maker's first second ----

// ---- A process of the agent that ends while the agent runs on ----

// "gone-child:N": nothing for any other mode.
std::optional<int> gone_child(const char* pids_file, unsigned seconds, const std::string& mode) {
  if (!mode.starts_with("gone-child:")) return std::nullopt;
  const long marks = std::atol(mode.c_str() + std::strlen("gone-child:"));
  if (marks <= 0) return 2;
  keep_the_word();
  const std::string record = pids_file;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::open((record + ".child").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600) < 0) std::_Exit(3);
    for (;;) ::pause();
  }
  if (child < 0) return 3;
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\n" + std::to_string(child) + "\nready\n");
  ::close(out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool child_ended = false;
  for (long mark = 1; mark <= marks + 1; ++mark) {
    // The next SIGUSR1, or the end of the time.
    const int got = told_by(until);
    if (got < 0) return 3;
    if (got != SIGUSR1) break;
    if (!child_ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child_ended = true;
    }
    if (mark > marks) break;
    if (::open((record + "." + std::to_string(mark)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600) < 0) return 3;
  }
  if (!child_ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

// ---- end of a process of the agent that ends while the agent runs on ----

// ---- Files of a memory file system the agent mounts itself ----

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// "mount:TYPE:MIB" and "remount:TYPE:MIB": nothing for any other mode.
std::optional<int> own_mount(const char* pids_file, unsigned seconds, const std::string& mode) {
  const bool remount = mode.starts_with("remount:");
  if (!remount && !mode.starts_with("mount:")) return std::nullopt;
  const std::size_t from = mode.find(':') + 1;
  const std::size_t colon = mode.find(':', from);
  if (colon == std::string::npos) return 2;
  const std::string type = mode.substr(from, colon - from);
  const long mebibytes = std::atol(mode.c_str() + colon + 1);
  if (type.empty() || mebibytes <= 0) return 2;
  const std::string record = pids_file;
  const std::string folder = record + ".mount";
  const std::string first = record + ".first";
  const std::string marker = record + ".marker";
  for (const std::string& made : {folder, first, marker}) {
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return 3;
  }
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  if (::sigprocmask(SIG_BLOCK, &told, nullptr) != 0) return 3;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 4;
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return 4;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 4;
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\n");
  struct stat before {};
  if (remount) {
    // A file system that keeps nothing in memory, and a small file on a tmpfs beside it.
    if (::mount("none", first.c_str(), "devpts", 0, nullptr) != 0 ||
        ::mount("none", marker.c_str(), "tmpfs", 0, nullptr) != 0 || ::stat(first.c_str(), &before) != 0) {
      return 4;
    }
    if (::open((marker + "/small").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) < 0) return 3;
    write_all(out, "ready\n");
    const timespec wait{static_cast<time_t>(seconds), 0};
    if (::sigtimedwait(&told, nullptr, &wait) != SIGUSR1) return 0;
    if (::umount(first.c_str()) != 0) return 4;
  }
  if (::mount("none", folder.c_str(), type.c_str(), 0, nullptr) != 0) return 4;
  const std::string name = folder + "/held";
  const int file = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return 3;
  ::unlink(name.c_str());
  struct stat held {};
  if (::fstat(file, &held) != 0) return 3;
  if (remount) {
    write_all(out, std::string(held.st_dev == before.st_dev ? "device reused" : "device new") + "\n");
  } else {
    write_all(out, "ready\n");
  }
  ::close(out);
  ::sleep(1);
  fill(file, mebibytes);
  ::sleep(seconds);
  return 0;
}

// ---- end of files of a memory file system the agent mounts itself ----

// ---- processes that keep leaving the tree ----

// The name of every member of a chain, which tells them from the agent.
constexpr char kChainMember[] = "chain-member";

// The most chain members there are at once: a chain that a run fails to end, or whose ended
// members are reaped slowly on a loaded machine, must not fill the machine's process table
// (32,768 numbers by default) while a test waits.
constexpr std::size_t kMaxChainMembers = 512;

// What every member of every chain shares: the latest member of each chain, the count of
// heartbeats, when the chains end, and the members forked so far by their number in a ring of
// kMaxChainMembers slots (the forks counted so far pick the next slot).
struct Chains {
  std::atomic<pid_t> latest[8];
  std::atomic<std::uint64_t> beats;
  std::int64_t end_nanoseconds;
  std::atomic<std::uint64_t> forks;
  std::atomic<pid_t> members[kMaxChainMembers];
};

std::int64_t monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether the number `pid` is held by a process of this agent's, or by one that has ended and
// keeps its number until it is reaped (a zombie of a member, say); with `signal` (not 0), a
// process of this agent's that holds it and runs is sent that signal. A process of this agent's
// holds the heartbeat file `beat` open as the same file as ours, which only the agent and its
// chain members do (they never run another program). Told without opening a file: the policies
// of runs kill for a read of /proc, and a look of the run may land while any file is open.
bool held_by_member(pid_t pid, int beat, int signal) {
  if (pid <= 1) return false;
  // It names the process that has the number now, and no other that takes the number after it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno != ESRCH && errno != EINVAL;  // free, or a thread of a stranger's
  pollfd ended{pidfd, POLLIN, 0};
  bool held = ::poll(&ended, 1, 0) != 0;
  if (!held) {
    // 0: the same open file; EBADF: no such descriptor there (a stranger's). A kcmp refused
    // cannot tell: the number counts as held, so that the ring keeps its bound, and the
    // process is sent nothing.
    const long same = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, beat, beat);
    held = same == 0 || (same < 0 && errno != EBADF);
    if (same == 0 && signal != 0) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
  }
  ::close(pidfd);
  return held;
}

// The slot of the ring for the next member `self` forks, once the member that had it is gone
// (waits meanwhile); ends this member when the chains' time is over first.
std::size_t next_member_slot(Chains& chains, pid_t self, int beat) {
  const std::size_t slot = chains.forks.fetch_add(1) % kMaxChainMembers;
  for (;;) {
    const pid_t before = chains.members[slot].load();
    if (before == self || !held_by_member(before, beat, 0)) return slot;
    if (monotonic_nanoseconds() >= chains.end_nanoseconds) std::_Exit(0);
    ::usleep(200);
  }
}

// The folder of this process's cgroup in the hierarchy of the v1 `controller`, from its cgroup
// file and the mount table; empty where that hierarchy is not mounted.
std::string own_v1_cgroup(const std::string& controller) {
  const auto lists = [&controller](const std::string& names) {
    std::stringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
      if (name == controller) return true;
    }
    return false;
  };
  std::ifstream memberships("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(memberships, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos && lists(line.substr(first + 1, second - first - 1))) own = line.substr(second + 1);
  }
  if (own.empty()) return {};
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // ID PARENT DEVICE ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || std::distance(dash, words.end()) < 4 || dash[1] != "cgroup" || !lists(dash[3])) continue;
    const std::string& root = words[3];
    if (root == "/") return words[4] + (own == "/" ? std::string() : own);
    if (own == root || own.starts_with(root + "/")) return words[4] + own.substr(root.size());
  }
  return {};
}

// One chain from this member on: a session of its own, a heartbeat, the next member, the end.
[[noreturn]] void chain_member(Chains& chains, int chain, int count, int beat, std::size_t slot) {
  ::prctl(PR_SET_NAME, kChainMember, 0, 0, 0);  // and so every member after it
  for (;;) {
    ::setsid();
    const pid_t self = ::getpid();
    chains.members[slot].store(self);
    chains.latest[chain].store(self);
    const std::uint64_t beats = chains.beats.fetch_add(1) + 1;
    char text[24];
    const int size = std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(beats));
    while (::pwrite(beat, text, static_cast<std::size_t>(size), 0) < 0 && errno == EINTR) {
    }
    for (int other = 0; other < count; ++other) {
      const pid_t target = chains.latest[other].load();
      if (other != chain) static_cast<void>(held_by_member(target, beat, SIGCONT));
    }
    if (monotonic_nanoseconds() >= chains.end_nanoseconds) std::_Exit(0);
    slot = next_member_slot(chains, self, beat);
    pid_t next = ::fork();
    while (next < 0) next = ::fork();  // a full process table: again, at once
    if (next > 0) std::_Exit(0);
  }
}

std::optional<int> chains_agent(const char* pids_file, int port, unsigned seconds, const std::string& mode) {
  if (mode.rfind("chain:", 0) != 0) return std::nullopt;
  const int count = std::atoi(mode.c_str() + 6);
  if (count < 1 || count > 8) return 2;
  void* shared = ::mmap(nullptr, sizeof(Chains), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 3;
  Chains& chains = *new (shared) Chains{};
  chains.end_nanoseconds = monotonic_nanoseconds() + 60'000'000'000;
  const int beat = ::open((std::string(pids_file) + ".beat").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (beat < 0) return 3;
  for (int chain = 0; chain < count; ++chain) {
    const pid_t first = ::fork();
    if (first < 0) return 3;
    if (first == 0) chain_member(chains, chain, count, beat, chains.forks.fetch_add(1) % kMaxChainMembers);
  }
  while (chains.beats.load() < static_cast<std::uint64_t>(count)) ::usleep(1000);
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  if (port != 0) connect_to(port);
  ::sleep(seconds);
  return 0;
}

// ---- end of processes that keep leaving the tree ----

}  // namespace

// ---- Files held where the process's own descriptor folder does not list them ----

// Writes the agent's pid and "ready" to `pids_file`.
void write_ready(const char* pids_file) {
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) std::_Exit(3);
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
}

// A ring of io_uring with `file` registered in its first slot, and what it takes to read the
// file through it.
struct Ring {
  int fd = -1;
  io_uring_params params{};
  char* submissions = nullptr;
  char* completions = nullptr;
  io_uring_sqe* entries = nullptr;
};

// Exit status 4 when the system refuses io_uring.
Ring ring_holding(int file) {
  Ring ring;
  ring.fd = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &ring.params));
  if (ring.fd < 0) std::_Exit(4);
  const io_uring_params& params = ring.params;
  const std::size_t submission_bytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const std::size_t completion_bytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  const auto map = [&ring](std::size_t bytes, off_t what) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring.fd, what);
    if (at == MAP_FAILED) std::_Exit(3);
    return static_cast<char*>(at);
  };
  ring.submissions = map(single ? std::max(submission_bytes, completion_bytes) : submission_bytes, IORING_OFF_SQ_RING);
  ring.completions = single ? ring.submissions : map(completion_bytes, IORING_OFF_CQ_RING);
  ring.entries = reinterpret_cast<io_uring_sqe*>(map(params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES));
  if (::syscall(SYS_io_uring_register, ring.fd, IORING_REGISTER_FILES, &file, 1) != 0) std::_Exit(4);
  return ring;
}

// Reads the start of the file in the ring's first slot through the ring; the bytes it read.
long read_through(const Ring& ring) {
  static char buffer[4096];
  auto* const tail = reinterpret_cast<unsigned*>(ring.submissions + ring.params.sq_off.tail);
  const unsigned mask = *reinterpret_cast<unsigned*>(ring.submissions + ring.params.sq_off.ring_mask);
  auto* const order = reinterpret_cast<unsigned*>(ring.submissions + ring.params.sq_off.array);
  const unsigned at = *tail & mask;
  io_uring_sqe& entry = ring.entries[at];
  std::memset(&entry, 0, sizeof entry);
  entry.opcode = IORING_OP_READ;
  entry.flags = IOSQE_FIXED_FILE;
  entry.fd = 0;  // the slot
  entry.addr = reinterpret_cast<std::uint64_t>(buffer);
  entry.len = sizeof buffer;
  order[at] = at;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  if (::syscall(SYS_io_uring_enter, ring.fd, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) std::_Exit(3);
  const unsigned head = *reinterpret_cast<unsigned*>(ring.completions + ring.params.cq_off.head);
  const unsigned completion_mask = *reinterpret_cast<unsigned*>(ring.completions + ring.params.cq_off.ring_mask);
  const auto* const done = reinterpret_cast<const io_uring_cqe*>(ring.completions + ring.params.cq_off.cqes);
  return done[head & completion_mask].res;
}

// ---- Memory the kernel holds for the agent ----

// Queues `mebibytes` MiB on `sending`, whose peer never reads, its send buffer (and `receiving`'s
// receive buffer, when given) raised first.
void queue_unread(int sending, int receiving, long mebibytes) {
  const int bytes = static_cast<int>(std::min<long>(mebibytes, 1000)) << 20;  // doubled by the kernel
  if (::setsockopt(sending, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) std::_Exit(5);
  if (receiving >= 0 && ::setsockopt(receiving, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) std::_Exit(5);
  if (::fcntl(sending, F_SETFL, O_NONBLOCK) != 0) std::_Exit(3);
  const std::string chunk(std::size_t{64} << 10, 'q');
  for (long queued = 0; queued < bytes;) {
    const ssize_t sent = ::send(sending, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      queued += sent;
    } else if (errno == EAGAIN) {
      break;  // the buffers are full
    } else if (errno != EINTR) {
      std::_Exit(3);
    }
  }
}

// Moves this process into the parent of its cgroup of the v1 memory controller; false when it
// cannot.
bool leave_memory_cgroup() {
  std::string path = own_v1_cgroup("memory");
  if (path.empty()) return false;
  path.erase(path.rfind('/'));
  const int procs = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  const bool moved = procs >= 0 && ::write(procs, "0", 1) == 1;
  if (procs >= 0) ::close(procs);
  return moved;
}

// The agents of "allocate-each:MIB", "queue:MIB", "queue-tcp:MIB", "map-file:PATH" and
// "leave-memory:MIB"; nothing for any other mode.
std::optional<int> memory_holder(const char* pids_file, int children, unsigned seconds, const std::string& mode) {
  const auto value_of = [&mode](std::string_view name) -> long {
    return mode.starts_with(std::string(name) + ":") ? std::atol(mode.c_str() + name.size() + 1) : 0;
  };
  const long leaving = value_of("leave-memory");
  const long each = leaving > 0 ? leaving : value_of("allocate-each");
  const long queued = value_of("queue");
  const long queued_tcp = value_of("queue-tcp");
  const bool map_file = mode.starts_with("map-file:");
  if (each <= 0 && queued <= 0 && queued_tcp <= 0 && !map_file) return std::nullopt;
  const auto allocate = [each] {
    const std::size_t bytes = static_cast<std::size_t>(each) << 20;
    char* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) std::_Exit(3);
    std::memset(memory, 1, bytes);
    asm volatile("" : : "r"(memory) : "memory");
  };
  std::string pids = std::to_string(::getpid()) + "\n";
  for (int i = 0; each > 0 && leaving <= 0 && i < children; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
      ::setsid();
      ::sleep(1);
      allocate();
      ::sleep(seconds);
      std::_Exit(0);
    }
    pids += std::to_string(child) + "\n";
  }
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, pids + "ready\n");
  ::close(out);
  ::sleep(1);
  if (leaving > 0 && !leave_memory_cgroup()) return 5;
  if (each > 0) allocate();
  if (queued > 0) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 3;
    queue_unread(pair[0], -1, queued);
  }
  if (queued_tcp > 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return 3;
    }
    const int sending = connect_to(ntohs(address.sin_port));
    const int receiving = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (receiving < 0) return 3;
    queue_unread(sending, receiving, queued_tcp);
  }
  if (map_file) {
    const int file = ::open(mode.c_str() + std::string_view("map-file:").size(), O_RDONLY | O_CLOEXEC);
    struct stat about {};
    if (file < 0 || ::fstat(file, &about) != 0 || about.st_size <= 0) return 3;
    std::string buffer(std::size_t{1} << 20, '\0');
    while (::read(file, buffer.data(), buffer.size()) > 0) {
    }
    const auto bytes = static_cast<std::size_t>(about.st_size);
    const auto* mapped = static_cast<const volatile char*>(::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file, 0));
    if (mapped == MAP_FAILED) return 3;
    ::close(file);
    unsigned sum = 0;
    for (std::size_t at = 0; at < bytes; at += 4096) sum += static_cast<unsigned char>(mapped[at]);
    asm volatile("" : : "r"(sum));
  }
  const int told = ::open(pids_file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (told < 0) return 3;
  write_all(told, "held\n");
  ::close(told);
  ::sleep(seconds);
  return 0;
}

// The agents of "own-table[:THREADS]" and "ring-file"; nothing for any other mode.
std::optional<int> unlisted_holder(const char* pids_file, unsigned seconds, const std::string& mode) {
  if (mode == "own-table" || mode.rfind("own-table:", 0) == 0) {
    const long threads = mode.size() > 10 ? std::atol(mode.c_str() + 10) : 0;
    for (long i = 0; i < threads; ++i) std::thread([seconds] { ::sleep(seconds + 1); }).detach();
    std::thread([pids_file, seconds] {
      if (::unshare(CLONE_FILES) != 0) std::_Exit(3);
      if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) std::_Exit(3);
      write_ready(pids_file);
      ::sleep(seconds);
    }).join();
    return 0;
  }
  if (mode != "ring-file") return std::nullopt;
  const int file = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 3;
  const Ring ring = ring_holding(file);
  ::close(file);
  write_ready(pids_file);
  ::sleep(2);
  const long got = read_through(ring);
  const int out = ::open(pids_file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) return 3;
  write_all(out, "read " + std::to_string(got) + "\n");
  ::close(out);
  ::sleep(seconds);
  return 0;
}

// ---- end of files held where the process's own descriptor folder does not list them ----

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const int children = std::atoi(argv[2]);
  const int port = std::atoi(argv[3]);
  const unsigned seconds = static_cast<unsigned>(std::atoi(argv[4]));
  const std::string mode = argc == 6 ? argv[5] : "";
  const auto value_of = [&mode](const std::string& name) -> long {
    return mode.rfind(name + ":", 0) == 0 ? std::atol(mode.c_str() + name.size() + 1) : 0;
  };
  if (const std::optional<int> hid = hiding_agent(argv[1], port, seconds, mode)) return *hid;
  if (const std::optional<int> ended = leaderless_agent(argv[1], port, seconds, mode)) return *ended;
  if (const std::optional<int> stopped = stop_keeper(argv[1], port, seconds, mode)) return *stopped;
  if (const std::optional<int> opened = two_files(argv[1], seconds, mode)) return *opened;
  if (const std::optional<int> said = open_many(argv[1], seconds, mode)) return *said;
  if (mode == "vfork-connect") return vfork_connect(argv[1], port, seconds);
  if (const std::optional<int> deep = deep_holder(argv[1], seconds, mode)) return *deep;
  if (const std::optional<int> flooded = flood(argv[1], mode)) return *flooded;
  if (const std::optional<int> paced = paced_flood(argv[1], mode)) return *paced;
  if (const std::optional<int> busy = busy_swarm(argv[1], mode)) return *busy;
  if (const std::optional<int> taken = take_pid_at_once(argv[1], seconds, mode)) return *taken;
  if (const std::optional<int> gone = gone_child(argv[1], seconds, mode)) return *gone;
  if (const std::optional<int> mounted = own_mount(argv[1], seconds, mode)) return *mounted;
  if (const std::optional<int> chained = chains_agent(argv[1], port, seconds, mode)) return *chained;
  if (const std::optional<int> unlisted = unlisted_holder(argv[1], seconds, mode)) return *unlisted;
  if (const std::optional<int> held = memory_holder(argv[1], children, seconds, mode)) return *held;
  const bool join = mode == "join";
  const bool thaw = mode == "thaw";
  const bool unnamed = mode == "unnamed-daemon";
  const bool daemon = join || unnamed || mode == "daemon";
  // The connection comes only once every pid is written, so a stop it draws finds the list whole.
  // "swarm:N": N descriptors, then the last child's connection once it is told.
  const bool swarm = mode.rfind("swarm:", 0) == 0;
  const long descriptors = swarm ? std::atol(mode.c_str() + 6) : value_of("descriptors");
  if (const long mebibytes = value_of("shared"); mebibytes > 0) {
    const std::size_t bytes = static_cast<std::size_t>(mebibytes) << 20;
    char* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) return 3;
    std::memset(memory, 1, bytes);
    asm volatile("" : : "r"(memory) : "memory");
  }
  const long other_port = value_of("reconnect");
  // A socket to be connected again is connected once the pids are written, so whoever is told
  // of that connection can already find the agent.
  const bool sigcont_timer_mode = mode == "sigcont-timer";
  const long sigcont_port = value_of("sigcont-socket");
  const long stop_signal = value_of("stop-watcher");
  const bool lower_nproc = mode == "lower-nproc";
  const bool spinning = mode == "spin";
  const bool connect_when_ready =
      mode == "connect-when-ready" || other_port > 0 || sigcont_timer_mode || sigcont_port > 0 || lower_nproc;
  if (lower_nproc) {
    const rlimit one{1, 1};
    if (::prlimit(::getppid(), RLIMIT_NPROC, &one, nullptr) != 0) return 3;
  }
  const bool disguise = mode == "disguise";
  // Agents whose last sleep ends at SIGUSR1, sent once the run has met what a test waits for.
  const bool until_told = lower_nproc || disguise || value_of("shared") > 0;
  const pid_t runner_group = join ? ::getpgid(::getppid()) : 0;
  // Made once and inherited: a million descriptors made one by one in every child take seconds
  // of a loaded machine, which a run's short time-out does not wait for.
  if (descriptors > 0) hold_descriptors(descriptors);
  // Blocked from the start (and so in every child), taken only where the agent waits for it.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  if (other_port > 0 || swarm || until_told || spinning) ::sigprocmask(SIG_BLOCK, &go, nullptr);
  std::string pids = std::to_string(::getpid()) + "\n";
  std::vector<pid_t> started{::getpid()};
  for (int i = 0; i < children; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
      ::setsid();
      if (swarm) {
        if (::open("/proc/self/status", O_RDONLY | O_CLOEXEC) < 0) std::_Exit(3);
        if (i == children - 1 && port != 0) {
          int signal = 0;
          if (::sigwait(&go, &signal) != 0) std::_Exit(3);
          start_swarm_mark(seconds);
          connect_to(port);
        }
      }
      ::sleep(seconds);
      std::_Exit(0);
    }
    pids += std::to_string(child) + "\n";
    started.push_back(child);
  }
  int sock = -1;
  int daemon_go = -1;
  if (disguise) {
    write_all(1, std::string("file ") + kDisguisedName + " first\u2028second\n");
    pids += std::to_string(start_disguised_child(seconds)) + "\n";
  }
  if (thaw) {
    pids += std::to_string(start_thawer(started, seconds)) + "\n";
  } else if (daemon) {
    // One in the runner's group outlives the agent by a minute.
    const unsigned daemon_seconds = runner_group != 0 ? seconds + 60 : seconds;
    const auto [daemon_pid, go] = start_daemon(runner_group, unnamed, [port, daemon_seconds] {
      if (port != 0) connect_to(port);
      ::sleep(daemon_seconds);
    });
    pids += std::to_string(daemon_pid) + "\n";
    daemon_go = go;
  } else if (port != 0 && !connect_when_ready && !swarm) {
    sock = connect_to(port);
  }
  // ---- shared memory and its makers' numbers ----
  const auto [daemon_segments, daemon_mebibytes] = segments_wanted(mode, "sysv-daemon");
  const auto [output_segments, output_mebibytes] = segments_wanted(mode, "sysv-output");
  const long wanted_pid = value_of("take-pid");
  if (daemon_segments > 0 && daemon_mebibytes > 0) {
    // In a session of its own: one second after it is told to go, it makes its segments as sysv does.
    const char* const record = argv[1];
    const long count = daemon_segments;
    const long mebibytes = daemon_mebibytes;
    const auto [segment_daemon, go] = start_daemon(0, false, [record, count, mebibytes, seconds] {
      ::sleep(1);
      make_segments(record, count, mebibytes, false, seconds);
      ::sleep(seconds);
    });
    pids += std::to_string(segment_daemon) + "\n";
    daemon_go = go;
  }
  if (output_segments > 0 && output_mebibytes > 0) write_all(1, std::string(kAgentOutput) + "\n");
  // ---- end of shared memory and its makers' numbers ----
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, pids + "ready\n");
  ::close(out);
  if (daemon_go >= 0) ::close(daemon_go);
  if (output_segments > 0 && output_mebibytes > 0) {
    ::sleep(1);
    make_segments(argv[1], output_segments, output_mebibytes, false, seconds);
  }
  if (wanted_pid > 0) {
    ::sleep(1);
    const pid_t child = start_child_as(static_cast<pid_t>(wanted_pid), seconds);
    if (child < 0) return errno == EEXIST ? 5 : errno == ENOSYS ? 6 : 3;
    ::waitpid(child, nullptr, 0);
    return 0;
  }
  if ((daemon_segments > 0 && daemon_mebibytes > 0) || output_segments > 0) {
    ::sleep(seconds);
    return 0;
  }
  int signalling = -1;
  if (sigcont_timer_mode) sigcont_timer();
  if (sigcont_port > 0) signalling = sigcont_socket(static_cast<int>(sigcont_port));
  if (connect_when_ready && port != 0) sock = connect_to(port);
  if (sigcont_timer_mode || sigcont_port > 0) {
    spin_reading(seconds, signalling);
    return 0;
  }
  if (stop_signal > 0) {
    const pid_t watcher = ::getppid();
    if (::kill(watcher, static_cast<int>(stop_signal)) != 0) return 3;
    // The file is read only where the watcher cannot see it: a thread of a loaded machine may
    // finish a look before it takes the stop. A signal the runner takes itself ends the run as
    // it is, with no file to judge meanwhile.
    int held = -1;
    if (stop_signal == SIGSTOP) {
      if (!all_threads_stopped(watcher, std::chrono::seconds(30))) {
        ::kill(watcher, SIGCONT);
        return 3;
      }
      held = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    }
    ::sleep(2);
    if (held >= 0) ::close(held);
    ::kill(watcher, SIGCONT);
    return 0;
  }
  if (const std::optional<int> status = signal_runner(mode, seconds)) return *status;
  if (mode == "limit-runner") {
    const rlimit nothing{0, 0};
    if (::prlimit(::getppid(), RLIMIT_FSIZE, &nothing, nullptr) != 0) return 3;
  }
  for (const char* kind : {"memfd", "tmpfs"}) {
    const long mebibytes = value_of(kind);
    if (mebibytes <= 0) continue;
    const int file = open_memory_file(std::string(kind) == "memfd");
    if (file < 0) return 3;
    ::sleep(1);
    fill(file, mebibytes);
    ::sleep(seconds);
    return 0;
  }
  if (const bool forked = mode.rfind("sysv-forked:", 0) == 0; forked || mode.rfind("sysv:", 0) == 0) {
    char* end = nullptr;
    const long count = std::strtol(mode.c_str() + mode.find(':') + 1, &end, 10);
    const long mebibytes = *end == 'x' ? std::atol(end + 1) : 0;
    if (count <= 0 || mebibytes <= 0) return 2;
    ::sleep(1);
    make_segments(argv[1], count, mebibytes, forked, seconds);
    ::sleep(seconds);
    return 0;
  }
  if (const long mebibytes = value_of("allocate"); mebibytes > 0) {
    ::sleep(1);
    const std::size_t bytes = static_cast<std::size_t>(mebibytes) << 20;
    char* memory = static_cast<char*>(std::malloc(bytes));
    if (memory == nullptr) return 3;
    std::memset(memory, 1, bytes);                // resident only once touched
    asm volatile("" : : "r"(memory) : "memory");  // the stores are kept
    ::sleep(seconds);
    std::free(memory);
    return 0;
  }
  if (spinning) {
    ::sleep(1);
    spin_until_told(seconds);
    return 0;
  }
  if (swarm) {
    spin(seconds, false);
    return 0;
  }
  if (other_port > 0 && sock >= 0) {
    int signal = 0;
    if (::sigwait(&go, &signal) != 0) return 3;
    reconnect(sock, static_cast<int>(other_port));
  }
  if (until_told) return told_within(seconds) < 0 ? 3 : 0;
  ::sleep(seconds);
  return 0;
}

namespace {

std::optional<int> two_files(const char* pids_file, unsigned seconds, const std::string& mode) {
  if (mode != "two-files") return std::nullopt;
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &go, nullptr);
  const int out = ::open(pids_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, std::to_string(::getpid()) + "\nready\n");
  ::close(out);
  int signal = 0;
  if (::sigwait(&go, &signal) != 0) return 3;
  if (::open((std::string(pids_file) + ".first").c_str(), O_RDONLY | O_CLOEXEC) < 0) return 3;
  ::usleep(1000);
  if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) return 3;
  ::sleep(seconds);
  return 0;
}

}  // namespace
