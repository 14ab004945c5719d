// Test support: environment variables changed for one test and put back after.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace brisvane::testing {

// Every variable set or unset through it gets its earlier value (or absence)
// back when it is destroyed.
class ScopedEnvironment {
public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace brisvane::testing
