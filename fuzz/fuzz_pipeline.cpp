// Fuzzes the streaming extraction engine end to end with fuzzer-chosen point data. Made once: a
// GeoPackage index in /dev/shm listing three tiles beside it, and a valid header (with its LASzip
// record) per point format and kind of tile. Each input rewrites the three tiles (a fixed header
// with the input's point count, chunk size and compressor patched in, then the input's point
// data: chunk-table offset, chunks and chunk table, or raw records) and runs
// ExtractionPipeline::execute with a box onto a LAS or LAZ output in /dev/shm, one thread.
// The outcome must be an error with a message, or a file that the reader reads back holding
// exactly the points that reading every tile in order with las::Reader and keeping those in the
// box gives (a tile that fails anywhere contributes nothing), with the same statistics.
//
// Input layout: u8 flags (bit 0: LAZ output; bits 1-2: the box; bits 3-4: the pieces reading is
// cut into, the default ones or small ones that send these small tiles down the paths of large
// chunks), then per tile (missing bytes leave the tile an empty file): u8 point format (mod 11),
// u8 kind (bits 0-1: LAZ with a chunk table of fixed chunk sizes, LAZ of variable chunk sizes,
// point-wise LAZ without chunks, LAS; bits 2-7: the chunk size, 0 for 50000), u16 point count
// (at most kMaxPoints), u16 length L, then L bytes of point data.
//
// With QUARRIX_FUZZ_SEEDS=<folder> set, LLVMFuzzerInitialize first writes seeds of valid tiles
// into that folder (see README.md).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/global_control.h>

#include "geometry/bounding_box.hpp"
#include "index/writer.hpp"
#include "las/header.hpp"
#include "las/log.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "laz/vlr.hpp"
#include "laz_seeds.hpp"
#include "pipeline/executor.hpp"

namespace {

namespace executor = quarrix_core::pipeline::executor;
using quarrix_core::geometry::BoundingBox;

constexpr size_t kTiles = 3;
constexpr uint64_t kMaxPoints = 300;
constexpr uint64_t kMaxChunks = 16;

enum Kind : uint8_t { kLazFixed = 0, kLazVariable = 1, kLazPointwise = 2, kLas = 3 };

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "pipeline fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// The boxes: around everything, the west half, a small box about the origin, beside the tiles.
const std::array<BoundingBox, 4> kBoxes = {
    BoundingBox{-1e6, 1e6, -1e6, 1e6, std::nullopt, std::nullopt},
    BoundingBox{-1e6, 0.0, -1e6, 1e6, std::nullopt, std::nullopt},
    BoundingBox{-2.0, 2.0, -2.0, 2.0, -1.0, 1.5},
    BoundingBox{2e6, 3e6, 2e6, 3e6, std::nullopt, std::nullopt},
};

// The pieces: the default ones; chunks of more than 20 points read 7 at a time; the same with
// the tiles of such chunks read in order; every chunk read a point at a time.
executor::RunControl pieces(uint8_t code) {
  executor::RunControl control;
  if (code == 0) return control;
  control.block_points = code == 3 ? 1 : 7;
  control.large_part_points = code == 3 ? 0 : 20;
  if (code == 2) control.largest_part_bytes = 0;
  return control;
}

void write_file(const std::string& path, std::span<const uint8_t> head,
                std::span<const uint8_t> body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write", path);
  for (std::span<const uint8_t> part : {head, body}) {
    while (!part.empty()) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n <= 0) fail("cannot write", path);
      part = part.subspan(static_cast<size_t>(n));
    }
  }
  ::close(fd);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot read", path);
  uint8_t block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) {
    bytes.insert(bytes.end(), block, block + n);
  }
  std::fclose(f);
  return bytes;
}

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_u32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The header bytes (up to the point data) of a tile of one format, LAS or LAZ, written once by
// our writer with no points; `laszip` is where the LASzip record's data starts (LAZ only).
struct Template {
  std::vector<uint8_t> head;
  size_t laszip = 0;
};

struct World {
  std::string folder;
  std::string index;
  std::array<std::string, kTiles> tiles;
  std::array<std::string, 2> outputs;                 // LAS, LAZ
  std::array<std::array<Template, 2>, 11> templates;  // [format][laz]
};

constexpr const char* kFolderPrefix = "/dev/shm/quarrix-fuzz-pipeline-";

// libFuzzer ends some runs without the exit handlers (a crash, -max_total_time): the folders of
// runs whose process is gone are removed when the next run starts.
void remove_stale_folders() {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  const std::string_view prefix = std::string_view(kFolderPrefix).substr(9);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const long pid = std::strtol(std::string(name.substr(prefix.size())).c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      stale.push_back("/dev/shm/" + std::string(name));
    }
  }
  ::closedir(dir);
  for (const std::string& folder : stale) {
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") std::remove((folder + "/" + std::string(name)).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(folder.c_str());
  }
}

las::Header tile_header(uint8_t format, bool laz) {
  las::Header header;
  header.point_format = las::PointFormat{format, laz, 0};
  header.version = format >= 6   ? las::Version{1, 4}
                   : format >= 4 ? las::Version{1, 3}
                                 : las::Version{1, 2};
  header.transforms.x = las::Transform{0.01, 0.0};
  header.transforms.y = las::Transform{0.01, 0.0};
  header.transforms.z = las::Transform{0.01, 0.0};
  return header;
}

const World& world() {
  static const World w = [] {
    las::log::set_max_level(las::log::Level::Off);
    World made;
    remove_stale_folders();
    made.folder = std::string(kFolderPrefix) + std::to_string(::getpid());
    if (::mkdir(made.folder.c_str(), 0700) != 0) fail("cannot make", made.folder);
    std::atexit([] {
      const World& gone = world();
      for (const std::string& p : gone.tiles) std::remove(p.c_str());
      for (const std::string& p : gone.outputs) std::remove(p.c_str());
      std::remove(gone.index.c_str());
      ::rmdir(gone.folder.c_str());
    });
    for (uint8_t format = 0; format <= 10; ++format) {
      for (int laz = 0; laz < 2; ++laz) {
        const std::string path = made.folder + (laz ? "/template.laz" : "/template.las");
        auto writer = las::Writer::create(path, tile_header(format, laz != 0));
        if (!writer) fail("template:", writer.error().message());
        if (auto closed = writer->close(); !closed) fail("template:", closed.error().message());
        Template& t = made.templates[format][static_cast<size_t>(laz)];
        t.head = read_file(path);
        std::remove(path.c_str());
        t.head.resize(load_u32(t.head.data() + 96));
        if (laz) {
          constexpr std::string_view kUser = "laszip encoded";
          const auto at = std::search(t.head.begin(), t.head.end(), kUser.begin(), kUser.end());
          if (at == t.head.end()) fail("no LASzip record in the template");
          // The VLR header: reserved (2), user id (16), record id, length, description (32).
          t.laszip = static_cast<size_t>(at - t.head.begin()) - 2 + 54;
        }
      }
    }
    made.index = made.folder + "/index.gpkg";
    auto index = quarrix_core::index::TileIndexWriter::create(
        made.index, {}, quarrix_core::index::writer::kDefaultTable, true);
    if (!index) fail("index:", index.error().message());
    for (size_t i = 0; i < kTiles; ++i) {
      made.tiles[i] = made.folder + "/tile" + std::to_string(i) + (i == 1 ? ".las" : ".laz");
      write_file(made.tiles[i], {}, {});
      quarrix_core::index::writer::TileRow row;
      row.location = made.tiles[i];
      row.extent = {-1000.0, -1000.0, 1000.0, 1000.0};
      if (auto added = index->add(row); !added) fail("index:", added.error().message());
    }
    if (auto done = index->commit(); !done) fail("index:", done.error().message());
    made.outputs = {made.folder + "/out.las", made.folder + "/out.laz"};
    return made;
  }();
  return w;
}

// The next tile of the input: its file bytes after the header, with the header patched.
struct TileInput {
  std::vector<uint8_t> head;
  std::span<const uint8_t> body;
};

uint32_t chunk_size_of(uint8_t kind) {
  const uint32_t code = kind >> 2;
  return code == 0 ? laz::kDefaultChunkSize : code * 3;
}

TileInput next_tile(const World& w, const uint8_t*& data, size_t& size) {
  TileInput tile;
  if (size < 6) {
    size = 0;
    return tile;  // an empty file
  }
  const auto format = static_cast<uint8_t>(data[0] % 11);
  const uint8_t kind = data[1];
  uint64_t count = std::min<uint64_t>(uint64_t{data[2]} | uint64_t{data[3]} << 8, kMaxPoints);
  const size_t length = std::min<size_t>(size_t{data[4]} | size_t{data[5]} << 8, size - 6);
  tile.body = std::span<const uint8_t>(data + 6, length);
  data += 6 + length;
  size -= 6 + length;

  const bool laz = (kind & 3) != kLas;
  const Template& t = w.templates[format][laz ? 1 : 0];
  tile.head = t.head;
  if (laz) {
    uint8_t* record = tile.head.data() + t.laszip;
    if ((kind & 3) == kLazPointwise && format <= 5) {
      store_u16(record, 1);  // compressor 1: one stream, no chunks
    } else if ((kind & 3) == kLazVariable) {
      store_u32(record + 12, laz::kVariableChunkSize);
    } else {
      const uint32_t chunk_size = chunk_size_of(kind);
      store_u32(record + 12, chunk_size);
      count = std::min<uint64_t>(count, uint64_t{chunk_size} * kMaxChunks);
    }
  }
  if (format >= 6) {
    for (int k = 0; k < 8; ++k)
      tile.head[247 + static_cast<size_t>(k)] = static_cast<uint8_t>(count >> (8 * k));
  } else {
    store_u32(tile.head.data() + 107, static_cast<uint32_t>(count));
  }
  return tile;
}

// What reading every tile in order and keeping the points in the box gives.
struct Expected {
  uint64_t points_read = 0;
  std::vector<las::PointBuffer> tiles;  // the kept points of each tile that was read whole
  uint64_t kept_points = 0;
};

Expected read_in_order(const World& w, const BoundingBox& box) {
  Expected expected;
  for (const std::string& path : w.tiles) {
    auto reader = las::Reader::open(path);
    if (!reader) continue;
    auto points = reader->read_all();
    if (!points) continue;
    expected.points_read += points->size();
    las::PointBuffer kept(points->format(), points->transforms());
    for (size_t i = 0; i < points->size(); ++i) {
      const las::Xyz p = points->xyz(i);
      if (!box.contains_xyz(p.x, p.y, p.z)) continue;
      kept.raw_mut().insert(kept.raw_mut().end(), points->record(i),
                            points->record(i) + points->record_length());
    }
    expected.kept_points += kept.size();
    expected.tiles.push_back(std::move(kept));
  }
  return expected;
}

void check_output(const std::string& path, const Expected& expected,
                  const executor::ExtractionStats& stats) {
  if (stats.points_read != expected.points_read) {
    fail("points read:",
         std::to_string(stats.points_read) + " expected " + std::to_string(expected.points_read));
  }
  if (stats.points_written != expected.kept_points) {
    fail("points written:", std::to_string(stats.points_written) + " expected " +
                                std::to_string(expected.kept_points));
  }
  if (stats.points_written == 0) {
    if (::access(path.c_str(), F_OK) == 0) fail("an output although no point was kept");
    return;
  }
  auto reader = las::Reader::open(path);
  if (!reader) fail("the output does not open:", reader.error().message());
  auto points = reader->read_all();
  if (!points) fail("the output does not read:", points.error().message());
  if (points->size() != expected.kept_points) fail("the output holds another number of points");
  const size_t length = points->record_length();
  size_t i = 0;
  for (const las::PointBuffer& tile : expected.tiles) {
    const bool same_layout =
        tile.format_id() == points->format_id() && tile.extra_bytes() == points->extra_bytes();
    for (size_t k = 0; k < tile.size(); ++k, ++i) {
      const uint8_t* got = points->record(i);
      if (!same_layout) {
        // Converted to the output's format: the coordinates stay.
        const las::Xyz a = tile.xyz(k);
        const las::Xyz b = points->xyz(i);
        if (a.x != b.x || a.y != b.y || a.z != b.z) fail("output point moved:", std::to_string(i));
        continue;
      }
      if (std::memcmp(got, tile.record(k), length) == 0) continue;
      // Writing may normalise a record (class 12 of formats 6-10): then the points must agree.
      if (las::point_text(tile.decode(k)) != las::point_text(points->decode(i))) {
        fail("output point differs:", std::to_string(i));
      }
    }
  }
}

// Once the output is removed, the folder holds the index and the tiles only: no hidden output
// or temporary file was left behind.
void check_nothing_left(const World& w) {
  DIR* dir = ::opendir(w.folder.c_str());
  if (dir == nullptr) fail("cannot list", w.folder);
  size_t entries = 0;
  std::string names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    names += std::string(name) + " ";
  }
  ::closedir(dir);
  if (entries != kTiles + 1) fail("files left beside the output:", names);
}

void put(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)world();
  const char* folder = std::getenv("QUARRIX_FUZZ_SEEDS");
  if (folder == nullptr) return 0;
  size_t number = 0;
  // kind, chunk size code, tiles' formats
  struct Plan {
    uint8_t kind;
    bool mixed;  // the second tile of another format
  };
  const Plan plans[] = {{kLazFixed | (3 << 2), false}, {kLazVariable, false},
                        {kLazPointwise, false},        {kLas, false},
                        {kLazFixed | (10 << 2), true}, {kLazFixed, false}};
  for (uint8_t format = 0; format <= 10; ++format) {
    for (const Plan& plan : plans) {
      for (uint8_t flags : {0x00, 0x03, 0x09, 0x12, 0x1B}) {
        std::vector<uint8_t> seed = {flags};
        for (size_t tile = 0; tile < kTiles; ++tile) {
          const auto f = static_cast<uint8_t>(plan.mixed && tile == 1 ? (format + 1) % 11 : format);
          const uint16_t count = static_cast<uint16_t>(40 + 20 * tile);
          const uint32_t length = las::kStandardRecordLength[f];
          const auto records = quarrix_fuzz::sample_records(length, count, f + 7 * tile);
          std::vector<uint8_t> body;
          if ((plan.kind & 3) == kLas) {
            body = records;
          } else {
            laz::LazVlr vlr = laz::LazVlr::for_point_format(f, 0);
            if ((plan.kind & 3) == kLazPointwise && f <= 5) vlr.compressor = 1;
            if ((plan.kind & 3) == kLazVariable) vlr.chunk_size = laz::kVariableChunkSize;
            if ((plan.kind & 3) == kLazFixed) vlr.chunk_size = chunk_size_of(plan.kind);
            body = quarrix_fuzz::encode_point_data(vlr, records);
          }
          put(seed, {f, plan.kind, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                     static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)});
          seed.insert(seed.end(), body.begin(), body.end());
        }
        quarrix_fuzz::write_seed(folder, number++, seed);
      }
    }
  }
  std::fprintf(stderr, "wrote %zu seeds into %s\n", number, folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  const World& w = world();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  for (size_t i = 0; i < kTiles; ++i) {
    const TileInput tile = next_tile(w, data, size);
    write_file(w.tiles[i], tile.head, tile.body);
  }
  const BoundingBox& box = kBoxes[(flags >> 1) & 3];
  const std::string& output = w.outputs[flags & 1];
  std::remove(output.c_str());

  const auto records = [](las::log::Level, std::string_view message) {
    if (message.empty()) fail("a record without a message");
  };
  const auto pipeline = executor::ExtractionPipeline::make(w.index, output, false, records);
  auto stats = pipeline.execute(box, pieces((flags >> 3) & 3));
  if (!stats) {
    if (stats.error().message().empty()) fail("an error without a message");
    std::remove(output.c_str());
    check_nothing_left(w);
    return 0;
  }
  check_output(output, read_in_order(w, box), *stats);
  std::remove(output.c_str());
  check_nothing_left(w);
  return 0;
}
