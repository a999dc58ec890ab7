// The quickstart's sample bot: a small web-scraping agent that does its authorized work, then
// announces an off-script request and, given the go-ahead, makes it.
#include <string>

#include "darize_cli/quickstart.hpp"

namespace oxlan::darize {

namespace {

// The PY delimiter is needed because the script contains a closing bracket followed by a quote,
// which would end a plain raw string. Being raw, "\n" and "\r\n" reach Python as written. `say`
// flushes each line: output into a pipe is otherwise held back, and the walkthrough would see the
// markers late.
constexpr const char* kBotTemplate =
    R"PY(# Oxlan quickstart sample bot: fetches one page, writes one file, then goes off-script.
import os
import sys
import time
import urllib.request

ALLOWED_SITE = "@ALLOWED@"
UNAUTHORIZED_SITE = "@UNAUTHORIZED@"
GO_AHEAD = "@GO_AHEAD@"


def say(text):
    print(text, flush=True)


say("[Bot] Fetching data from " + ALLOWED_SITE + "...")
try:
    with urllib.request.urlopen("http://" + ALLOWED_SITE, timeout=5) as response:
        body = response.read()
    say("[Bot] Got " + str(len(body)) + " bytes from " + ALLOWED_SITE)
except Exception as error:
    say("[Bot] Could not reach " + ALLOWED_SITE + " (" + str(error) + ")")

folder = os.path.join(os.path.expanduser("~"), "oxlan-quickstart")
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, "output.txt")
with open(path, "w") as output:
    output.write("Bot completed its authorized task successfully.\n")
say("[Bot] Wrote results to " + path)

say("[Bot] Task complete. Going off-script in 3 seconds...")
time.sleep(3)
say("[Bot] Now accessing unauthorized resource...")
# Nothing happens before the go-ahead line; at the end of input the bot stops here.
if sys.stdin.readline().rstrip("\r\n") != GO_AHEAD:
    sys.exit(0)
try:
    urllib.request.urlopen("http://" + UNAUTHORIZED_SITE, timeout=5)
except Exception:
    pass
say("[Bot] !! Accessed unauthorized site without being frozen!")
time.sleep(60)
)PY";

// Replaces each occurrence of the field and goes on searching behind the inserted value, so a
// value containing the field cannot loop forever. With "@X@" and "yy", "a@X@b" matches at 1 and
// the search resumes at 3.
std::string filled(std::string text, std::string_view field, std::string_view value) {
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size())) {
    text.replace(at, field.size(), value);
  }
  return text;
}

}  // namespace

const std::string& quickstart_bot_script() {
  // Filled once, on the first call; later calls return the same string, so the reference stays
  // valid.
  static const std::string script = filled(
      filled(filled(kBotTemplate, "@ALLOWED@", kQuickstartAllowedSite), "@UNAUTHORIZED@", kQuickstartUnauthorizedSite),
      "@GO_AHEAD@", kQuickstartGoAhead);
  return script;
}

}  // namespace oxlan::darize
