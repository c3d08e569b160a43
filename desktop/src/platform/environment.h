// The process environment behind a small interface, so that tests hand the
// code a map of their own instead of calling setenv while threads run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's raw value (any bytes), or none when it is absent.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// Reads the real process environment. The program never writes it.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

const Environment& process_environment();

// A fixed set of variables, for tests and for the headless driver.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace kestrune::platform
