// The fake cloud peer of the tests: Trevanta at "/", Holdane below "/holdane/", IAM below
// "/iam/", each with "$discovery/rest". One loopback HTTP/1.1 server (keep-alive, a thread per
// connection) that checks what a real service would refuse (bearer signatures, probes with
// credentials, Content-Type, report bodies), logs one JSON line per request, and follows a
// script that tests change by POSTing JSON to /_control.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iam_script.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Process start on the monotonic clock; Ms measures each log line's t0 and t1 from it, so times
// compare within one run.
const auto kStart = std::chrono::steady_clock::now();
// Request bodies larger than this are written to their own file under bodies/ instead of inline in
// the log line.
constexpr size_t kInlineBody = 64 * 1024;
// Largest Content-Length accepted (64 MiB); a larger one closes the connection without an answer.
constexpr size_t kMaxBody = 64u << 20;

double Ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart)
      .count();
}
// Wall-clock Unix seconds, compared with a token's exp claim.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Base64url to bytes: maps - and _ to + and /, pads to a multiple of four, then trims the bytes
// EVP_DecodeBlock yields for padding, since it returns three bytes per four-character group.
// Example: "YQ" becomes "YQ==", decodes to 3 bytes, and two pad characters leave the single byte
// "a". Undecodable input gives an empty string.
std::string B64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Padded base64 without line breaks: the buffer holds 4 characters per started 3-byte group plus
// the terminator EVP_EncodeBlock writes, then is cut to the returned length. Example: 4 input
// bytes give 8 characters.
std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Form-style decoding of one query part: + becomes a space and %XY the byte with hex value XY.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One parsed request: headers keyed by lower-cased name and kept as JSON so they go straight into
// the log, query values already decoded, and path being the target before any '?'.
struct Request {
  std::string method, target, path;
  std::map<std::string, std::string> query;
  json headers = json::object();
  std::string body;
  std::string Query(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
  }
  std::string Header(const std::string& name) const {
    return headers.contains(name) ? headers[name].get<std::string>() : "";
  }
};

// What Serve sends back: body is serialized as JSON unless raw is set, when rawBody goes out as
// is; headers are extra lines before Content-Type; delayMs holds the answer back after it is
// built.
struct Reply {
  int status = 200;
  json body = json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  bool raw = false;
  int delayMs = 0;
  std::string rawBody;
};

Reply JsonReply(json body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply ScriptedReply(const iamscript::Answer& a) {
  Reply r;
  r.status = a.status;
  r.body = a.body;
  return r;
}

// Error bodies repeat the HTTP status as error.code, the same shape iamscript::Failure builds.
Reply ErrorReply(int status, const std::string& message) {
  Reply r;
  r.status = status;
  r.body = {{"error", {{"code", status}, {"message", message}}}};
  return r;
}

// main sets dir, origin and the start-up keys before the first connection; after that, keys also
// grows with every key pair created through IAM and is touched under mu_.
class Fake {
 public:
  std::string dir, origin;
  std::vector<EVP_PKEY*> keys;

  // Handles one connection until the peer closes, a read fails or a request asks for Connection:
  // close; requests may follow each other on it, and bytes read past one request stay in buf for
  // the next. Each pass reads the header block, then the body, answers, and logs.
  void Serve(int fd, int conn) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t headEnd;
      // End of stream or a read error closes the socket and ends this connection's thread.
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return void(close(fd));
        buf.append(chunk, static_cast<size_t>(n));
      }
      double t0 = Ms();
      Request req;
      std::istringstream head(buf.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream rl(line);
      std::string version;
      rl >> req.method >> req.target >> version;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        // Lower-cased names let lookups match whatever case the client sent; a repeated header
        // keeps only its last value.
        req.headers[Lower(line.substr(0, colon))] = v;
      }
      buf.erase(0, headEnd + 4);
      // A client waiting for 100 Continue would otherwise stall before sending its body.
      if (Lower(req.Header("expect")) == "100-continue") {
        const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!write(fd, cont, strlen(cont));
      }
      // Each chunk is a hex size line, its data and a CRLF; a zero-size chunk ends the body.
      // Example: "5\r\nhello\r\n" has eol 1, so 1+2+5+2 = 10 bytes are needed and "hello" is
      // appended.
      if (Lower(req.Header("transfer-encoding")) == "chunked") {
        for (;;) {
          size_t eol;
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return void(close(fd));
            buf.append(chunk, static_cast<size_t>(n));
          }
          size_t len = std::stoul(buf.substr(0, eol), nullptr, 16);
          while (buf.size() < eol + 2 + len + 2) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return void(close(fd));
            buf.append(chunk, static_cast<size_t>(n));
          }
          req.body += buf.substr(eol + 2, len);
          buf.erase(0, eol + 2 + len + 2);
          if (len == 0) break;
        }
      } else {
        // Without Content-Length the body is taken as empty.
        size_t len = req.headers.contains("content-length")
                         ? std::stoul(req.Header("content-length"))
                         : 0;
        if (len > kMaxBody) return void(close(fd));
        while (buf.size() < len) {
          ssize_t n = read(fd, chunk, sizeof chunk);
          if (n <= 0) return void(close(fd));
          buf.append(chunk, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, len);
        buf.erase(0, len);
      }
      // Query pairs split on & and =; a key without = maps to an empty value, and a repeated key
      // keeps its last value.
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) {
        std::istringstream qs(req.target.substr(q + 1));
        std::string kv;
        while (std::getline(qs, kv, '&')) {
          size_t eq = kv.find('=');
          req.query[UrlDecode(kv.substr(0, eq))] =
              eq == std::string::npos ? "" : UrlDecode(kv.substr(eq + 1));
        }
      }
      // t1 stays 0 until the reply has been written.
      json log = {{"t0", t0}, {"t1", 0}, {"conn", conn}, {"method", req.method},
                  {"target", req.target}, {"headers", req.headers}};
      Reply reply;
      bool logged = true;
      // Control calls change the script and are kept out of the request log.
      if (req.path == "/_control") {
        logged = false;
        reply = Control(req);
      } else {
        reply = Handle(req, log);
      }
      // 204 and 304 go out with no body and without Content-Type or Content-Length.
      std::string body = reply.raw ? reply.rawBody : reply.body.dump();
      if (reply.status == 204 || reply.status == 304) body.clear();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.status != 204 && reply.status != 304) {
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
      }
      out += "\r\n" + body;
      // A scripted delay runs after the reply is built and before any byte is sent, so the client
      // sees the whole wait.
      if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Logged after the write, so t1 includes the scripted delay and the send.
      if (logged) {
        log["t1"] = Ms();
        log["status"] = reply.status;
        WriteLog(req, log);
      }
      if (Lower(req.Header("connection")) == "close") return void(close(fd));
    }
  }

 private:
  // Each connection runs on its own thread; this lock guards the script, stored records,
  // operations, counters, keys and the log file.
  std::mutex mu_;
  json script_ = json::object();
  std::map<std::string, json> dcs_, sources_, policies_;
  // A long-running operation: it reports done only once doneAt has passed, then with error if one
  // was scripted, otherwise with response.
  struct Op {
    std::chrono::steady_clock::time_point doneAt;
    json error;
    json response;
  };
  std::map<std::string, Op> ops_;
  // Counters behind operation names, body file names and key IDs; they only grow, so each name is
  // new for the process.
  int opCount_ = 0, bodyCount_ = 0, keyCount_ = 0;

  // Runs under mu_ so lines from concurrent connections don't interleave; bodies that parse as
  // JSON are logged as JSON, others as a string.
  void WriteLog(const Request& req, json& log) {
    std::lock_guard lock(mu_);
    if (!req.body.empty()) {
      if (req.body.size() > kInlineBody) {
        fs::create_directories(dir + "/bodies");
        std::string name = dir + "/bodies/" + std::to_string(++bodyCount_);
        std::ofstream(name, std::ios::binary) << req.body;
        log["bodyFile"] = name;
      } else {
        json parsed = json::parse(req.body, nullptr, false);
        log["body"] = parsed.is_discarded() ? json(req.body) : parsed;
      }
    }
    std::ofstream(dir + "/requests.jsonl", std::ios::app) << log.dump() << "\n";
  }

  // Applies the body as a JSON merge patch: {"reset":true} first clears the script, a null member
  // deletes that member, objects merge and other values replace. Example: posting
  // {"report":{"statuses":[503]}} and then {"report":{"delayMs":100}} keeps both members.
  Reply Control(const Request& req) {
    json patch = json::parse(req.body, nullptr, false);
    if (!patch.is_object()) return ErrorReply(400, "control body is not a JSON object");
    std::lock_guard lock(mu_);
    if (patch.value("reset", false)) {
      script_ = json::object();
      patch.erase("reset");
    }
    script_.merge_patch(patch);
    return Reply{};
  }

  // The bearer's verdict: "ok", "none", "token:<value>" or "bad: <reason>".
  std::string CheckAuth(const Request& req) {
    // A token without dots is passed on as opaque; a dotted one needs at least two dots and is
    // checked as an RS256 JWT against every known key, then for aud equal to this server's origin,
    // iss equal to sub, an exp in the future and a non-empty scope.
    std::string h = req.Header("authorization");
    if (h.empty()) return "none";
    if (!h.starts_with("Bearer ")) return "bad: not a bearer token";
    std::string tok = h.substr(7);
    // The header lies before the first dot, the signature after the last, and the signed input is
    // everything before the last dot.
    size_t d1 = tok.find('.'), d2 = tok.rfind('.');
    if (d1 == std::string::npos) return "token:" + tok;
    if (d1 == d2) return "bad: malformed token";
    json header = json::parse(B64URLDecode(tok.substr(0, d1)), nullptr, false);
    json claims = json::parse(B64URLDecode(tok.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
    if (!header.is_object() || !claims.is_object()) return "bad: undecodable token";
    if (header.value("alg", "") != "RS256") return "bad: alg is not RS256";
    std::string sig = B64URLDecode(tok.substr(d2 + 1));
    std::string input = tok.substr(0, d2);
    bool verified = false;
    {
      std::lock_guard lock(mu_);
      for (EVP_PKEY* k : keys) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        verified = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                   EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()),
                                    sig.size(),
                                    reinterpret_cast<const unsigned char*>(input.data()),
                                    input.size()) == 1;
        EVP_MD_CTX_free(md);
        if (verified) break;
      }
    }
    if (!verified) return "bad: signature does not verify";
    if (claims.value("aud", "") != origin) return "bad: aud is not " + origin;
    if (claims.value("iss", "").empty() || claims.value("sub", "") != claims.value("iss", "")) {
      return "bad: iss and sub";
    }
    if (!claims.contains("exp") || !claims["exp"].is_number() ||
        claims["exp"].get<int64_t>() <= Now()) {
      return "bad: expired";
    }
    if (claims.value("scope", "").empty()) return "bad: no scope";
    return "ok";
  }

  // Stores the operation as parent/operations/op-N and answers its current state.
  json NewOp(const std::string& parent, json response) {
    std::lock_guard lock(mu_);
    std::string name = parent + "/operations/op-" + std::to_string(++opCount_);
    // No script yet (or after a reset): operations are done at once, without an error.
    const json ops = script_.contains("operations") && script_["operations"].is_object()
                         ? script_["operations"]
                         : json::object();
    // Example: with {"operations":{"doneAfterMs":500}} the first answer holds only the name, and a
    // GET 500 ms later holds done and response.
    int after = ops.value("doneAfterMs", 0);
    Op op{std::chrono::steady_clock::now() + std::chrono::milliseconds(after),
          ops.value("error", json()), std::move(response)};
    ops_[name] = op;
    return OpJSON(name, op);
  }
  json OpJSON(const std::string& name, const Op& op) {
    json j = {{"name", name}};
    if (std::chrono::steady_clock::now() >= op.doneAt) {
      j["done"] = true;
      if (!op.error.is_null()) {
        j["error"] = op.error;
      } else {
        j["response"] = op.response;
      }
    }
    return j;
  }

  // A name with fewer than four slashes comes back whole.
  static std::string Parent(const std::string& name) {
    // "projects/p/locations/l/..." → "projects/p/locations/l"
    size_t n = 0, pos = 0;
    while (n < 4 && (pos = name.find('/', pos)) != std::string::npos) ++n, ++pos;
    return n < 4 ? name : name.substr(0, pos - 1);
  }

  // Order matters: a scripted redirect wins even over a bad token, discovery is answered before a
  // bad token gives 401, then come the Content-Type and body checks, then routing by path prefix.
  Reply Handle(const Request& req, json& log) {
    {
      std::lock_guard lock(mu_);
      // A redirect is used once: it is erased here, so only the next request is redirected.
      if (script_.contains("redirect") && script_["redirect"].is_object()) {
        Reply r;
        r.status = script_["redirect"].value("status", 307);
        r.headers.emplace_back("Location", script_["redirect"].value("location", "/"));
        r.raw = true;
        script_.erase("redirect");
        log["auth"] = "redirected";
        return r;
      }
    }
    std::string auth = CheckAuth(req);
    log["auth"] = auth;
    const std::string& p = req.path;
    if (p == "/$discovery/rest" || p == "/holdane/$discovery/rest" || p == "/iam/$discovery/rest") {
      // Any Authorization header is refused here, even one that verifies.
      if (auth != "none") return ErrorReply(400, "the discovery document takes no credentials");
      std::lock_guard lock(mu_);
      int st = script_.contains("probe") ? script_["probe"].value("status", 200) : 200;
      Reply r;
      r.status = st;
      r.body = {{"kind", "discovery#restDescription"}, {"rootUrl", origin + "/"}};
      return r;
    }
    if (auth.starts_with("bad: ")) return ErrorReply(401, auth.substr(5));
    // POST and PATCH count as having a body even when empty; Content-Type must be exactly
    // application/json, parameters included.
    bool hasBody = !req.body.empty() || req.method == "POST" || req.method == "PATCH";
    std::string ct = req.Header("content-type");
    if (hasBody && ct != "application/json") return ErrorReply(400, "Content-Type must be application/json");
    if (!hasBody && !ct.empty()) return ErrorReply(400, "Content-Type on a call without a body");
    json body = json::object();
    if (hasBody) {
      body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return ErrorReply(400, "the body is not a JSON object");
    }
    // The prefix is stripped, so each handler sees a resource name such as projects/p/... rather
    // than the full path.
    if (p.starts_with("/v1alpha1/")) return Trevanta(req, p.substr(10), body, log);
    if (p.starts_with("/holdane/v1/projects/")) return Holdane(req, p.substr(21), body);
    if (p.starts_with("/iam/v1/")) return IAM(req, p.substr(8), body);
    return ErrorReply(404, "no such resource");
  }

  Reply Trevanta(const Request& req, const std::string& name, const json& body, json& log) {
    const std::string& m = req.method;
    auto suffix = [&](const std::string& s) { return name.ends_with(s); };
    // A report needs a source query value and a body with no member but framesData; its frames are
    // summarized into the log, not stored.
    if (m == "POST" && suffix("/assets:reportAssetFrames")) {
      if (req.Query("source").empty()) return ErrorReply(400, "source is required");
      if (body.size() > 1 || (body.size() == 1 && !body.contains("framesData"))) {
        return ErrorReply(400, "a report holds only framesData");
      }
      json frames = body.value("framesData", json::array());
      json sizes = json::array(), tokens = json::array();
      size_t samples = 0;
      for (const json& f : frames) {
        sizes.push_back(f.dump().size());
        if (f.contains("traceToken")) tokens.push_back(f["traceToken"]);
        if (f.contains("performanceSamples")) samples += f["performanceSamples"].size();
      }
      log["frames"] = frames.size();
      log["frameBytes"] = sizes;
      log["samples"] = samples;
      log["traceTokens"] = tokens;
      int status = 200, code = 0, delay = 0;
      {
        std::lock_guard lock(mu_);
        json& rep = script_["report"];
        if (!rep.is_object()) rep = json::object();
        // statuses is a queue: each report takes and removes the first entry, and once it is empty
        // reports get 200. Example: [503, 200] fails the first report and passes the second;
        // errorCode and delayMs apply to every report.
        if (rep.contains("statuses") && rep["statuses"].is_array() && !rep["statuses"].empty()) {
          status = rep["statuses"][0].get<int>();
          rep["statuses"].erase(0);
        }
        code = rep.value("errorCode", 0);
        delay = rep.value("delayMs", 0);
      }
      Reply r;
      r.delayMs = delay;
      // errorCode, when set, replaces error.code while the HTTP status stays the scripted one; the
      // delay is set again because ErrorReply replaced r.
      if (status / 100 != 2) {
        r = ErrorReply(status, "report refused");
        if (code != 0) r.body["error"]["code"] = code;
        r.delayMs = delay;
      }
      r.status = status;
      return r;
    }
    // The record is the body plus name and state ACTIVE, stored for later GETs and returned as an
    // operation's response.
    if (m == "POST" && (suffix("/sources") || suffix("/discoveryClients"))) {
      bool dc = suffix("/discoveryClients");
      std::string id = req.Query(dc ? "discoveryClientId" : "sourceId");
      if (id.empty()) return ErrorReply(400, "an ID is required");
      std::string parent = name.substr(0, name.rfind('/'));
      json rec = body;
      rec["name"] = name + "/" + id;
      rec["state"] = "ACTIVE";
      {
        std::lock_guard lock(mu_);
        (dc ? dcs_ : sources_)[rec["name"]] = rec;
      }
      return JsonReply(NewOp(parent, rec));
    }
    // The body's top-level members are merged into the stored client, which is created if absent.
    if (m == "PATCH" && name.find("/discoveryClients/") != std::string::npos) {
      json rec;
      {
        std::lock_guard lock(mu_);
        json& stored = dcs_[name];
        for (auto& [k, v] : body.items()) stored[k] = v;
        stored["name"] = name;
        rec = stored;
      }
      return JsonReply(NewOp(Parent(name), rec));
    }
    if (m == "POST" && suffix(":sendHeartbeat")) {
      // Dropping the 14 characters of ":sendHeartbeat" leaves the client's name.
      std::string dcName = name.substr(0, name.size() - 14);
      return JsonReply(NewOp(Parent(dcName), DC(dcName)));
    }
    if (m == "GET" && name.find("/operations/") != std::string::npos) {
      std::lock_guard lock(mu_);
      auto it = ops_.find(name);
      if (it == ops_.end()) return ErrorReply(404, "no such operation");
      return JsonReply(OpJSON(name, it->second));
    }
    if (m == "GET" && name.find("/discoveryClients/") != std::string::npos) {
      std::lock_guard lock(mu_);
      // A scripted non-2xx dc.status fails every client lookup; a 2xx one is ignored.
      if (script_.contains("dc") && script_["dc"].contains("status")) {
        int st = script_["dc"]["status"].get<int>();
        if (st / 100 != 2) return ErrorReply(st, "discovery client lookup failed");
      }
      return JsonReply(DCLocked(name));
    }
    if (m == "GET" && name.find("/sources/") != std::string::npos) {
      std::lock_guard lock(mu_);
      json rec = sources_.contains(name) ? sources_[name] : json{{"name", name}, {"state", "ACTIVE"}};
      return JsonReply(rec);
    }
    return ErrorReply(404, "no such Trevanta call");
  }

  // DC takes mu_; DCLocked expects the caller to hold it. An unknown client reads as ACTIVE with
  // only its name, and scripted expireTime and signalsEndpoint override each read without being
  // stored.
  json DC(const std::string& name) {
    std::lock_guard lock(mu_);
    return DCLocked(name);
  }
  json DCLocked(const std::string& name) {
    json rec = dcs_.contains(name) ? dcs_[name] : json{{"name", name}, {"state", "ACTIVE"}};
    if (script_.contains("dc")) {
      for (const char* k : {"expireTime", "signalsEndpoint"}) {
        if (script_["dc"].contains(k)) rec[k] = script_["dc"][k];
      }
    }
    return rec;
  }

  // rest is the project, optionally followed by :verb; a GET without a verb returns the project
  // with the default region label, or the scripted labels, left out when empty.
  Reply Holdane(const Request& req, const std::string& rest, const json& body) {
    size_t colon = rest.find(':');
    std::string project = rest.substr(0, colon);
    std::string verb = colon == std::string::npos ? "" : rest.substr(colon + 1);
    std::lock_guard lock(mu_);
    if (req.method == "GET" && verb.empty()) {
      json labels = {{"trevanta-store-region", "region-1"}};
      if (script_.contains("project") && script_["project"].contains("labels")) {
        labels = script_["project"]["labels"];
      }
      json rec = {{"projectId", project}, {"name", "projects/" + project}};
      if (!labels.empty()) rec["labels"] = labels;
      return JsonReply(rec);
    }
    if (req.method != "POST") return ErrorReply(404, "no such Holdane call");
    // Scripted answers win; otherwise policies are kept per project starting from a version-1
    // policy, and a permission test grants everything asked.
    if (auto a = iamscript::Holdane(script_, verb, body)) return ScriptedReply(*a);
    if (verb == "getIamPolicy") {
      if (!policies_.contains(project)) policies_[project] = {{"version", 1}, {"etag", "BwE="}};
      return JsonReply(policies_[project]);
    }
    if (verb == "setIamPolicy") {
      if (!body.contains("policy")) return ErrorReply(400, "policy is required");
      policies_[project] = body["policy"];
      return JsonReply(body["policy"]);
    }
    if (verb == "testIamPermissions") {
      return JsonReply({{"permissions", body.value("permissions", json::array())}});
    }
    return ErrorReply(404, "no such Holdane call");
  }

  Reply IAM(const Request& req, const std::string& rest, const json& body) {
    if (req.method != "POST") return ErrorReply(404, "no such IAM call");
    // The script is read under the lock; key creation below runs unlocked until the key is added.
    if (auto a = [&] { std::lock_guard l(mu_); return iamscript::IAM(script_, rest); }()) return ScriptedReply(*a);
    if (rest.ends_with("/serviceAccounts")) {
      // 16 is the length of "/serviceAccounts", leaving projects/P; the email joins accountId and
      // that last segment.
      std::string parent = rest.substr(0, rest.size() - 16);
      std::string project = parent.substr(parent.rfind('/') + 1);
      std::string id = body.value("accountId", "");
      if (id.empty()) return ErrorReply(400, "accountId is required");
      std::string email = id + "@" + project + ".iam.velmora.internal";
      json sa = {{"name", parent + "/serviceAccounts/" + email}, {"projectId", project},
                 {"uniqueId", "1000" + std::to_string(id.size())}, {"email", email}};
      if (body.contains("serviceAccount") && body["serviceAccount"].contains("displayName")) {
        sa["displayName"] = body["serviceAccount"]["displayName"];
      }
      return JsonReply(sa);
    }
    if (rest.ends_with("/keys")) {
      std::string account = rest.substr(0, rest.size() - 5);
      std::string email = account.substr(account.rfind('/') + 1);
      // Each key request makes a new 2048-bit RSA pair and adds it to keys, so tokens signed with
      // the returned private key verify in CheckAuth.
      EVP_PKEY* pkey = EVP_RSA_gen(2048);
      BIO* b = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      long n = BIO_get_mem_data(b, &data);
      std::string pem(data, static_cast<size_t>(n));
      BIO_free(b);
      std::string kid;
      {
        std::lock_guard lock(mu_);
        keys.push_back(pkey);
        kid = "fakekey" + std::to_string(++keyCount_);
      }
      // The credentials file, holding the key ID, PEM private key and account email, goes back
      // base64-encoded in privateKeyData.
      json file = {{"type", "service_account"}, {"private_key_id", kid}, {"private_key", pem},
                   {"client_email", email}};
      return JsonReply({{"name", account + "/keys/" + kid},
                        {"privateKeyType", "TYPE_VELMORA_CREDENTIALS_FILE"},
                        {"privateKeyData", B64(file.dump())},
                        {"keyAlgorithm", "KEY_ALG_RSA_2048"}});
    }
    return ErrorReply(404, "no such IAM call");
  }
};

// Null when the file can't be read or holds no PEM public key; main then exits with status 2.
EVP_PKEY* ReadPublicKey(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  Fake fake;
  // Options come in flag and value pairs; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") {
      fake.dir = argv[i + 1];
    } else if (a == "--key-pub") {
      EVP_PKEY* k = ReadPublicKey(argv[i + 1]);
      if (k == nullptr) {
        std::fprintf(stderr, "trvfake: no public key in %s\n", argv[i + 1]);
        return 2;
      }
      fake.keys.push_back(k);
    } else {
      std::fprintf(stderr, "trvfake: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (fake.dir.empty()) {
    std::fprintf(stderr, "usage: trvfake --dir DIR [--key-pub FILE]...\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, with port 0 left in addr, so the kernel picks a free port that getsockname
  // reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 128) != 0) {
    std::perror("trvfake: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  fake.origin = base;
  fs::create_directories(fake.dir);
  const std::string log = fake.dir + "/requests.jsonl";
  // Emptied at start, so requests.jsonl holds only this run's requests.
  std::ofstream(log, std::ios::trunc).close();
  std::ofstream(fake.dir + "/pid") << getpid() << "\n";
  {
    // Written under a temporary name and renamed, so a reader waiting for env finds it complete,
    // and only after the socket is already listening.
    std::ofstream env(fake.dir + "/env.tmp");
    env << "PEER_TRV_URL=" << base << "/\n"
        << "PEER_HOLDANE_URL=" << base << "/holdane/\n"
        << "PEER_IAM_URL=" << base << "/iam/\n"
        << "PEER_TRV_CONTROL=" << base << "/_control\n"
        << "PEER_TRV_LOG=" << log << "\n"
        << "PEER_PID_FILE=" << fake.dir << "/pid\n";
  }
  fs::rename(fake.dir + "/env.tmp", fake.dir + "/env");
  std::atomic<int> conns{0};
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection gets a detached thread and a number counting from 1, logged as conn.
    std::thread([&fake, fd, c = ++conns] { fake.Serve(fd, c); }).detach();
  }
}
