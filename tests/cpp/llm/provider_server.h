// The loopback provider server (tests/support/provider_server.py) as a child
// process of a test: a scenario of replies in, the log of requests out; with
// TLS, a certificate for 127.0.0.1 signed by a CA made for this test process
// with the openssl command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "llm/http_agent.h"
#include "sql/json/json_text.h"

// POSIX leaves this declaration to the program; both spawn calls below pass it on, so a child gets
// the environment as it stands at that moment.
extern char** environ;

namespace orvanta::llm::test {

// Runs a program to its end; throws when it cannot start or fails.
inline void run_program(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, which must hold at least the program name and outlive the
  // spawn. The closing null ends the list for exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name such as openssl and returns its error number
  // directly, so rc is tested rather than errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is asked first and that case counts
  // as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

inline std::filesystem::path make_temp_dir() {
  // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern must
  // be a writable string; afterwards it holds the name of the new directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-llm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Deletes a directory tree at the end of its life. The error_code overload reports a failed
// removal through ec instead of throwing out of a destructor.
struct DirRemover {
  std::filesystem::path dir;
  ~DirRemover() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A CA and a server certificate for IP 127.0.0.1, made once per process.
struct TestCertificates {
  std::filesystem::path dir;
  std::string ca_file, cert_file, key_file;

  static const TestCertificates& get() {
    // The first call runs openssl three times; later calls return the same object, and concurrent
    // first calls wait for it. The remover is built second from its own copy of the path, so at
    // process exit it is destroyed first and takes the files with it.
    static const TestCertificates certs = make();
    static const DirRemover remover{certs.dir};
    return certs;
  }

 private:
  static TestCertificates make() {
    TestCertificates c;
    c.dir = make_temp_dir();
    const auto at = [&](const char* name) { return (c.dir / name).string(); };
    c.ca_file = at("ca.pem");
    c.cert_file = at("server.pem");
    c.key_file = at("server.key");
    // Shared by both key requests. The -nodes option leaves the private keys unencrypted, so
    // openssl asks for no passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = std::vector<std::string>{"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", at("ca.key"), "-out", c.ca_file, "-days", "2", "-subj", "/CN=orvanta test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    run_program(ca);
    auto csr = std::vector<std::string>{"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", c.key_file, "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
    run_program(csr);
    // The temporary stream closes at the end of the statement, so the extensions are on disk
    // before openssl reads them. The address has to be a subjectAltName of type IP, because
    // clients match an address in a URL against that and not against a DNS name.
    std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    // Signing a request does not copy extensions from it by default, hence the extfile. The
    // -CAcreateserial option makes the serial number file that a new CA does not have yet.
    run_program({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", c.ca_file, "-CAkey", at("ca.key"),
                 "-CAcreateserial", "-out", c.cert_file, "-days", "2", "-extfile", at("server.ext")});
    return c;
  }
};

// One reply of a scenario.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_is_base64 = false;
  bool gzip = false;
  double head_delay = 0;
  double trickle_secs = 0;
  std::optional<std::size_t> close_after;
  bool no_reply = false;

  // Sets the content type as the only header; the body is taken as finished JSON text and is not
  // checked.
  static Reply json(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"content-type", "application/json"}};
    return r;
  }

  // Appends one JSON object to out. Reply::json("{}") gives
  // {"status":200,"headers":[["content-type","application/json"]],"body":"{}","head_delay":0.000000,"trickle_secs":0.000000}.
  // The flags gzip and no_reply are written only when true.
  void write(std::string& out) const {
    using sql::append_json_string;
    out += "{\"status\":" + std::to_string(status) + ",\"headers\":[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i != 0) out += ',';
      out += '[';
      append_json_string(out, headers[i].first);
      out += ',';
      append_json_string(out, headers[i].second);
      out += ']';
    }
    // The flag only picks the member name; nothing is encoded here, so body must already hold
    // base64 text when it is set.
    out += body_is_base64 ? "],\"body_base64\":" : "],\"body\":";
    append_json_string(out, body);
    out += gzip ? ",\"gzip\":true" : "";
    // std::to_string writes six decimals: 0.05 becomes 0.050000, and a delay under half a
    // microsecond becomes zero.
    out += ",\"head_delay\":" + std::to_string(head_delay);
    out += ",\"trickle_secs\":" + std::to_string(trickle_secs);
    // Tests presence, not value, so a close_after of 0 is still written.
    if (close_after) out += ",\"close_after\":" + std::to_string(*close_after);
    out += no_reply ? ",\"no_reply\":true}" : "}";
  }
};

struct LoggedRequest {
  std::string method, path, version, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, arrival order
  std::uint64_t peer_port = 0;
  std::uint64_t request_on_connection = 0;

  // The values of every header named `name`.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // The comparison is exact, so name must be given in lower case. Repeated headers yield one
      // entry each in arrival order, and an absent header yields an empty list.
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// Owns the child process, its temporary directory and the read end of its stdout pipe, which is
// why copying is deleted. Construction returns only once the child has printed its port, so port()
// and url() are usable at once.
class ProviderServer {
 public:
  enum class Scheme { Http, Https };

  explicit ProviderServer(std::vector<Reply> replies, Scheme scheme = Scheme::Https) : scheme_(scheme) {
    // Loopback requests must not wander to a proxy named by the environment.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // This changes the environment of the whole test process and is not undone; the child
      // started below inherits the result.
      unsetenv(v);
    }
    dir_ = make_temp_dir();
    log_file_ = (dir_ / "requests.jsonl").string();
    const std::string scenario_file = (dir_ / "scenario.json").string();
    std::string scenario = "{\"replies\":[";
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (i != 0) scenario += ',';
      replies[i].write(scenario);
    }
    scenario += "]}";
    // The stream is a temporary, so the scenario is flushed and closed before start() hands its
    // path to the child.
    std::ofstream(scenario_file) << scenario;
    std::ofstream(log_file_).flush();
    start(scenario_file);
  }

  ProviderServer(const ProviderServer&) = delete;
  ProviderServer& operator=(const ProviderServer&) = delete;

  ~ProviderServer() {
    // The guard matters: kill with -1 would signal every process this one may signal. Waiting
    // before the removal below means the child has stopped writing to the directory by then.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string base() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The path is appended as it stands and base() has no trailing slash, so it should begin with
  // one.
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // An agent trusting the test CA, with the given limits.
  HttpAgent agent(HttpLimits limits = llm_http_limits(kDefaultLlmTimeoutSecs)) const {
    // The CA file is passed for either scheme, so the first agent of a plain HTTP server also
    // creates the certificates.
    return HttpAgent(limits, TestCertificates::get().ca_file);
  }

  // Reads the whole log again on each call and returns the requests in line order, so a later call
  // can return more. A line that is not JSON throws.
  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log_file_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      sql::CancelPoll poll;
      auto parsed = sql::json_parse_text(line, poll);
      if (!parsed) throw std::runtime_error("bad log line: " + line);
      const auto& o = parsed->as_object();
      LoggedRequest r;
      r.method = o.find("method")->as_string();
      r.path = o.find("path")->as_string();
      r.version = o.find("version")->as_string();
      r.body = o.find("body")->as_string();
      // Converting the number's own text keeps all 64 bits, which a detour through double would
      // not.
      r.peer_port = std::stoull(o.find("peer_port")->number_text());
      r.request_on_connection = std::stoull(o.find("request_on_connection")->number_text());
      for (const auto& h : o.find("headers")->as_array()) {
        r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void start(const std::string& scenario_file) {
    const char* root = std::getenv("ORVANTA_SOURCE_DIR");
    if (root == nullptr) throw std::runtime_error("set ORVANTA_SOURCE_DIR to the source tree");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(root) + "/tests/support/provider_server.py",
                                     "--scenario", scenario_file, "--log", log_file_};
    if (scheme_ == Scheme::Https) {
      // Called before the spawn, so the certificate and key exist when the child receives their
      // paths.
      const TestCertificates& certs = TestCertificates::get();
      argv.insert(argv.end(), {"--tls", certs.cert_file, certs.key_file});
    }
    std::vector<char*> args;
    // Pointers are taken only after the TLS arguments are in, since growing argv could move the
    // strings.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    // With O_CLOEXEC both pipe ends vanish in the child at exec; the copy that dup2 makes on
    // stdout does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read_line would see no end of file when the child
    // exits early and would wait out its timeout.
    close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start the provider server");
    // The first line of the child's stdout is the port number; stoi throws if it is not a number.
    port_ = std::stoi(read_line(20'000));
  }

  // Reads byte by byte and returns the line without its newline, leaving later output in the pipe.
  // The timeout applies to each byte, not to the whole line. A closed pipe wakes poll, and the
  // read of 0 bytes then reports the exit.
  std::string read_line(int timeout_ms) {
    std::string line;
    for (;;) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("the provider server did not start");
      char c = 0;
      if (read(out_fd_, &c, 1) != 1) throw std::runtime_error("the provider server exited");
      if (c == '\n') return line;
      line += c;
    }
  }

  Scheme scheme_;
  std::filesystem::path dir_;
  std::string log_file_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

}  // namespace orvanta::llm::test
