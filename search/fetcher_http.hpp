#pragma once
// HttpFetcher: the PageFetcher of the system, over the platform HTTP client
// (browser User-Agent, redirects followed, the usual proxy variables, no time
// limit but the client's idle one: the search run bounds each engine).
#include <string>

#include "platform/http.hpp"
#include "search/engine.hpp"

namespace zuv_search {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

class HttpFetcher : public PageFetcher {
 public:
  // Throws zuv::Error "Failed to create HTTP client" when the client cannot be built.
  HttpFetcher();

  // One GET on the awaiting loop; the body in its declared charset whatever
  // the status. The await throws SearchError (Http) with the client's error text.
  zuv::platform::Async<std::string> fetch(const std::string& url,
                                          const zuv::platform::CancellationToken& cancel) const override;

  // The same GET, answering the raw response (for API engines).
  zuv::platform::Async<zuv::platform::http::Response> get(const std::string& url,
                                                          const zuv::platform::CancellationToken& cancel) const;

 private:
  zuv::platform::http::Client client_;
};

}  // namespace zuv_search
