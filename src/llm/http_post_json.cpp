/*
 * Sends one JSON value as an HTTP POST through libcurl and turns the outcome into parsed JSON or
 * an LlmClientError. http_post_json checks the headers and URL, renders the body, loads libcurl,
 * then configures and runs an easy handle. During the run the callbacks record times, status,
 * retry delay and body in one Transfer, and the progress callback compares those times with the
 * phase limits. A transfer that fails before a final response head is a transport error; otherwise
 * the status decides how the reply is read.
 */
#include "llm/http_post_json.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/decimal_digits.h"
#include "common/identifier.h"
#include "common/lossy_utf8.h"
#include "common/secret_buffer.h"
#include "common/wait_cancel.h"
#include "llm/curl_library.h"
#include "llm/http_agent.h"
#include "llm/proxy_environment.h"
#include "sql/json/json_text.h"

namespace orvanta::llm {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl takes its time-outs as a long count of seconds that it turns into
// milliseconds in an int.
constexpr std::uint64_t kCurlMaxSeconds = INT_MAX / 1000;

// With a 32-bit int the cap is 2147483 seconds, so a saturated 64-bit limit becomes that value
// instead of overflowing. 0 passes through unchanged.
long curl_seconds(std::uint64_t secs) {
  return static_cast<long>(std::min(secs, kCurlMaxSeconds));
}

// The explicit length 3 keeps the NUL in the search set; a view built from the bare literal would
// end before it.
bool holds_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The request's header lines. libcurl copies each line into its own list; the
// copies and our staging buffer are wiped when the list goes, since a line may
// carry a credential.
class HeaderLines {
 public:
  explicit HeaderLines(const CurlLibrary& curl) : curl_(curl) {}
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  // Wiping has to come before slist_free_all, which releases the nodes and their text. An empty
  // list passes through both steps.
  ~HeaderLines() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      secure_zero(item->data, std::strlen(item->data));
    }
    curl_.slist_free_all(list_);
  }

  // Name "x" with value "1" becomes "x: 1", and with an empty value "x;". The caller must already
  // have refused NULs and line breaks, since libcurl reads the line as a C string.
  bool add(std::string_view name, std::string_view value) {
    SecretBuffer line;
    const auto append = [&](std::string_view s) {
      line.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    append(name);
    // "name;" is libcurl's form of a header with an empty value ("name:" alone
    // would remove the header).
    append(value.empty() ? ";" : ": ");
    append(value);
    // curl_slist_append reads up to a NUL, so the terminator is added as part of the line.
    append(std::string_view("\0", 1));
    return add_line(reinterpret_cast<const char*>(line.data()));
  }
  // A line as libcurl takes it ("name:" removes a header libcurl would add).
  bool add_line(const char* line) {
    // A failed append returns null and leaves the old list intact. list_ keeps pointing at it, so
    // the destructor can still wipe and free it.
    curl_slist* next = curl_.slist_append(list_, line);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  // The list stays owned by this object. libcurl does not copy it, so the object must outlive the
  // transfer.
  curl_slist* list() const { return list_; }

 private:
  const CurlLibrary& curl_;
  curl_slist* list_ = nullptr;
};

// What the callbacks learn during one transfer.
struct Transfer {
  // Borrowed from the agent; on_progress dereferences it without a check, so it must be set before
  // the transfer starts.
  const HttpLimits* limits = nullptr;
  std::string body;
  bool body_overflow = false;

  std::optional<Clock::time_point> connected_at;  // request about to be sent
  std::optional<Clock::time_point> sent_at;       // last request byte handed over
  std::optional<Clock::time_point> head_at;       // first header line
  // Set when a phase limit or a cancellation ends the transfer; failure_text prefers it to
  // libcurl's own text.
  std::string abort_reason;

  long status = 0;             // of the last status line seen
  bool head_complete = false;  // a final (non-1xx) head ended
  std::optional<std::string> retry_after;  // first "retry-after" of that head
};

// libcurl takes a return value other than the offered byte count as a write error. The piece that
// would cross the limit is dropped whole, so body never grows beyond kMaxReplyBodyBytes.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxReplyBodyBytes) {
    t->body_overflow = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  const auto now = Clock::now();
  // The first line, even that of a 1xx head, ends the wait for the head and starts the body clock.
  // It also stamps sent_at if on_progress has not yet seen the upload finish, so the send limit
  // cannot fire once a reply has begun.
  if (!t->head_at) t->head_at = now;
  if (!t->sent_at) t->sent_at = now;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx heads): only the final one counts.
    t->retry_after.reset();
    t->head_complete = false;
    const std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      // Parsing stops at the first non-digit: "HTTP/1.1 429 Too Many Requests" gives 429. If no
      // number follows the space, status stays 0.
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    t->status = status;
  } else if (line.empty()) {
    // The blank line after a 100 head leaves this false; the one after a 200 or 429 head sets it.
    t->head_complete = t->status >= 200;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // The first such header of a head wins. Its value is stored untrimmed, because
    // parse_retry_after strips the blanks.
    if (!t->retry_after && eq_ignore_ascii_case(line.substr(0, colon), "retry-after")) {
      t->retry_after = std::string(line.substr(colon + 1));
    }
  }
  return n;
}

// libcurl calls this once the connection is up and before the request goes out, so name lookup and
// the TLS handshake do not count towards the send limit.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A phase that has not begun never expires, nor does one with limit 0. The comparison is strict:
// with a limit of 30, exactly 30 seconds still passes.
bool past(std::optional<Clock::time_point> since, std::uint64_t limit_secs, Clock::time_point now) {
  if (!since || limit_secs == 0) return false;
  return now - *since > std::chrono::seconds(curl_seconds(limit_secs));
}

// The phase limits: sending, waiting for the head, reading the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // Until the upload size is known both counters are 0, and without the ultotal test that would
  // count as a finished upload.
  if (!t->sent_at && t->connected_at && ultotal > 0 && ulnow >= ultotal) t->sent_at = now;
  const HttpLimits& l = *t->limits;
  // Each check starts from the time stamp that closed the phase before it, and the first two fall
  // silent once their own phase has ended. A non-zero return makes libcurl abort the transfer.
  if (!t->sent_at && past(t->connected_at, l.send_secs, now)) {
    t->abort_reason = fmt::format("sending the request took longer than {} seconds", l.send_secs);
    return 1;
  }
  if (!t->head_at && past(t->sent_at, l.head_secs, now)) {
    t->abort_reason = fmt::format("no response head within {} seconds", l.head_secs);
    return 1;
  }
  // No stamp closes this phase: it ends with the transfer itself.
  if (past(t->head_at, l.body_secs, now)) {
    t->abort_reason = fmt::format("reading the response body took longer than {} seconds", l.body_secs);
    return 1;
  }
  return 0;
}

struct EasyHandle {
  const CurlLibrary& curl;
  // Members are initialised in declaration order, so curl must stay above handle, whose
  // initialiser calls through it. The result may be null, which http_post_json checks.
  CURL* handle = curl.easy_init();
  explicit EasyHandle(const CurlLibrary& library) : curl(library) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle != nullptr) curl.easy_cleanup(handle);
  }
};

// libcurl copies the URL and proxy strings but keeps bare pointers to the body, the header list,
// the Transfer and the error buffer. Those must stay in place and unchanged while the transfer
// runs.
bool configure(const CurlLibrary& curl, CURL* h, const HttpAgent& agent, const std::string& url,
               const ProxySettings& proxy, const HeaderLines& headers,
               const std::string& body, Transfer& t, char* error_buffer) {
  const HttpLimits& l = agent.limits();
  bool ok = true;
  // After the first failure the remaining options are skipped. easy_setopt is variadic and
  // converts nothing, so each value must already have the exact type libcurl expects, hence 0L and
  // the casts.
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl.easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Given here, so that libcurl reads no proxy variable during the transfer
  // (an empty proxy means none).
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // When this is left unset, libcurl keeps its default CA store.
  if (!agent.ca_file().empty()) set(CURLOPT_CAINFO, agent.ca_file().c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers.list());
  set(CURLOPT_CONNECTTIMEOUT, curl_seconds(l.connect_secs));
  set(CURLOPT_TIMEOUT, curl_seconds(l.whole_secs));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  return ok;
}

// Runs the transfer. With a token lent to this thread's waits, the transfer
// is driven in slices of kWaitSliceMs and ends soon after the token trips.
CURLcode perform(const CurlLibrary& curl, CURL* easy, Transfer& t) {
  // Without a token there is nothing to watch, so the plain blocking call is enough.
  if (lent_wait_token() == nullptr) return curl.easy_perform(easy);
  CURLM* multi = curl.multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  // The easy handle was not attached here, so only the multi handle needs releasing.
  if (curl.multi_add_handle(multi, easy) != CURLM_OK) {
    curl.multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  // Each round lets libcurl work, collects a finished result, looks at the token and then waits
  // for at most one slice. As completion is read before the token, a transfer that finished in
  // this round keeps its result even if the token has tripped.
  for (bool done = false; !done;) {
    int running = 0;
    if (curl.multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    // The result is copied out at once, because a message does not survive the removal of its
    // handle.
    while (const CURLMsg* message = curl.multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    if (done) break;
    if (running == 0) {  // ended without saying how: no reply is the outcome
      result = CURLE_GOT_NOTHING;
      break;
    }
    if (wait_cancelled()) {
      // Gives the error its own wording in place of libcurl's general text for an aborted
      // callback.
      t.abort_reason = "request cancelled";
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl.multi_poll(multi, nullptr, 0, kWaitSliceMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // Every way out of the loop comes through here. The easy handle is detached before the multi
  // handle goes, and its owner, EasyHandle, cleans it up later.
  curl.multi_remove_handle(multi, easy);
  curl.multi_cleanup(multi);
  return result;
}

// Our own reasons come first, since libcurl knows an aborted or refused transfer only as a general
// callback or write error. The error buffer adds detail when libcurl wrote any.
std::string failure_text(const CurlLibrary& curl, CURLcode rc, const Transfer& t, const char* error_buffer) {
  if (!t.abort_reason.empty()) return t.abort_reason;
  if (t.body_overflow) return fmt::format("response body exceeds {} bytes", kMaxReplyBodyBytes);
  std::string text = curl.easy_strerror(rc);
  if (error_buffer[0] != '\0') text += fmt::format(": {}", error_buffer);
  return text;
}

// A reply that does not parse is a Backend error rather than a Transport one, because the server
// did answer.
LlmResult<JsonValue> read_success_body(const std::string& body) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(body, poll);
  if (!parsed) return std::unexpected(LlmClientError::backend("malformed response body: " + parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace

// A control character other than tab, or a non-ASCII byte, rejects the whole value. Blanks at the
// ends are then dropped, so " 30" is read as "30".
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return parse_plus_decimal_digits(value);
}

// The secret is replaced before the text is cut: a cut through the middle of it would leave a
// piece the search no longer matches.
std::string error_body_text(std::string_view body, std::string_view secret) {
  std::string text = lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!secret.empty()) {
    constexpr std::string_view kRedacted = "<redacted>";
    // Searching resumes behind the inserted marker, so the loop ends even if the secret is itself
    // part of the marker, such as "red".
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  // Cut after the 500th character: count lead bytes of the (valid) UTF-8.
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as one
  // character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // i is now the first byte of the character after the last one kept, so the cut splits nothing.
    // A text of exactly the maximum length never gets here and gains no dots.
    if (chars == kMaxErrorBodyChars) {
      // resize only shortens the string and would leave the dropped bytes in its storage.
      secure_zero(text.data() + i, text.size() - i);
      text.resize(i);
      text += "...";
      break;
    }
    ++chars;
  }
  return text;
}

LlmResult<JsonValue> http_post_json(const HttpAgent& agent, std::string_view url,
                                    std::span<const HttpHeader> headers, const JsonValue& body,
                                    std::string_view secret) {
  // Refuse a header line that would split into several before anything is sent.
  bool has_content_type = false;
  // A colon in a name would move the boundary: "a:b" would go out as header "a". The error texts
  // quote the name at most, never the value.
  for (const HttpHeader& h : headers) {
    if (holds_line_break_or_nul(h.name) || h.name.empty() || h.name.find(':') != std::string_view::npos) {
      return std::unexpected(LlmClientError::transport("invalid request header name"));
    }
    if (holds_line_break_or_nul(h.value)) {
      return std::unexpected(LlmClientError::transport(
          fmt::format("invalid value of request header '{}': it holds a line break or NUL", h.name)));
    }
    // A content type given by the caller, in any letter case, suppresses the default one added
    // below.
    has_content_type = has_content_type || eq_ignore_ascii_case(h.name, "content-type");
  }
  if (holds_line_break_or_nul(url)) {
    return std::unexpected(LlmClientError::transport("invalid request URL: it holds a line break or NUL"));
  }
  sql::CancelPoll poll;
  auto text = sql::render_json(body, true, poll);
  if (!text) return std::unexpected(LlmClientError::transport("request body not written: " + text.error().message()));

  std::string unloaded;
  const CurlLibrary* curl = curl_library(unloaded);
  if (curl == nullptr) {
    return std::unexpected(LlmClientError::transport("the HTTP client could not be loaded: " + unloaded));
  }
  HeaderLines lines(*curl);
  bool ok = true;
  for (const HttpHeader& h : headers) ok = ok && lines.add(h.name, h.value);
  if (!has_content_type) ok = ok && lines.add("content-type", "application/json; charset=utf-8");
  // No "Expect: 100-continue" round trip for larger bodies.
  ok = ok && lines.add_line("expect:");
  // Declared after lines and so destroyed before it: the handle is cleaned up while the header
  // list it points to still exists.
  EasyHandle easy(*curl);
  if (!ok || easy.handle == nullptr) {
    return std::unexpected(LlmClientError::transport("the HTTP client could not be set up"));
  }
  Transfer t;
  t.limits = &agent.limits();
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  const ProxySettings proxy = proxy_settings_for(url_text);
  if (!configure(*curl, easy.handle, agent, url_text, proxy, lines, *text, t, error_buffer)) {
    return std::unexpected(LlmClientError::transport("the HTTP client could not be set up"));
  }
  const CURLcode rc = perform(*curl, easy.handle, t);
  // A failure after a complete final head goes on, because the status and retry delay are already
  // known.
  if (rc != CURLE_OK && !t.head_complete) {
    return std::unexpected(LlmClientError::transport(failure_text(*curl, rc, t, error_buffer)));
  }
  const long status = t.status;
  if (status >= 200 && status <= 299) {
    // The body broke off or grew too large, so it is not parsed even if the part received happens
    // to be valid JSON.
    if (rc != CURLE_OK) {
      return std::unexpected(LlmClientError::backend("malformed response body: " + failure_text(*curl, rc, t, error_buffer)));
    }
    return read_success_body(t.body);
  }
  std::optional<std::uint64_t> retry_after;
  if (t.retry_after) retry_after = parse_retry_after(*t.retry_after);
  // A broken-off error body is replaced by a fixed text, while the status and retry delay still
  // reach the caller. Redirects end here too, as they are not followed.
  std::string body_text = rc == CURLE_OK ? error_body_text(t.body, secret) : std::string("<no body>");
  return std::unexpected(LlmClientError::http(static_cast<std::uint16_t>(status), std::move(body_text), retry_after));
}

}  // namespace orvanta::llm
