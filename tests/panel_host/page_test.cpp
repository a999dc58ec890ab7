// The dashboard page built into the program: the HTML file's exact bytes, nothing fetched from
// another origin, and no script that writes markup.
#include "panel_host/page.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace {

std::string page_source() {
  return oxlan::testing::slurp(OXLAN_SOURCE_DIR "/oxlan_darize/panel_host/dashboard.html");
}

bool is_outside_address(std::string value) {
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.rfind("http:", 0) == 0 || value.rfind("https:", 0) == 0 || value.rfind("//", 0) == 0;
}

// Everything in `html` that makes the browser load something from elsewhere: an attribute of
// any element but a link that names an outside address, a style sheet `url(...)` or `@import`
// of one. A link (<a>) is navigation, not a load, but must open in a new tab without handing
// the page over (rel="noopener noreferrer").
std::vector<std::string> outside_loads(const std::string& html) {
  std::vector<std::string> found;
  static const std::regex tag(R"(<([a-zA-Z][a-zA-Z0-9-]*)\b([^>]*)>)");
  static const std::regex attribute(
      R"re(\b(src|href|action|formaction|poster|data|srcset|background|manifest)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+)))re",
      std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const std::string attributes = (*it)[2];
    for (auto at = std::sregex_iterator(attributes.begin(), attributes.end(), attribute); at != std::sregex_iterator();
         ++at) {
      const std::string value = (*at)[3].matched ? (*at)[3].str() : (*at)[4].matched ? (*at)[4].str() : (*at)[5].str();
      if (!is_outside_address(value)) continue;
      const bool safe_link = (name == "a" || name == "A") &&
                             attributes.find("target=\"_blank\"") != std::string::npos &&
                             attributes.find("rel=\"noopener noreferrer\"") != std::string::npos;
      if (!safe_link) found.push_back(it->str());
    }
  }
  static const std::regex css(R"re((url\(\s*['"]?|@import\s+['"]?)([^'")\s;]+))re", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), css); it != std::sregex_iterator(); ++it) {
    if (is_outside_address((*it)[2])) found.push_back(it->str());
  }
  return found;
}

TEST(PanelPage, ServesTheHtmlFileByteForByte) {
  const std::string file = page_source();
  ASSERT_FALSE(file.empty());
  const std::string_view page = oxlan::panel_host::dashboard_page();
  EXPECT_EQ(page.size(), file.size());
  EXPECT_TRUE(page == file) << "rebuild: the embedded page differs from dashboard.html";
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
}

TEST(PanelPage, LoadsNothingFromAnotherOrigin) {
  // The check itself catches each kind of outside load, and lets the page's own kinds pass.
  const struct {
    const char* html;
    bool outside;
  } samples[] = {
      {R"(<script src="https://cdn.example/x.js"></script>)", true},
      {R"(<img src='http://tracker.example/p.gif'>)", true},
      {R"(<link rel="stylesheet" href="//fonts.example/css">)", true},
      {R"(<iframe src=HTTPS://frame.example></iframe>)", true},
      {R"(<style>body { background: url("https://img.example/b.png"); }</style>)", true},
      {R"(<style>@import 'https://css.example/a.css';</style>)", true},
      {R"(<a href="https://example.com/help">help</a>)", true},
      {R"(<a href="https://example.com/help" target="_blank" rel="noopener noreferrer">help</a>)", false},
      {R"(<input placeholder="https://example.com/login">)", false},
      {R"(<img src="data:image/png;base64,AAAA">)", false},
  };
  for (const auto& sample : samples) {
    EXPECT_EQ(!outside_loads(sample.html).empty(), sample.outside) << sample.html;
  }

  const std::vector<std::string> loads = outside_loads(page_source());
  EXPECT_TRUE(loads.empty()) << "first outside load: " << (loads.empty() ? "" : loads.front());
}

TEST(PanelPage, ScriptNeverWritesMarkup) {
  // Texts from answers, storage and the user go in as text nodes; the page has no way of
  // turning a string into markup or code at all.
  const std::string page = page_source();
  for (const char* writer : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                             "createContextualFragment", "DOMParser"}) {
    EXPECT_EQ(page.find(writer), std::string::npos) << writer;
  }
}

}  // namespace
