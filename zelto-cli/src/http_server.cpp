#include "http_server.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cli_language.hpp"
#include "error/core_error.hpp"
#include "files/stored_files.hpp"
#include "guarded_server.hpp"
#include "service/dispatch.hpp"
#include "service/scheme.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace {

using Json = nlohmann::json;

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Answers go to a page on the same machine, so compressing them gains
// nothing. The HTTP library compresses the bare "application/json" type for
// any client that offers it, Brotli first and at its slowest quality: a
// 2,000-row results page then took seconds in a browser. With the charset
// named, the type is outside that list and the answer goes out as it is.
constexpr const char* kJsonType = "application/json; charset=utf-8";

void answer_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json_text(Json{{"error", text}}), kJsonType);
}

bool same_token(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

struct RpcServer::Impl {
  Service& service;
  std::string token;
  int port = 0;
  GuardedServer http;
  // The interface's files, the same table and policy as the desktop window's.
  StoredFiles files{interface_files()};

  Impl(Service& s, std::string t, std::optional<size_t> max_unsent)
      : service(s),
        token(std::move(t)),
        http([this](const httplib::Request& req) { return screen(req); },
             max_unsent.value_or(GuardedServer::kMaxUnsentBytes)) {}

  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  static GuardedServer::Verdict refuse(int status, const std::string& text) {
    GuardedServer::Verdict v;
    v.status = status;
    v.answer = json_text(Json{{"error", text}});
    return v;
  }

  // Decided on the request line and headers alone: nothing of a body is read
  // for a request that comes from elsewhere, lacks the token or would be too
  // large.
  GuardedServer::Verdict screen(const httplib::Request& req) const {
    if (!host_allowed(req)) return refuse(403, "proibido");
    const bool chunked = req.has_header("Transfer-Encoding");
    const std::string length = req.get_header_value("Content-Length");
    const bool has_body = chunked || (!length.empty() && length.find_first_not_of('0') != std::string::npos);
    if (req.path.rfind("/rpc/", 0) != 0) {
      // Nothing else takes a body.
      if (has_body) return refuse(404, "não encontrado");
      return {};
    }
    if (req.method != "POST") return refuse(405, "método HTTP não permitido");
    if (!same_token(req.get_header_value("X-Zelto-Token"), token)) return refuse(403, "token inválido");
    // The body is JSON; form uploads are not read (nor parsed) at all.
    if (req.is_multipart_form_data()) return refuse(415, "tipo de conteúdo não aceito");
    if (!length.empty()) {
      if (length.find_first_not_of("0123456789") != std::string::npos) return refuse(400, "tamanho do corpo inválido");
      if (length.size() > 12 || std::stoull(length) > kMaxBody) return refuse(413, kTooLarge);
    }
    GuardedServer::Verdict v;
    // A chunked body's framing counts against the raw allowance; its own
    // bytes are held to kMaxBody as they arrive.
    v.body_bytes = 2 * kMaxBody + GuardedServer::kMaxHeadBytes;
    return v;
  }

  static constexpr const char* kTooLarge = "corpo da requisição grande demais";

  void routes() {
    http.set_payload_max_length(kMaxBody);
    // Answers go out at once on kept-alive connections, not after the
    // client's delayed acknowledgement (about 40 ms a request otherwise).
    http.set_tcp_nodelay(true);
    http.Post(R"(/rpc/([^/]*))",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                std::string body;
                bool too_large = false;
                const bool whole = read([&](const char* data, size_t n) {
                  if (n > kMaxBody - body.size()) {
                    too_large = true;
                    return false;
                  }
                  body.append(data, n);
                  return true;
                });
                if (!whole) {
                  // The rest of the body stays unread: this connection ends.
                  GuardedServer::close_after_answer();
                  if (too_large) answer_error(res, 413, kTooLarge);
                  else answer_error(res, 400, "corpo da requisição incompleto");
                  return;
                }
                rpc(req, body, res);
              });
    http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { file(req, res); });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      GuardedServer::drop_body();
      std::string text = "erro interno";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      answer_error(res, 500, text);
    });
  }

  // The page's thumbnails and found files' bytes: the same answers as the
  // desktop window's scheme, behind the session token (query parameter t,
  // since image elements send no headers of their own). The page is of
  // this origin, so no cross-origin permission goes out.
  void found_file(const httplib::Request& req, httplib::Response& res, std::string_view path,
                  std::optional<std::string_view> query) {
    if (!query_token_ok(query)) {
      answer_error(res, 403, "token inválido");
      return;
    }
    const std::optional<std::string> range_text = GuardedServer::request_range();
    std::optional<std::string_view> range;
    if (range_text) range = *range_text;
    SchemeAnswer a = answer_scheme_request(service, path, query, range);
    res.status = a.status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : a.headers) {
      if (name == "Access-Control-Allow-Origin" || name == "Access-Control-Expose-Headers") continue;
      if (name == "Content-Type") type = value;
      else res.set_header(name, value);
    }
    GuardedServer::Body body;
    if (a.unread) {
      // The file's bytes are read a piece at a time as the client takes
      // them, never the whole answer at once.
      body.length = a.unread->length;
      body.read = [bytes = std::make_shared<const FileBytes>(std::move(*a.unread))](uint64_t offset,
                                                                                    std::span<uint8_t> out) {
        return read_file_bytes(*bytes, offset, out);
      };
    } else if (!a.body.empty()) {
      body.owner = std::move(a.body.owner);
      body.bytes = a.body.bytes;
    } else {
      res.set_content("", a.status == 200 || a.status == 206 ? type : "text/plain");
      return;
    }
    GuardedServer::send_body(req, res, std::move(body), type);
  }

  // The first t= of the query, compared in constant time.
  bool query_token_ok(std::optional<std::string_view> query) const {
    if (!query) return false;
    std::string_view q = *query;
    while (true) {
      const size_t amp = q.find('&');
      const std::string_view piece = q.substr(0, amp);
      if (piece.starts_with("t=")) return same_token(std::string(piece.substr(2)), token);
      if (amp == std::string_view::npos) return false;
      q.remove_prefix(amp + 1);
    }
  }

  // "/" is the page; HTML goes out with the content policy. The files are
  // the program's own and public: no token is needed to read them.
  void file(const httplib::Request& req, httplib::Response& res) {
    // The address as sent, nothing percent-decoded.
    auto [path, query] = split_target(req.target);
    if (path.starts_with("/thumb/") || path.starts_with("/file/")) {
      found_file(req, res, path, query);
      return;
    }
    auto served = files.serve(req.path);
    if (!served) {
      answer_error(res, 404, "não encontrado");
      return;
    }
    if (served->policy) res.set_header("Content-Security-Policy", *served->policy);
    auto body = served->body;
    // One range a request, by the same rule as found files' bytes.
    const std::optional<std::string> range = GuardedServer::request_range();
    const auto selected = select_range(range, body->size());
    res.set_header("Accept-Ranges", "bytes");
    if (!selected) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
      res.set_content("", "text/plain");
      return;
    }
    const size_t start = selected->start;
    const size_t length = body->empty() ? 0 : selected->end - selected->start + 1;
    if (selected->partial) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(selected->end) + "/" +
                                          std::to_string(body->size()));
    }
    if (length == 0) {
      res.set_content("", served->content_type);
      return;
    }
    // Sent from the program's own copy, which it keeps anyway.
    GuardedServer::Body out;
    out.bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()) + start, length);
    out.owner = body;
    out.counted = false;
    GuardedServer::send_body(req, res, std::move(out), served->content_type);
  }

  void rpc(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    if (!same_token(req.get_header_value("X-Zelto-Token"), token)) {
      answer_error(res, 403, "token inválido");
      return;
    }
    std::string method = req.matches[1];
    Json params;
    try {
      params = Json::parse(body);
    } catch (const Json::exception& e) {
      answer_error(res, 400, CoreError::json(e.what()).display());
      return;
    }
    try {
      Json answer = dispatch(service, method, params);
      res.status = 200;
      // Held for this client alone until it takes it, without a copy.
      auto text = std::make_shared<const std::string>(json_text(answer));
      answer = Json();
      GuardedServer::Body out;
      out.bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size());
      out.owner = std::move(text);
      GuardedServer::send_body(req, res, std::move(out), kJsonType);
    } catch (const CoreError& e) {
      answer_error(res, 400, e.display());
    } catch (const std::exception& e) {
      // A fault inside one handler fails only this request.
      answer_error(res, 500, e.what());
    }
  }
};

RpcServer::RpcServer(Service& service, std::string token, std::optional<size_t> max_unsent)
    : impl_(std::make_unique<Impl>(service, std::move(token), max_unsent)) {
  impl_->routes();
}

RpcServer::~RpcServer() = default;

int RpcServer::bind(int port) {
  bool ok;
  if (port == 0) {
    int p = impl_->http.bind_to_any_port("127.0.0.1");
    ok = p > 0;
    port = p;
  } else {
    ok = impl_->http.bind_to_port("127.0.0.1", port);
  }
  if (!ok || !impl_->http.widen_backlog())
    throw CoreError::message("não foi possível escutar na porta " + std::to_string(port));
  impl_->port = port;
  return port;
}

void RpcServer::serve() { impl_->http.listen_after_bind(); }

void RpcServer::stop() { impl_->http.stop(); }

std::string make_token() {
  uint8_t raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw CoreError::message("sem fonte de aleatoriedade");
  return hex_encode(ByteSpan(raw, sizeof raw));
}

int serve_until_signal(Service& service, int port, const std::function<void(Service&)>& prepare,
                       std::optional<size_t> max_unsent) {
  // Signals are taken by one waiting thread, so that stopping the server
  // happens on an ordinary thread rather than inside a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Never destroyed: the process ends with _exit while request threads may run.
  static std::unique_ptr<RpcServer> server;
  std::string token;
  int bound = 0;
  try {
    if (prepare) prepare(service);
    token = make_token();
    server = std::make_unique<RpcServer>(service, token, max_unsent);
    bound = server->bind(port);
  } catch (const CoreError& e) {
    std::fprintf(stderr, "%s\n", cli::in_language(e.display()).c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);

  RpcServer* srv = server.get();
  std::thread([srv, set] {
    int sig = 0;
    sigwait(&set, &sig);
    srv->stop();
  }).detach();
  srv->serve();
  return 0;
}

}  // namespace zelto
