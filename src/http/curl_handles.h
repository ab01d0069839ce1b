// Owning handles for libcurl's objects, for the HTTP layer's own files only.
#pragma once

#include <curl/curl.h>

#include <memory>

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// What RequestURL's opaque handle holds (url_policy.h).
struct LibcurlURL {
  CurlURL Handle{};
};
