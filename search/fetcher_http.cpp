/*
 * Downloads pages and API answers, one GET per call, through a client built once per fetcher. The
 * get method checks the address, sends the request and turns the client's errors into SearchError;
 * fetch goes through it and adds only the conversion of the body to text. An HTTP error status is
 * not examined here, so callers that care must look at the response.
 */
#include "search/fetcher_http.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zuv_search {

namespace http = zuv::platform::http;

namespace {

http::Client make_client() {
  try {
    http::ClientOptions opts;
    opts.default_headers = {{"User-Agent", kBrowserUserAgent}};
    opts.proxy = http::proxy_config_from_environment();
    opts.max_redirects = 10;
    return http::Client(std::move(opts));
  } catch (const zuv::Error& e) {
    throw zuv::Error("Failed to create HTTP client", e);
  }
}

}  // namespace

HttpFetcher::HttpFetcher() : client_(make_client()) {}

zuv::platform::Async<http::Response> HttpFetcher::get(const std::string& url,
                                                      const zuv::platform::CancellationToken& cancel) const {
  // Only absolute http and https addresses; anything else never reaches curl,
  // which would guess a scheme for it.
  if (!zuv::platform::starts_with_ci(url, "http://") && !zuv::platform::starts_with_ci(url, "https://"))
    throw SearchError::http(fmt::format("invalid URL `{}`: not an absolute http or https address", url),
                            zuv::ErrorKind::Invalid);
  http::Request req;
  req.url = url;
  req.cancel = cancel;
  // The await has to stay inside the try, since the client's errors surface when it resumes.
  try {
    co_return co_await client_.send(req);
  } catch (const zuv::Error& e) {
    throw SearchError::http(e);
  }
}

zuv::platform::Async<std::string> HttpFetcher::fetch(const std::string& url,
                                                     const zuv::platform::CancellationToken& cancel) const {
  co_return (co_await get(url, cancel)).text();
}

}  // namespace zuv_search
