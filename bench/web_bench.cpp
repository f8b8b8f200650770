// HTTPS request rates of the web server against a floor: GET /healthz through the server's route
// table and HTTP module, beside a minimal Beast HTTPS server in this program that answers 200
// "ok" to every request, both with the same certificate and the same client (libcurl, one
// reused handle per thread). Two figures each: keep-alive requests per second, and requests per
// second with a new connection (a full TLS handshake, no session resumption) per request.
// Not a Google Benchmark loop: rates over seconds. Usage: web_bench [seconds] [threads]
#include <curl/curl.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/http.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "service/webserver/server/authenticator/authenticator.h"
#include "service/webserver/server/server.h"
#include "service/webserver/server/tls/tls.h"
#include "service/webserver/taskmanager/taskmanager.h"
#include "testing/files.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace kavet;

// The floor: a thread per connection, synchronous Beast over OpenSSL, a fixed answer.
class MinimalServer {
 public:
  explicit MinimalServer(const http::TLSConfig& cfg)
      : ssl_(asio::ssl::context::tls_server), acceptor_(ioc_) {
    ssl_.use_certificate(asio::buffer(cfg.CertificatePEM), asio::ssl::context::pem);
    ssl_.use_private_key(asio::buffer(cfg.PrivateKeyPEM), asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    thread_ = std::thread([this] { Accept(); });
  }
  ~MinimalServer() {
    stop_ = true;
    // A blocking accept does not notice a close: wake it with one last connection.
    beast::error_code ec;
    asio::ip::tcp::socket wake(ioc_);
    wake.connect({asio::ip::make_address("127.0.0.1"), Port()}, ec);
    thread_.join();
    acceptor_.close(ec);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    while (!stop_) {
      beast::error_code ec;
      asio::ip::tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      std::thread([this, s = std::move(sock)]() mutable { Serve(std::move(s)); }).detach();
    }
  }
  void Serve(asio::ip::tcp::socket sock) {
    beast::error_code ec;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    beast::ssl_stream<asio::ip::tcp::socket&> stream(sock, ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buf, req, ec);
      if (ec) break;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "ok";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    stream.shutdown(ec);
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Requests per second of `threads` clients for `seconds`; every answer must be 200 "ok".
double Rate(const std::string& url, const std::string& ca, int threads, int seconds, bool reuse) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      CURL* h = curl_easy_init();
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                       +[](char* p, size_t s, size_t n, void* ud) {
                         static_cast<std::string*>(ud)->append(p, s * n);
                         return s * n;
                       });
      if (!reuse) {
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      }
      while (!stop) {
        body.clear();
        long code = 0;
        if (curl_easy_perform(h) == CURLE_OK &&
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
            body == "ok") {
          ++done;
        } else {
          ++failed;
        }
      }
      curl_easy_cleanup(h);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%s: %ld failed requests\n", url.c_str(), failed.load());
  return static_cast<double>(done) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testtools::TempDir app;
  auto cfg = tls::Config(Background(), app.path());
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  const std::string ca = app.path() + "/certs/localhost.crt";

  server::ServerArgs args;
  args.authenticator = auth::NewDisabledAuthenticator();
  args.homePath = app.path();
  auto handler = server::CreateHTTPHandler(Background(), args, server::NewSessionManager(true),
                                           app.path() + "/files",
                                           std::make_shared<taskmanager::TaskManager>());
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().Message().c_str());
    return 1;
  }
  http::ServerOptions opts;
  opts.Addr = "127.0.0.1:0";
  opts.handler = *handler;
  opts.tls = *cfg;
  http::Server ours(opts);
  if (Status st = ours.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  WaitGroup wg;
  Go("serve", [&] { (void)ours.Serve(); }, wg);
  MinimalServer floor(**cfg);

  const std::string oursURL = Sprintf("https://localhost:%d/healthz", ours.Port());
  const std::string floorURL = Sprintf("https://localhost:%d/healthz", floor.Port());
  std::printf("GET /healthz over HTTPS, %d client threads, %d s per figure\n", threads, seconds);
  std::fflush(stdout);
  const double oursKA = Rate(oursURL, ca, threads, seconds, true);
  const double floorKA = Rate(floorURL, ca, threads, seconds, true);
  const double oursNew = Rate(oursURL, ca, threads, seconds, false);
  const double floorNew = Rate(floorURL, ca, threads, seconds, false);
  std::printf("%-28s %14s %22s\n", "server", "keep-alive/s", "new connection/s");
  std::printf("%-28s %14.0f %22.0f\n", "web server (route table)", oursKA, oursNew);
  std::printf("%-28s %14.0f %22.0f\n", "floor (minimal Beast)", floorKA, floorNew);
  std::printf("%-28s %13.0f%% %21.0f%%\n", "web server / floor", 100 * oursKA / floorKA,
              100 * oursNew / floorNew);
  (void)ours.Shutdown(Background());
  wg.Wait();
  return 0;
}
