// The proxy settings of the environment, read the way libcurl reads them,
// but through the environment gate and before the transfer: libcurl would
// call getenv during the transfer, which runs without the GIL while another
// thread may be changing the environment.
//
// Layer: llm.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::llm {

struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts reached without one; empty: none
};

// For `url`'s scheme: `<scheme>_proxy` (for http only the lower-case name,
// which a CGI program cannot have set from a request header; for other
// schemes then the upper-case one), else `all_proxy`, else `ALL_PROXY`; and
// `no_proxy`, else `NO_PROXY`. An empty value counts as unset.
ProxySettings proxy_settings_for(std::string_view url);

}  // namespace orvanta::llm
