#pragma once
// Owners of the libcurl objects this layer makes, so that every one is freed on every path, early
// returns and exceptions included. Only the layer's own sources include this header.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace vq::http {

struct EasyHandleFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// A transfer handle.
using EasyHandle = std::unique_ptr<CURL, EasyHandleFree>;

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// A URL handle of libcurl's parser.
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
// A text that libcurl allocated (the parts of a URL).
using CurlText = std::unique_ptr<char, CurlTextFree>;

// A request's header lines, in the list form libcurl reads.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  ~HeaderList() { curl_slist_free_all(list_); }

  // Adds one line; false when libcurl could not copy it, which leaves the list as it was.
  bool append(const std::string& line) {
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (!longer) return false;
    list_ = longer;
    return true;
  }
  // The list for CURLOPT_HTTPHEADER; null while it is empty.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace vq::http
