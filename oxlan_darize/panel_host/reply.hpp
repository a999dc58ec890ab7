#pragma once
// What a dashboard route answers: a status and a JSON body. The HTTP service writes it out
// (status line, headers, the body on one line with non-ASCII escaped); routes never touch the
// socket.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace oxlan::panel_host {

struct Reply {
  int status = 200;
  nlohmann::ordered_json body;
};

inline Reply json_reply(nlohmann::ordered_json body, int status = 200) {
  return Reply{status, std::move(body)};
}

// {"error": message}
inline Reply error_reply(int status, std::string message) {
  nlohmann::ordered_json body;
  body["error"] = std::move(message);
  return Reply{status, std::move(body)};
}

}  // namespace oxlan::panel_host
