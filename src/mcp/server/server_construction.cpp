// McpServer::from_options: the start-up of the MCP server, step by step, and
// the mock embedder's warning.
#include "mcp/server/server_construction.h"


#include <fmt/core.h>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/process_environment.h"
#include "common/secret_buffer.h"
#include "common/secret_env_names.h"
#include "common/storage_error.h"
#include "core/database_builder.h"
#include "core/unfinished_create.h"
#include "core/database_core.h"
#include "crypto/passphrase_kdf.h"
#include "mcp/server/diagnostic_line.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/server_options.h"
#include "mcp/server/stdio/serve_stdio.h"
#include "mem/engine.h"
#include "mem/memory_error.h"
#include "mem/mock_models.h"
#include "sql/value/utf8.h"
#include "sql/value/value_cast.h"

namespace orvanta::mcp {

namespace {

// Passed explicitly to ServeConfig, so this value, not the record's equal default, governs the
// connection started here.
constexpr std::uint64_t kFrameLimit = 10485760;
// Used only when the region does not exist yet; an existing region brings its own dimension.
constexpr std::uint64_t kNewRegionDim = 256;

// The bare unexpected converts to a Result of any value type, so one helper serves the steps that
// return nothing, a passphrase, a database or an embedder.
std::unexpected<std::string> construction_failure(std::string message) {
  return std::unexpected(std::move(message));
}

// Only the test trims: a path of two spaces is blank, while a path with a leading space passes and
// is used with that space.
bool is_blank_option(std::string_view text) { return sql::trim_unicode_space(text).empty(); }

// The metric as the warning prints it.
std::string_view printed_metric(mem::EmbeddingMetric metric) {
  switch (metric) {
    case mem::EmbeddingMetric::Cosine:
      return "Cosine";
    case mem::EmbeddingMetric::L2:
      return "L2";
    case mem::EmbeddingMetric::Inner:
      return "InnerProduct";
  }
  // Reached only for a value outside the enumerators.
  return "Cosine";
}

// Steps 1 to 9: the options alone, before anything is read or opened.
Result<void, std::string> check_options(const McpServerOptions& options) {
  // The first failing check decides the message, so with both the path and the region blank the
  // user hears about --db.
  if (is_blank_option(options.db_path)) return construction_failure("--db needs a non-empty path");
  if (is_blank_option(options.region))
    return construction_failure("--region needs a non-empty name");
  if (options.tool_rate_limit == 0)
    return construction_failure("--tool-rate-limit must be a positive integer");
  if (is_blank_option(options.embedder))
    return construction_failure("--embedder needs a non-empty name");
  // An absent option passes; one that is present but blank fails. These checks precede the
  // refusals below, so a blank --model-dir is reported as an empty path and not as a missing build
  // feature.
  if (options.model_dir && is_blank_option(*options.model_dir))
    return construction_failure("--model-dir needs a non-empty path");
  if (options.models_dir && is_blank_option(*options.models_dir))
    return construction_failure("--models-dir needs a non-empty path");
  if (options.reranker_dir && is_blank_option(*options.reranker_dir)) {
    return construction_failure("--reranker-dir needs a non-empty path");
  }
  if (options.reranker && is_blank_option(*options.reranker))
    return construction_failure("--reranker needs a non-empty name");
  if (options.model_dir || options.reranker_dir || options.reranker) {
    return construction_failure(
        "--model-dir, --reranker and --reranker-dir need a build with semantic embeddings and "
        "reranking");
  }
  if (options.models_dir)
    return construction_failure("--models-dir needs a build with model download support");
  // The name is trimmed before the exact comparison, so " mock " is accepted but "Mock" is
  // refused.
  const std::string_view embedder = sql::trim_unicode_space(options.embedder);
  if (embedder != "mock") {
    return construction_failure(fmt::format(
        "embedder '{}' needs a build with semantic embeddings (or model downloads); only the mock "
        "embedder is available",
        embedder));
  }
  return {};
}

// Step 10: the passphrase, byte for byte, in a buffer that wipes itself.
Result<SecretBuffer, std::string> read_passphrase() {
  std::optional<SecretBuffer> value = secret_environment_variable(kPassphraseEnvName);
  // An unset variable and one that is not valid UTF-8 share this message. The value is not
  // trimmed, so spaces around the passphrase are part of it.
  if (!value || !sql::is_valid_utf8(value->span()))
    return construction_failure("set ORVANTA_KEY to the database passphrase");
  if (value->empty()) return construction_failure("ORVANTA_KEY must not be empty");
  return std::move(*value);
}

// Steps 11 and 12: opens the database at the path, or creates it when the
// path has no file-system metadata or holds only the remains of a create
// that never finished (which the create replaces). The passphrase is wiped when `passphrase`
// goes out of scope in the caller, whatever happened here.
Result<std::shared_ptr<DatabaseCore>, std::string> open_database(const McpServerOptions& options,
                                                                 const SecretBuffer& passphrase) {
  DatabaseBuilder builder(options.db_path);
  // The builder receives a span over the caller's buffer, which stays alive until this function
  // has returned.
  builder.passphrase(passphrase.span());
  builder.argon2_profile = Argon2Profile::Iot;
  builder.region_keys = options.region_encrypted;
  // Either branch consumes the builder, so every setting has to be made above this line.
  auto core = path_awaits_create(options.db_path) ? std::move(builder).create()
                                                 : std::move(builder).open();
  if (!core)
    return construction_failure(
        fmt::format("open database {}: {}", options.db_path, core.error().message()));
  return std::move(*core);
}

}  // namespace

Result<std::shared_ptr<mem::Embedder>, std::string> warn_mock_embedder(mem::Memory& memory,
                                                                       const std::string& region) {
  auto identity = memory.region(region);
  // The outer result tells whether the region could be inspected; the inner optional, read further
  // down, tells whether it exists. A missing region is therefore not an error here.
  if (!identity) {
    // Only an encrypted region needs the region keys that plaintext mode
    // leaves closed.
    const auto* storage = identity.error().get_if<mem::MemoryError::Storage>();
    // The pointer is null when the error is not a storage error. Other storage errors fall through
    // to the general message below.
    if (storage != nullptr && storage->error.is<StorageError::RegionKeysDisabled>())
      return construction_failure(fmt::format(
          "inspect region '{}': the region is encrypted, and --region-mode plaintext opens the "
          "database without its region keys; start the server with --region-mode encrypted to "
          "serve it",
          region));
    return construction_failure(
        fmt::format("inspect region '{}': {}", region, identity.error().message()));
  }
  // The embedder takes the shape of the stored region: one with dimension 384 and metric L2 gives
  // a mock of 384 and L2, while a missing region gives 256 and Cosine.
  const std::uint64_t dim = *identity ? (*identity)->dim : kNewRegionDim;
  const mem::EmbeddingMetric metric =
      *identity ? (*identity)->metric : mem::EmbeddingMetric::Cosine;
  write_diagnostic_line(fmt::format(
      "WARNING mock embedder (dim={}, metric={}) - keyword-only recall, not semantic. For semantic "
      "recall run `orvantadb-mcp pull e5-large`, then restart with --embedder e5-large (or pass "
      "--model-dir to a local model).",
      dim, printed_metric(metric)));
  return std::make_shared<mem::MockEmbedder>(dim, metric);
}

// Covers the server's whole run, not just its construction: success is returned after serve_stdio
// has returned, and a failure at any step ends the start-up with that step's message.
Result<void, std::string> McpServer::from_options(const McpServerOptions& options) {
  // Runs first so that a bad option is reported before the environment is read or the database is
  // touched.
  if (auto checked = check_options(options); !checked) return checked;
  // Declared outside the block so that the database outlives the passphrase, which is needed only
  // to open it.
  std::shared_ptr<DatabaseCore> core;
  {
    auto passphrase = read_passphrase();
    if (!passphrase) return std::unexpected(std::move(passphrase).error());
    // A failed open returns from inside the block, so the buffer is destroyed on that path too.
    core = ORV_TRY(open_database(options, *passphrase));
  }  // step 13: the passphrase buffer is wiped here

  auto opened = mem::Memory::open(std::move(core));
  if (!opened)
    return construction_failure(fmt::format("open memory engine: {}", opened.error().message()));
  auto server = std::make_shared<McpServer>(std::move(*opened));

  // Must run before the region is attached below: it looks up the shape of an existing region, and
  // attaching may create the region with the embedder's shape.
  auto embedder = ORV_TRY(warn_mock_embedder(server->memory(), options.region));
  // The same flag set region_keys on the builder, so an encrypted region is attached only to a
  // database opened with region keys requested.
  if (options.region_encrypted) {
    auto attached = server->memory().create_encrypted_region(options.region, std::move(embedder));
    if (!attached) {
      return construction_failure(fmt::format("attach encrypted region '{}': {}", options.region,
                                              attached.error().message()));
    }
  } else {
    auto attached = server->memory().create_region(options.region, std::move(embedder));
    if (!attached) {
      return construction_failure(
          fmt::format("attach region '{}': {}", options.region, attached.error().message()));
    }
  }
  // Written once the region is attached, so the line does not appear after a failed start-up.
  // Diagnostics stay off standard output, which carries the protocol messages on a stdio
  // connection.
  write_diagnostic_line(fmt::format("serving region '{}' ({}, embedder={}) from {} (MCP stdio)",
                                    options.region,
                                    options.region_encrypted ? "encrypted" : "plaintext",
                                    sql::trim_unicode_space(options.embedder), options.db_path));

  // The values are matched by position and must follow the field order of ServeConfig.
  // check_options has already refused a rate limit of 0, which the record rules out.
  const ServeConfig config{kFrameLimit, options.tool_rate_limit,
                           options.allow_protected_memory_erasure};
  auto served = serve_stdio(std::move(server), options.region, config);
  if (!served) return construction_failure(fmt::format("serve: {}", served.error()));
  return {};
}

}  // namespace orvanta::mcp
