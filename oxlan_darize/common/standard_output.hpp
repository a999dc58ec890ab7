#pragma once
// Whether a program's standard output took everything the program wrote there. A report that a
// script saves (a verdict, a status) and that a full disk, a file past its size limit or a
// reader that has gone cut short must not end in a success with an empty file.

#include <string_view>

namespace oxlan::common {

// Flushes what the C++ stream and C stdio hold for standard output (the stream hands its text to
// stdio); false when either could not write something so far.
bool standard_output_flushed();

// Says `line` on standard error as the reason the output is incomplete, unless such a line was
// said already by this program, and answers the status to end with: `status` when it is a
// failure already, else 1.
int standard_output_lost(std::string_view line, int status);

// The program's last word on its standard output: flushes it, and closes what the descriptor
// refers to (some file systems report a failed write only then), leaving /dev/null on the
// descriptor for whatever is written after. When any of the output was lost, says
// "PROGRAM: error: the command's output could not be written in full" on standard error (with
// the reason when it is known) and answers a failure as standard_output_lost does; else `status`.
int finish_standard_output(std::string_view program, int status);

}  // namespace oxlan::common
