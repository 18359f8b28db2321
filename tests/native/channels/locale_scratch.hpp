// A scratch directory for locale rings. A ring names its shared memory after the
// final component of its path, so the paths here begin with the directory's own
// name, which no other run shares; and what a child killed holding a ring left in
// /dev/shm under those names goes with the directory.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "test_support.hpp"

namespace quenlor::testing {

class LocaleScratch : public ScratchDir {
 public:
  ~LocaleScratch() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().starts_with("quenlor_locale_" + own() + "-")) {
        std::filesystem::remove(e.path(), ec);
      }
    }
  }
  // A path here whose final component is this directory's name, "-" and `name`.
  std::string ring_path(const std::string& name) const { return file(own() + "-" + name); }

 private:
  std::string own() const { return std::filesystem::path(path()).filename().string(); }
};

}  // namespace quenlor::testing
