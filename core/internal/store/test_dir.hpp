#pragma once
// A temporary directory for the store tests, and a fresh opening of a file
// store's file while its store still holds the folder.
#include <filesystem>
#include <memory>
#include <string>

#include "store/mem_store.hpp"
#include "testing/temp_dir.hpp"

namespace velora::store {

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-store") {}
};

// A store opened on a copy of dataDir's "store.json": what a new opening of
// the file shows, while the store on dataDir keeps the folder's lock. The
// copy's folder lives as long as the store.
inline std::shared_ptr<MemStore> openCopy(const std::string& dataDir) {
  auto copy = std::make_shared<TempDir>();
  std::filesystem::copy_file(std::filesystem::path(dataDir) / "store.json", copy->file("store.json"));
  std::shared_ptr<MemStore> s = NewMemStore(copy->path());
  return std::shared_ptr<MemStore>(s.get(), [s, copy](MemStore*) mutable {
    s.reset();
    copy.reset();
  });
}

}  // namespace velora::store
