// The WebSocket tunnel against a small Beast WebSocket server on loopback with a certificate made
// for the test: what the opening sends, how each failure reads, the stream's message rules, the
// HTTP CONNECT proxy, and the transport as the SSH library drives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "core/run_context.h"
#include "test_run.h"
#include "tunnel/https_tunnel.h"
#include "tunnel/websocket_transport.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A self-signed certificate and its key, in PEM.
struct TestCert {
  std::string certPem;
  std::string keyPem;
};

TestCert makeCert(const char* subjectAltNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::random_device{}() & 0x7fffffff);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tunnel test"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltNames},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert cert{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                })};
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using ServerStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// One accepted connection on the server side, after TLS and the upgrade request.
struct Peer {
  ServerStream& ws;
  http::request<http::string_body> request;

  void accept() { ws.accept(request); }
  void refuse(unsigned status, const std::string& body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = body;
    res.prepare_payload();
    http::write(ws.next_layer(), res);
  }
  void send(const std::string& data, bool binary) {
    ws.binary(binary);
    ws.write(asio::buffer(data));
  }
  // Reads raw bytes until the client goes away, answering nothing.
  void waitForClose() {
    char c;
    beast::error_code ec;
    while (!ec) ws.next_layer().read_some(asio::buffer(&c, 1), ec);
  }
  // One whole message; nullopt when the connection ended.
  std::optional<std::string> receive(bool* binary = nullptr) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    if (binary) *binary = ws.got_binary();
    return beast::buffers_to_string(buffer.data());
  }
};

// A WebSocket tunnel endpoint on 127.0.0.1 that serves each connection with a script on its
// own thread. Connections are shut down when the server goes, so no script can hang a test.
class TestService {
 public:
  explicit TestService(const TestCert& cert) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~TestService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string apiURL() const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/pellum/api/connectors";
  }

  // Accepts the next connection and hands the plain TCP socket to script.
  void serveRaw(std::function<void(tcp::socket&)> script) {
    threads_.emplace_back([this, script = std::move(script)] {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      track(socket.native_handle());
      script(socket);
    });
  }

  // Accepts the next connection, completes TLS, reads the upgrade request and runs script.
  void serve(std::function<void(Peer&)> script) {
    serveRaw([this, script = std::move(script)](tcp::socket& socket) {
      try {
        ServerStream ws(std::move(socket), tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          serverNames_.push_back(sni ? sni : "");
        }
        Peer peer{ws, {}};
        beast::flat_buffer buffer;
        http::read(ws.next_layer(), buffer, peer.request);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(peer.request);
        }
        script(peer);
      } catch (const std::exception&) {
        // The client went away or the test ended; the test's own checks tell what happened.
      }
    });
  }

  // Accepts, upgrades, announces readiness and then runs script.
  void serveReady(std::function<void(Peer&)> script) {
    serve([script = std::move(script)](Peer& p) {
      p.accept();
      p.send("connected", false);
      script(p);
    });
  }

  // The TLS server name each connection asked for ("" for none).
  std::string serverName(size_t i = 0) {
    std::lock_guard lock(mu_);
    return serverNames_.at(i);
  }

  http::request<http::string_body> request(size_t i = 0) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }

 private:
  void track(int fd) {
    std::lock_guard lock(mu_);
    open_.push_back(fd);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<http::request<http::string_body>> requests_;
  std::vector<std::string> serverNames_;
  std::vector<std::thread> threads_;
};

// An HTTP CONNECT proxy: records each request's header, answers with the given status line, and
// on 200 relays bytes to the requested loopback port.
class TestProxy {
 public:
  explicit TestProxy(std::string answer = "200 Connection established") : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~TestProxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string header() {
    std::lock_guard lock(mu_);
    return header_;
  }

 private:
  void run() {
    beast::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    client_ = client.native_handle();
    asio::streambuf in;
    asio::read_until(client, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    {
      std::lock_guard lock(mu_);
      header_ = head;
    }
    asio::write(client, asio::buffer("HTTP/1.1 " + answer_ + "\r\nContent-Length: 0\r\n\r\n"), ec);
    if (!answer_.starts_with("200")) return;
    auto target = head.substr(8, head.find(' ', 8) - 8);
    tcp::socket upstream(io_);
    upstream.connect({asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)))});
    relay(client.native_handle(), upstream.native_handle());
  }
  static void relay(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, n) != n) return;
      }
    }
  }

  std::string answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<int> client_{-1};
  std::mutex mu_;
  std::string header_;
  std::thread thread_;
};

// Drives a transport as the SSH library does on the session's thread: waits on its socket, then
// writes what it can and reads until nothing more has come.
class Driver {
 public:
  explicit Driver(WebSocketTransport& t) : t_(t) {}

  // Sends out and reads until want bytes came, the stream ended or 20 s passed.
  std::string exchange(const std::string& out, std::size_t want) {
    std::string in;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool progress = true;
    while (!ended_ && (in.size() < want || sent < out.size() || t_.unsent() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      // Decrypted bytes may wait in the transport with nothing left on the socket: the socket is
      // waited on only after a pass that moved nothing.
      if (!progress) {
        pollfd p{t_.fd(), static_cast<short>(POLLIN | (sent < out.size() || t_.unsent() > 0 ? POLLOUT : 0)),
                 0};
        ::poll(&p, 1, 100);
      }
      const std::size_t before = sent + in.size();
      ssize_t w = sent < out.size() ? t_.write(std::as_bytes(std::span(out)).subspan(sent)) : t_.write({});
      if (w < 0) {
        ended_ = true;
        break;
      }
      sent += static_cast<std::size_t>(w);
      while (in.size() < want) {
        std::string buf(std::min<std::size_t>(65536, want - in.size()), '\0');
        ssize_t n = t_.read(std::as_writable_bytes(std::span(buf)));
        if (n == 0) ended_ = true;
        if (n <= 0) break;
        in.append(buf, 0, static_cast<std::size_t>(n));
      }
      progress = sent + in.size() != before;
    }
    return in;
  }
  std::string read(std::size_t want) { return exchange("", want); }
  // Whether the stream ended (the transport's read gave 0, or its write failed).
  bool ended() const { return ended_; }

 private:
  WebSocketTransport& t_;
  bool ended_ = false;
};

class WebSocketTunnelTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvane-ws-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    trust(cert_);
    env_.unset("SSL_CERT_DIR");
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
      env_.unset(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes cert the only root the tunnel trusts.
  void trust(const TestCert& cert) {
    auto file = dir_ / ("roots-" + std::to_string(++roots_) + ".pem");
    std::ofstream(file) << cert.certPem;
    env_.set("SSL_CERT_FILE", file.string());
  }

  runtimeConfig device(const std::string& apiURL) {
    runtimeConfig cfg;
    cfg.State.DeviceID = "dev-1";
    cfg.State.ManagementToken = "tok-secret";
    cfg.State.APIURL = apiURL;
    return cfg;
  }

  Result<std::unique_ptr<WebSocketTransport>> open() {
    return openConnectorWebSocket(ctx_, device(service_.apiURL()));
  }

  std::filesystem::path dir_;
  int roots_ = 0;
  ScopedEnv env_;
  TestCert cert_ = makeCert("IP:127.0.0.1,DNS:localhost");
  TestService service_{cert_};
  test::TestRun ctx_;
};

TEST_F(WebSocketTunnelTest, OpensWithTheDeviceHeadersAndNothingElse) {
  service_.serveReady([](Peer&) {});
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  auto req = service_.request();
  EXPECT_EQ(req.target(), "/pellum/connector-tunnel");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(service_.port()));
  EXPECT_EQ(service_.serverName(), "");  // server names are host names, never addresses
  EXPECT_EQ(req["X-Pellum-Connector-Device"], "dev-1");
  EXPECT_EQ(req["X-Pellum-Connector-Token"], "tok-secret");
  for (auto field : {http::field::origin, http::field::sec_websocket_protocol,
                     http::field::sec_websocket_extensions, http::field::cookie, http::field::authorization})
    EXPECT_EQ(req.count(field), 0u) << field;
}

TEST_F(WebSocketTunnelTest, ReachesTheServiceByNameWithTheNameInTLSAndHost) {
  service_.serveReady([](Peer&) {});
  const std::string authority = "localhost:" + std::to_string(service_.port());
  auto conn = openConnectorWebSocket(ctx_, device("https://" + authority + "/pellum/api/connectors/"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(service_.request()[http::field::host], authority);
  EXPECT_EQ(service_.serverName(), "localhost");
}

TEST_F(WebSocketTunnelTest, ReadsMessagesAsOneStreamWithoutBoundaries) {
  service_.serveReady([&](Peer& p) {
    for (const char* m : {"abc", "", "defgh", "", "", "ij"}) p.send(m, true);
    p.receive();  // hold the connection open until the client is done
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Driver driver(**conn);
  EXPECT_EQ(driver.read(10), "abcdefghij");
  EXPECT_FALSE(driver.ended());
}

TEST_F(WebSocketTunnelTest, ALargeMessageArrivesWholeThroughASmallBuffer) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  service_.serveReady([&](Peer& p) {
    p.send(big, true);
    p.receive();
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Driver driver(**conn);
  std::string got;
  while (got.size() < big.size() && !driver.ended()) {
    std::string piece = driver.read(std::min<std::size_t>(4096, big.size() - got.size()));
    ASSERT_LE(piece.size(), 4096u);
    got += piece;
  }
  EXPECT_EQ(got, big);
}

// What came before the end is delivered first; the stream then ends for the SSH library.
TEST_F(WebSocketTunnelTest, ANonBinaryMessageOrACloseEndsTheStreamAfterWhatCameBefore) {
  const std::vector<std::pair<const char*, std::function<void(Peer&)>>> cases = {
      {"text", [](Peer& p) { p.send("hello", false); }},
      {"close", [](Peer& p) { p.ws.close(websocket::close_code::going_away); }},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    TestService service(cert_);
    service.serveReady([&](Peer& p) {
      p.send("ok", true);
      end(p);
      p.receive();
    });
    auto conn = openConnectorWebSocket(ctx_, device(service.apiURL()));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Driver driver(**conn);
    EXPECT_EQ(driver.read(8), "ok");
    EXPECT_TRUE(driver.ended());
    std::byte b;
    EXPECT_EQ((*conn)->read({&b, 1}), 0);  // and stays ended
  }
}

// What the SSH library writes until it next flushes (a burst of packets in one pass of its loop)
// is one message; a message carries at most 256 KiB.
TEST_F(WebSocketTunnelTest, WritesUntilTheNextFlushGoOutAsOneBinaryMessageOfAtMost256KiB) {
  std::promise<std::vector<std::pair<bool, std::string>>> received;
  service_.serveReady([&](Peer& p) {
    std::vector<std::pair<bool, std::string>> messages;
    for (int i = 0; i < 3; ++i) {
      bool binary = false;
      auto m = p.receive(&binary);
      if (!m) break;
      messages.emplace_back(binary, *m);
    }
    received.set_value(messages);
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  WebSocketTransport& t = **conn;
  for (std::string piece : {"abc", "def", "ghi"}) {
    EXPECT_EQ(t.write(std::as_bytes(std::span(piece))), 3);
  }
  EXPECT_EQ(t.unsent(), 9u);  // gathered, not sent: the library flushes in its next pass
  Driver driver(t);
  driver.exchange("", 0);
  EXPECT_EQ(t.unsent(), 0u);
  driver.exchange(std::string(300000, 'y'), 0);

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto messages = future.get();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], std::pair(true, std::string("abcdefghi")));
  EXPECT_EQ(messages[1], std::pair(true, std::string(256 * 1024, 'y')));
  EXPECT_EQ(messages[2], std::pair(true, std::string(300000 - 256 * 1024, 'y')));
}

// The service may ping; the pong carries the ping's payload and the stream goes on.
TEST_F(WebSocketTunnelTest, APingIsAnsweredWithItsPayload) {
  std::promise<std::string> pong;
  service_.serveReady([&](Peer& p) {
    p.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong.set_value(std::string(payload));
    });
    p.ws.ping("are you there");
    p.send("after", true);
    p.receive();  // the pong is read while waiting for a message
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Driver driver(**conn);
  EXPECT_EQ(driver.read(5), "after");
  auto future = pong.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "are you there");
}

struct ReadyCase {
  const char* what;
  std::function<void(Peer&)> script;
  const char* error;  // exact, or the prefix when it ends with "："
};

TEST_F(WebSocketTunnelTest, RefusesAnythingButTheReadinessWord) {
  const std::vector<ReadyCase> cases = {
      {"binary", [](Peer& p) { p.send("connected", true); }, "HTTPS 隧道返回了意外的握手响应"},
      {"line feed", [](Peer& p) { p.send("connected\n", false); }, "HTTPS 隧道返回了意外的握手响应"},
      {"letter case", [](Peer& p) { p.send("Connected", false); }, "HTTPS 隧道返回了意外的握手响应"},
      {"longer than read", [](Peer& p) { p.send("connected" + std::string(300, ' '), false); },
       "HTTPS 隧道返回了意外的握手响应"},
      {"empty", [](Peer& p) { p.send("", false); }, "HTTPS 隧道返回了意外的握手响应"},
      {"closed", [](Peer& p) { p.ws.close(websocket::close_code::going_away); }, "HTTPS 隧道未就绪："},
      // A message that never ends, in empty fragments sent as fast as the socket takes them.
      {"endless empty fragments",
       [](Peer& p) {
         beast::error_code ec;
         asio::write(p.ws.next_layer(), asio::buffer(std::string("\x01\x00", 2)), ec);
         const std::string more(std::string("\x00\x00", 2) + std::string("\x00\x00", 2));
         while (!ec) asio::write(p.ws.next_layer(), asio::buffer(more), ec);
       },
       "HTTPS 隧道未就绪："},
  };
  for (const auto& c : cases) {
    TestService service(cert_);
    service.serve([&](Peer& p) {
      p.accept();
      c.script(p);
      p.receive();
    });
    const auto start = std::chrono::steady_clock::now();
    auto conn = openConnectorWebSocket(ctx_, device(service.apiURL()));
    ASSERT_FALSE(conn.ok()) << c.what;
    // Each is refused at once, not when the readiness limit (12 s) runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    std::string want = c.error;
    if (want.ends_with("：")) {
      EXPECT_TRUE(conn.error().message().starts_with(want)) << c.what << ": " << conn.error().message();
      EXPECT_GT(conn.error().message().size(), want.size()) << c.what;
    } else {
      EXPECT_EQ(conn.error().message(), want) << c.what;
    }
  }
}

TEST_F(WebSocketTunnelTest, ARefusedUpgradeShowsItsStatusAndBody) {
  const std::string longBody = "  " + std::string(1100, 'y');
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {401, "device unknown\n", "HTTPS 隧道建立失败（HTTP 401）：device unknown"},
      {403, std::string(3000, 'x'), "HTTPS 隧道建立失败（HTTP 403）：" + std::string(1024, 'x')},
      // The limit applies before the trimming.
      {502, longBody, "HTTPS 隧道建立失败（HTTP 502）：" + std::string(1022, 'y')},
      // Blank bodies give the opening error instead.
      {401, " \r\n\t ", "HTTPS 隧道建立失败（HTTP 401）：websocket: "},
      {404, "", "HTTPS 隧道建立失败（HTTP 404）：websocket: "},
  };
  for (const auto& [status, body, want] : cases) {
    TestService service(cert_);
    service.serve([&, status = status, body = body](Peer& p) { p.refuse(status, body); });
    auto conn = openConnectorWebSocket(ctx_, device(service.apiURL()));
    ASSERT_FALSE(conn.ok());
    if (want.ends_with(": ")) {
      EXPECT_TRUE(conn.error().message().starts_with(want)) << conn.error().message();
      EXPECT_GT(conn.error().message().size(), want.size());
    } else {
      EXPECT_EQ(conn.error().message(), want);
    }
  }
}

TEST_F(WebSocketTunnelTest, MissingCredentialsAndUnusableURLsFailBeforeAnyConnection) {
  auto noDevice = device(service_.apiURL());
  noDevice.State.DeviceID.clear();
  auto noToken = device(service_.apiURL());
  noToken.State.ManagementToken.clear();
  for (const auto& cfg : {noDevice, noToken}) {
    auto conn = openConnectorWebSocket(ctx_, cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "缺少 HTTPS 隧道设备授权，请重新配对");
  }
  for (const char* url : {"", "ftp://127.0.0.1/", "https:///x", "127.0.0.1:443"}) {
    auto conn = openConnectorWebSocket(ctx_, device(url));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "Halvane API 地址无效，无法建立 HTTPS 隧道") << url;
  }
}

TEST_F(WebSocketTunnelTest, OnlyATrustedCertificateForTheHostIsAccepted) {
  // A certificate for another name, signed by a trusted root (itself).
  {
    TestCert otherName = makeCert("DNS:svc.test");
    TestService service(otherName);
    trust(otherName);
    service.serveReady([](Peer&) {});
    auto conn = openConnectorWebSocket(ctx_, device(service.apiURL()));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              "HTTPS 隧道建立失败：tls: failed to verify certificate: IP address mismatch");
  }
  // The right name, but not trusted.
  trust(makeCert("IP:127.0.0.1"));
  service_.serveReady([](Peer&) {});
  auto conn = open();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().message().starts_with("HTTPS 隧道建立失败：tls: failed to verify certificate: "))
      << conn.error().message();
}

TEST_F(WebSocketTunnelTest, TheRunsStopEndsTheOpeningAtOnce) {
  // A server that accepts and then says nothing, as a middlebox swallowing the connection would.
  service_.serveRaw([](tcp::socket& s) {
    char c;
    beast::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    while (!ec) s.read_some(asio::buffer(&c, 1), ec);
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    ctx_.stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto conn = open();
  stopper.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().isCancelled()) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "HTTPS 隧道建立失败：tls handshake: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // An already stopped run does not even start.
  auto again = open();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().isCancelled());
}

TEST_F(WebSocketTunnelTest, TheOpeningGivesUpAfterTwelveSeconds) {
  service_.serve([](Peer& p) { p.waitForClose(); });  // reads the request, never answers it
  auto start = std::chrono::steady_clock::now();
  auto conn = open();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().isTimeout()) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "HTTPS 隧道建立失败：websocket: i/o timeout");
  EXPECT_GE(took, 11900ms);
  EXPECT_LT(took, 15s);
}

TEST_F(WebSocketTunnelTest, GoesThroughTheProxyWithItsCredentials) {
  TestProxy proxy;
  env_.set("HTTPS_PROXY", "http://al%40ice:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  service_.serveReady([](Peer& p) {
    p.send("via", true);
    p.receive();
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(Driver(**conn).read(3), "via");

  std::string target = "127.0.0.1:" + std::to_string(service_.port());
  std::string header = proxy.header();
  EXPECT_TRUE(header.starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << header;
  EXPECT_NE(header.find("\r\nHost: " + target + "\r\n"), std::string::npos) << header;
  // base64("al@ice:pa:ss")
  EXPECT_NE(header.find("\r\nProxy-Authorization: Basic YWxAaWNlOnBhOnNz\r\n"), std::string::npos) << header;
}

// The service's requests go through ALL_PROXY (libcurl reads it); the WebSocket takes the same way.
TEST_F(WebSocketTunnelTest, GoesThroughTheProxyThatAllProxyNames) {
  TestProxy proxy;
  env_.set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  service_.serveReady([](Peer& p) {
    p.send("all", true);
    p.receive();
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(Driver(**conn).read(3), "all");
  EXPECT_TRUE(
      proxy.header().starts_with("CONNECT 127.0.0.1:" + std::to_string(service_.port()) + " HTTP/1.1\r\n"))
      << proxy.header();
}

TEST_F(WebSocketTunnelTest, AProxyThatRefusesIsReported) {
  TestProxy proxy("407 Proxy Authentication Required");
  env_.set("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  auto conn = open();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "HTTPS 隧道建立失败：proxyconnect tcp: the proxy answered 407 Proxy Authentication Required");
  EXPECT_EQ(proxy.header().find("Proxy-Authorization"), std::string::npos);
}

TEST_F(WebSocketTunnelTest, NoProxyGoesAround) {
  // A proxy address where nothing listens: used, it would fail.
  int port;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  env_.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port));
  env_.set("NO_PROXY", "example.test,127.0.0.0/8");
  service_.serveReady([](Peer&) {});
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  env_.unset("NO_PROXY");
  auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(
      refused.error().message().starts_with("HTTPS 隧道建立失败：proxyconnect tcp: dial tcp 127.0.0.1:"))
      << refused.error().message();
}

// The transport as the tunnel's stream: what the SSH library polls and calls.
class WebSocketTransportTest : public WebSocketTunnelTest {
 protected:
  // An echo service: every binary message comes back as one.
  void serveEcho(std::promise<void>* ended = nullptr) {
    service_.serveReady([ended](Peer& p) {
      bool binary = false;
      while (auto m = p.receive(&binary)) p.send(*m, binary);
      if (ended) ended->set_value();
    });
  }
  static std::string randomBytes(std::size_t n, unsigned seed) {
    std::string data(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    return data;
  }
};

TEST_F(WebSocketTransportTest, CarriesBulkDataBothWaysIntact) {
  serveEcho();
  auto stream = dialHTTPSConnectorTunnel(ctx_, device(service_.apiURL()));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_TRUE(::fcntl(stream->fd.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_NE(stream->io, nullptr);
  auto& transport = *std::static_pointer_cast<WebSocketTransport>(stream->keeper);
  EXPECT_EQ(stream->io->userdata, &transport);

  const std::string data = randomBytes(8 << 20, 7);
  std::string echoed = Driver(transport).exchange(data, data.size());
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "the echoed bytes differ";
}

TEST_F(WebSocketTransportTest, ReleasingTheKeeperClosesTheWebSocket) {
  std::promise<void> ended;
  serveEcho(&ended);
  auto stream = dialHTTPSConnectorTunnel(ctx_, device(service_.apiURL()));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  stream->keeper.reset();
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

// A service may send its answer to the upgrade, the readiness word and the first data in one
// go, even in one TLS record: what comes after the answer is the stream's, not lost.
TEST_F(WebSocketTransportTest, DataThatCameWithTheUpgradeAnswerIsKept) {
  service_.serveRaw([&](tcp::socket& socket) {
    try {
      asio::ssl::context tls(asio::ssl::context::tls_server);
      tls.use_certificate_chain(asio::buffer(cert_.certPem));
      tls.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
      beast::ssl_stream<tcp::socket&> s(socket, tls);
      s.handshake(asio::ssl::stream_base::server);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(s, buffer, req);
      std::string key(req[http::field::sec_websocket_key]);
      key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[20];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
      std::string accept(28, '\0');
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, 20);
      std::string all =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept + "\r\n\r\n";
      all += std::string("\x81\x09", 2) + "connected";  // the readiness word, a text frame
      all += std::string("\x82\x04", 2) + "data";       // the stream's first bytes
      asio::write(s, asio::buffer(all));
      char c;
      beast::error_code ec;
      while (!ec) s.read_some(asio::buffer(&c, 1), ec);
    } catch (const std::exception&) {
    }
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(Driver(**conn).read(4), "data");
}

// TLS 1.3 lets the service renew its keys at any moment and ask the connector to renew its own:
// the connector's answer arises while it reads, and must leave ahead of the data it encrypts next.
TEST_F(WebSocketTransportTest, KeyUpdatesFromTheServiceKeepBothDirectionsGoing) {
  service_.serveReady([](Peer& p) {
    bool binary = false;
    while (auto m = p.receive(&binary)) {
      SSL_key_update(p.ws.next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED);
      p.send(*m, binary);
    }
  });
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Driver driver(**conn);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string data = randomBytes(300000, 11 + round);
    std::string echoed = driver.exchange(data, data.size());
    ASSERT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echoed bytes differ";
  }
}

}  // namespace
}  // namespace halvane
