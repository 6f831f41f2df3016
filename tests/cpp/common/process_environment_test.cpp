// Reads of the environment: every one inside the installed gate, the first
// entry of a name, whole names only.
#include "common/process_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvanta {
namespace {

// Depth of gate calls now running: 1 while a read is inside the gate, 0 outside it.
int g_inside = 0;
int g_gated_reads = 0;

// The count goes up before the read and down after it, so a callback run by the read can see that
// it is inside.
void counting_gate(void (*read)(void*), void* context) {
  ++g_inside;
  ++g_gated_reads;
  read(context);
  --g_inside;
}

TEST(ProcessEnvironment, EveryReadRunsInsideTheGate) {
  ::setenv("ORVANTA_ENV_TEST", "value=with=signs", 1);
  ::setenv("ORVANTA_ENV_TEST_LONGER", "other", 1);
  install_environment_gate(&counting_gate);
  g_gated_reads = 0;
  int entries = 0;
  bool inside_for_each = true;
  for_each_environment_entry([&](std::string_view) {
    ++entries;
    inside_for_each = inside_for_each && g_inside == 1;
  });
  EXPECT_GT(entries, 0);
  EXPECT_TRUE(inside_for_each);
  // The value runs from the first '=' to the end, later '=' signs included.
  // ORVANTA_ENV_TEST_LONGER starts with the same letters and must not be taken for this name.
  EXPECT_EQ(environment_variable("ORVANTA_ENV_TEST"), "value=with=signs");
  const std::optional<SecretBuffer> secret = secret_environment_variable("ORVANTA_ENV_TEST_LONGER");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()), "other");
  // One gate call each for the walk over the entries, the plain lookup and the secret lookup.
  EXPECT_EQ(g_gated_reads, 3);
  install_environment_gate(nullptr);
  ::unsetenv("ORVANTA_ENV_TEST");
  ::unsetenv("ORVANTA_ENV_TEST_LONGER");

  // The last name is five bytes with its NUL; a lookup that stopped at the NUL would find PATH.
  const std::string_view names[] = {"ORVANTA_ENV_TES", "", "ORVANTA_ENV_TEST=value", std::string_view("PATH\0", 5)};
  for (std::string_view name : names) {
    EXPECT_EQ(environment_variable(name), std::nullopt) << name;
  }
  EXPECT_EQ(entry_value("PATH=", "PATH"), "");
  EXPECT_EQ(entry_value("PATHS=/x", "PATH"), std::nullopt);
  EXPECT_EQ(entry_value("PATH", "PATH"), std::nullopt);
}

}  // namespace
}  // namespace orvanta
