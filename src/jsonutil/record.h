// Records with a JSON form, encoded and decoded from one table per record:
// each row names a JSON key and the member that holds it, so a field is added
// or renamed in one place and the encoder and decoder cannot disagree.
//
// The rules every table follows:
// - the encoder writes the keys in the table's order; a row made with
//   OmitEmpty leaves out an empty value ("", 0, false, [], null, nullopt), and
//   an absent optional is never written;
// - the decoder ignores keys it does not know; a missing key or a null leaves
//   the member as it was (the zero value when decoding into a new record),
//   except for a raw optional value made with Field, where a present null is
//   kept (JSON-RPC tells "id": null from no id); a value of the wrong JSON
//   type is an error that names the record and the key, and the first one is
//   reported while the other fields are still read.
//
// A package declares a record's encoder and decoders in its header with
// ORVANE_JSON_RECORD(T) and defines them in its source with
// ORVANE_JSON_RECORD_DEFINE(T, table), where the table is made by Record().
// Members may be std::string, int64_t, bool, ordered_json (a raw value),
// another record, a std::vector of records, or a std::optional of any of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace orvane::jsonutil {

// One row of a record's table.
template <class R, class M>
struct FieldSpec {
  const char* key;
  M R::*member;
  bool omitEmpty;
  // The range a decoded integer must lie in.
  int64_t min;
  int64_t max;
};

// A field that is always written.
template <class R, class M>
constexpr FieldSpec<R, M> Field(const char* key, M R::*member) {
  return {key, member, false, INT64_MIN, INT64_MAX};
}

// A field left out of the encoding when it is empty.
template <class R, class M>
constexpr FieldSpec<R, M> OmitEmpty(const char* key, M R::*member) {
  return {key, member, true, INT64_MIN, INT64_MAX};
}

// An integer field, always written, whose decoded value must lie in
// [min, max]: a value outside is a decode error.
template <class R>
constexpr FieldSpec<R, int64_t> Ranged(const char* key, int64_t R::*member, int64_t min, int64_t max) {
  return {key, member, false, min, max};
}

// The upper bound of a time in a record, in Unix seconds (2100-01-01). The
// tool adds to such times and converts them to clock types counting
// nanoseconds: anything outside 1970..2100 is refused rather than overflowing
// that arithmetic.
inline constexpr int64_t kMaxUnixSeconds = 4102444800;

// A record's table: its name for error messages and its fields in order.
template <class R, class... F>
struct RecordSpec {
  const char* name;
  std::tuple<F...> fields;
};

template <class R, class... M>
constexpr RecordSpec<R, FieldSpec<R, M>...> Record(const char* name, FieldSpec<R, M>... fields) {
  return {name, {fields...}};
}

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class M>
bool isEmpty(const M& x) {
  if constexpr (IsOptional<M>::value) return !x || isEmpty(*x);
  else if constexpr (std::is_same_v<M, ordered_json>) return x.is_null();
  else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value) return x.empty();
  else if constexpr (std::is_arithmetic_v<M>) return x == M{};
  else return false;  // a nested record is always written
}

template <class M>
ordered_json toValue(const M& x) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> || std::is_same_v<M, bool> ||
                std::is_same_v<M, ordered_json>) {
    return ordered_json(x);
  } else if constexpr (IsOptional<M>::value) {
    return toValue(*x);
  } else if constexpr (IsVector<M>::value) {
    ordered_json a = ordered_json::array();
    for (const auto& item : x) a.push_back(toValue(item));
    return a;
  } else {
    return ToJson(x);  // a record with its own table, found by argument-dependent lookup
  }
}

template <class R, class M>
void put(ordered_json& j, const R& v, const FieldSpec<R, M>& f) {
  const M& x = v.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (!x) return;
  }
  if (f.omitEmpty && isEmpty(x)) return;
  j[f.key] = toValue(x);
}

// Decodes one present, non-null value into out; the error's text on failure.
template <class J, class M>
std::string decodeValue(const J& v, M& out, int64_t min, int64_t max) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return "expected a string";
    out = v.template get<std::string>();
  } else if constexpr (std::is_same_v<M, int64_t>) {
    if (!v.is_number_integer()) return "expected an integer";
    if (v.is_number_unsigned() && v.template get<uint64_t>() > uint64_t(INT64_MAX)) return "expected a 64-bit integer";
    const int64_t n = v.template get<int64_t>();
    if (n < min || n > max) return "expected an integer in range";
    out = n;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return "expected a boolean";
    out = v.template get<bool>();
  } else if constexpr (std::is_same_v<M, ordered_json>) {
    out = ordered_json(v);
  } else if constexpr (IsOptional<M>::value) {
    if (!out) out.emplace();
    return decodeValue(v, *out, min, max);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return "expected an array";
    out.clear();
    std::string first;
    for (const auto& item : v) {
      typename M::value_type t{};
      std::string e = decodeValue(item, t, min, max);
      if (first.empty()) first = std::move(e);
      out.push_back(std::move(t));
    }
    return first;
  } else {
    if (auto st = FromJson(v, out); !st) return st.error().message;
  }
  return {};
}

template <class J, class R, class M>
void get(const J& j, R& out, const FieldSpec<R, M>& f, std::string& err) {
  if (!j.is_object()) return;
  auto it = j.find(f.key);
  if (it == j.end()) return;
  if (it->is_null()) {
    if constexpr (std::is_same_v<M, std::optional<ordered_json>>) {
      if (!f.omitEmpty) (out.*f.member).emplace(nullptr);
    }
    return;
  }
  std::string e = decodeValue(*it, out.*f.member, f.min, f.max);
  if (!e.empty() && err.empty()) err = std::string("field ") + f.key + ": " + e;
}

}  // namespace record_detail

template <class R, class... F>
ordered_json EncodeRecord(const R& v, const RecordSpec<R, F...>& spec) {
  ordered_json j = ordered_json::object();
  std::apply([&](const auto&... f) { (record_detail::put(j, v, f), ...); }, spec.fields);
  return j;
}

// j must be an object or null (which leaves every field as it was).
template <class J, class R, class... F>
errors::Status DecodeRecord(const J& j, R& out, const RecordSpec<R, F...>& spec) {
  std::string err;
  if (!j.is_object() && !j.is_null()) err = "expected an object";
  std::apply([&](const auto&... f) { (record_detail::get(j, out, f, err), ...); }, spec.fields);
  if (err.empty()) return {};
  return errors::Fail(std::string("cannot decode ") + spec.name + ": " + err, errors::Kind::kInvalid);
}

// Compact single-line JSON of a record.
template <class T>
std::string Encode(const T& v) {
  return Compact(ToJson(v));
}

// Parses text and decodes it into a T; the text must hold one JSON value of
// the record's shape (an object, or null, which leaves every field zero).
template <class T>
errors::Result<T> Decode(std::string_view text) {
  auto j = ParseOrdered(text);
  if (!j) return tl::unexpected(j.error());
  T out{};
  if (auto st = FromJson(*j, out); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace orvane::jsonutil

// Declares a record's encoder and decoders (for both key orders) in the
// record's namespace, where argument-dependent lookup finds them.
#define ORVANE_JSON_RECORD(T)                                                              \
  ::orvane::jsonutil::ordered_json ToJson(const T& v);                                     \
  ::orvane::errors::Status FromJson(const ::orvane::jsonutil::ordered_json& j, T& out);    \
  ::orvane::errors::Status FromJson(const ::orvane::jsonutil::json& j, T& out);

// Defines them from the record's table.
#define ORVANE_JSON_RECORD_DEFINE(T, table)                                                 \
  ::orvane::jsonutil::ordered_json ToJson(const T& v) {                                     \
    return ::orvane::jsonutil::EncodeRecord(v, table);                                      \
  }                                                                                         \
  ::orvane::errors::Status FromJson(const ::orvane::jsonutil::ordered_json& j, T& out) {    \
    return ::orvane::jsonutil::DecodeRecord(j, out, table);                                 \
  }                                                                                         \
  ::orvane::errors::Status FromJson(const ::orvane::jsonutil::json& j, T& out) {            \
    return ::orvane::jsonutil::DecodeRecord(j, out, table);                                 \
  }
