// A registry store of its own for each test: a fresh file in a fresh temporary folder, made the
// current store for the test's duration. The tests that need it run where the registry is a
// store file (POSIX); on Windows they are skipped rather than run against the system registry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Registry.h"

namespace ql::testing {

class ScratchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::DefaultRegistryStorePath().empty())
      GTEST_SKIP() << "the system registry is not a store file here";
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("ql_registry_" + std::to_string(rd()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    storePath_ = (dir_ / "registry.db").string();
    platform::SetRegistryStorePath(storePath_);
  }

  void TearDown() override {
    platform::SetRegistryStorePath("");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Makes another file the current store (and back again with storePath_).
  void UseStore(const std::string& path) { platform::SetRegistryStorePath(path); }

  std::filesystem::path dir_;
  std::string storePath_;
};

}  // namespace ql::testing
