/*
 * Runs a WebSocket server on one background thread and lets a test steer and watch it from
 * another. Each accepted socket gets a reading coroutine, which hands whole messages to on_frame,
 * and a writing coroutine, which drains that connection's outbox; answers, broadcasts and the
 * test's own messages all go through the outbox. Connection state belongs to the relay thread, so
 * the public senders post their work to its loop, while records and settings shared with the test
 * sit behind one mutex. A condition variable signals changes to wait_until. For TLS, certificates
 * are made in memory with OpenSSL on first use.
 */
#include "local_relay.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "common/crypto.hpp"

namespace oxlan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using common::Json;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, so a
// lost connection ends a coroutine through a plain check of `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// --- Certificates ---

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot make a test key");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" needs the
// subject's public key, which must therefore be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
  // X509_add_ext stores a copy, so the extension made here must still be freed; -1 appends it.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer_key` (itself when issuer is null), valid from
// `from_days` to `to_days` around now.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long from_days, long to_days,
              const char* alt_names, bool is_ca) {
  // Gives each certificate of the process its own serial number. It needs no lock because
  // make_certificates, the one caller, runs inside the initialiser of a function-local static.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are in seconds from now: -1 day gives -86400, so the certificate is already valid when
  // it is first used.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate repeats its own subject here, so the common name must have been
  // added first.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Only this branch reads `alt_names`, which is why the CA calls can pass null.
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into memory the BIO owns and is not null-terminated, so the text is copied by
  // size before the BIO is freed.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so the server context can load it without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

TestCertificates make_certificates() {
  TestCertificates out;
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "oxlan test CA", nullptr, nullptr, -1, 30, nullptr, true);
  out.ca = cert_pem(ca.get());
  // Makes a fresh key per server certificate and returns both as PEM text, so nothing refers to
  // the OpenSSL objects once they are freed.
  const auto leaf = [&](const char* alt, long from, long to, X509* issuer, EVP_PKEY* issuer_key) {
    Key key = new_key();
    Cert cert = new_cert(key.get(), "oxlan test relay", issuer, issuer_key, from, to, alt, false);
    return TestCertificates::Pair{cert_pem(cert.get()), key_pem(key.get())};
  };
  out.good = leaf("DNS:localhost,IP:127.0.0.1", -1, 30, ca.get(), ca_key.get());
  out.wrong_host = leaf("DNS:other.invalid", -1, 30, ca.get(), ca_key.get());
  // Valid from three days ago until one day ago; names and issuer match the good certificate, so
  // the dates are the one reason to refuse it.
  out.expired = leaf("DNS:localhost,IP:127.0.0.1", -3, -1, ca.get(), ca_key.get());
  // This second CA's certificate is not handed out, so a client that trusts only `out.ca` cannot
  // build a chain to it.
  Key stranger_key = new_key();
  Cert stranger = new_cert(stranger_key.get(), "unknown CA", nullptr, nullptr, -1, 30, nullptr, true);
  out.untrusted = leaf("DNS:localhost,IP:127.0.0.1", -1, 30, stranger.get(), stranger_key.get());
  return out;
}

// --- The relay ---

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// What a connection's writer sends next: a text or binary message, bytes outside any frame, or
// its closing handshake.
struct Outgoing {
  enum class Kind { kText, kBinary, kRaw, kClose } kind = Kind::kText;
  std::string payload;  // the message or bytes, or the close's reason
  int close_code = 0;
};

// Hides whether the stream is plain or TLS so that both kinds fit in one list. Its fields are used
// on the relay thread only and have no lock.
struct Connection {
  virtual ~Connection() = default;
  virtual void drop() = 0;
  std::deque<Outgoing> outbox;
  // Borrowed from serve, which sets it after the WebSocket handshake and clears it when the
  // session ends; users must check for null.
  asio::steady_timer* wake = nullptr;
  // Stays empty until a registration passes the proof check.
  std::string node_id;
  bool open = true;
};

}  // namespace

const TestCertificates& TestCertificates::instance() {
  static const TestCertificates certificates = make_certificates();
  return certificates;
}

// Owned by the LocalRelay alone; its loop's pending work holds plain pointers to it.
struct LocalRelay::State {
  // Written by the constructor before the thread starts and not changed afterwards, as are `tls`
  // and `port`, so reading them takes no lock.
  Options options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  unsigned short port = 0;
  std::thread thread;

  // Guards the records, counters and settings below, up to `closes_after_welcome`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> frames;
  std::vector<std::string> registered;
  std::vector<std::string> refused;
  // Counts sockets before any handshake, whereas `open` counts only sessions whose WebSocket
  // handshake succeeded.
  int accepted = 0;
  int open = 0;
  Json welcome_signatures = Json::array();
  Json pull_answer = Json::array();
  Json vaccination_on_register;
  bool no_welcome = false;
  bool silent = false;
  std::deque<std::pair<int, std::string>> closes_after_welcome;
  std::vector<std::shared_ptr<Connection>> connections;  // touched on the relay thread only

  void notify() { changed.notify_all(); }

  void push(const std::shared_ptr<Connection>& connection, bool binary, std::string payload) {
    push(connection, Outgoing{binary ? Outgoing::Kind::kBinary : Outgoing::Kind::kText, std::move(payload), 0});
  }
  // Cancelling the timer ends the writer's idle wait. If the writer is busy sending, there is no
  // wait to end, and it finds the new item when it next looks at the outbox.
  void push(const std::shared_ptr<Connection>& connection, Outgoing outgoing) {
    connection->outbox.push_back(std::move(outgoing));
    if (connection->wake != nullptr) connection->wake->cancel();
  }

  // Goes to every other open connection, registered or not: with A, B and C connected, a
  // "vaccinate" from A is queued for B and C.
  void broadcast(const std::shared_ptr<Connection>& from, const std::string& text) {
    for (const auto& other : connections) {
      if (other != from && other->open) push(other, false, text);
    }
  }

  // Handles one frame from a node; answers through its outbox.
  void on_frame(const std::shared_ptr<Connection>& connection, const std::string& text) {
    common::Expected<Json> parsed = common::parse_json(text);
    // Text that is not JSON is kept as a JSON string, so it is still recorded, but its type stays
    // empty and it gets no answer.
    Json frame = parsed ? *parsed : Json(text);
    std::string type =
        frame.is_object() && frame.value("type", Json()).is_string() ? frame["type"].get<std::string>() : "";
    Json welcome_list;
    Json pull_list;
    Json vaccination;
    bool welcome = false;
    std::optional<std::pair<int, std::string>> close;
    {
      // The frame and its registration result are recorded under one lock, so a test that sees a
      // "register" in frames() also finds its node in registered() or refused(). Settings are
      // copied here so that answers are built after the lock is released.
      const std::lock_guard lock(mutex);
      frames.push_back(frame);
      if (type == "register") {
        const std::string node_id = frame.value("node_id", "");
        const std::string proof = frame.value("auth_signature", "");
        // The proof is the hex HMAC-SHA256 of the node id under the configured secret. A missing
        // proof becomes an empty string and is refused.
        if (common::constant_time_equal(proof, common::hmac_sha256_hex(options.secret, node_id))) {
          registered.push_back(node_id);
          connection->node_id = node_id;
          welcome = !no_welcome;
        } else {
          refused.push_back(node_id);
        }
      }
      welcome_list = welcome_signatures;
      pull_list = pull_answer;
      vaccination = vaccination_on_register;
      // A planned close is used up only by a registration that gets a welcome. With two planned,
      // the first two welcomed registrations take one each and the third session stays open.
      if (welcome && !closes_after_welcome.empty()) {
        close = std::move(closes_after_welcome.front());
        closes_after_welcome.pop_front();
      }
    }
    if (type == "register") {
      if (welcome) {
        // Welcome, vaccination and close share one first-in, first-out outbox and so reach the
        // node in this order. serve has already listed this connection, so a lone node sees a
        // `peer_count` of 1.
        push(connection, false,
             common::dumps(Json{{"type", "welcome"},
                                {"peer_count", static_cast<int>(connections.size())},
                                {"latest_signatures", welcome_list}}));
        if (!vaccination.is_null()) {
          push(connection, false,
               common::dumps(Json{{"type", "vaccination"}, {"vaccination", vaccination}, {"from_node", "relay-test"}}));
        }
        if (close) push(connection, Outgoing{Outgoing::Kind::kClose, close->second, close->first});
      } else if (connection->node_id.empty()) {
        // `node_id` tells the two cases without a welcome apart: it is empty when a first
        // registration is refused, but set when `no_welcome` suppresses the answer, and then the
        // node hears nothing.
        push(connection, false, common::dumps(Json{{"type", "error"}, {"error", "registration refused"}}));
      }
    } else if (type == "pull_signatures") {
      push(connection, false, common::dumps(Json{{"type", "sig_bundle"}, {"signatures", pull_list}}));
    } else if (type == "vaccinate") {
      broadcast(connection, common::dumps(Json{{"type", "vaccination"},
                                               {"vaccination", frame.value("threat_msg", Json::object())},
                                               {"from_node", connection->node_id}}));
    }
    notify();
  }

  template <class Ws>
  struct Link : Connection {
    template <class... Args>
    explicit Link(Args&&... args) : ws(std::forward<Args>(args)...) {}
    // Closes the socket beneath TLS and WebSocket, so the peer gets no closing handshake. A
    // pending read then fails, and serve does the clean-up.
    void drop() override {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    }
    Ws ws;
  };

  // Sends one connection's outbox in order, one write at a time, since Beast allows a single
  // outstanding write per stream. The shared pointers taken by value keep the link and timer alive
  // across each suspension.
  template <class Ws>
  asio::awaitable<void> writer(std::shared_ptr<Link<Ws>> link, std::shared_ptr<asio::steady_timer> wake) {
    while (link->open) {
      if (link->outbox.empty()) {
        // The timer serves as an event: it does not expire by itself, and a cancel from push or
        // serve ends the wait. The result is ignored because the loop checks `open` and the outbox
        // again.
        wake->expires_at(asio::steady_timer::time_point::max());
        co_await wake->async_wait(kTuple);
        continue;
      }
      // Moved out before the await, so the payload stays alive during the write while push may add
      // to the deque.
      Outgoing outgoing = std::move(link->outbox.front());
      link->outbox.pop_front();
      if (outgoing.kind == Outgoing::Kind::kClose) {
        const websocket::close_reason reason(static_cast<websocket::close_code>(outgoing.close_code),
                                             beast::string_view(outgoing.payload));
        co_await link->ws.async_close(reason, kTuple);
        // Nothing may follow a close frame, so items queued behind it are not sent.
        break;
      }
      if (outgoing.kind == Outgoing::Kind::kRaw) {
        // Writes to the layer below WebSocket: the bytes get no frame header, though with TLS they
        // are still encrypted.
        auto [ec, written] = co_await asio::async_write(link->ws.next_layer(), asio::buffer(outgoing.payload), kTuple);
        if (ec) break;
        continue;
      }
      link->ws.binary(outgoing.kind == Outgoing::Kind::kBinary);
      auto [ec, written] = co_await link->ws.async_write(asio::buffer(outgoing.payload), kTuple);
      if (ec) break;
    }
  }

  // Carries one connection from handshake to clean-up. A failed handshake returns before the
  // connection is listed, so it shows in `accepted` but not in `open`.
  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<Link<Ws>> link) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      beast::get_lowest_layer(link->ws).expires_after(std::chrono::seconds(10));
      auto [ec] = co_await link->ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    // The ten seconds above cover the TLS handshake only; left in place, the deadline would end a
    // session that is merely idle.
    beast::get_lowest_layer(link->ws).expires_never();
    // Allows messages of up to 64 MiB (67108864 bytes); a larger one fails the read and ends the
    // session.
    link->ws.read_message_max(64 * 1024 * 1024);
    {
      auto [ec] = co_await link->ws.async_accept(kTuple);
      if (ec) co_return;
    }
    auto wake = std::make_shared<asio::steady_timer>(ioc);
    link->wake = wake.get();
    // Listed only after the handshake, so broadcasts and the test's messages do not reach a stream
    // that cannot carry frames yet.
    connections.push_back(link);
    {
      const std::lock_guard lock(mutex);
      ++open;
    }
    notify();
    asio::co_spawn(ioc, writer(link, wake), asio::detached);
    beast::flat_buffer buffer;
    asio::steady_timer idle(ioc);
    for (;;) {
      bool quiet = false;
      {
        // The flag is looked at between reads. A read already pending when silence is set still
        // completes and its frame is handled; the next one waits.
        const std::lock_guard lock(mutex);
        quiet = silent;
      }
      if (quiet) {
        // Changing the flag wakes nobody, so it is polled: reading resumes within about 20 ms
        // after silence is lifted.
        idle.expires_after(std::chrono::milliseconds(20));
        co_await idle.async_wait(kTuple);
        if (!link->open) break;
        continue;
      }
      auto [ec, size] = co_await link->ws.async_read(buffer, kTuple);
      if (ec) break;
      on_frame(link, beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would arrive glued to
      // this one.
      buffer.consume(buffer.size());
    }
    // `open` is cleared before the cancel so that the woken writer sees it and leaves its loop;
    // `wake` is cleared so that push no longer touches the timer.
    link->open = false;
    link->wake = nullptr;
    wake->cancel();
    std::erase(connections, link);
    {
      const std::lock_guard lock(mutex);
      --open;
    }
    notify();
  }

  // Each connection is served by its own coroutine, so a slow handshake does not hold up the next
  // accept. An accept error ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        const std::lock_guard lock(mutex);
        ++accepted;
      }
      notify();
      if (options.tls) {
        auto link = std::make_shared<Link<TlsWs>>(std::move(socket), *tls);
        asio::co_spawn(ioc, serve(link), asio::detached);
      } else {
        auto link = std::make_shared<Link<PlainWs>>(std::move(socket));
        asio::co_spawn(ioc, serve(link), asio::detached);
      }
    }
  }
};

LocalRelay::LocalRelay() : LocalRelay(Options{}) {}

LocalRelay::LocalRelay(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    const TestCertificates& certificates = TestCertificates::instance();
    const TestCertificates::Pair* pair = &certificates.good;
    switch (state_->options.certificate) {
      case RelayCertificate::kGood:
        break;
      case RelayCertificate::kWrongHost:
        pair = &certificates.wrong_host;
        break;
      case RelayCertificate::kExpired:
        pair = &certificates.expired;
        break;
      case RelayCertificate::kUntrusted:
        pair = &certificates.untrusted;
        break;
    }
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(pair->certificate));
    state_->tls->use_private_key(asio::buffer(pair->key), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so relays can run side by side; the real number is
  // known only after bind.
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(where.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(where);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the loop has no work.
  asio::co_spawn(state_->ioc, state_->accept_loop(), asio::detached);
  // The thread holds its own reference, so the state lives until run() has returned.
  state_->thread = std::thread([state = state_] { state->ioc.run(); });
}

// stop() makes run() return after the current handler, without closing handshakes. The join must
// come before the state is released, because posted work holds plain pointers to it.
LocalRelay::~LocalRelay() {
  state_->ioc.stop();
  state_->thread.join();
}

unsigned short LocalRelay::port() const {
  return state_->port;
}

// With TLS the host is the name in the good certificate, so the wrong-host one fails on it. serve
// does not look at the path.
std::string LocalRelay::url() const {
  return (state_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(state_->port) + "/colony";
}

// Looks again after each notification and at least every 20 ms: with 50 ms allowed and no events,
// at about 0, 20, 40 and 50 ms. This also covers a notification that falls between the check and
// the wait.
bool LocalRelay::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // `ready` runs unlocked because it may call frames() or registered(), which lock this same
    // non-recursive mutex.
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    // Events from the client's side (its own state) are not the relay's: look again now and then.
    if (state_->changed.wait_until(
            lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last look after the deadline, so a condition that became true during the final wait
      // still counts.
      return ready();
    }
  }
}

std::vector<Json> LocalRelay::frames() const {
  const std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<Json> LocalRelay::frames_of_type(std::string_view type) const {
  std::vector<Json> out;
  // frames() takes the lock and returns a copy, so locking here as well would deadlock. Frames
  // that are not objects, such as unparsable text, are skipped.
  for (const Json& frame : frames()) {
    if (frame.is_object() && frame.value("type", Json()) == type) out.push_back(frame);
  }
  return out;
}

std::vector<std::string> LocalRelay::registered() const {
  const std::lock_guard lock(state_->mutex);
  return state_->registered;
}

std::vector<std::string> LocalRelay::refused() const {
  const std::lock_guard lock(state_->mutex);
  return state_->refused;
}

int LocalRelay::connections_accepted() const {
  const std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int LocalRelay::connections_open() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open;
}

void LocalRelay::set_welcome_signatures(Json signatures) {
  const std::lock_guard lock(state_->mutex);
  // on_frame copies this for each frame, so a new value applies from the next registration on.
  state_->welcome_signatures = std::move(signatures);
}

void LocalRelay::set_pull_answer(Json signatures) {
  const std::lock_guard lock(state_->mutex);
  state_->pull_answer = std::move(signatures);
}

void LocalRelay::set_vaccination_on_register(Json record) {
  const std::lock_guard lock(state_->mutex);
  state_->vaccination_on_register = std::move(record);
}

void LocalRelay::set_no_welcome(bool value) {
  const std::lock_guard lock(state_->mutex);
  state_->no_welcome = value;
}

void LocalRelay::close_after_welcome(std::vector<std::pair<int, std::string>> closes) {
  const std::lock_guard lock(state_->mutex);
  // Replaces closes still waiting from an earlier call instead of adding to them.
  state_->closes_after_welcome.assign(closes.begin(), closes.end());
}

void LocalRelay::set_silent(bool silent) {
  const std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

void LocalRelay::send_text(std::string text) {
  // Returns before anything is sent. Only connections listed when the loop runs this get the text;
  // it is not kept for later ones.
  asio::post(state_->ioc, [state = state_.get(), text = std::move(text)] {
    for (const auto& connection : state->connections) state->push(connection, false, text);
  });
}

void LocalRelay::send_texts(std::vector<std::string> texts) {
  asio::post(state_->ioc, [state = state_.get(), texts = std::move(texts)] {
    for (const auto& connection : state->connections) {
      // Queues the whole batch before waking the writer once, so no other handler can slip a
      // message in between.
      for (const std::string& text : texts) connection->outbox.push_back(Outgoing{Outgoing::Kind::kText, text, 0});
      if (connection->wake != nullptr) connection->wake->cancel();
    }
  });
}

void LocalRelay::close_all(int code, std::string reason) {
  asio::post(state_->ioc, [state = state_.get(), code, reason = std::move(reason)] {
    for (const auto& connection : state->connections)
      state->push(connection, Outgoing{Outgoing::Kind::kClose, reason, code});
  });
}

void LocalRelay::send_binary(std::string bytes) {
  asio::post(state_->ioc, [state = state_.get(), bytes = std::move(bytes)] {
    for (const auto& connection : state->connections) state->push(connection, true, bytes);
  });
}

void LocalRelay::send_raw(std::string bytes) {
  asio::post(state_->ioc, [state = state_.get(), bytes = std::move(bytes)] {
    for (const auto& connection : state->connections) state->push(connection, Outgoing{Outgoing::Kind::kRaw, bytes, 0});
  });
}

void LocalRelay::drop_all() {
  asio::post(state_->ioc, [state = state_.get()] {
    // The list does not change during this loop; each serve removes its own connection later, once
    // its read has failed.
    for (const auto& connection : state->connections) connection->drop();
  });
}

}  // namespace oxlan::testing
