// mem_evict: removes the atoms one eviction policy selects. purge_region
// wipes the whole region, immutable atoms included, and is guarded by the
// server's opt-in and the exact region name.

#include <cmath>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/engine.h"
#include "mem/lifecycle/eviction.h"

namespace orvanta::mcp {

// Named apart: the layer is compiled in batches of files.
namespace evict_tool {
namespace {

using sql::JsonObject;
using sql::JsonValue;
using Presence = ArgumentField::Presence;

// decode_evict_args casts the position of the matched variant to this enum, so the enumerators
// must keep the order of its `variants` table: low_importance sits at position 3 there and
// LowImportance has the value 3. Reordering one list alone would run another eviction than the one
// the caller named.
enum class Policy : std::uint8_t { Stale, Lru, Expired, LowImportance, PurgeRegion, PredicateMatch };

// Every variant's fields; only the chosen variant's are set.
struct EvictArgs {
  Policy policy = Policy::Expired;
  std::int64_t older_than_micros = 0;
  float keep_fraction = 0;
  float importance_threshold = 0;
  float confidence_threshold = 0;
  std::optional<std::string> confirm_region;
  // Filled for predicate_match alone. check_policy reads it as an object only under that policy,
  // and to_policy moves it out.
  JsonValue predicate;
};

// Decodes only; whether the number is finite and in range is left to check_policy, because the
// bounds differ between the fields that share this decoder.
Decoded<float> decode_threshold(const JsonValue& v) { return decode_f32(v, NumberNaming::Value); }

// Each table binds a decoder to a member of the local `a`, so decoding has to finish before `a` is
// returned. The `policy` tag selects the table to apply, and members belonging to other variants
// keep their defaults.
Result<EvictArgs, DecodeError> decode_evict_args(JsonValue& arguments) {
  EvictArgs a;
  const ArgumentField stale[] = {
      {"older_than_micros", Presence::Required,
       decode_into(a.older_than_micros,
                   [](const JsonValue& v) { return decode_safe_integer(v, NumberNaming::Value); })},
  };
  const ArgumentField lru[] = {
      {"keep_fraction", Presence::Required, decode_into(a.keep_fraction, decode_threshold)},
  };
  const ArgumentField low_importance[] = {
      {"importance_threshold", Presence::Required,
       decode_into(a.importance_threshold, decode_threshold)},
      {"confidence_threshold", Presence::Required,
       decode_into(a.confidence_threshold, decode_threshold)},
  };
  const ArgumentField purge[] = {
      {"confirm_region", Presence::Required,
       decode_into(a.confirm_region,
                   [](const JsonValue& v) { return decode_string(v, NumberNaming::Value); })},
  };
  const ArgumentField predicate[] = {
      {"predicate", Presence::Required,
       decode_into(a.predicate, [](JsonValue& v) { return decode_map(v, NumberNaming::Value); })},
  };
  // `expired` has an empty field list because it takes nothing besides the tag. A new policy needs
  // an entry here, an enumerator at the same position, a case in both switches below and an
  // alternative in input_schema.
  const ArgumentVariant variants[] = {
      {"stale", stale},   {"lru", lru},           {"expired", {}}, {"low_importance", low_importance},
      {"purge_region", purge}, {"predicate_match", predicate},
  };
  a.policy = static_cast<Policy>(ORV_TRY(decode_tagged_arguments(arguments, "policy", variants)));
  return a;
}

// Looks only at the chosen policy's fields, since the rest still hold defaults that would fail
// their own rules: under `lru`, older_than_micros is 0, which the stale case refuses.
Result<void, McpToolError> check_policy(const ToolContext& context, const EvictArgs& a) {
  switch (a.policy) {
    case Policy::Stale:
      if (a.older_than_micros < 1) return refuse_arguments("older_than_micros must be positive");
      break;
    case Policy::Lru:
      // The range is tested in the positive and then negated, so a NaN, which fails every ordered
      // comparison, is refused too. 0 is refused, while 0.25 and 1 pass.
      if (!(std::isfinite(a.keep_fraction) && a.keep_fraction > 0 && a.keep_fraction <= 1))
        return refuse_arguments("keep_fraction must be finite and greater than 0 through 1");
      break;
    case Policy::Expired: break;
    case Policy::LowImportance:
      // importance_threshold may be any finite number, negative ones included;
      // confidence_threshold must lie in 0 through 1, both ends allowed, and NaN is refused for
      // either.
      if (!std::isfinite(a.importance_threshold) ||
          !(a.confidence_threshold >= 0 && a.confidence_threshold <= 1))
        return refuse_arguments(
            "thresholds must be finite and confidence_threshold must be between 0 and 1");
      break;
    case Policy::PurgeRegion:
      // This is the last point where the confirmation is available: to_policy builds a PurgeRegion
      // without the name, so the engine call cannot compare it again.
      return check_protected_erasure(context, a.confirm_region, "purge_region");
    case Policy::PredicateMatch:
      // An empty object is refused in every region, whereas the JSONB check runs only for a
      // plaintext one.
      if (a.predicate.as_object().size() == 0)
        return refuse_arguments("predicate must contain at least one property");
      if (plaintext_region(context)) return check_jsonb_argument(a.predicate, "predicate");
      break;
  }
  return {};
}

// Moves the predicate out of `a`, so it must run after check_policy and only once for the same
// arguments.
mem::EvictionPolicy to_policy(EvictArgs& a) {
  using P = mem::EvictionPolicy;
  switch (a.policy) {
    case Policy::Stale: return P{P::Stale{a.older_than_micros}};
    case Policy::Lru: return P{P::Lru{a.keep_fraction}};
    case Policy::Expired: return P{P::Expired{}};
    case Policy::LowImportance:
      return P{P::LowImportance{a.importance_threshold, a.confidence_threshold}};
    case Policy::PurgeRegion: return P{P::PurgeRegion{}};
    case Policy::PredicateMatch: return P{P::PredicateMatch{std::move(a.predicate)}};
  }
  // Reached only if `policy` holds a value outside the enumerators; the switch returns for each of
  // them.
  return P{P::Expired{}};
}

// Adds the `policy` constant to the properties but not to `required`, so callers have to list
// "policy" there themselves.
JsonValue policy_alternative(std::string_view policy, JsonObject properties,
                             std::initializer_list<std::string_view> required) {
  JsonObject tag;
  tag.insert_or_assign("const", json_string(policy));
  properties.insert_or_assign("policy", JsonValue::object(std::move(tag)));
  return object_schema(std::move(properties), required);
}

JsonValue number_schema(std::string_view lower, std::int64_t lower_bound, std::int64_t maximum) {
  JsonValue schema = type_schema("number");
  schema.as_object().insert_or_assign(std::string(lower), json_integer(lower_bound));
  schema.as_object().insert_or_assign("maximum", json_integer(maximum));
  return schema;
}

// `oneOf` demands exactly one match, which the distinct `policy` constants make possible. The
// limits restate those of check_policy, and call() does not consult this schema, so a changed
// limit has to be changed in both places.
JsonValue input_schema() {
  JsonValue::Array one_of;
  JsonObject stale;
  JsonValue age = type_schema("integer");
  age.as_object().insert_or_assign("minimum", json_integer(1));
  age.as_object().insert_or_assign("maximum", json_integer(kJsonSafeIntegerMax));
  stale.insert_or_assign("older_than_micros", std::move(age));
  one_of.push_back(policy_alternative("stale", std::move(stale), {"policy", "older_than_micros"}));
  JsonObject lru;
  lru.insert_or_assign("keep_fraction", number_schema("exclusiveMinimum", 0, 1));
  one_of.push_back(policy_alternative("lru", std::move(lru), {"policy", "keep_fraction"}));
  one_of.push_back(policy_alternative("expired", {}, {"policy"}));
  JsonObject low;
  low.insert_or_assign("importance_threshold", f32_schema());
  low.insert_or_assign("confidence_threshold", number_schema("minimum", 0, 1));
  one_of.push_back(policy_alternative("low_importance", std::move(low),
                                      {"policy", "importance_threshold", "confidence_threshold"}));
  JsonObject purge;
  // The schema can only ask for a non-empty string; the comparison with the region's name happens
  // in check_protected_erasure.
  JsonValue confirm = type_schema("string");
  confirm.as_object().insert_or_assign("minLength", json_integer(1));
  purge.insert_or_assign("confirm_region", described(std::move(confirm),
                                                     "must exactly equal the configured region"));
  one_of.push_back(
      policy_alternative("purge_region", std::move(purge), {"policy", "confirm_region"}));
  JsonObject match;
  JsonValue predicate = type_schema("object");
  predicate.as_object().insert_or_assign("minProperties", json_integer(1));
  match.insert_or_assign("predicate", std::move(predicate));
  one_of.push_back(
      policy_alternative("predicate_match", std::move(match), {"policy", "predicate"}));
  JsonValue schema = type_schema("object");
  schema.as_object().insert_or_assign("oneOf", JsonValue::array(std::move(one_of)));
  return schema;
}

JsonValue output_schema() {
  JsonValue removed = type_schema("integer");
  removed.as_object().insert_or_assign("minimum", json_integer(0));
  JsonObject p;
  p.insert_or_assign("removed", std::move(removed));
  return object_schema(std::move(p), {"removed"});
}

class MemEvict final : public McpTool {
 public:
  std::string_view name() const override { return "mem_evict"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        input_schema(), output_schema(), "mem_evict",
        "Selectively forget atoms in the configured region. On an encrypted region this is "
        "irreversible cryptographic erasure. `purge_region` also erases immutable atoms and "
        "requires both a server opt-in and exact region confirmation.",
        ToolAnnotations{false, true, false, false}};
  }

  // Decoding, policy checks and eviction run in that order, and each failure returns at once, so
  // nothing is evicted on arguments that were refused.
  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    auto decoded = decode_evict_args(arguments);
    if (!decoded) return refuse_arguments(std::move(decoded.error()));
    ORV_CHECK(check_policy(context, *decoded));
    auto removed = context.memory.evict(context.region, to_policy(*decoded));
    if (!removed) return tool_refusal(std::move(removed.error()));
    JsonObject out;
    out.insert_or_assign("removed", json_integer(static_cast<std::int64_t>(*removed)));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace
}  // namespace evict_tool

std::shared_ptr<const McpTool> make_mem_evict() { return std::make_shared<const evict_tool::MemEvict>(); }

}  // namespace orvanta::mcp
