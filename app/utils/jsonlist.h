// A capped list of JSON values kept in one file as a compact JSON array, oldest first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/files.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace utils {

using rawjson::RawJSON;

// How an element type reads from one raw array element and writes back:
//   static core::Result<T> Decode(std::string_view raw);
//   static core::Result<std::string> Encode(const T& value);
template <typename T>
struct JSONElement;

template <>
struct JSONElement<RawJSON> {
  static core::Result<RawJSON> Decode(std::string_view raw) { return RawJSON(std::string(raw)); }
  // Compacted, as it goes into a compact array; an empty value is null.
  static core::Result<std::string> Encode(const RawJSON& v) {
    if (v.text.empty()) return std::string("null");
    return rawjson::Compact(v.text);
  }
};

// The list stored at path. A missing file is an error (callers tell that case apart with
// core::IsNotExist); an empty file or a JSON null is an empty list.
template <typename T>
core::Result<std::vector<T>> LoadJSONData(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  std::vector<T> out;
  if (data->empty()) return out;
  auto elems = rawjson::ArrayElements(*data);
  if (!elems) return elems.error();
  out.reserve(elems->size());
  for (std::string_view raw : *elems) {
    auto v = JSONElement<T>::Decode(raw);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// Appends items to the stored list and keeps the newest maxCount, dropping the oldest.
// No items or maxCount <= 0: the file is not touched.
template <typename T>
core::Error SaveJSONData(const std::string& path, const std::vector<T>& items, int maxCount) {
  if (maxCount <= 0 || items.empty()) return {};
  const size_t max = static_cast<size_t>(maxCount);
  std::vector<T> stored;
  if (auto loaded = LoadJSONData<T>(path)) {
    stored = std::move(*loaded);
  } else if (!core::IsNotExist(loaded.error())) {
    return loaded.error();
  }
  const size_t newFrom = items.size() > max ? items.size() - max : 0;
  const size_t keepNew = items.size() - newFrom;
  const size_t keepOld = std::min(stored.size(), max - keepNew);
  const size_t oldFrom = stored.size() - keepOld;

  std::string out = "[";
  auto append = [&out](const T& v) -> core::Error {
    auto enc = JSONElement<T>::Encode(v);
    if (!enc) return enc.error();
    if (out.size() > 1) out += ',';
    out += *enc;
    return {};
  };
  for (size_t i = oldFrom; i < stored.size(); ++i) {
    if (auto err = append(stored[i])) return err;
  }
  for (size_t i = newFrom; i < items.size(); ++i) {
    if (auto err = append(items[i])) return err;
  }
  out += ']';
  return WriteFileAtomic(path, out);
}

}  // namespace utils
