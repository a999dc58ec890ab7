#pragma once
// The one command line Windows hands a new process, made from an argument list by the
// quoting rules of the Microsoft C runtime, so each argument reaches the program unchanged.

#include <string>
#include <vector>

namespace oxlan::sensor {

std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace oxlan::sensor
