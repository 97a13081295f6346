// The HTTP client (see http.h): the request over libcurl, the header text,
// and the conversions between Qel values and the request and response.
#include "services/net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "datatypes/binary.h"
#include "datatypes/map.h"
#include "datatypes/url.h"
#include "memory/series.h"
#include "text/unicode.h"
#include "runtime/platform.h"
#include "runtime/signals.h"
#include "services/compression/deflate.h"
#include "services/files/files.h"
#include "services/compression/inflate.h"
#include "services/lazy_library.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "core/errors.h"
#include "datatypes/integer.h"
#include "datatypes/logic.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel::http {

namespace {

int32_t connect_limit_ms = 60000;
int32_t idle_limit_seconds = 30;

// The headers a request given no header block sends.
constexpr std::pair<const char*, const char*> kDefaultHeaders[] = {
    {"Content-Type", "application/x-www-form-urlencoded"},
    {"Accept-Charset", "UTF-8"},
    {"User-Agent", "Mozilla/5.0 (Windows NT 6.1; Win64; x64)"},
};

// The library's one-time set-up, tried again after a failure (the library
// may not have opened for want of memory).
bool curl_ready() {
  static bool ok = false;
  if (!ok) ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The characters of an HTTP token (method names and header names).
bool token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return token_char(c); });
}

// Bytes a header value may not hold: the line end and NUL would end the
// header (or start a new one) on the wire.
bool safe_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// What the transfer collects.
struct Collect {
  Response* response;
  bool too_long = false;
  bool no_memory = false;
  // The blank line that ends the headers of the last response came: a
  // connection closed before it cut the response short, though the
  // library reports success for it.
  bool headers_ended = false;
  // A status line came: the headers of a response are being read.
  bool status_seen = false;
  // Bytes of request the library sent (known once the transfer is over):
  // none when it refused to build the request.
  long request_bytes = 0;
  // What the system said when a socket could not be made (0: no failure),
  // and whether any was made: when none was, the library's "connection
  // refused" is that failure.
  int socket_error = 0;
  bool socket_made = false;
  // The library's own words for a failure, where it has any.
  char message[CURL_ERROR_SIZE] = {};
  // Why the client ended the transfer itself (a Content-Length it cannot
  // trust), or empty.
  const char* refused = nullptr;
  // The Content-Length of the response being read, once one came.
  bool length_seen = false;
  uint64_t length = 0;
  // Bytes of trailer lines (those after a chunked body) of that response.
  size_t trailer_bytes = 0;
};

// The most trailer lines may take, the same as the library allows the
// header block (300 KB): it does not count trailers, and a server that sent
// them without end filled memory up to a series' limit.
constexpr size_t kMaxTrailerBytes = 300 * 1024;

// Makes the connection's socket as the library would, noting the system's
// reason when it cannot (no free descriptor).
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* c = static_cast<Collect*>(user);
  const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD)
    c->socket_error = errno;
  else
    c->socket_made = true;
  return s;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const size_t n = size * count;
  files::Chunks& body = c->response->received;
  if (body.total() + n > memory::kMaxSeriesBytes) {
    c->too_long = true;
    return 0;  // ends the transfer
  }
  // Into chunks that grow with the body: a vector grown by doubling held
  // up to twice the body, and copied it over at each step.
  for (size_t done = 0; done < n;) {
    uint64_t room = 0;
    uint8_t* to = body.room(&room);
    if (!to) {
      body.clear();
      c->no_memory = true;
      return 0;  // ends the transfer
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n - done));
    std::memcpy(to, data + done, take);
    body.wrote(take);
    done += take;
  }
  return n;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Checks the value of a Content-Length header (a list of values, or the
// header repeated): each must be a number of at most 63 bits, and all must
// agree. A length taken wrongly cuts the body short or reads into what
// follows it, and the library let a malformed, overflowing or conflicting
// one pass. Null when it is good, else the reason.
const char* check_length(Collect& c, std::string_view value) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (item.empty()) return "malformed Content-Length";
    uint64_t n = 0;
    for (char ch : item) {
      if (ch < '0' || ch > '9') return "malformed Content-Length";
      if (n > (uint64_t{INT64_MAX} - static_cast<uint64_t>(ch - '0')) / 10) return "Content-Length too large";
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (c.length_seen && n != c.length) return "conflicting Content-Length values";
    c.length_seen = true;
    c.length = n;
    if (comma == std::string_view::npos) return nullptr;
    value.remove_prefix(comma + 1);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts the headers of a response: those of a redirect,
  // or of an interim response, are dropped when the next one comes.
  if (line.substr(0, 5) == "HTTP/") {
    c->response->headers.clear();
    c->headers_ended = false;
    c->status_seen = true;
    c->length_seen = false;
    c->trailer_bytes = 0;
    return n;
  }
  if (c->headers_ended && (c->trailer_bytes += n) > kMaxTrailerBytes) {
    c->refused = "response headers too large";
    return 0;  // ends the transfer
  }
  if (line == "\r\n" || line == "\n") {
    c->headers_ended = true;
    return n;
  }
  if (const size_t colon = line.find(':');
      colon != std::string_view::npos && same_name(line.substr(0, colon), "Content-Length")) {
    if ((c->refused = check_length(*c, line.substr(colon + 1)))) return 0;  // ends the transfer
  }
  if (c->response->headers.size() + n > memory::kMaxSeriesBytes) {
    c->too_long = true;
    return 0;
  }
  try {
    c->response->headers.append(line);
  } catch (const std::bad_alloc&) {
    c->no_memory = true;
    return 0;
  }
  return n;
}

// Called by the library at least once a second while a transfer runs: a
// Ctrl-C that halts the evaluation at the console ends the transfer (a
// server that never answers held the console for the idle limit, one that
// sends a byte now and then for ever).
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return runtime::interrupt_pending ? 1 : 0;
}

class Easy {
 public:
  Easy() : handle_(curl_ready() ? curl_easy_init() : nullptr) {}
  ~Easy() {
    if (list_) curl_slist_free_all(list_);
    if (handle_) curl_easy_cleanup(handle_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return handle_; }
  // Adds a header line; false when the system refuses.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* list() const { return list_; }

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
};

bool has_header(const Request& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (same_name(n, name)) return true;
  return false;
}

// The code libcurl 8.6 and later give a header line over the library's
// limit (100 KB); older ones call it out of memory, and say no more.
constexpr int kCurlTooLarge = 100;

// Whether memory is short now: a modest block (ten times the library's
// header line limit) is refused.
bool memory_short() {
  void* p = std::malloc(size_t{1} << 20);
  if (!p) return true;
  std::free(p);
  return false;
}

// The system's reason when the process is out of descriptors, or empty: a
// host lookup takes several at once (the resolver's thread, its files and
// its socket), so fewer than that many free ones count as none.
std::string descriptors_short() {
  constexpr int kLookupNeeds = 8;
  int fds[kLookupNeeds];
  int made = 0, error = 0;
  for (; made < kLookupNeeds; made++) {
    fds[made] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds[made] < 0) {
      error = errno;
      break;
    }
  }
  for (int i = 0; i < made; i++) ::close(fds[i]);
  return error == EMFILE || error == ENFILE ? platform::error_reason(error) : std::string();
}

// Whether a lookup of our own, made once the library's failed, says the
// host is unknown: not when it finds the host, nor when it too ran out of
// descriptors. The library names the host in its message.
bool host_unknown(const char* message) {
  const char* at = std::strstr(message, "resolve host: ");
  if (!at) return false;
  std::string host(at + std::strlen("resolve host: "));
  while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int error = errno;
  if (rc == 0) {
    ::freeaddrinfo(found);
    return false;
  }
  return !(error == EMFILE || error == ENFILE);
}

// Whether the library's message says a response's first line is no status
// line (no "HTTP/" at all, or a code that is not three digits): it gives
// such an answer the code of an unsupported scheme.
bool malformed_status(const char* message) {
  return std::strstr(message, "HTTP/0.9") || std::strstr(message, "response code");
}

// Whether the port of a URL (after "://", the user and the host) is no
// number from 0 to 65535.
bool bad_port(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return !port.empty();
  for (char ch : port)
    if (ch < '0' || ch > '9') return true;
  return std::stoi(std::string(port)) > 65535;
}

// The library's words after a prefix, or all of them.
std::string detail_of(const char* message, std::string_view prefix) {
  std::string_view m(message);
  if (m.substr(0, prefix.size()) == prefix) m.remove_prefix(prefix.size());
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// Why a transfer failed, in a few words for the no-connect error. The
// library's codes alone mislead: a socket that cannot be made is a
// connection refused, a header line too long (or a request too long) is
// out of memory, and a host
// lookup without free descriptors is a host not found; a broken chunked
// body, headers beyond the library's total and a bad port had only the
// words "connection lost" or a code number.
std::string reason_of(CURLcode code, const Collect& collect, std::string_view url) {
  if (code == CURLE_COULDNT_CONNECT && collect.socket_error != 0 && !collect.socket_made)
    return platform::error_reason(collect.socket_error);
  // Memory refused while the headers of a response come is a header line
  // past the limit (the line is all the library holds then), unless memory
  // is short indeed.
  // Before any request was sent, it is the request the library refused to
  // build: its URL and header lines past its limit (1 MB), which it also
  // calls out of memory (or too large). Once it was sent, a status line
  // without end is the response's first header line past the limit.
  if (!collect.status_seen && collect.request_bytes == 0 &&
      (static_cast<int>(code) == kCurlTooLarge || code == CURLE_OUT_OF_MEMORY))
    return memory_short() ? "not enough memory" : "request too large";
  const bool in_headers = collect.headers_ended ? false : collect.status_seen || collect.request_bytes > 0;
  if (static_cast<int>(code) == kCurlTooLarge) return "response header too large";
  if (code == CURLE_OUT_OF_MEMORY && (in_headers || std::strstr(collect.message, "header")))
    return memory_short() ? "not enough memory" : "response header too large";
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    std::string reason = descriptors_short();
    if (!reason.empty() && !host_unknown(collect.message)) return reason;
  }
  if (code == CURLE_RECV_ERROR && std::strstr(collect.message, "chunk"))
    return "malformed chunked encoding";
  if (code == CURLE_RECV_ERROR && std::strstr(collect.message, "Too large response headers"))
    return "response headers too large";
  // A Transfer-Encoding the library does not know, or a body that is not
  // in the coding it names (it gave only a code number).
  if (code == CURLE_BAD_CONTENT_ENCODING)
    return std::strstr(collect.message, "Unrecognized") ? "unsupported transfer coding"
                                                         : "malformed transfer-coded body";
  if (code == CURLE_URL_MALFORMAT) return bad_port(url) ? "invalid port number" : "malformed URL";
  if (code == CURLE_UNSUPPORTED_PROTOCOL && malformed_status(collect.message)) return "malformed response";
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    const std::string detail = detail_of(collect.message, "SSL certificate problem: ");
    return detail.empty() ? "untrusted server certificate" : "untrusted server certificate (" + detail + ")";
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_TOO_MANY_REDIRECTS: return "redirect loop (more than 10 redirects)";
    case CURLE_PARTIAL_FILE: return "response cut short";
    case CURLE_GOT_NOTHING: return "empty response";
    case CURLE_COULDNT_RESOLVE_HOST: return "host not found";
    case CURLE_COULDNT_CONNECT: return "connection refused or host unreachable";
    case CURLE_SEND_ERROR: case CURLE_RECV_ERROR: return "connection lost";
    case CURLE_OUT_OF_MEMORY: return "not enough memory";
    case CURLE_ABORTED_BY_CALLBACK: return "interrupted";
    // A redirect to another scheme than http and https (an answer whose
    // status line is none, which the library reports with the same code,
    // is told apart above).
    case CURLE_UNSUPPORTED_PROTOCOL: return "unsupported protocol";
    case CURLE_WEIRD_SERVER_REPLY: return "malformed response";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    default: break;
  }
  return "transfer failed (code " + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace

void set_limits(int32_t connect_ms, int32_t idle_seconds) {
  connect_limit_ms = connect_ms;
  idle_limit_seconds = idle_seconds;
}

std::string verb_of(std::string_view name) {
  std::string verb;
  for (char c : name) verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return is_token(verb) ? verb : std::string();
}

std::string wire_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '%' || c == '[' || c == ']' || url::lenient_keeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  bool in_header = false;  // the line before was a header's
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that starts with a blank continues the header before it (the
    // old folded form): its text joins that value after one space, where it
    // was dropped.
    if (!line.empty() && blank(line.front())) {
      if (!in_header) continue;
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      std::string& value = out.back().second;
      if (!line.empty()) value.append(value.empty() ? "" : " ").append(line);
      continue;
    }
    in_header = false;
    const size_t colon = line.find(':');
    // A name must be a token: anything else (blanks, brackets, bytes that
    // are not ASCII) would become a word that is not one, and is no header.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    in_header = true;
  }
  return out;
}

Outcome perform(const Request& request, Response& response) {
  response.reset();
  const uint64_t refused_before = lazy_library::refused_opens();
  Easy easy;
  CURL* h = easy.get();
  if (!h) {
    // The library did not open, or could not make a handle, for want of
    // memory or of descriptors: that is what the request is told.
    if (lazy_library::refused_since(refused_before)) return Outcome::no_memory;
    response.reason = descriptors_short();
    if (response.reason.empty()) response.reason = "no HTTP client";
    return Outcome::failed;
  }
  Collect collect{&response};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit_ms));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle_limit_seconds));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &collect);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, collect.message);

  // The method, and the body for those that carry one.
  const bool bodiless = request.method == "GET" || request.method == "HEAD";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.has_body || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                       request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    }
  }

  // The headers, in order. Those the library would add of itself, and
  // which the request did not ask for, are left out.
  bool ok = true;
  if (request.defaults) {
    for (const auto& [n, v] : kDefaultHeaders) ok = ok && easy.add(std::string(n) + ": " + v);
  } else {
    for (const auto& [n, v] : request.headers)
      ok = ok && easy.add(v.empty() ? n + ";" : n + ": " + v);
    if (!bodiless && !has_header(request, "Content-Type")) ok = ok && easy.add("Content-Type:");
  }
  ok = ok && easy.add("Expect:");
  if (!ok) {
    response.reason = "not enough memory";
    return Outcome::failed;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.list());

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &collect.request_bytes);
  // The halt unwinds from here; the handle is released on the way.
  if (runtime::interrupt_pending) runtime::take_interrupt();
  if (collect.no_memory) {
    response.reset();
    return Outcome::no_memory;
  }
  if (collect.too_long) return Outcome::too_long;
  if (collect.refused) {
    response.reason = collect.refused;
    return Outcome::failed;
  }
  if (code != CURLE_OK || !collect.headers_ended) {
    response.reason = reason_of(code == CURLE_OK ? CURLE_PARTIAL_FILE : code, collect, request.url);
    return Outcome::failed;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int32_t>(status);
  return Outcome::ok;
}

// --- the value-level side

namespace {

// The text of a header name or value: a word's spelling, a string as it is,
// anything else formed.
std::string header_text(const Cell* v, bool name) {
  if (name && is_any_word(v->type()) && !v->is(TypeId::refinement) && !v->is(TypeId::issue))
    return std::string(word::spelling(v));
  if (v->is(TypeId::string)) return unicode::to_utf8_string(v);
  Cell buffer;
  string::rs_make_at(&buffer, 32);
  Cell value = *v;
  actions::call_form(&value, &buffer, nullptr, string::kNoLimit);
  return unicode::to_utf8_string(&buffer);
}

// The body whole in response.body, the chunks let go as they are copied.
void take_body(Response& response) {
  if (response.received.total() > 0) response.received.move_to(response.body);
  response.received.clear();
}

void body_bytes(const Cell* data, std::vector<uint8_t>& out) {
  if (data->is(TypeId::binary)) {
    const uint8_t* p = binary::rs_head(data);
    out.assign(p, p + binary::rs_length(data));
    return;
  }
  std::string text = data->is(TypeId::string) ? unicode::to_utf8_string(data) : header_text(data, false);
  out.assign(text.begin(), text.end());
}

// The body as the caller asked for it, in `out`.
// (/binary takes the bytes straight from the chunks they came in.)
Cell* body_value(Response& response, bool binary, bool lines, Cell* out) {
  if (binary && response.body.empty()) {
    const uint64_t size = response.received.total();
    binary::make_at(out, static_cast<uint32_t>(size));
    SeriesBuffer* s = memory::series(out->node());
    response.received.move_to(s->head_ptr());
    s->tail = s->offset + static_cast<uint32_t>(size);
    return out;
  }
  take_body(response);
  const std::vector<uint8_t>& body = response.body;
  if (binary) return binary::make_from(out, body.data(), body.size());
  if (lines) return files::lines_to_block(body.data(), body.size(), out);
  return files::bytes_to_string(body.data(), body.size(), out);
}

// Decodes a body of gzip or zlib data (deflate with `zlib` set, raw
// DEFLATE when that fails) into `out`: false when it does not decode.
bool inflate_body(const std::vector<uint8_t>& in, bool zlib, std::vector<uint8_t>& out) {
  auto run = [&](auto decode) {
    size_t size = 0;
    int32_t status = decode(nullptr, &size, in.data(), in.size());
    if (status != deflate::kTooSmall && status != deflate::kDone) return false;
    if (size > memory::kMaxSeriesBytes) fire(ErrorCode::script_too_long);
    out.resize(size);
    status = decode(out.data(), &size, in.data(), in.size());
    out.resize(size);
    return status == deflate::kDone;
  };
  if (!zlib) return run(deflate::gzip_decode_members);
  return run(deflate::zlib_decode) || run(deflate::decompress);
}

// The text of a body the server compressed though the request did not ask
// for it (it sends no Accept-Encoding): gzip and deflate are decoded, as a
// browser does (those bytes read as text raised invalid-utf8); another
// coding is named in the reason. Empty when the body is as it is, else
// the reason it cannot be read; `body` holds the decoded bytes.
std::string decode_content(const std::string& headers, std::vector<uint8_t>& body) {
  std::string coding;
  for (const auto& [name, value] : parse_headers(headers))
    if (same_name(name, "Content-Encoding")) coding = value;
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.pop_back();
  for (char& ch : coding) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // (An empty body, as HEAD, 204 and 304 answers have, is no coded data.)
  if (coding.empty() || coding == "identity" || body.empty()) return {};
  if (coding != "gzip" && coding != "x-gzip" && coding != "deflate")
    return "body in a content coding not asked for (" + coding + ")";
  std::vector<uint8_t> decoded;
  if (!inflate_body(body, coding == "deflate", decoded)) return "malformed " + coding + " body";
  body.swap(decoded);
  return {};
}

// A header value as a string!: UTF-8 when its bytes are, else ISO-8859-1,
// the older charset of HTTP headers (each byte one character).
void header_value(Cell* out, std::string_view bytes) {
  if (unicode::utf8_valid_prefix(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ==
      bytes.size()) {
    string::make_utf8(out, bytes);
    return;
  }
  string::rs_make_at(out, static_cast<uint32_t>(bytes.size()));
  string::append_bytes(out, bytes.data(), bytes.size());
}

// The response headers as a map!: keys are words of the names as received;
// a name seen more than once (in any letter case) maps to a block of its
// values in order.
Cell* headers_map(std::string_view text, Cell* out) {
  auto fields = parse_headers(text);
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // The group of each name in lower case: a response of thousands of
  // headers is grouped in one pass.
  std::unordered_map<std::string, size_t> group_of;
  for (auto& [name, value] : fields) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [at, added] = group_of.emplace(std::move(key), groups.size());
    if (added)
      groups.push_back({name, {value}});
    else
      groups[at->second].second.push_back(value);
  }
  Cell pairs;
  block::make_at(&pairs, static_cast<int32_t>(std::max<size_t>(groups.size() * 2, 20)));
  for (const auto& [name, values] : groups) {
    Cell key = word::load(name);
    block::rs_append(&pairs, &key);
    Cell value;
    if (values.size() == 1) {
      header_value(&value, values[0]);
    } else {
      block::make_at(&value, static_cast<int32_t>(std::max<size_t>(values.size(), 4)));
      for (const std::string& v : values) {
        Cell s;
        header_value(&s, v);
        block::rs_append(&value, &s);
      }
    }
    block::rs_append(&pairs, &value);
  }
  return map::make_at(out, &pairs, 20);
}

}  // namespace

Cell* request(const Cell* method, const Cell* url, const Cell* headers, const Cell* data,
              bool binary, bool lines, bool info, Cell* out) {
  Request req;
  req.method = verb_of(word::spelling(method));
  if (req.method.empty()) fire(ErrorCode::script_invalid_arg, method);
  req.url = wire_url(unicode::to_utf8_string(url));
  if (headers) {
    req.defaults = false;
    Cell blk = *headers;
    const int32_t n = std::max(block::rs_length_q(&blk), 0);
    for (int32_t i = 0; i + 1 < n; i += 2) {
      const Cell name = *block::rs_abs_at(&blk, blk.head() + i);
      const Cell value = *block::rs_abs_at(&blk, blk.head() + i + 1);
      std::string name_text = header_text(&name, true);
      std::string value_text = header_text(&value, false);
      // A name that is no token, or a value holding a line end, would
      // change the request's own lines.
      if (!is_token(name_text)) fire(ErrorCode::script_invalid_arg, &name);
      if (!safe_value(value_text)) fire(ErrorCode::script_invalid_arg, &value);
      req.headers.emplace_back(std::move(name_text), std::move(value_text));
    }
  }
  if (data && !data->is(TypeId::none) && req.method != "GET" && req.method != "HEAD") {
    req.has_body = true;
    body_bytes(data, req.body);
  }

  Response response;
  const Outcome outcome = perform(req, response);
  if (outcome == Outcome::too_long) fire(ErrorCode::script_too_long);
  // A body that did not fit in memory: the no-memory error reading a file
  // gives.
  if (outcome == Outcome::no_memory) fire(ErrorCode::internal_no_memory);
  // Text is read from the body the server meant; /binary gives the
  // bytes as they came.
  if (outcome == Outcome::ok && !binary) {
    take_body(response);
    response.reason = decode_content(response.headers, response.body);
  }
  if (outcome != Outcome::ok || !response.reason.empty()) {
    Cell where = *url;
    Cell reason;
    string::make_utf8(&reason, response.reason);
    fire(ErrorCode::access_no_connect, &where, &reason);
  }
  if (!info) return body_value(response, binary, lines, out);
  Cell result;
  block::make_at(&result, 3);
  Cell status;
  set_integer(&status, response.status);
  block::rs_append(&result, &status);
  Cell headers_value;
  headers_map(response.headers, &headers_value);
  block::rs_append(&result, &headers_value);
  Cell body;
  body_value(response, binary, lines, &body);
  block::rs_append(&result, &body);
  *out = result;
  return out;
}

}  // namespace qel::http
