/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl handle. Do settles the time
 * limit, points libcurl at a Transfer on its own stack and runs the request; the callbacks fill
 * the response through that Transfer and stop the exchange when the body grows too large or the
 * context ends. Afterwards Do turns libcurl's result code, together with what the callbacks
 * recorded, into the response or an error.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"

namespace velmo::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Must run before the first handle is created; call_once makes threads that arrive together wait
// until the setup is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const Context* ctx;
  ClientResponse* response;
  size_t maxBody;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  // A body of exactly maxBody bytes still passes. The flag tells Do the cause, since libcurl
  // itself reports just a write error.
  if (t->response->Body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // makes libcurl fail the transfer
  }
  t->response->Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    t->response->Header = Headers();  // a new response (after a redirect or 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones in the value: "Location: /a:b" gives "/a:b".
    // The blank line that ends the headers has no colon and is skipped.
    t->response->Header.Add(std::string(trimSpace(line.substr(0, colon))),
                            std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. On an idle transfer libcurl
// calls this about once a second, so a cancellation can take that long to be noticed.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->ctx->Done() ? 1 : 0;
}

void setMethodAndBody(CURL* c, const ClientRequest& r) {
  // An empty POST, PUT or PATCH counts as having a body, so it goes out with an explicit length of
  // zero.
  bool hasBody = !r.Body.empty() || r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH";
  if (r.Method == "GET" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  }
  if (hasBody) {
    // libcurl keeps this pointer without copying the bytes, so the request must stay alive and
    // unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
  }
}

}  // namespace

Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request) {
  globalInit();
  // Error texts show the URL without its credentials, query or fragment.
  std::string what = fmt::format("{} {}", request.Method, quote(RedactURL(request.URL)));
  Duration limit = request.Timeout;
  bool deadlineLimits = false;
  if (auto rem = ctx.Remaining()) {
    if (*rem <= Context::Clock::duration::zero()) return Fail(ctx.Err().Wrap(what));
    // With a 30 s timeout and 5 s left in the context, the limit becomes 5 s and a time-out is
    // reported as the context's deadline.
    if (*rem < limit) {
      limit = std::chrono::duration_cast<Duration>(*rem);
      deadlineLimits = true;
    }
  }
  // A context without a deadline can still be cancelled already, which the check above does not
  // see.
  if (ctx.Done()) return Fail(ctx.Err().Wrap(what));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("{}: cannot create an HTTP client handle", what);
  CURL* c = curl.get();
  ClientResponse response;
  Transfer transfer{&ctx, &response, request.MaxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.Header.Entries()) {
    std::string line = k + ": " + v;
    // The append returns the head of the same list, so ownership is released first; otherwise
    // reset would free the list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (request.ConnectTimeout.count() > 0)
    curl_easy_setopt(
        c, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.ConnectTimeout).count()));
  // A remainder of 0.4 ms is cast to 0, which libcurl reads as no limit at all, hence the floor of
  // 1.
  long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  setMethodAndBody(c, request);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (transfer.tooLarge) return Fail("{}: response body exceeds {} bytes", what, request.MaxBodyBytes);
    // When the context's deadline set the time limit, curl may stop a hair before the clock
    // says the deadline passed: report it as the deadline either way.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineLimits)
      return Fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded).Wrap(what));
    if (ctx.Done() && rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ctx.Err().Wrap(what));
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail("{}: {}", what, RedactURLIn(reason, request.URL));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

Result<ClientResponse> Get(const Context& ctx, const std::string& url, Duration timeout) {
  ClientRequest r;
  r.URL = url;
  r.Timeout = timeout;
  return Do(ctx, r);
}

}  // namespace velmo::http
