/*
 * Picks the proxy and the no-proxy list for a URL by building the scheme's variable names, copying
 * the first value of each name in a single walk of the environment, and then choosing among the
 * copies by a fixed order of preference.
 */
#include "llm/proxy_environment.h"

#include <array>
#include <optional>

#include "common/identifier.h"
#include "common/process_environment.h"

namespace orvanta::llm {

namespace {

// Indexes into both `names` and `values` below, so their order must match the initializer of
// `names`.
constexpr std::size_t kNoProxy = 0, kNoProxyUpper = 1, kAll = 2, kAllUpper = 3, kScheme = 4, kSchemeUpper = 5;

}  // namespace

ProxySettings proxy_settings_for(std::string_view url) {
  const std::size_t separator = url.find("://");
  // A URL without a scheme is taken for http, as libcurl takes it.
  const std::string scheme = separator == std::string_view::npos
                                 ? std::string("http")
                                 : std::string(ascii_lowercase(url.substr(0, separator)).view());
  const std::string lower = scheme + "_proxy";
  std::string upper = lower;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::array<std::string_view, 6> names = {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", lower, upper};
  // One walk, one pass through the gate; the first entry of a name counts.
  std::array<std::optional<std::string>, 6> values;
  for_each_environment_entry([&](std::string_view entry) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (values[i]) continue;
      if (std::optional<std::string_view> value = entry_value(entry, names[i])) values[i].emplace(*value);
    }
  });
  // An empty value is skipped like a missing one, so an empty https_proxy falls through to
  // HTTPS_PROXY.
  const auto first_set = [&](std::initializer_list<std::size_t> order) {
    for (const std::size_t i : order) {
      if (values[i] && !values[i]->empty()) return *values[i];
    }
    return std::string();
  };
  ProxySettings settings;
  settings.no_proxy = first_set({kNoProxy, kNoProxyUpper});
  settings.proxy = scheme == "http" ? first_set({kScheme, kAll, kAllUpper})
                                    : first_set({kScheme, kSchemeUpper, kAll, kAllUpper});
  return settings;
}

}  // namespace orvanta::llm
