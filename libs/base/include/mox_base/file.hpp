// The one door to the file system for reading inputs and writing outputs.
//
// `File` owns an open descriptor. `read_all` returns a file's whole content as
// SharedBytes: a read-only mapping for regular files (no copy), one 8-byte-aligned
// buffer for anything that cannot be mapped (pipes, character devices).
// `write_file_atomic` writes a whole output so that a failure never leaves a partial
// file or destroys the previous one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mox_base/shared_bytes.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace mox_base {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();

  // Opens for reading; throws OsError.
  static File open_read(const std::filesystem::path& path);

  int fd() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Whole content of an open file; throws OsError. The file may be closed afterwards.
SharedBytes read_all(const File& file);

// A read-only mapping of a whole non-empty regular file from its first byte; nothing
// when it cannot be mapped. Throws OsError.
std::optional<SharedBytes> map_all(const File& file);

// Whether read_all maps the file (a non-empty regular file) rather than reading it to
// its end; a reader that knows its format's length can read anything else by it.
// Throws OsError.
bool mappable(const File& file);

// Opens and reads a whole file; throws OsError.
SharedBytes read_file(const std::filesystem::path& path);

// How many bytes in all a reader needs, given the bytes read so far; a number not above
// the prefix's length ends the read. A format that states its own length answers from
// its header; a fixed limit ignores the prefix.
using WantedLength = std::function<std::uint64_t(std::span<const std::uint8_t> prefix)>;

// Called about every 50 ms while a read waits for data; throwing abandons the read.
using WaitingCallback = std::function<void()>;

// The bytes of `path` up to the length `wanted` asks for: a regular file is mapped and
// cut to it; anything else (pipe, FIFO, character device) is read no further, so an
// endless or oversized stream costs no more memory than the caller's format allows.
// Opening a FIFO does not wait for its writer; that wait is a wait for data like any
// other, and `waiting` (when given) is called during it. Throws OsError, or what
// `waiting` throws.
SharedBytes read_file_bounded(const std::filesystem::path& path, const WantedLength& wanted,
                              const WaitingCallback& waiting = {});

// An output file being written. For a regular or absent target the bytes go to a
// temporary file "{start of its name}.tmp-{8 hex digits}" in the target's folder,
// renamed over the target by commit(); without commit() the temporary file is removed
// and the target is untouched. When the path is a symbolic link, the target is the
// file it leads to (resolved once, at creation): that file is replaced and the link
// stays. Any other target (/dev/stdout, a pipe) is written in place. A run killed
// before commit() leaves its temporary file behind; later writes never use its name.
class OutputFile {
 public:
  static OutputFile create(const std::filesystem::path& path);  // throws OsError
  OutputFile(OutputFile&& other) noexcept
      : file_(std::move(other.file_)),
        target_(std::move(other.target_)),
        temporary_(std::exchange(other.temporary_, {})),
        committed_(other.committed_) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  int fd() const noexcept { return file_.fd(); }
  void write(std::span<const std::uint8_t> bytes);  // throws OsError
  void commit();                                    // throws OsError

 private:
  OutputFile(File file, std::filesystem::path target, std::filesystem::path temporary)
      : file_(std::move(file)), target_(std::move(target)), temporary_(std::move(temporary)) {}

  File file_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty when writing in place
  bool committed_ = false;
};

// Writes `content` to `path`: through a temporary file beside it renamed over it when
// the target is a regular file or absent, in place otherwise (/dev/stdout, pipes).
// Throws OsError.
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> content);
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace mox_base
