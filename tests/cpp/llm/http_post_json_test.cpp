#include "llm/http_post_json.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "llm/http_agent.h"
#include "llm/provider_server.h"
#include "llm/wire_json.h"
#include "llm/llm_test_support.h"

namespace orvanta::llm {
namespace {

using test::ProviderServer;
using test::Reply;

const HttpHeader kJsonHeaders[] = {{"content-type", "application/json"}};

LlmResult<JsonValue> post(const ProviderServer& server, const HttpAgent& agent,
                          std::span<const HttpHeader> headers = kJsonHeaders) {
  return http_post_json(agent, server.url("/v1/chat/completions"), headers, test::json(R"({"b":[1,{"d":null,"c":true}],"a":"x"})"));
}

TEST(HttpPostJson, PostsPrettyBodyWithCallerHeadersInOrderAndReadsTheReply) {
  ProviderServer server({Reply::json(R"({"ok":[1,2]})"), Reply::json("{}")});
  const HttpHeader headers[] = {{"authorization", "Bearer k1"}, {"content-type", "application/json"}, {"x-trace", "7"}};
  auto reply = post(server, server.agent(), headers);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(compact_json(*reply), R"({"ok":[1,2]})");
  // Without a content-type of the caller's, the JSON body's own goes out.
  ASSERT_TRUE(post(server, server.agent(), {}).has_value());

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].version, "HTTP/1.1");
  EXPECT_EQ(log[0].path, "/v1/chat/completions");
  std::vector<std::string> mine;
  for (const auto& [name, value] : log[0].headers) {
    if (name == "authorization" || name == "content-type" || name == "x-trace") mine.push_back(name + "=" + value);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"authorization=Bearer k1", "content-type=application/json", "x-trace=7"}));
  EXPECT_TRUE(log[0].header("expect").empty());
  EXPECT_EQ(log[0].body, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {\n      \"c\": true,\n      \"d\": null\n    }\n  ]\n}");
  EXPECT_EQ(log[1].header("content-type"), (std::vector<std::string>{"application/json; charset=utf-8"}));
}

TEST(HttpPostJson, SuccessBodiesMustHoldExactlyOneJsonValue) {
  std::string inflating = "[" + std::string(kMaxReplyBodyBytes, ' ') + "]";
  Reply gzip_ok = Reply::json(R"({"zipped":true})");
  gzip_ok.gzip = true;
  // A body spread over a second stays within the body limit.
  const std::string slow = R"({"slow":")" + std::string(1000, 's') + R"("})";
  Reply trickled = Reply::json(slow);
  trickled.trickle_secs = 1;
  Reply gzip_bomb = Reply::json(inflating);
  gzip_bomb.gzip = true;
  struct Case {
    Reply reply;
    const char* value;  // nullptr: malformed
  };
  const Case cases[] = {
      {gzip_ok, R"({"zipped":true})"},
      {Reply::json("{\"a\":1}\n"), R"({"a":1})"},
      {trickled, slow.c_str()},
      {Reply::json(" \t[true]\r\n"), "[true]"},
      {Reply::json(R"({"a":1} {"b":2})"), nullptr},
      {Reply::json(""), nullptr},
      {Reply::json("\"" + std::string(kMaxReplyBodyBytes, 'x') + "\""), nullptr},
      {gzip_bomb, nullptr},
  };
  std::vector<Reply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  ProviderServer server(replies);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto reply = post(server, server.agent());
    if (cases[i].value != nullptr) {
      ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().display();
      EXPECT_EQ(compact_json(*reply), cases[i].value) << i;
    } else {
      ASSERT_FALSE(reply.has_value()) << i;
      EXPECT_EQ(reply.error().kind, LlmClientError::Kind::Backend) << i;
      EXPECT_TRUE(reply.error().message.starts_with("malformed response body: ")) << reply.error().message;
      EXPECT_LT(reply.error().message.size(), 1000u) << i;
    }
  }
}

TEST(HttpPostJson, FailureStatusCarriesBodyTextAndRetryAfter) {
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // U+00E9
  struct Case {
    Reply reply;
    int status;
    std::string body;
    std::optional<std::uint64_t> retry_after;
  };
  const auto with_retry = [](const char* value) {
    Reply r = Reply::json("slow down", 429);
    r.headers.emplace_back("retry-after", value);
    return r;
  };
  Reply cut_off = Reply::json(std::string(100, 'y'), 400);
  cut_off.close_after = 10;
  const std::vector<Case> cases = {
      {with_retry("30"), 429, "slow down", 30},
      {with_retry(" +30 "), 429, "slow down", 30},
      {with_retry("Wed, 21 Oct 2026 07:28:00 GMT"), 429, "slow down", std::nullopt},
      {with_retry("-1"), 429, "slow down", std::nullopt},
      {with_retry("30a"), 429, "slow down", std::nullopt},
      {with_retry("18446744073709551616"), 429, "slow down", std::nullopt},
      {Reply::json(std::string(501, 'x'), 500), 500, std::string(500, 'x') + "...", std::nullopt},
      {Reply::json(std::string(500, 'x'), 500), 500, std::string(500, 'x'), std::nullopt},
      {Reply::json(accents, 503), 503, accents.substr(0, 1000) + "...", std::nullopt},
      {cut_off, 400, "<no body>", std::nullopt},
      {Reply::json(std::string(kMaxReplyBodyBytes + 1, 'z'), 400), 400, "<no body>", std::nullopt},
  };
  std::vector<Reply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  ProviderServer server(replies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto reply = post(server, server.agent());
    ASSERT_FALSE(reply.has_value()) << i;
    EXPECT_EQ(reply.error().kind, LlmClientError::Kind::Http) << i;
    EXPECT_EQ(reply.error().status, cases[i].status) << i;
    EXPECT_EQ(reply.error().message, cases[i].body) << i;
    EXPECT_EQ(reply.error().retry_after, cases[i].retry_after) << i;
  }
}

TEST(HttpPostJson, RedirectWithLocationIsNotFetched) {
  Reply redirect = Reply::json("moved", 302);
  redirect.headers.emplace_back("location", "/v1/elsewhere");
  ProviderServer server({redirect, Reply::json("{}")});
  auto reply = post(server, server.agent());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpPostJson, ErrorBodyHidesTheCallersKey) {
  ProviderServer server({Reply::json(R"({"error":"invalid key sk-secret-1 given; sk-secret-1"})", 401)});
  const HttpHeader headers[] = {{"authorization", "Bearer sk-secret-1"}};
  auto reply = http_post_json(server.agent(), server.url("/v1/messages"), headers, test::json("{}"), "sk-secret-1");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, R"({"error":"invalid key <redacted> given; <redacted>"})");
}

int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpPostJson, NoAnswerIsATransportError) {
  Reply silent;
  silent.no_reply = true;
  Reply late = Reply::json("{}");
  late.head_delay = 4;
  ProviderServer server({silent, late});
  const HttpHeader* none = nullptr;
  const auto expect_transport = [](const LlmResult<JsonValue>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind, LlmClientError::Kind::Transport) << what << ": " << r.error().display();
  };
  expect_transport(post(server, server.agent()), "closed without reply");
  HttpLimits short_head = llm_http_limits(120);
  short_head.head_secs = 1;
  auto late_reply = post(server, server.agent(short_head));
  expect_transport(late_reply, "head too late");
  EXPECT_NE(late_reply.error().message.find("head"), std::string::npos) << late_reply.error().message;

  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/v1/messages";
  expect_transport(http_post_json(server.agent(), refused, std::span(none, 0), test::json("{}")), "refused");
  // Without the test CA the server's certificate is not trusted.
  expect_transport(http_post_json(HttpAgent(llm_http_limits(120)), server.url("/v1"), std::span(none, 0), test::json("{}")),
                   "untrusted");
  expect_transport(http_post_json(server.agent(), "file:///etc/hostname", std::span(none, 0), test::json("{}")), "file");
  expect_transport(http_post_json(server.agent(), "ftp://127.0.0.1/x", std::span(none, 0), test::json("{}")), "ftp");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpPostJson, CertificateVariablesOfTheEnvironmentAddNoTrust) {
  ProviderServer server({Reply::json("{}")});
  const std::string ca_file = test::TestCertificates::get().ca_file;
  // The CA alone in a folder under its hash name, the form SSL_CERT_DIR takes.
  const std::filesystem::path ca_dir = test::make_temp_dir();
  const test::DirRemover remove_ca_dir{ca_dir};
  std::filesystem::copy_file(ca_file, ca_dir / "ca.pem");
  test::run_program({"openssl", "rehash", ca_dir.string()});
  const std::pair<const char*, std::string> variables[] = {
      {"SSL_CERT_FILE", ca_file}, {"SSL_CERT_DIR", ca_dir.string()}, {"CURL_CA_BUNDLE", ca_file}};
  const HttpHeader* none = nullptr;
  for (const auto& [name, value] : variables) {
    ::setenv(name, value.c_str(), 1);
    const auto reply = http_post_json(HttpAgent(llm_http_limits(120)), server.url("/v1"), std::span(none, 0),
                                      test::json("{}"));
    ::unsetenv(name);
    ASSERT_FALSE(reply.has_value()) << name;
    EXPECT_EQ(reply.error().kind, LlmClientError::Kind::Transport) << name << ": " << reply.error().display();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPostJson, HeaderLineBreaksAreRefusedBeforeAnythingIsSent) {
  ProviderServer server({Reply::json("{}")});
  const std::vector<std::vector<HttpHeader>> cases = {
      {{"authorization", "Bearer abc\r\nX-Injected: yes"}},
      {{"authorization", "Bearer abc\nX-Injected: yes"}},
      {{"x-api-key", std::string_view("abc\0def", 7)}},
      {{"x-bad\r\nx-injected", "yes"}},
  };
  for (const auto& headers : cases) {
    auto reply = post(server, server.agent(), headers);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, LlmClientError::Kind::Transport);
    EXPECT_EQ(reply.error().message.find("abc"), std::string::npos) << reply.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPostJson, TheProxyVariablesChooseTheProxyAsLibcurlReadsThem) {
  // The "proxy" is a plain HTTP server: a request sent through it arrives
  // with the whole URL as its target; one sent directly finds no server.
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;  // "{proxy}": the proxy's URL
    bool through_proxy;
  };
  const Case cases[] = {
      {{{"http_proxy", "{proxy}"}}, true},
      {{{"HTTP_PROXY", "{proxy}"}}, false},  // never read for http
      {{{"ALL_PROXY", "{proxy}"}}, true},
      {{{"all_proxy", "{proxy}"}, {"http_proxy", ""}}, true},  // empty counts as unset
      {{{"http_proxy", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"http_proxy", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"https_proxy", "{proxy}"}}, false},
      {{}, false},
  };
  const HttpHeader* none = nullptr;
  for (const Case& c : cases) {
    ProviderServer proxy({Reply::json(R"({"proxied":1})")}, ProviderServer::Scheme::Http);
    for (const auto& [name, value] : c.variables) {
      ::setenv(name, std::string_view(value) == "{proxy}" ? proxy.base().c_str() : value, 1);
    }
    const auto reply = http_post_json(HttpAgent(llm_http_limits(120)), target, std::span(none, 0), test::json("{}"));
    for (const auto& [name, value] : c.variables) ::unsetenv(name);
    const std::string what = c.variables.empty() ? "none" : c.variables.front().first;
    if (c.through_proxy) {
      ASSERT_TRUE(reply.has_value()) << what << ": " << reply.error().display();
      ASSERT_EQ(proxy.requests().size(), 1u) << what;
      EXPECT_EQ(proxy.requests()[0].path, target) << what;
    } else {
      EXPECT_FALSE(reply.has_value()) << what;
      EXPECT_TRUE(proxy.requests().empty()) << what;
    }
  }
}

TEST(HttpPostJson, PlainHttpServesTheSameScenarios) {
  ProviderServer server({Reply::json(R"({"plain":1})")}, ProviderServer::Scheme::Http);
  auto reply = post(server, server.agent());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(compact_json(*reply), R"({"plain":1})");
}

}  // namespace
}  // namespace orvanta::llm
