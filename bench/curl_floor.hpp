#pragma once
// The floor the benchmarks hold a turn against: a plain libcurl client on
// one easy handle (so one kept-alive connection) posting a JSON body and
// reading the whole answer.
#include <curl/curl.h>

#include <cstdlib>
#include <string>

namespace zuv::bench {

class CurlFloor {
 public:
  explicit CurlFloor(const std::string& url) : url_(url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    e_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "x-api-key: k");
    headers_ = curl_slist_append(headers_, "anthropic-version: 2023-06-01");
  }
  ~CurlFloor() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(e_);
  }
  CurlFloor(const CurlFloor&) = delete;
  CurlFloor& operator=(const CurlFloor&) = delete;

  // One POST of `body`, the whole answer read; aborts on a failed transfer.
  std::size_t post(const std::string& body) {
    out_.clear();
    curl_easy_setopt(e_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);  // as the client measured against it: no signal handling per transfer
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &out_);
    if (curl_easy_perform(e_) != CURLE_OK) std::abort();
    return out_.size();
  }

 private:
  static std::size_t collect(char* p, std::size_t size, std::size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  }

  std::string url_;
  CURL* e_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string out_;
};

}  // namespace zuv::bench
