#pragma once
// The dashboard page (HTML, CSS and script in one file, no outside resources), built into the
// program.

#include <string_view>

namespace oxlan::panel_host {

std::string_view dashboard_page();

}  // namespace oxlan::panel_host
