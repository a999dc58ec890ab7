#pragma once
// The alert tests' loopback stand-ins: a test certificate authority with a certificate for
// "localhost" and 127.0.0.1 and one for another host only, the mail server (tests/fakes/smtp_server.py, Python's
// aiosmtpd) and the Bot API (tests/fakes/bot_api.py), each started as a child process on a free port.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// The test CA and the server's key and certificate, made once per test program; the other
// host's certificate, from the same CA, names only "mail.example.org" and 192.0.2.25.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path other_host_cert;
  std::filesystem::path other_host_key;
};

inline common::ProcessOptions within(std::chrono::seconds limit) {
  common::ProcessOptions options;
  options.timeout = limit;
  return options;
}

inline const TestCertificates& test_certificates() {
  static TempDir folder;
  static const TestCertificates made = [] {
    const auto run = [](const std::vector<std::string>& argv) {
      const common::ProcessResult result =
          proc_control::run_process(argv, within(std::chrono::seconds(30)), proc_info::kSystemProcRoot);
      if (!result.succeeded()) throw std::runtime_error("openssl failed: " + result.err + result.error);
    };
    const std::filesystem::path dir = folder.path();
    const std::string ec = "ec_paramgen_curve:prime256v1";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir / "ca.key", "-out",
         dir / "ca.pem", "-days", "2", "-subj", "/CN=oxlan test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir / "server.key", "-out",
         dir / "server.csr", "-subj", "/CN=localhost"});
    folder.write("ext.cnf",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                 "extendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", dir / "ext.cnf"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir / "other.key", "-out",
         dir / "other.csr", "-subj", "/CN=mail.example.org"});
    folder.write("other.cnf",
                 "subjectAltName=DNS:mail.example.org,IP:192.0.2.25\nbasicConstraints=CA:FALSE\n"
                 "extendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", dir / "other.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-CAcreateserial", "-out", dir / "other.pem", "-days", "2", "-extfile", dir / "other.cnf"});
    return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem",
                            dir / "other.key"};
  }();
  return made;
}

// The Debian interpreter, for which scripts/deps --tests installs python3-aiosmtpd (a python3 earlier on
// PATH, such as a version manager's, would not see it).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// Whether Python's aiosmtpd is there.
inline bool have_aiosmtpd() {
  static const bool present = proc_control::run_process({kDebianPython, "-c", "import aiosmtpd"},
                                                        within(std::chrono::seconds(20)), proc_info::kSystemProcRoot)
                                  .succeeded();
  return present;
}

// A stand-in script running on loopback; killed with the object.
class LoopbackServer {
 public:
  LoopbackServer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {kDebianPython, fake_program(script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = proc_control::start_process(argv, {}, proc_info::kSystemProcRoot);
    if (!started) throw std::runtime_error("could not start " + script);
    child_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child_->out().find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || child_->wait_for(std::chrono::milliseconds(20))) {
        throw std::runtime_error(script + " did not start: " + child_->err());
      }
    }
    port_ = std::stoi(child_->out());
  }
  int port() const { return port_; }

 private:
  std::optional<common::Subprocess> child_;
  int port_ = 0;
};

// Waits up to `limit` for `path` to exist (a stand-in writes its records by renaming them into
// place, so an existing file is complete).
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The requests a Bot API stand-in logged: one {"path", "content_type", "body"} per line.
inline std::vector<common::Json> logged_requests(const std::filesystem::path& log) {
  std::vector<common::Json> requests;
  for (const std::string& line : common::text::splitlines(slurp(log))) {
    if (auto parsed = common::parse_json(line)) requests.push_back(std::move(*parsed));
  }
  return requests;
}

}  // namespace oxlan::testing
