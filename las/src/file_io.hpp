// Buffered file access for the reader and the writer: an 8192-byte read buffer in front of a
// read-only file, and an 8192-byte write buffer in front of an output file that replaces the
// file at its path only once complete, both reporting failures as las::Error values
// ("... (os error N)", "failed to fill whole buffer").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "las/error.hpp"

namespace las::io {

inline constexpr size_t kBufferSize = 8192;
inline constexpr const char* kShortRead = "failed to fill whole buffer";

// Owns one file descriptor; closes it on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class InputFile {
 public:
  // Opens read-only; the size is taken once, at opening.
  [[nodiscard]] static Result<InputFile> open(const std::string& path);

  // Exactly n bytes or an error; the end of the file gives "failed to fill whole buffer".
  [[nodiscard]] Result<void> read_exact(uint8_t* dst, size_t n);
  // Up to n bytes, fewer only at the end of the file.
  [[nodiscard]] Result<size_t> read_up_to(uint8_t* dst, size_t n);
  [[nodiscard]] Result<void> seek(uint64_t position);
  [[nodiscard]] uint64_t position() const { return position_; }
  [[nodiscard]] uint64_t size() const { return size_; }
  // Positioned read that bypasses and keeps the buffer (for the codec's chunk reads).
  [[nodiscard]] Result<void> read_at(uint64_t offset, uint8_t* dst, size_t n) const;

 private:
  InputFile(FileDescriptor fd, uint64_t size);
  [[nodiscard]] Result<size_t> raw_read(uint8_t* dst, size_t n);

  FileDescriptor fd_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;  // logical position of the next byte handed out
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_end_ = 0;
};

// The output file. A path that names nothing, or a regular file (through symbolic links), is
// written under a new hidden name in that file's folder (".{name}.XXXXXX", mode 0666 before the
// umask; the permission bits of a file it will replace are kept, and a file the user may not
// write to is refused as before) and renamed onto the path by
// commit(), so an older file there stays as it was until the new one is complete, and a file that
// is never committed is removed. Any other path (a device such as /dev/null, a FIFO) is opened
// and written in place. After a failed write, seek or flush every later operation fails with that
// first error, so a damaged file can never be committed.
class OutputFile {
 public:
  [[nodiscard]] static Result<OutputFile> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a hidden file that was never committed.
  ~OutputFile();

  // Buffered; writes of at least a buffer's size go straight to the file after a flush.
  [[nodiscard]] Result<void> write(const uint8_t* data, size_t n);
  [[nodiscard]] Result<void> write(std::span<const uint8_t> bytes) {
    return write(bytes.data(), bytes.size());
  }
  [[nodiscard]] Result<void> flush();
  // Flushes, then moves the file position.
  [[nodiscard]] Result<void> seek(uint64_t position);
  [[nodiscard]] uint64_t position() const { return position_; }
  // Flushes, then writes at an absolute offset without moving the position.
  [[nodiscard]] Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // The length of the file as written so far, buffered bytes included.
  [[nodiscard]] uint64_t size() const { return size_; }
  // Whether truncate() can work: the output is a regular file (not a device or FIFO).
  [[nodiscard]] bool truncatable() const { return regular_; }
  // Flushes, cuts the file to its first `size` bytes (at most its length) and moves the position
  // there. A failure leaves the file broken, as a failed write does.
  [[nodiscard]] Result<void> truncate(uint64_t size);

  // Flushes and puts the file in place: the hidden file is renamed onto the path. On failure the
  // hidden file is removed and the path left as it was. Nothing may be written afterwards.
  [[nodiscard]] Result<void> commit();
  // Gives the file up: a hidden file is removed, so the path stays as it was; a file written in
  // place keeps what it received. Nothing may be written afterwards.
  void discard() noexcept;

 private:
  OutputFile(FileDescriptor fd, std::string hidden_path, std::string final_path, bool regular);
  [[nodiscard]] Result<void> raw_write(const uint8_t* data, size_t n);
  // Remembers the first failure and returns it.
  [[nodiscard]] tl::unexpected<Error> broken(Error error);
  // The first failure, or an error once committed or discarded.
  [[nodiscard]] Result<void> usable() const;

  FileDescriptor fd_;
  // The hidden name the data goes to until commit(), and the path it is renamed onto; both
  // empty for a file written in place or once committed or discarded.
  std::string hidden_path_;
  std::string final_path_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_len_ = 0;
  std::unique_ptr<Error> failure_;  // the first failure; every later operation repeats it
  bool finished_ = false;           // committed or discarded
  bool regular_ = false;            // a regular file
};

}  // namespace las::io
