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

// The refusal of a request body that is no JSON object (null among them).
inline Reply not_an_object_reply(const nlohmann::json& body) {
  return error_reply(400, std::string("Request body must be a JSON object, not ") + body.type_name());
}

}  // namespace oxlan::panel_host
