// POSIX implementation of the buffered input and output files.
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace las::io {
namespace {

// open() would stop at the first NUL and open some other file: refuse such a name instead.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- input

InputFile::InputFile(FileDescriptor fd, uint64_t size)
    : fd_(std::move(fd)), size_(size), buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {}

Result<InputFile> InputFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return tl::unexpected(Error::text(kNulInPath));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  FileDescriptor owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os(errno);
  return InputFile(std::move(owner), static_cast<uint64_t>(st.st_size));
}

Result<size_t> InputFile::raw_read(uint8_t* dst, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<size_t> InputFile::read_up_to(uint8_t* dst, size_t n) {
  if (n == 0) return size_t{0};
  size_t done = 0;
  while (done < n) {
    if (buffer_pos_ < buffer_end_) {
      const size_t take = std::min(n - done, buffer_end_ - buffer_pos_);
      std::memcpy(dst + done, buffer_.get() + buffer_pos_, take);
      buffer_pos_ += take;
      done += take;
      continue;
    }
    // Large requests skip the buffer, as copying them through it would gain nothing.
    if (n - done >= kBufferSize) {
      buffer_pos_ = buffer_end_ = 0;
      auto got = raw_read(dst + done, n - done);
      if (!got) return tl::unexpected(std::move(got.error()));
      if (*got == 0) break;
      done += *got;
      continue;
    }
    auto got = raw_read(buffer_.get(), kBufferSize);
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) break;
    buffer_pos_ = 0;
    buffer_end_ = *got;
  }
  position_ += done;
  return done;
}

Result<void> InputFile::read_exact(uint8_t* dst, size_t n) {
  auto got = read_up_to(dst, n);
  if (!got) return tl::unexpected(std::move(got.error()));
  if (*got < n) return fail(kShortRead);
  return {};
}

Result<void> InputFile::seek(uint64_t position) {
  // Stay inside the buffer when the target is already there.
  const uint64_t buffer_start = position_ - buffer_pos_;
  if (position >= buffer_start && position <= buffer_start + buffer_end_) {
    buffer_pos_ = static_cast<size_t>(position - buffer_start);
    position_ = position;
    return {};
  }
  if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0) return fail_os(errno);
  buffer_pos_ = buffer_end_ = 0;
  position_ = position;
  return {};
}

Result<void> InputFile::read_at(uint64_t offset, uint8_t* dst, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_.get(), dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (got == 0) return fail(kShortRead);
    done += static_cast<size_t>(got);
  }
  return {};
}

// ---------------------------------------------------------------- output

namespace {

// A hidden name beside `final_path`'s file must still fit a file name (255 bytes): the part
// taken from the output's own name is cut to this length.
constexpr size_t kMaxNameInHiddenName = 200;
constexpr int kHiddenNameAttempts = 100;

// Six characters from [0-9a-z], different on every call within the process and, most likely,
// between processes; a name already taken is simply tried again with new characters.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t value =
      static_cast<uint64_t>(::getpid()) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
  // splitmix64's finaliser spreads every input bit over the whole value.
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  value ^= value >> 31;
  std::string suffix(6, '0');
  for (char& c : suffix) {
    c = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    value /= 36;
  }
  return suffix;
}

struct HiddenFile {
  FileDescriptor fd;
  std::string path;
};

// Creates a new file ".{name}.XXXXXX" in the folder of `final_path`. open() with O_EXCL and mode
// 0666 lets the system apply the umask (and a folder's default ACL) as for any new file.
Result<HiddenFile> create_hidden_beside(const std::string& final_path) {
  const size_t slash = final_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
  const std::string name = final_path.substr(folder.size()).substr(0, kMaxNameInHiddenName);
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    std::string path = folder + "." + name + "." + random_suffix();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return HiddenFile{FileDescriptor(fd), std::move(path)};
    if (errno != EEXIST) return fail_os(errno);
  }
  return fail_os(EEXIST);
}

// The absolute path with every symbolic link resolved, of a file that exists.
Result<std::string> resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail_os(errno);
  return std::string(resolved.get());
}

}  // namespace

OutputFile::OutputFile(FileDescriptor fd, std::string hidden_path, std::string final_path,
                       bool regular)
    : fd_(std::move(fd)),
      hidden_path_(std::move(hidden_path)),
      final_path_(std::move(final_path)),
      buffer_(std::make_unique<uint8_t[]>(kBufferSize)),
      regular_(regular) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      hidden_path_(std::exchange(other.hidden_path_, {})),
      final_path_(std::exchange(other.final_path_, {})),
      position_(other.position_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      buffer_len_(std::exchange(other.buffer_len_, 0)),
      failure_(std::move(other.failure_)),
      finished_(std::exchange(other.finished_, true)),
      regular_(other.regular_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    hidden_path_ = std::exchange(other.hidden_path_, {});
    final_path_ = std::exchange(other.final_path_, {});
    position_ = other.position_;
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    buffer_len_ = std::exchange(other.buffer_len_, 0);
    failure_ = std::move(other.failure_);
    finished_ = std::exchange(other.finished_, true);
    regular_ = other.regular_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (!hidden_path_.empty()) ::unlink(hidden_path_.c_str());
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return tl::unexpected(Error::text(kNulInPath));
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const bool names_nothing = !exists && errno == ENOENT;
  struct stat link {};
  const bool dangling_link = names_nothing && ::lstat(path.c_str(), &link) == 0;
  const bool folder_syntax = !path.empty() && path.back() == '/';
  if ((exists && S_ISREG(existing.st_mode)) ||
      (names_nothing && !dangling_link && !folder_syntax)) {
    std::string final_path = path;
    if (exists) {
      auto resolved = resolved_path(path);
      if (!resolved) return tl::unexpected(std::move(resolved.error()));
      final_path = std::move(*resolved);
    }
    // Replacing a file is writing to it: one the user may not write to stays refused, as it was
    // when outputs were written in place.
    if (exists && ::access(final_path.c_str(), W_OK) != 0) return fail_os(errno);
    auto hidden = create_hidden_beside(final_path);
    if (!hidden) return tl::unexpected(std::move(hidden.error()));
    OutputFile file(std::move(hidden->fd), std::move(hidden->path), std::move(final_path), true);
    // The new file takes the place of the old one: it keeps the old one's permission bits
    // (a private file stays private). Where the file system cannot change them, the umask's
    // bits stay, which is no reason to fail.
    if (exists) (void)::fchmod(file.fd_.get(), existing.st_mode & 0777);
    return file;
  }
  // A device, a FIFO, a dangling symbolic link (its target is created, no file is replaced), or
  // a path that cannot be used at all, which fails here with the system's reason.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_os(errno);
  FileDescriptor owner(fd);
  struct stat opened {};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  return OutputFile(std::move(owner), {}, {}, regular);
}

tl::unexpected<Error> OutputFile::broken(Error error) {
  if (!failure_) failure_ = std::make_unique<Error>(error);
  return tl::unexpected(std::move(error));
}

Result<void> OutputFile::usable() const {
  if (failure_) return tl::unexpected(*failure_);
  if (finished_) return fail("the output file is closed");
  return {};
}

Result<void> OutputFile::raw_write(const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd_.get(), data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return broken(Error::os(errno));
    }
    if (put == 0) return broken(Error::text("failed to write whole buffer"));
    data += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Result<void> OutputFile::flush() {
  if (auto ok = usable(); !ok) return ok;
  if (buffer_len_ == 0) return {};
  const size_t len = std::exchange(buffer_len_, 0);
  return raw_write(buffer_.get(), len);
}

Result<void> OutputFile::write(const uint8_t* data, size_t n) {
  if (auto ok = usable(); !ok) return ok;
  if (n == 0) return {};
  if (buffer_len_ + n > kBufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (n >= kBufferSize) {
    if (auto put = raw_write(data, n); !put) return put;
  } else {
    std::memcpy(buffer_.get() + buffer_len_, data, n);
    buffer_len_ += n;
  }
  position_ += n;
  size_ = std::max(size_, position_);
  return {};
}

Result<void> OutputFile::seek(uint64_t position) {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0) {
    return broken(Error::os(errno));
  }
  position_ = position;
  return {};
}

Result<void> OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto flushed = flush(); !flushed) return flushed;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return broken(Error::os(errno));
    }
    if (put == 0) return broken(Error::text("failed to write whole buffer"));
    done += static_cast<size_t>(put);
  }
  size_ = std::max(size_, offset + bytes.size());
  return {};
}

Result<void> OutputFile::truncate(uint64_t size) {
  if (auto flushed = flush(); !flushed) return flushed;
  if (!regular_)
    return broken(Error::text("the output cannot be cut back: it is not a regular file"));
  size = std::min(size, size_);
  int done = -1;
  do {
    done = ::ftruncate(fd_.get(), static_cast<off_t>(size));
  } while (done != 0 && errno == EINTR);
  if (done != 0) return broken(Error::os(errno));
  if (::lseek(fd_.get(), static_cast<off_t>(size), SEEK_SET) < 0) return broken(Error::os(errno));
  position_ = size;
  size_ = size;
  return {};
}

Result<void> OutputFile::commit() {
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
  }
  if (!hidden_path_.empty()) {
    if (::rename(hidden_path_.c_str(), final_path_.c_str()) != 0) {
      const int error_number = errno;
      discard();
      return broken(Error::os(error_number));
    }
    hidden_path_.clear();
    final_path_.clear();
  }
  finished_ = true;
  return {};
}

void OutputFile::discard() noexcept {
  if (!hidden_path_.empty()) ::unlink(hidden_path_.c_str());
  hidden_path_.clear();
  final_path_.clear();
  buffer_len_ = 0;
  finished_ = true;
}

}  // namespace las::io
