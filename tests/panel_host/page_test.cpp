// The dashboard page built into the program: the HTML file's exact bytes, nothing fetched from
// another origin, and no script that writes markup.
#include "panel_host/page.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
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
  // Word boundaries and blanks in ASCII only: the engine's own \b and \s would also take
  // letters and spaces from the rest of Unicode, which no HTML tokenizer does.
  static const oxlan::common::Regex tag = oxlan::common::Regex::must(
      R"(<([a-zA-Z][a-zA-Z0-9-]*)(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))([^>]*)>)");
  static const oxlan::common::Regex attribute = oxlan::common::Regex::must(
      R"re((?-i:(?<![A-Za-z0-9_]))(src|href|action|formaction|poster|data|srcset|background|manifest)[ \t\n\x0b\f\r]*=)re"
      R"re([ \t\n\x0b\f\r]*("([^"]*)"|'([^']*)'|([^ \t\n\x0b\f\r>]+)))re",
      oxlan::common::Regex::kIgnoreCase);
  for (const oxlan::common::RegexMatch& element : tag.find_all(html)) {
    const std::string_view name = element.group(html, 1);
    const std::string_view attributes = element.group(html, 2);
    for (const oxlan::common::RegexMatch& at : attribute.find_all(attributes)) {
      const std::string_view value = at.groups[2]   ? at.group(attributes, 3)
                                     : at.groups[3] ? at.group(attributes, 4)
                                                    : at.group(attributes, 5);
      if (!is_outside_address(std::string(value))) continue;
      const bool safe_link = (name == "a" || name == "A") &&
                             attributes.find("target=\"_blank\"") != std::string_view::npos &&
                             attributes.find("rel=\"noopener noreferrer\"") != std::string_view::npos;
      if (!safe_link) found.emplace_back(element.text(html));
    }
  }
  static const oxlan::common::Regex css = oxlan::common::Regex::must(
      R"re((url\([ \t\n\x0b\f\r]*['"]?|@import[ \t\n\x0b\f\r]+['"]?)([^'") \t\n\x0b\f\r;]+))re",
      oxlan::common::Regex::kIgnoreCase);
  for (const oxlan::common::RegexMatch& load : css.find_all(html)) {
    if (is_outside_address(std::string(load.group(html, 2)))) found.emplace_back(load.text(html));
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
