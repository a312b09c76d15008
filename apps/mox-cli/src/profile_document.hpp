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
// samples and goes straight into the page, so every member is written once, into
// pieces of text that never move, and no tree of values is built.
#pragma once

#include <cstdint>
#include <memory>
#include <mox_base/large_pages.hpp>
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

// Text appended in pieces that stay where they are written: a document of hundreds
// of MB is never moved or copied while it grows.
class TextPieces {
 public:
  // The first piece's bytes by default (unless the text asks for more room at once).
  static constexpr std::size_t kFirstPiece = std::size_t{64} << 10;

  // A text known to grow to many MB begins with a large page (2 MiB) instead, never
  // faulted in page by page.
  explicit TextPieces(std::size_t first_piece = kFirstPiece) : first_piece_(first_piece) {}

  // At least `bytes` of room at the end: written into, then closed with `wrote`.
  char* room(std::size_t bytes);
  // Ends the text at `end`, within the room last given.
  void wrote(const char* end) noexcept {
    pieces_.back().size = static_cast<std::size_t>(end - pieces_.back().bytes.get());
  }
  void append(std::string_view text);
  // Moves `other`'s pieces to the end.
  void append(TextPieces&& other);

  std::size_t size() const noexcept;
  // Calls `each` with the pieces in order.
  template <typename Each>
  void for_each(Each&& each) const {
    for (const auto& piece : pieces_) each(std::string_view(piece.bytes.get(), piece.size));
  }

 private:
  struct Free {
    std::size_t capacity;
    void operator()(char* bytes) const noexcept {
      mox_base::LargePageAllocator<char>().deallocate(bytes, capacity);
    }
  };
  struct Piece {
    std::unique_ptr<char[], Free> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t first_piece_;
};

// The document for `report`, written whole when constructed. Throws
// nlohmann::json::exception when a string cannot be serialized (not UTF-8).
class ProfileDocument {
 public:
  explicit ProfileDocument(const mox_package::ProfileReport& report);

  std::size_t size() const noexcept { return text_.size(); }
  const TextPieces& text() const noexcept { return text_; }
  void append_to(std::string& out) const;

 private:
  TextPieces text_;
};

// The document as one string.
std::string profile_document(const mox_package::ProfileReport& report);

}  // namespace mox_stack
