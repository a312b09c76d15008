#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <random>
#include <vector>

namespace mox_base {
namespace {

// Owns one mapping; never copied, so the region is unmapped exactly once.
struct Mapping {
  Mapping(void* a, std::size_t l) : address(a), length(l) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(address, length); }
  void* address;
  std::size_t length;
};

void write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The file `path` names: symbolic links followed to the last one's target, each
// relative target read in its link's own folder. The path itself when it is no link.
std::filesystem::path link_target(std::filesystem::path path) {
  for (int hops = 0;; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    if (hops == 40) throw OsError(ELOOP);
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) throw OsError(error.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

// A short name in the target's folder, "{up to 32 bytes of its name}.tmp-{8 hex}", so any
// legal output name has a legal temporary name.
std::filesystem::path temporary_beside(const std::filesystem::path& target, unsigned random) {
  std::string stem = target.filename().native();
  if (stem.size() > 32) {
    std::size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return target.parent_path() / fmt::format("{}.tmp-{:08x}", stem, random);
}

constexpr std::size_t kFirstCapacity = std::size_t{1} << 20;
constexpr int kWaitingPeriodMs = 50;

// `bytes` rounded up to whole pages, at least one page, and capped far below the
// largest size so that doubling it cannot overflow.
std::size_t page_rounded(std::uint64_t bytes) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t most = std::numeric_limits<std::size_t>::max() / 4 / page * page;
  if (bytes >= most) return most;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (bytes + page - 1) / page) * page);
}

// Blocks until `fd` has data or has reached its end, calling `waiting` every period.
void wait_readable(int fd, const WaitingCallback* waiting) {
  pollfd readable{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&readable, 1, waiting != nullptr ? kWaitingPeriodMs : -1);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw OsError(errno);
    if (waiting != nullptr) (*waiting)();
  }
}

// Reads `fd` to its end, or (with `wanted`) until it says enough, into one anonymous
// mapping grown by remapping (the kernel moves its pages; nothing is copied), which
// then becomes the view's storage as it is. A bounded read never maps much more than
// it was asked for.
SharedBytes read_stream(int fd, const WantedLength* wanted, const WaitingCallback* waiting) {
  const auto wanted_now = [&](const Mapping& mapping, std::size_t size) {
    if (wanted == nullptr) return std::numeric_limits<std::uint64_t>::max();
    return (*wanted)(std::span(static_cast<const std::uint8_t*>(mapping.address), size));
  };
  std::size_t capacity = kFirstCapacity;
  if (wanted != nullptr) capacity = std::min(capacity, page_rounded((*wanted)({})));
  void* address =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw OsError(errno);
  auto mapping = std::make_shared<Mapping>(address, capacity);
  std::size_t size = 0;
  for (;;) {
    const std::uint64_t want = wanted_now(*mapping, size);
    if (want <= size) break;
    if (size == mapping->length) {
      // Doubled, but never past the page that holds the last wanted byte.
      const std::size_t grown = std::min(2 * mapping->length, page_rounded(want));
      void* moved = ::mremap(mapping->address, mapping->length, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) throw OsError(errno);
      mapping->address = moved;
      mapping->length = grown;
    }
    wait_readable(fd, waiting);
    auto* data = static_cast<std::uint8_t*>(mapping->address);
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(mapping->length - size, want - size));
    const ssize_t n = ::read(fd, data + size, room);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw OsError(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  const auto* data = static_cast<const std::uint8_t*>(mapping->address);
  return SharedBytes(std::shared_ptr<const Mapping>(std::move(mapping)), data, size);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File File::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno);
  return File(fd);
}

std::optional<SharedBytes> map_all(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) throw OsError(errno);
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(info.st_size);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (address == MAP_FAILED) return std::nullopt;
  auto mapping = std::make_shared<const Mapping>(address, length);
  return SharedBytes(mapping, static_cast<const std::uint8_t*>(address), length);
}

SharedBytes read_all(const File& file) {
  if (auto mapped = map_all(file)) return std::move(*mapped);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) throw OsError(errno);
  if (S_ISDIR(info.st_mode)) throw OsError(EISDIR);
  return read_stream(file.fd(), nullptr, nullptr);
}

bool mappable(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) throw OsError(errno);
  return S_ISREG(info.st_mode) && info.st_size > 0;
}

SharedBytes read_file(const std::filesystem::path& path) { return read_all(File::open_read(path)); }

SharedBytes read_file_bounded(const std::filesystem::path& path, const WantedLength& wanted,
                              const WaitingCallback& waiting) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; every read below
  // first waits until the descriptor is readable.
  const File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd() < 0) throw OsError(errno);
  if (mappable(file)) {
    const SharedBytes whole = read_all(file);
    return whole.subview(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(whole.size(), wanted(whole.span()))));
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) throw OsError(errno);
  if (S_ISDIR(info.st_mode)) throw OsError(EISDIR);
  return read_stream(file.fd(), &wanted, waiting ? &waiting : nullptr);
}

OutputFile OutputFile::create(const std::filesystem::path& path) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw OsError(errno);
    return OutputFile(File(fd), path, {});
  }
  // Resolved once: the temporary file and the rename both use the file the path names.
  std::filesystem::path target = link_target(path);
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path temporary = temporary_beside(target, random());
    const mode_t mode = exists ? (info.st_mode & 07777) : 0666;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // An existing target keeps its permission bits, unaffected by the umask.
      if (exists) ::fchmod(fd, mode);
      return OutputFile(File(fd), std::move(target), temporary);
    }
    // A leftover of a killed run may hold the name: another random name is taken.
    if (errno != EEXIST || attempt > 16) throw OsError(errno);
  }
}

OutputFile::~OutputFile() {
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

void OutputFile::write(std::span<const std::uint8_t> bytes) { write_fully(file_.fd(), bytes); }

void OutputFile::commit() {
  if (!temporary_.empty()) {
    const int fd = file_.release();
    if (::close(fd) != 0) throw OsError(errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw OsError(errno);
  }
  committed_ = true;
}

void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> content) {
  auto output = OutputFile::create(path);
  output.write(content);
  output.commit();
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace mox_base
