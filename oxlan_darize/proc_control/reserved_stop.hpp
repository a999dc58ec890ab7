#pragma once
// The stop of last resort: everything this program started, ended when nothing else can be
// had. It needs no new descriptor and no memory (the folder of the /proc root is opened when
// the stop is made, before the work it guards starts), and it is async-signal-safe, so it
// holds when the descriptor or address-space limits of this program have been lowered to
// nothing, and inside the handler of a fault that ends the program.
//
// What it takes, without reading a single file: every child of this program (asked of the
// kernel with waitid, which names no one else's), and every member of a process group or a
// session that such a child is in, at any depth (getpgid and getsid). A process that left its
// session below a child comes back to this program, a subreaper while it runs anything, once
// its parent is killed, and is taken at the next pass; passes go on until one finds nobody
// left alive. Never taken: pid 1, this program, and a process of its own process group or
// session (the host program's other children, the shell's job we belong to).

#include <cstddef>
#include <filesystem>

namespace oxlan::proc_control {

class ReservedStop {
 public:
  // Opens the folder of `proc_root` for the stop to list; a stop that could not open it is not
  // ready, and stops nothing.
  explicit ReservedStop(const std::filesystem::path& proc_root);
  ~ReservedStop();
  ReservedStop(const ReservedStop&) = delete;
  ReservedStop& operator=(const ReservedStop&) = delete;

  bool ready() const noexcept { return folder_ >= 0; }
  // SIGKILLs everything below this program, as said above, pass after pass for at most a few
  // seconds; answers how many processes the last pass still found (0: nothing is left, ended
  // children that are not reaped yet aside). Async-signal-safe; one caller at a time.
  std::size_t stop_everything_below() const noexcept;

 private:
  int folder_ = -1;
};

// The stop that a fault handler runs (fault_stop), or none. The stop must outlive its arming.
void arm_fault_stop(const ReservedStop* stop) noexcept;
// Runs the armed stop, when there is one. Async-signal-safe.
void fault_stop() noexcept;

}  // namespace oxlan::proc_control
