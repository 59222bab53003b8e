#pragma once
// A temporary directory for the store tests.
#include "testing/temp_dir.hpp"

namespace velora::store {

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-store") {}
};

}  // namespace velora::store
