// The output file's life: written under a hidden name beside the path, put in place only once
// complete, given up on failure, permissions as for any new file, devices written in place.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOlder = "an older file that must survive";

// A LAS 1.2 header of `format` on the 0.01 grid.
las::Header plain_header(uint8_t format = 0) { return las_test::simple_header({1, 2}, format); }

las::Point plain_point(double x) { return las_test::simple_point(las::PointFormat{}, x); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string text_of(const fs::path& path) {
  const auto bytes = las_test::read_file(path);
  return {bytes.begin(), bytes.end()};
}

void write_text(const fs::path& path, const std::string& text) {
  las_test::write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(OutputFile, AppearsOnlyWhenComplete) {
  for (const char* name : {"out.las", "out.laz", ".hidden.las", "no-extension"}) {
    SCOPED_TRACE(name);
    las_test::TempDir dir;
    const fs::path path = dir.file(name);
    {
      auto writer = las::Writer::create(path, plain_header());
      ASSERT_TRUE(writer) << writer.error().message();
      ASSERT_TRUE(writer->write(plain_point(1.0)));
      // Only the hidden file exists while the output is written.
      EXPECT_FALSE(fs::exists(path));
      const auto names = names_in(dir.path());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].rfind(std::string(".") + name + ".", 0), 0u) << names[0];
      ASSERT_TRUE(writer->close());
      EXPECT_EQ(writer->bytes_written(), fs::file_size(path));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    auto reader = las::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->header().number_of_points, 1u);
    EXPECT_EQ(reader->header().point_format.compressed, las::path_wants_compression(name));
  }
}

// Every way an output can end without a complete file leaves an older file as it was and no
// hidden file behind.
TEST(OutputFile, FailuresBeforeThePlaceLeaveTheOlderFile) {
  const struct {
    const char* name;
    std::function<void(las::Writer&)> end;
  } kCases[] = {
      {"discarded after points",
       [](las::Writer& w) {
         ASSERT_TRUE(w.write(plain_point(1.0)));
         w.discard();
       }},
      {"discarded at once", [](las::Writer& w) { w.discard(); }},
      // A point far off the grid is counted, so its bound fails the final header block.
      {"close fails",
       [](las::Writer& w) {
         ASSERT_TRUE(w.write(plain_point(1.0)));
         ASSERT_FALSE(w.write(plain_point(1e9)));
         EXPECT_FALSE(w.close());
       }},
      {"dropped after a failed write whose file cannot be finalised",
       [](las::Writer& w) {
         ASSERT_TRUE(w.write(plain_point(1.0)));
         ASSERT_FALSE(w.write(plain_point(1e9)));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las_test::TempDir dir;
    const fs::path path = dir.file("out.las");
    write_text(path, kOlder);
    {
      auto writer = las::Writer::create(path, plain_header());
      ASSERT_TRUE(writer) << writer.error().message();
      c.end(*writer);
    }
    EXPECT_EQ(text_of(path), kOlder);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.las"});
  }
}

// A write that fails on the disk (here the file size limit) damages the file: it is never put in
// place, even by the implicit finalisation of a dropped writer.
TEST(OutputFile, DiskFailureMidwayLeavesTheOlderFile) {
  for (const char* name : {"out.las", "out.laz"}) {
    SCOPED_TRACE(name);
    las_test::TempDir dir;
    const fs::path path = dir.file(name);
    write_text(path, kOlder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // In the child only: a 16 KiB limit on file sizes, and EFBIG instead of the signal.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16 * 1024, 16 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      const auto write_until_failure = [&path]() -> int {
        auto writer = las::Writer::create(path, plain_header());
        if (!writer) return 3;
        // A compressed output meets the limit when a whole chunk is handed to the file, which
        // may be after the last write; either way the writer is then dropped without close():
        // its implicit finalisation must not put the damaged file in place.
        for (int i = 0; i < 200000; ++i) {
          las::Point p = plain_point(i * 0.37);
          p.y = (i * 7919 % 10007) * 0.01;  // compresses no better than a few bytes a point
          if (!writer->write(p)) break;
        }
        return 0;
      };
      ::_exit(write_until_failure());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text_of(path), kOlder);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  }
}

// A failure that leaves the file sound (a point that does not fit the format) still gives a
// complete file holding the points before it, which replaces the older file.
TEST(OutputFile, DroppedWriterWithSoundFileReplacesTheOlderFile) {
  las_test::TempDir dir;
  const fs::path path = dir.file("out.las");
  write_text(path, kOlder);
  {
    auto writer = las::Writer::create(path, plain_header(1));
    ASSERT_TRUE(writer);
    las::Point first = plain_point(1.0);
    first.gps_time = 2.0;
    ASSERT_TRUE(writer->write(first));
    ASSERT_FALSE(writer->write(plain_point(2.0)));  // no GPS time: not a point of format 1
  }
  auto reader = las::Reader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.las"});
}

TEST(OutputFile, Permissions) {
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> older;  // the mode of a file already at the path
    mode_t expected;
  } kCases[] = {
      {"new file, umask 022", 022, std::nullopt, 0644},
      {"new file, umask 077", 077, std::nullopt, 0600},
      {"new file, umask 0", 0, std::nullopt, 0666},
      {"replaced file keeps its bits", 022, 0640, 0640},
      {"replaced private file stays private", 0, 0600, 0600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    las_test::TempDir dir;
    const fs::path path = dir.file("out.las");
    if (c.older) {
      write_text(path, kOlder);
      ASSERT_EQ(::chmod(path.c_str(), *c.older), 0);
    }
    ScopedUmask mask(c.umask);
    {
      auto writer = las::Writer::create(path, plain_header());
      ASSERT_TRUE(writer) << writer.error().message();
      ASSERT_TRUE(writer->close());
    }
    EXPECT_EQ(mode_of(path), c.expected);
  }
}

TEST(OutputFile, ReadOnlyOlderFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write to any file";
  las_test::TempDir dir;
  const fs::path path = dir.file("out.las");
  write_text(path, kOlder);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const auto writer = las::Writer::create(path, plain_header());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().os_error(), EACCES);
  EXPECT_EQ(text_of(path), kOlder);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.las"});
}

// A symbolic link at the path stays a link: the file it names is replaced, beside itself.
TEST(OutputFile, SymbolicLinkToAnOlderFile) {
  las_test::TempDir dir;
  fs::create_directory(dir.path() / "data");
  const fs::path target = dir.path() / "data" / "real.las";
  write_text(target, kOlder);
  const fs::path link = dir.path() / "link.las";
  fs::create_symlink(target, link);
  {
    auto writer = las::Writer::create(link, plain_header());
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->write(plain_point(1.0)));
    EXPECT_EQ(names_in(dir.path() / "data").size(), 2u);  // the hidden file is beside the target
    ASSERT_TRUE(writer->close());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(names_in(dir.path() / "data"), std::vector<std::string>{"real.las"});
  auto reader = las::Reader::open(link);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->header().number_of_points, 1u);
}

// Paths that are not regular files are written in place, or fail as the system says.
TEST(OutputFile, DevicesAndUnusablePaths) {
  if (fs::exists("/dev/null")) {
    auto writer = las::Writer::create("/dev/null", plain_header());
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->write(plain_point(1.0)));
    EXPECT_TRUE(writer->close());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
  las_test::TempDir dir;
  const struct {
    std::string path;
    int os_error;
  } kCases[] = {
      {dir.file("missing/out.las"), ENOENT},
      {dir.path().string(), EISDIR},
      {dir.file("out.las/"), EISDIR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto writer = las::Writer::create(c.path, plain_header());
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().os_error(), c.os_error) << writer.error().message();
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(OutputFile, LongNameStillGetsAHiddenFile) {
  las_test::TempDir dir;
  const std::string name = std::string(250, 'n') + ".las";
  const fs::path path = dir.file(name);
  {
    auto writer = las::Writer::create(path, plain_header());
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->close());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

}  // namespace
