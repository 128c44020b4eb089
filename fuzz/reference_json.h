// An independent JSON parser (nlohmann's) as the reference for our own recognizers.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace fuzz {

enum class Verdict {
  Valid,    // one JSON value
  Prefix,   // the beginning of one: the input ran out
  Invalid,  // no JSON value starts like this
  Unknown,  // refused by a rule of the reference alone (finite numbers, paired surrogates)
};

namespace detail {

// Records why a parse stopped; the values themselves are of no interest.
struct StopSax : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::json::exception& e) override {
    errorAt = byte;
    unknown = e.id == 406 || std::string_view(e.what()).find("surrogate") != std::string_view::npos;
    (void)token;
    return false;
  }
  size_t errorAt = 0;  // 1-based; past the end when the input ran out
  bool unknown = false;
};

}  // namespace detail

// Our parsers leave UTF-8 unchecked, so bytes from 0x80 up stand in as a letter that is valid in
// strings and nowhere else ('g' is no hex digit and in no literal). The reference ends its input
// at a NUL; another control character, as invalid everywhere, stands in for it.
inline Verdict Reference(std::string_view text) {
  std::string mapped(text);
  for (char& c : mapped) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'g';
    if (c == '\0') c = '\x01';
  }
  detail::StopSax sax;
  if (nlohmann::json::sax_parse(mapped, &sax)) return Verdict::Valid;
  if (sax.unknown) return Verdict::Unknown;
  return sax.errorAt > mapped.size() ? Verdict::Prefix : Verdict::Invalid;
}

}  // namespace fuzz
