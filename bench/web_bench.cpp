// HTTPS request rates of the web server against a floor: GET /healthz through the server's route
// table and HTTP module, beside a minimal Beast HTTPS server in this program that answers 200
// "ok" to every request, both with the same certificate and the same client (libcurl, one
// reused handle per thread). Two figures each: keep-alive requests per second, and requests per
// second with a new connection (a full TLS handshake, no session resumption) per request.
// Then the API rows, keep-alive with the session cookie, over a store of 200 credentials and
// 10,000 servers: GET /api/credentialsStats beside the floor, POST /api/assets:list pages of 10
// and 100 (requests/s and latency percentiles) beside the store's own ListServers plus
// ServersCountByListQuery for the same query, and a walk over all servers by next tokens at
// page size 100 and back by previous tokens. Beside the keep-alive rates, the program's CPU time
// per request (clients included), which the load of other work on the machine does not move.
// Not a Google Benchmark loop: rates over seconds. Usage: web_bench [seconds] [threads]
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_common.h"
#include "jsonarray/lattix/lattix.h"
#include "service/webserver/api/messages.h"
#include "shared/collect/auth/auth.h"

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

// Our web server over `args` on 127.0.0.1 with the given certificate and the login off,
// serving until destroyed; the program ends when it cannot start.
class OurServer {
 public:
  OurServer(server::ServerArgs args, const std::string& home,
            std::shared_ptr<const http::TLSConfig> tls) {
    args.authenticator = auth::NewDisabledAuthenticator();
    args.homePath = home;
    auto handler = server::CreateHTTPHandler(Background(), args, server::NewSessionManager(true),
                                             home + "/files",
                                             std::make_shared<taskmanager::TaskManager>());
    if (!handler) Die(handler.error());
    http::ServerOptions opts;
    opts.Addr = "127.0.0.1:0";
    opts.handler = *handler;
    opts.tls = std::move(tls);
    srv_ = std::make_unique<http::Server>(opts);
    if (Status st = srv_->Listen(); !st) Die(st.error());
    Go("serve", [this] { (void)srv_->Serve(); }, wg_);
  }
  ~OurServer() {
    (void)srv_->Shutdown(Background());
    wg_.Wait();
  }
  int Port() const { return srv_->Port(); }

 private:
  [[noreturn]] static void Die(const Error& err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(1);
  }
  std::unique_ptr<http::Server> srv_;
  WaitGroup wg_;
};

// One request kind: GET without a body, else POST of the body; with a login URL, the handle
// first fetches the session cookie there. An answer counts when it is 200 and `ok` accepts it.
struct Request {
  std::string url;
  std::string body;  // empty: GET
  std::string login;
  std::function<bool(const std::string&)> ok = [](const std::string& b) { return b == "ok"; };
};

// A libcurl handle for one client thread: the certificate, no proxy, the answer into body.
struct Handle {
  explicit Handle(const std::string& ca, bool reuse = true) : h(curl_easy_init()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    if (!reuse) {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
  }
  ~Handle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
  // The answer's status, 0 on a transport failure.
  long Do(const std::string& url, const std::string& post) {
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (post.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
      // What the application's own fetches send: the API's type and the page's origin.
      if (headers == nullptr) {
        const size_t path = url.find('/', url.find("://") + 3);
        const std::string origin = "Origin: " + url.substr(0, path);
        headers = curl_slist_append(headers, "Content-Type: application/json+protobuf");
        headers = curl_slist_append(headers, origin.c_str());
      }
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  CURL* h;
  curl_slist* headers = nullptr;  // of the first POST's URL: one server per handle
  std::string body;
};

struct Figures {
  double rate = 0;  // requests per second
  double p50 = 0, p95 = 0;  // ms
  // The program's CPU time (clients and server alike) per request: on a shared machine the
  // rate follows the cores other work leaves, this figure does not.
  double cpuUs = 0;
};

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `threads` workers run `one` for `seconds`; each call's time is kept.
Figures Loop(int threads, int seconds, const std::function<std::function<bool()>()>& make) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      std::function<bool()> one = make();
      std::vector<double> ms;
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = one();
        ms.push_back(storebench::Ms(std::chrono::steady_clock::now() - t0));
        ++(ok ? done : failed);
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), ms.begin(), ms.end());
    });
  }
  auto start = std::chrono::steady_clock::now();
  const double cpu0 = CPUSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double cpu = CPUSeconds() - cpu0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%ld failed calls\n", failed.load());
  return {static_cast<double>(done) / secs, storebench::Percentile(all, 0.5),
          storebench::Percentile(all, 0.95), done > 0 ? 1e6 * cpu / static_cast<double>(done) : 0};
}

// Requests of `threads` clients for `seconds`, one reused (or fresh) connection per thread.
Figures Rate(const Request& req, const std::string& ca, int threads, int seconds, bool reuse) {
  return Loop(threads, seconds, [&]() -> std::function<bool()> {
    auto h = std::make_shared<Handle>(ca, reuse);
    if (!req.login.empty() && h->Do(req.login, "") != 200) std::fprintf(stderr, "no login\n");
    return [h, &req] { return h->Do(req.url, req.body) == 200 && req.ok(h->body); };
  });
}
Figures Rate(const std::string& url, const std::string& ca, int threads, int seconds, bool reuse) {
  Request req;
  req.url = url;
  return Rate(req, ca, threads, seconds, reuse);
}

// 200 credentials and 10,000 servers that use them, never collected.
void Seed(storebench::Store& s) {
  for (int i = 0; i < 200; ++i) {
    credentials::Credentials c;
    c.ID = Sprintf("cred-%03d", i);
    c.Name = Sprintf("credentials %03d", i);
    c.Target = credentials::kTargetVM;
    c.User = "root";
    c.Auth = std::make_shared<const auth::Password>("secret");
    storebench::Check("credentials", s.db->CreateCredentials(Background(), c));
  }
  storebench::Check(
      "servers",
      s.Script("BEGIN;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO servers (id, name, created_at, ip, ip_integer, os, source, "
               "credentials_id, credentials_name, guest_collection_method, status) "
               "SELECT printf('srv-%06d', i), printf('server-%d', (i * 7919) % 10000), "
               "'2026-01-01 10:00:00+00:00', "
               "printf('10.%d.%d.%d', i / 65536, (i / 256) % 256, i % 256), 167772160 + i, "
               "'Linux', 'Manual', printf('cred-%03d', i % 200), "
               "printf('credentials %03d', i % 200), 'SSH', 'Scheduled' FROM n;"
               "COMMIT;"));
}

std::string ListBody(int size, const std::string& token = "") {
  api::ListAssetsRequest r;
  r.set_page_size(size);
  if (!token.empty()) r.set_page_token(token);
  return *lattix::NewLattixEncoder().Marshal(r);
}

// Follows next tokens from the first page to the last, then previous tokens back to the first;
// the seconds of each way and whether both saw every server once.
void Walk(Handle& h, const std::string& url, int servers) {
  const auto codec = lattix::NewLattixEncoder();
  auto page = [&](const std::string& token, api::ListAssetsResponse& r) {
    r.Clear();  // the decoder merges into what the message holds
    if (h.Do(url, ListBody(100, token)) != 200 || !codec.Unmarshal(h.body, &r)) {
      std::fprintf(stderr, "walk: %s\n", h.body.c_str());
      std::exit(1);
    }
  };
  api::ListAssetsResponse r;
  std::vector<std::string> seen;
  auto t0 = std::chrono::steady_clock::now();
  const int most = servers / 100 + 10;  // a walk that goes on longer does not end
  int pages = 1;
  page("", r);
  for (;;) {
    for (const api::Asset& a : r.items()) seen.push_back(a.id());
    if (!r.has_next_page_token() || pages > most) break;
    const std::string next = r.next_page_token();
    page(next, r);
    ++pages;
  }
  const double forward = storebench::Ms(std::chrono::steady_clock::now() - t0) / 1000;
  const size_t forwardCount = seen.size();
  t0 = std::chrono::steady_clock::now();
  size_t back = r.items_size();
  const int forwardPages = pages;
  pages = 1;
  while (r.has_prev_page_token() && pages <= most) {
    const std::string prev = r.prev_page_token();
    page(prev, r);
    back += r.items_size();
    ++pages;
  }
  const double backward = storebench::Ms(std::chrono::steady_clock::now() - t0) / 1000;
  std::sort(seen.begin(), seen.end());
  const bool once = std::adjacent_find(seen.begin(), seen.end()) == seen.end() &&
                    forwardCount == static_cast<size_t>(servers) && back == forwardCount;
  std::printf("walk of %d servers at 100 a page: forward %.2f s (%d pages), back %.2f s (%d "
              "pages), %s (target <= 3 s each way)\n",
              servers, forward, forwardPages, backward, pages,
              once ? "each server once" : "NOT each server once");
}

// The API rows beside the floor's keep-alive rate.
void APIRows(const std::string& home, const std::shared_ptr<const http::TLSConfig>& tls,
             const std::string& apiCA, int threads, int seconds, const Figures& floorKA) {
  storebench::Store store;
  auto t0 = std::chrono::steady_clock::now();
  Seed(store);
  std::printf("\nAPI over a store of 200 credentials and 10,000 servers (seeded in %.1f s), "
              "keep-alive, cookie set\n",
              storebench::Ms(std::chrono::steady_clock::now() - t0) / 1000);
  server::ServerArgs args;
  args.db = store.db.get();
  OurServer srv(args, home, tls);
  const std::string base = Sprintf("https://localhost:%d", srv.Port());
  const std::string login = base + "/login";

  Request stats{base + "/api/credentialsStats", "", login,
                [](const std::string& b) { return b == "[200]"; }};
  const Figures st = Rate(stats, apiCA, threads, seconds, true);
  std::printf("%-44s %10.0f/s  p50 %6.2f ms  p95 %6.2f ms  %5.0f%% of the floor (target >= 50%%)\n",
              "GET /api/credentialsStats", st.rate, st.p50, st.p95, 100 * st.rate / floorKA.rate);
  std::printf("%-44s %10.1f us  %.0f%% of the floor's %.1f us\n", "  CPU per request", st.cpuUs,
              100 * floorKA.cpuUs / st.cpuUs, floorKA.cpuUs);

  for (int size : {10, 100}) {
    Request list{base + "/api/assets:list", ListBody(size), login,
                 [](const std::string& b) { return b.ends_with(",10000]"); }};
    const Figures f = Rate(list, apiCA, threads, seconds, true);
    std::printf("%-44s %10.0f/s  p50 %6.2f ms  p95 %6.2f ms  (target p50 <= %d ms)\n",
                Sprintf("POST /api/assets:list, page of %d", size).c_str(), f.rate, f.p50, f.p95,
                size == 10 ? 15 : 40);
    const Figures db = Loop(threads, seconds, [&]() -> std::function<bool()> {
      return [&] {
        servers::PagedQuery q;
        auto page = store.db->ListServers(Background(), size, q);
        auto n = store.db->ServersCountByListQuery(Background(), q);
        return page && n && *n == 10000;
      };
    });
    std::printf("%-44s %10.0f/s  p50 %6.2f ms  p95 %6.2f ms\n",
                Sprintf("  store: ListServers(%d) + count", size).c_str(), db.rate, db.p50, db.p95);
  }
  // The count over all rows runs once a page and bounds every page.
  const Figures count = Loop(threads, seconds, [&]() -> std::function<bool()> {
    return [&] {
      auto n = store.db->ServersCountByListQuery(Background(), servers::PagedQuery{});
      return n && *n == 10000;
    };
  });
  std::printf("%-44s %10.0f/s  p50 %6.2f ms  p95 %6.2f ms\n",
              "  store: ServersCountByListQuery alone", count.rate, count.p50, count.p95);
  Handle h(apiCA);
  if (h.Do(login, "") != 200) std::fprintf(stderr, "no login\n");
  Walk(h, base + "/api/assets:list", 10000);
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

  auto ours = std::make_unique<OurServer>(server::ServerArgs{}, app.path(), *cfg);
  MinimalServer floor(**cfg);

  const std::string oursURL = Sprintf("https://localhost:%d/healthz", ours->Port());
  const std::string floorURL = Sprintf("https://localhost:%d/healthz", floor.Port());
  std::printf("GET /healthz over HTTPS, %d client threads, %d s per figure\n", threads, seconds);
  std::fflush(stdout);
  const Figures oursKA = Rate(oursURL, ca, threads, seconds, true);
  const Figures floorKA = Rate(floorURL, ca, threads, seconds, true);
  const Figures oursNew = Rate(oursURL, ca, threads, seconds, false);
  const Figures floorNew = Rate(floorURL, ca, threads, seconds, false);
  std::printf("%-28s %14s %22s %18s\n", "server", "keep-alive/s", "new connection/s",
              "keep-alive CPU/req");
  std::printf("%-28s %14.0f %22.0f %15.1f us\n", "web server (route table)", oursKA.rate,
              oursNew.rate, oursKA.cpuUs);
  std::printf("%-28s %14.0f %22.0f %15.1f us\n", "floor (minimal Beast)", floorKA.rate,
              floorNew.rate, floorKA.cpuUs);
  std::printf("%-28s %13.0f%% %21.0f%% %17.0f%%\n", "web server / floor",
              100 * oursKA.rate / floorKA.rate, 100 * oursNew.rate / floorNew.rate,
              100 * floorKA.cpuUs / oursKA.cpuUs);
  ours.reset();
  APIRows(app.path(), *cfg, ca, threads, seconds, floorKA);
  return 0;
}
