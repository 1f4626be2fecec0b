// A small blocking HTTP/1.1 client (libcurl) for outbound requests: OIDC discovery and key sets,
// audit shipping, control-plane calls.
//
// Every request has a time limit: the request's own timeout, shortened to the context's
// remaining time when the context has a deadline. Cancelling the context aborts the transfer.
// Redirects are followed unless the request says otherwise (at most 10, HTTP and HTTPS only). Response bodies larger
// than ClientRequest::MaxBodyBytes fail the request instead of growing without bound.
//
// Thread-safety: Do may be called from any number of threads at once; each call uses its own
// libcurl handle.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"

namespace velmo::http {

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;  // sent when not empty, and always for POST, PUT and PATCH
  Duration Timeout = std::chrono::seconds(30);
  // Time to establish the connection (TCP and TLS), within Timeout; zero leaves libcurl's.
  Duration ConnectTimeout{0};
  size_t MaxBodyBytes = 16 << 20;
  // Off: a 3xx is returned as it is. Callers that post data turn this off, since a followed
  // redirect of a POST may arrive as a GET without the body and answer 200.
  bool FollowRedirects = true;
};

struct ClientResponse {
  long Status = 0;
  Headers Header;  // of the final response when redirects were followed
  std::string Body;
};

// Sends the request and returns the response, whatever its status. Fails on transport errors
// ("GET \"http://...\": <reason>"), time-outs, cancellation and oversized bodies; the URL in
// these texts is RedactURL's (no credentials, query or fragment).
Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request);

// GET url with the default limits.
Result<ClientResponse> Get(const Context& ctx, const std::string& url, Duration timeout = std::chrono::seconds(30));

}  // namespace velmo::http
