// What a finished span carries from the caller to the exporter, and the
// exporter seam the batching processor drives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace orvane::tracing {

using AttributeValue = std::variant<std::string, bool, int64_t>;

struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

// Who produced the spans: attributes such as service.name, and the
// semantic-conventions schema they follow ("" when none is declared).
struct Resource {
  std::vector<Attribute> attributes;
  std::string schema_url;
  bool operator==(const Resource&) const = default;
};

// The attributes this tracing layer itself declares (telemetry.sdk.*), with no schema URL.
Resource DefaultResource();

// Attributes of `update` win over those of `base` with the same key. When both
// declare different schema URLs the result has none and schema_conflict (when
// given) is set; the attributes are merged all the same.
Resource MergeResources(const Resource& base, const Resource& update, bool* schema_conflict = nullptr);

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool Valid() const;
  std::string Hex() const;  // 32 lower-case hex digits
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool Valid() const;
  std::string Hex() const;  // 16 lower-case hex digits
  bool operator==(const SpanId&) const = default;
};

// Identifies a span; what a child needs from its parent. An invalid
// (all-zero) context as parent makes a root span.
struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  bool Valid() const { return trace_id.Valid() && span_id.Valid(); }
};

// Numbered as on the wire.
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct Event {
  std::string name;
  uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

struct SpanData {
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  std::string name;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;  // kept for kError only
  std::string scope;           // the name of the tracer that started it
  std::shared_ptr<const Resource> resource;
};

// Where batches of finished spans go. Export is only ever called from the
// processor's export thread, one batch at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Must give up once `timeout` has passed.
  virtual errors::Status Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) = 0;
  virtual void Shutdown() {}
};

}  // namespace orvane::tracing
