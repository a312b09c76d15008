// The profile viewer's data document: a profile report condensed into compact JSON.
//
// Strings, metadata lists, steps and exchange-activity lists are stored once, in
// order of first appearance over the report's tiles and samples, and referred to by
// index; each sample is four integers [step, offset, duration, activities], with
// offset and duration taken modulo 2^32 from the report's cycle origin. Members are
// written in byte order without spaces. Every "<", ">" and "&" (they occur only
// inside strings) is written as a \u escape, so the text can sit inside a script
// element without ending it.
//
// Strings are spelled as the base JSON printer spells them (mox_base/json.hpp),
// then made script-safe. The rest is written here: the document has millions of
// samples and goes straight into the page, so its exact size is worked out first,
// every member is written once into that buffer, and no tree of values is built.
#pragma once

#include <cstdint>
#include <mox_base/string_hash.hpp>
#include <mox_package/profile_report.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mox_stack {

using StringIndices = mox_base::StringMap<std::uint32_t>;

// Index of `text` in `strings`; appended (and mapped in `indices`) on first appearance.
std::uint32_t intern_string(std::vector<std::string>& strings, StringIndices& indices,
                            std::string_view text);

// Writes the document for `report`: the members before "tiles" go through `head`,
// the "tiles" member and the closing brace through `tail` (see ProfileDocument).
// Throws nlohmann::json::exception when a string cannot be serialized (not UTF-8).
class ProfileDocument {
 public:
  explicit ProfileDocument(const mox_package::ProfileReport& report);

  // Exact number of bytes append_to adds.
  std::size_t size() const noexcept { return head_.size() + tiles_size_; }
  // Appends the whole document, the samples written straight into `out`.
  void append_to(std::string& out) const;

 private:
  const mox_package::ProfileReport& report_;
  std::uint32_t origin_ = 0;
  std::string head_;                          // "{...,"tileCount":N,"tiles":"
  std::vector<std::uint32_t> step_refs_;      // per sample: its step's index
  std::vector<std::uint32_t> activity_refs_;  // per sample: its activity set's index
  std::size_t tiles_size_ = 0;                // bytes of the tiles array and closing brace
  std::vector<std::size_t> tile_offsets_;     // per tile: where its text begins in the array
};

// The document as one string.
std::string profile_document(const mox_package::ProfileReport& report);

}  // namespace mox_stack
