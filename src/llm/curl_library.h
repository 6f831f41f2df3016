// libcurl, loaded the first time a request is sent rather than with the
// module: the library and the thirty-odd libraries it needs cost every process
// that imports the module their loading time, and most never send a request.
//
// Layer: llm. The functions are libcurl's own, looked up once by name in the
// library the system's loader finds under its ABI name ("libcurl.so.4"), and
// curl_global_init has run before the table is handed out. The loading runs
// inside the environment gate: the libraries' constructors and
// curl_global_init read the environment themselves.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orvanta::llm {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  // The multi interface, for a transfer that looks at a token while it waits.
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
};

// The loaded library; null after writing why it could not be loaded to
// `why` (the same text on every later call).
const CurlLibrary* curl_library(std::string& why);

}  // namespace orvanta::llm
