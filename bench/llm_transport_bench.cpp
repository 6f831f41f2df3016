// Per-call cost of the LLM HTTP transport: 1,000 sequential completions of
// the OpenAI-wire client against the loopback provider server
// (tests/support/provider_server.py), each on its own connection, reply
// about 2 KB, over plain HTTP and over HTTPS; beside Python's standard-library
// http.client (bench/llm_transport_peer.py) posting the same body to the same
// server, also with a new connection per call. Target: our per-call time no
// worse than Python's. The HTTPS-minus-HTTP difference is the TLS handshake
// cost per call, shown for both.
//
// Run from the checkout root, or with ORVANTA_SOURCE_DIR set to it; needs the
// openssl command (for the test CA) and /usr/bin/python3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "../tests/cpp/llm/provider_server.h"
#include "bench_peer.h"
#include "llm/openai_client.h"
#include "llm/provider_selection.h"

namespace {

using namespace orvanta::llm;
using orvanta::llm::test::ProviderServer;
using orvanta::llm::test::Reply;

constexpr int kCalls = 1000;

std::string two_kb_reply() {
  return R"({"id":"chatcmpl-b","object":"chat.completion","created":1,"model":"gpt-4o-mini",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(1900, 'a') +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":480,"total_tokens":492}})";
}

CompletionRequest bench_request() {
  CompletionRequest r;
  r.messages = {ChatMessage::system("You are terse."), ChatMessage::user("Write 2 KB of the letter a.")};
  r.max_tokens = 600;
  r.temperature = 0.2f;
  return r;
}

struct Servers {
  std::unique_ptr<ProviderServer> http, https;
};

Servers& servers() {
  static Servers s = [] {
    Servers made;
    made.http = std::make_unique<ProviderServer>(std::vector<Reply>{Reply::json(two_kb_reply())},
                                                 ProviderServer::Scheme::Http);
    made.https = std::make_unique<ProviderServer>(std::vector<Reply>{Reply::json(two_kb_reply())});
    return made;
  }();
  return s;
}

OpenAiClient client_for(const ProviderServer& server) {
  orvanta::SecretBuffer key(std::span(reinterpret_cast<const std::uint8_t*>("bench-key"), 9));
  return OpenAiClient(provider_wire("openai", "gpt-4o-mini", std::move(key), server.url("/v1")), server.agent());
}

void run_completions(benchmark::State& state, const ProviderServer& server) {
  const OpenAiClient client = client_for(server);
  const CompletionRequest request = bench_request();
  for (auto _ : state) {
    auto response = client.complete(request);
    if (!response) {
      state.SkipWithError(response.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(response->content.size());
  }
}

void BM_CompletionHttp(benchmark::State& state) { run_completions(state, *servers().http); }
void BM_CompletionHttps(benchmark::State& state) { run_completions(state, *servers().https); }
BENCHMARK(BM_CompletionHttp)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionHttps)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

// Microseconds per call of the Python peer against `server`, posting the body
// our client sent.
double python_us_per_call(const ProviderServer& server) {
  const auto log = server.requests();
  if (log.empty()) return 0;
  const std::string body_file = std::filesystem::temp_directory_path() / "orvanta-llm-bench-body.json";
  std::ofstream(body_file) << log.front().body;
  std::string command = "/usr/bin/python3 " + std::string(std::getenv("ORVANTA_SOURCE_DIR")) +
                        "/bench/llm_transport_peer.py --url " + server.url("/v1/chat/completions") +
                        " --body " + body_file + " --count " + std::to_string(kCalls) + " --cafile " +
                        orvanta::llm::test::TestCertificates::get().ca_file;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double ns = 0;
  if (std::fscanf(pipe, "%lf", &ns) != 1) ns = 0;
  pclose(pipe);
  std::filesystem::remove(body_file);
  return ns / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORVANTA_SOURCE_DIR") == nullptr) setenv("ORVANTA_SOURCE_DIR", ".", 1);
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours_http = reporter.time_of("BM_CompletionHttp/iterations:1000");
  const double ours_https = reporter.time_of("BM_CompletionHttps/iterations:1000");
  const double py_http = python_us_per_call(*servers().http);
  const double py_https = python_us_per_call(*servers().https);
  std::printf("per call, us    ours      python    python/ours\n");
  std::printf("http          %8.1f  %8.1f  %6.2f\n", ours_http, py_http, ours_http > 0 ? py_http / ours_http : 0);
  std::printf("https         %8.1f  %8.1f  %6.2f\n", ours_https, py_https, ours_https > 0 ? py_https / ours_https : 0);
  std::printf("TLS handshake %8.1f  %8.1f  (https - http)\n", ours_https - ours_http, py_https - py_http);
  benchmark::Shutdown();
  return 0;
}
