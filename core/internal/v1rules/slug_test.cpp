// Zone IDs from names: what is kept, what joins, and the fallback ID.
#include "v1rules/slug.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velora::v1rules {
namespace {

TEST(ZoneSlug, IDsFromNames) {
  struct Case {
    std::string name, id;
  } cases[] = {
      {"  Main Hall_2  ", "main-hall-2"},
      {"Café  Bar", "caf--bar"},
      {"--Front--", "front"},
      {"ÉTAGE 3", "tage-3"},
  };
  for (const auto& tc : cases) EXPECT_EQ(slug(tc.name), tc.id) << tc.name;
  for (std::string name : {"!!!", "", "  ", "- _"}) {
    std::string id = slug(name);
    EXPECT_EQ(id.rfind("zone_", 0), 0u) << name;
    EXPECT_EQ(id.size(), 5u + 16u) << name;
  }
}

}  // namespace
}  // namespace velora::v1rules
