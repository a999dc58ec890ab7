/*
 * Hands out a fixed HTML literal, so the returned view never dangles.
 */
#include "panel_host/page.hpp"

namespace oxlan::panel_host {

std::string_view dashboard_page() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Oxlan Dashboard</title></head>"
         "<body></body></html>\n";
}

}  // namespace oxlan::panel_host
