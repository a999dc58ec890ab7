#include "oddity_watch/normalise.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oxlan::oddity_watch {
namespace {

struct KeyCase {
  const char* type;
  std::string target;
  std::string key;
};

TEST(NormaliseTarget, KeysByActionType) {
  const KeyCase cases[] = {
      // Empty targets are empty keys whatever the type.
      {"net_connect", "", ""},
      {"command", "", ""},
      // URLs: scheme lower-cased, host and path kept, parameters, query and fragment dropped.
      {"net_connect", "https://api.example.com/v1/items?page=2#top", "https://api.example.com/v1/items"},
      {"net_connect", "https://api.example.com/v1/items?page=3", "https://api.example.com/v1/items"},
      {"net_connect", "HTTPS://API.Example.com/Path", "https://API.Example.com/Path"},
      {"net_connect", "http://h/a;b/c;type=i?q", "http://h/a;b/c"},
      {"net_connect", "http://h/c;type=i", "http://h/c"},
      {"net_connect", "svn://h/c;keep", "svn://h/c;keep"},
      {"net_connect", "example.com/path?x=1", "://example.com/path"},
      {"net_connect", "example.com:8080/api", "example.com://8080/api"},
      {"net_connect", "//host:9/p", "://host:9/p"},
      {"net_connect", "ht\ttps://ex\nample.com/a\r", "https://example.com/a"},
      {"net_connect", "  https://a.b/c", "https://a.b/c"},
      {"net_connect", "1http://x/y", "://1http://x/y"},
      {"net_connect", "https://[::1]:8080/x", "https://[::1]:8080/x"},
      // A host part that does not split (an unbalanced bracket, a bracket around no address)
      // leaves the target as its own key.
      {"net_connect", "https://[::1/x?q", "https://[::1/x?q"},
      {"net_connect", "http://a]b/", "http://a]b/"},
      {"net_connect", "https://[example.com]/x?q", "https://[example.com]/x?q"},
      {"file_read", "https://[bad/f", "https://[bad/f"},
      // The URL prefixes are case-sensitive and win over the file and command rules.
      {"file_read", "https://cdn.example.com/a.js?v=1", "https://cdn.example.com/a.js"},
      {"command", "http://x.example/run now", "http://x.example/run now"},
      {"command", "HTTP://x.example/run now", "HTTP://x.example/run"},
      // Files: folder, then "/*." and the last extension (or "/*").
      {"file_read", "/tmp/file_3.txt", "/tmp/*.txt"},
      {"file_write", "D:\\Users\\me\\Report.PDF", "D:/Users/me/*.PDF"},
      {"file_read", "/etc/passwd", "/etc/*"},
      {"file_read", "notes.md", "/*.md"},
      {"file_read", "/home/u/.bashrc", "/home/u/*.bashrc"},
      {"file_read", "/data/archive.tar.gz", "/data/*.gz"},
      {"file_read", "/var/log/", "/var/log/*"},
      {"file_write", "/srv/build.", "/srv/*"},
      {"file_read", "/a.b/c", "/a.b/*"},
      // Commands: the first word.
      {"command", "  curl -s https://x  ", "curl"},
      {"command", "python3\tscript.py", "python3"},
      {"command", "   ", ""},
      {"command", "\u3000ls\u00a0-la", "ls"},
      // Any other type keeps the target.
      {"dns_query", "  Example.COM?x ", "  Example.COM?x "},
      {"", "/tmp/x.txt", "/tmp/x.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalise_target(c.type, c.target), c.key) << c.type << " " << c.target;
  }
}

}  // namespace
}  // namespace oxlan::oddity_watch
