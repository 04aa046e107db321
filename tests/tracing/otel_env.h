// Sets OTEL_* variables for one test and puts the previous values back after
// it; every variable the exporter reads starts out unset, so a value in the
// developer's own environment cannot leak into a test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.h"

namespace orvane::testsupport {

class OtelEnv {
 public:
  OtelEnv() {
    for (const char* n : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                          "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
                          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                          "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                          "OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES"})
      Unset(n);
  }
  ~OtelEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) testsupport::SetEnv(it->first.c_str(), it->second->c_str());
      else testsupport::SetEnv(it->first.c_str(), std::nullopt);
    }
  }
  OtelEnv(const OtelEnv&) = delete;
  OtelEnv& operator=(const OtelEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    save(name);
    testsupport::SetEnv(name.c_str(), value.c_str());
  }
  void Unset(const std::string& name) {
    save(name);
    testsupport::SetEnv(name.c_str(), std::nullopt);
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::testsupport
