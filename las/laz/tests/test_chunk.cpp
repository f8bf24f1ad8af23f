// The chunk API: the chunk table round trip, finding chunks through the table or by walking,
// chunks decoded independently and out of order, and chunks encoded elsewhere handed to the
// compressor give the compressor's own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "byte_streams.hpp"
#include "laz/chunk.hpp"
#include "laz/compressor.hpp"
#include "laz/decompressor.hpp"
#include "laz/vlr.hpp"
#include "laz_test_files.hpp"
#include "point_generator.hpp"

namespace laz {
namespace {

// Lays the chunks out from byte 8 with filler bytes, puts the serialized table right after them,
// and reads it back with the table's own offset. In the third case the entries land at 8, 1008,
// 2007 and 72007, and the table at 72008. Fixed-size entries carry 0 points on both sides, so they
// compare equal as written; only the variable case stores counts.
TEST(ChunkTable, ReadsWhatItWrites) {
  const struct {
    bool variable;
    std::vector<ChunkEntry> chunks;
  } kCases[] = {
      {false, {}},
      {false, {{0, 17, 0}}},
      {false, {{0, 1000, 0}, {0, 999, 0}, {0, 70000, 0}, {0, 1, 0}}},
      {true, {{0, 5000, 3}, {0, 4000, 50000}, {0, 3, 1}}},
  };
  for (const auto& c : kCases) {
    // The four cases have 0, 1, 4 and 3 entries, so the entry count alone tells a failing case
    // apart.
    SCOPED_TRACE(c.chunks.size());
    // The chunks, then the table right after them.
    const uint64_t chunks_start = 8;
    std::vector<ChunkEntry> expected = c.chunks;
    uint64_t offset = chunks_start;
    // Each entry's offset is the running sum of the sizes before it, which is where the table
    // reader must place it.
    for (ChunkEntry& e : expected) {
      e.offset = offset;
      offset += e.bytes;
    }
    std::vector<uint8_t> file(static_cast<size_t>(offset), 0xAB);
    const auto table = ChunkTable::serialize(expected, c.variable);
    file.insert(file.end(), table.begin(), table.end());

    test::SpanInput input(file);
    // The result is two-level: the outer value fails only on an input error, and the inner
    // optional is empty when no usable table is there.
    auto read = ChunkTable::read(input, chunks_start, offset, c.variable);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->start, offset);
    EXPECT_EQ((*read)->chunks, expected);
  }
}

// An unusable table reads as an empty optional, not as an error. `good` is 8 bytes before the
// chunks, one 50-byte chunk ending at 58, then the table.
TEST(ChunkTable, UnusableTablesAreAbsent) {
  std::vector<uint8_t> file(100, 0);
  const std::vector<ChunkEntry> chunks = {{8, 50, 0}};
  const auto table = ChunkTable::serialize(chunks, false);
  std::vector<uint8_t> good = file;
  good.resize(58);
  good.insert(good.end(), table.begin(), table.end());

  const struct {
    const char* name;
    uint64_t table_offset;
    size_t patch_at;  // a byte of the table to change (SIZE_MAX: none)
    uint8_t value;
  } kCases[] = {
      {"before the chunks", 4, SIZE_MAX, 0},
      {"past the end", 1000, SIZE_MAX, 0},
      {"unknown version", 58, 58, 1},
      {"more chunks than bytes", 58, 62, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    // Byte 58 is the table's first byte, and byte 62 is its fifth; the case names give what each
    // patch breaks.
    if (c.patch_at != SIZE_MAX) bytes[c.patch_at] = c.value;
    test::SpanInput input(bytes);
    auto read = ChunkTable::read(input, 8, c.table_offset, false);
    ASSERT_TRUE(read.has_value());
    // The read itself succeeds, so a caller can go on without the table.
    EXPECT_FALSE(read->has_value());
  }
  // Chunks that run into the table, or past it, although they end inside the file.
  for (const bool variable : {false, true}) {
    // The chunk starts at 8 and the table at 58. So 51 bytes run one byte into the table, 55 run
    // five, and 60 end two bytes past the table's start. Each stays inside the file, as the
    // assertion below checks.
    for (const uint64_t bytes : {51, 55, 60}) {
      SCOPED_TRACE(bytes);
      std::vector<uint8_t> overlong = file;
      overlong.resize(58);
      const std::vector<ChunkEntry> lie = {{8, bytes, 7}};
      const auto lying = ChunkTable::serialize(lie, variable);
      overlong.insert(overlong.end(), lying.begin(), lying.end());
      // Keeps these cases about overlap with the table rather than about reading past the file's
      // end.
      ASSERT_LE(8 + bytes, overlong.size());
      test::SpanInput input(overlong);
      auto read = ChunkTable::read(input, 8, 58, variable);
      ASSERT_TRUE(read.has_value());
      EXPECT_FALSE(read->has_value());
    }
  }
}

// A test tile: its loaded LAS bytes and header fields, with the LASzip VLR parsed from them.
struct Tile {
  test::LasFile file;
  LazVlr vlr;
};

// Empty when the file is missing or has no parsable LASzip VLR; callers assert on it.
std::optional<Tile> load_tile(const char* name) {
  auto file = test::load_las(test::testdata_dir() / name);
  if (!file) return std::nullopt;
  auto vlr = test::parse_laszip_vlr(*file);
  if (!vlr) return std::nullopt;
  return Tile{std::move(*file), *vlr};
}

// The reference decode: every point in one decompress call. On failure the test is marked failed
// but the zeroed buffer is still returned, so later comparisons fail rather than crash.
std::vector<uint8_t> decompress_all(const Tile& tile, std::span<const uint8_t> bytes) {
  test::SpanInput input(bytes);
  auto dec = Decompressor::open(tile.vlr, input, tile.file.point_data_offset, tile.file.point_count,
                                tile.file.record_length);
  EXPECT_TRUE(dec.has_value());
  std::vector<uint8_t> out(static_cast<size_t>(tile.file.point_count) * tile.file.record_length);
  if (dec) {
    EXPECT_TRUE(dec->decompress(out.data(), static_cast<size_t>(tile.file.point_count)));
  }
  return out;
}

Result<ChunkLayout> locate(const Tile& tile, std::span<const uint8_t> bytes) {
  test::SpanInput input(bytes);
  return ChunkLayout::locate(tile.vlr, input, tile.file.point_data_offset, tile.file.point_count);
}

// Point-wise tiles (formats 1, 3) and layered ones (6, 8, 10; variable chunks in the COPC file).
constexpr const char* kChunkedTiles[] = {"autzen_trim.laz", "lone-star.laz",  "simple.laz",
                                         "1_4_w_evlr.laz",  "append-bug.laz", "fullwave.laz",
                                         "simple.copc.laz"};

// Runs `check` on each chunked tile whose chunk table is found, with the tile's name traced.
template <class Check>
void for_each_tabled_tile(Check check) {
  // ASSERT_* in this helper returns from the helper, so one failing tile skips the tiles after it.
  for (const char* name : kChunkedTiles) {
    SCOPED_TRACE(name);
    const auto tile = load_tile(name);
    ASSERT_TRUE(tile.has_value());
    auto layout = locate(*tile, tile->file.bytes);
    ASSERT_TRUE(layout && !layout->tabled.empty());
    check(*tile, *layout);
  }
}

// Decodes each tabled chunk on its own, from the last to the first, and must rebuild the reference
// decode byte for byte.
TEST(ChunkLayout, TabledChunksDecodeInAnyOrder) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  for (const char* name : kChunkedTiles) {
    SCOPED_TRACE(name);
    const auto tile = load_tile(name);
    ASSERT_TRUE(tile.has_value());
    auto layout = locate(*tile, tile->file.bytes);
    ASSERT_TRUE(layout.has_value());
    ASSERT_FALSE(layout->tabled.empty());
    uint64_t covered = 0;
    for (const ChunkEntry& e : layout->tabled) covered += e.points;
    // The table's counts must cover every point. The last chunk may claim more than are left, and
    // the loop below clamps it.
    ASSERT_GE(covered, tile->file.point_count);

    const std::vector<uint8_t> expected = decompress_all(*tile, tile->file.bytes);
    const size_t length = tile->file.record_length;
    std::vector<uint8_t> out(expected.size());
    auto decoder = ChunkDecoder::create(tile->vlr);
    ASSERT_TRUE(decoder.has_value());
    // Last chunk first: chunks need nothing of each other.
    std::vector<uint64_t> first_point(layout->tabled.size());
    // first_point[i] is the index of chunk i's first point: a prefix sum of the counts before it.
    for (size_t i = 1; i < first_point.size(); ++i)
      first_point[i] = first_point[i - 1] + layout->tabled[i - 1].points;
    // `i-- > 0` walks from the last index down to 0, and does nothing for an empty table.
    for (size_t i = layout->tabled.size(); i-- > 0;) {
      const ChunkEntry& e = layout->tabled[i];
      // With a fixed chunk size of 50000 and 110000 points, the third chunk's 50000 is cut to the
      // 10000 left.
      const uint64_t points = std::min(e.points, tile->file.point_count - first_point[i]);
      const std::span<const uint8_t> bytes(tile->file.bytes.data() + e.offset, e.bytes);
      ASSERT_TRUE(decoder->begin(bytes, points));
      ASSERT_TRUE(decoder->decode(out.data() + first_point[i] * length, points));
      EXPECT_EQ(decoder->remaining(), 0u);
      // The decoder must report exactly the tabled size as read, so nothing past the chunk was
      // used.
      EXPECT_EQ(decoder->chunk_bytes(), e.bytes);
    }
    // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing whole point buffers.
    EXPECT_TRUE(out == expected);
  }
}

// Tiles with variable chunks are skipped: without a table their per-chunk counts are unknown, and
// the refusal test below covers that case.
TEST(ChunkLayout, WithoutTableChunksAreWalked) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  for (const char* name : kChunkedTiles) {
    SCOPED_TRACE(name);
    const auto tile = load_tile(name);
    ASSERT_TRUE(tile.has_value());
    if (tile->vlr.chunk_size == kVariableChunkSize) continue;
    const std::vector<uint8_t> expected = decompress_all(*tile, tile->file.bytes);
    // An interrupted writer's file: the table offset still points at itself.
    std::vector<uint8_t> bytes = tile->file.bytes;
    // The 8 bytes at the start of the point data hold the table offset; zeroing them makes locate
    // find no table.
    detail::store_i64(bytes.data() + tile->file.point_data_offset, 0);
    auto layout = locate(*tile, bytes);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(layout->tabled.empty());
    // Walking starts right after the 8-byte offset field, with chunks of the VLR's fixed chunk
    // size.
    EXPECT_EQ(layout->walk_begin, tile->file.point_data_offset + 8u);
    EXPECT_EQ(layout->walk_points, tile->vlr.chunk_size);
    EXPECT_TRUE(decompress_all(*tile, bytes) == expected);
  }
}

// Reads from a byte span and remembers the largest single read.
class CountingInput final : public Input {
 public:
  explicit CountingInput(std::span<const uint8_t> bytes) : inner_(bytes) {}
  Result<void> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    largest_ = std::max<uint64_t>(largest_, dst.size());
    total_ += dst.size();
    return inner_.read_at(offset, dst);
  }
  uint64_t size() const override { return inner_.size(); }
  uint64_t largest() const { return largest_; }
  uint64_t total() const { return total_; }

 private:
  test::SpanInput inner_;
  uint64_t largest_ = 0;
  uint64_t total_ = 0;
};

// Decodes walked chunks through a bounded read window and checks the largest single read against
// that window and the largest chunk.
TEST(ChunkLayout, WalkedChunksAreReadThroughAWindowThatGrowsOnlyForALargeChunk) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  for (const char* name : kChunkedTiles) {
    const auto tile = load_tile(name);
    ASSERT_TRUE(tile.has_value());
    if (tile->vlr.chunk_size == kVariableChunkSize) continue;
    const std::vector<uint8_t> expected = decompress_all(*tile, tile->file.bytes);
    std::vector<uint8_t> bytes = tile->file.bytes;
    detail::store_i64(bytes.data() + tile->file.point_data_offset, 0);
    // Locates on the original bytes, whose table is still intact, only to learn the chunk sizes.
    // Decoding then uses `bytes`, whose table offset is zeroed.
    auto layout = locate(*tile, tile->file.bytes);
    ASSERT_TRUE(layout && !layout->tabled.empty());
    uint64_t largest_chunk = 0;
    for (const ChunkEntry& e : layout->tabled) largest_chunk = std::max(largest_chunk, e.bytes);
    // Everything after the 8-byte offset field to the end of the file: the most any read could
    // need.
    const uint64_t region = bytes.size() - tile->file.point_data_offset - 8;
    // A window smaller than one chunk, about one chunk, and the default (the whole region here).
    for (const uint64_t window : {uint64_t{1000}, largest_chunk, kWalkWindowBytes}) {
      SCOPED_TRACE(std::string(name) + " window " + std::to_string(window));
      CountingInput input(bytes);
      const auto points = static_cast<size_t>(tile->file.point_count);
      auto dec = Decompressor::open(tile->vlr, input, tile->file.point_data_offset, points,
                                    tile->file.record_length, window);
      ASSERT_TRUE(dec.has_value());
      // Uneven batches, so that chunks end inside a call.
      std::vector<uint8_t> out(expected.size());
      // The sizes go 777, 2332, 1997, 992 and so on, so chunk ends fall inside calls rather than
      // on their edges.
      for (size_t done = 0, batch = 777; done < points;
           done += batch, batch = batch * 3 % 5000 + 1) {
        // Clamped before the call; the next size is derived from the clamped one only after `done`
        // has advanced.
        batch = std::min(batch, points - done);
        ASSERT_TRUE(dec->decompress(out.data() + done * tile->file.record_length, batch));
      }
      EXPECT_TRUE(out == expected);
      // Never more than what one chunk needs beyond the window at one time.
      EXPECT_LE(input.largest(), std::min(region, 4 * std::max(window, largest_chunk)));
    }
  }
}

// Point data that is one stream of every point, in the three forms a tile can give it: LASzip
// compressor 1 (no chunk table), chunk size 0, and variable chunks with one chunk in the table.
// The point data starts at offset 0.
struct OneStream {
  // What the case is called in traces, the VLR to open it with, and the bytes, whose point data
  // starts at offset 0.
  const char* form;
  LazVlr vlr;
  std::vector<uint8_t> bytes;
};

// Compresses `records` once with compressor 1 and repackages that stream. The second argument to
// for_point_format is the extra-byte count, not a chunk size. Returns nothing if the compressor
// cannot be created.
std::vector<OneStream> one_stream_forms(std::span<const uint8_t> records, uint8_t format) {
  const LazVlr chunked = LazVlr::for_point_format(format, 0);
  const size_t length = chunked.items_record_length();
  // Any trailing partial record is ignored.
  const uint64_t points = records.size() / length;
  LazVlr pointwise = chunked;
  pointwise.compressor = static_cast<uint16_t>(CompressorType::PointWise);
  test::VectorOutput out;
  auto compressor = Compressor::create(pointwise, out);
  EXPECT_TRUE(compressor.has_value());
  if (!compressor) return {};
  for (uint64_t i = 0; i < points; ++i) {
    EXPECT_TRUE(compressor->compress(records.data() + i * length));
  }
  EXPECT_TRUE(compressor->finish());
  // A copy, so the forms built below own their bytes independently of `out`.
  const std::vector<uint8_t> stream = out.bytes();

  // The stream as the one chunk of chunked data: table offset, the chunk, the table.
  const auto as_chunk = [&](uint32_t chunk_size) {
    // chunk_size 0 stores no counts in the table; the variable form stores this chunk's count in
    // its entry.
    LazVlr vlr = chunked;
    vlr.chunk_size = chunk_size;
    const bool variable = chunk_size == kVariableChunkSize;
    std::vector<uint8_t> bytes(8);
    // The table offset is 8 + stream size, so it points just past the one chunk, where the table
    // is appended.
    detail::store_u64(bytes.data(), 8 + stream.size());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    const ChunkEntry entry{8, stream.size(), variable ? points : 0};
    const auto table = ChunkTable::serialize(std::span<const ChunkEntry>(&entry, 1), variable);
    bytes.insert(bytes.end(), table.begin(), table.end());
    return OneStream{variable ? "one variable chunk" : "chunk size 0", vlr, bytes};
  };
  return {OneStream{"compressor 1", pointwise, stream}, as_chunk(0), as_chunk(kVariableChunkSize)};
}

// What reading `points` points in batches gives: the records of the batches that succeeded, and
// the first failure (its batch and message).
struct BatchedRead {
  // The records of the batches that succeeded, in order, and the first failing batch with its
  // error message.
  std::vector<uint8_t> records;
  // SIZE_MAX means no batch failed.
  size_t failed_batch = SIZE_MAX;
  std::string message;
};

// Opens at offset 0 with the given window. A failed open counts as batch 0. Batch sizes follow n →
// n·3 mod 20000 + 1 from 777, and reading stops at the first failure.
BatchedRead read_in_batches(const OneStream& data, Input& input, uint64_t points, uint64_t window) {
  BatchedRead read;
  const uint16_t length = static_cast<uint16_t>(data.vlr.items_record_length());
  auto dec = Decompressor::open(data.vlr, input, 0, points, length, window);
  if (!dec) {
    read.failed_batch = 0;
    read.message = dec.error().message;
    return read;
  }
  std::vector<uint8_t> batch;
  size_t index = 0;
  for (uint64_t done = 0, n = 777; done < points; done += n, n = n * 3 % 20000 + 1, ++index) {
    n = std::min(n, points - done);
    batch.resize(static_cast<size_t>(n) * length);
    if (auto r = dec->decompress(batch.data(), static_cast<size_t>(n)); !r) {
      read.failed_batch = index;
      read.message = r.error().message;
      break;
    }
    // Only whole successful batches are kept, so a windowed read and a whole read can be compared
    // record for record.
    read.records.insert(read.records.end(), batch.begin(), batch.end());
  }
  return read;
}

// The largest window: no limit on how much one read may take.
constexpr uint64_t kWholeRead = std::numeric_limits<uint64_t>::max();

// The three one-stream forms of two tiles, read through windows of 1000 bytes, 64 KiB and the
// default, must give the reference records.
TEST(OneStream, ReadThroughASmallWindowGivesTheRecordsOfAWholeRead) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  const struct {
    const char* name;
    uint8_t format;
  } kSources[] = {{"autzen_trim.laz", 3}, {"Megaplot.laz", 1}};
  for (const auto& source : kSources) {
    const auto tile = load_tile(source.name);
    ASSERT_TRUE(tile.has_value());
    const std::vector<uint8_t> expected = decompress_all(*tile, tile->file.bytes);
    const uint64_t points = tile->file.point_count;
    for (const OneStream& data : one_stream_forms(expected, source.format)) {
      for (const uint64_t window : {uint64_t{1000}, uint64_t{1} << 16, kWalkWindowBytes}) {
        SCOPED_TRACE(std::string(source.name) + ", " + data.form + ", window " +
                     std::to_string(window));
        CountingInput input(data.bytes);
        const BatchedRead read = read_in_batches(data, input, points, window);
        ASSERT_EQ(read.failed_batch, SIZE_MAX) << read.message;
        EXPECT_TRUE(read.records == expected);
        // The stream is read piece by piece, never whole (the default window holds it all here),
        // and each byte about once.
        EXPECT_LE(input.largest(), std::max<uint64_t>(window, 1 << 14));
        // Allows each byte to be read about twice in total.
        EXPECT_LE(input.total(), 2 * data.bytes.size());
      }
    }
  }
}

// A file written by an older compressor with version 1 items. Its records are checked against the
// uncompressed simple.las.
TEST(OneStream, ALaszip1FileReadsThroughASmallWindow) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  // Compressor 1 with version 1 items, written by LASzip 1.2.
  const auto tile = load_tile("simple-laszip-compressor-version-1.2r0.laz");
  ASSERT_TRUE(tile.has_value());
  ASSERT_EQ(tile->vlr.compressor, static_cast<uint16_t>(CompressorType::PointWise));
  const auto las = test::load_las(test::testdata_dir() / "simple.las");
  ASSERT_TRUE(las.has_value());
  const auto raw = las->raw_points();
  const std::vector<uint8_t> expected(raw.begin(), raw.end());
  // Cuts the file at its point data, so the stream starts at offset 0 as read_in_batches expects.
  const OneStream data{"LASzip 1.2", tile->vlr,
                       std::vector<uint8_t>(tile->file.bytes.begin() + tile->file.point_data_offset,
                                            tile->file.bytes.end())};
  for (const uint64_t window : {uint64_t{1000}, uint64_t{4096}, kWholeRead}) {
    SCOPED_TRACE(window);
    CountingInput input(data.bytes);
    const BatchedRead read = read_in_batches(data, input, tile->file.point_count, window);
    ASSERT_EQ(read.failed_batch, SIZE_MAX) << read.message;
    EXPECT_TRUE(read.records == expected);
    // An unlimited window has no read size to bound.
    if (window != kWholeRead) {
      EXPECT_LE(input.largest(), std::max<uint64_t>(window, 1 << 14));
    }
  }
}

// Truncated or damaged compressor 1 streams read through a window must fail, or not, exactly as a
// whole read does, in the same batch, with the same message and records.
TEST(OneStream, ATruncatedOrDamagedStreamFailsAsInAWholeRead) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  const auto tile = load_tile("autzen_trim.laz");
  ASSERT_TRUE(tile.has_value());
  const std::vector<uint8_t> expected = decompress_all(*tile, tile->file.bytes);
  const uint64_t points = tile->file.point_count;
  const auto forms = one_stream_forms(expected, 3);
  ASSERT_FALSE(forms.empty());
  // Cutting this form shortens the stream itself, with no table after it to hide the cut.
  const OneStream& intact = forms.front();  // compressor 1: the stream runs to the file's end
  const size_t size = intact.bytes.size();
  const struct {
    const char* name;
    size_t keep;       // bytes kept of the stream
    size_t damage_at;  // a run of bytes overwritten from here (SIZE_MAX: none)
    bool fails;        // whether reading must fail
  } kCases[] = {
      {"cut in the middle", size / 2, SIZE_MAX, true},
      {"last byte missing", size - 1, SIZE_MAX, true},
      {"damaged near the start", size, 500, false},
      {"damaged in the middle", size, size / 2, false},
  };
  for (const auto& c : kCases) {
    OneStream data = intact;
    data.bytes.resize(c.keep);
    if (c.damage_at != SIZE_MAX) {
      // Overwrites 64 bytes with 0xFF. Damage need not fail, since garbage decodes to garbage, so
      // those cases only require agreement with the whole read.
      for (size_t i = c.damage_at; i < c.damage_at + 64; ++i) data.bytes[i] = 0xFF;
    }
    test::SpanInput whole_input(data.bytes);
    const BatchedRead whole = read_in_batches(data, whole_input, points, kWholeRead);
    // A cut stream must fail the whole read with the decoder's end-of-data message.
    if (c.fails) {
      EXPECT_NE(whole.failed_batch, SIZE_MAX) << c.name;
      EXPECT_EQ(whole.message, "failed to fill whole buffer") << c.name;
    }
    for (const uint64_t window : {uint64_t{1000}, uint64_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
      test::SpanInput input(data.bytes);
      const BatchedRead read = read_in_batches(data, input, points, window);
      EXPECT_EQ(read.failed_batch, whole.failed_batch);
      EXPECT_EQ(read.message, whole.message);
      EXPECT_TRUE(read.records == whole.records);
    }
  }
}

// Records of layered formats as one chunk of every point, tabled (one variable chunk) and walked
// (a fixed chunk size above the point count, no table).
std::vector<OneStream> one_layered_chunk_forms(std::span<const uint8_t> records, uint8_t format,
                                               uint16_t extra_bytes) {
  // Encodes every record as one variable chunk. That chunk is packed two ways: with an 8-byte
  // table offset, the chunk and a one-entry table, or as a walked file with offset 0 and no table.
  LazVlr variable = LazVlr::for_point_format(format, extra_bytes);
  variable.chunk_size = kVariableChunkSize;
  const size_t length = variable.items_record_length();
  const uint64_t points = records.size() / length;
  auto encoder = ChunkEncoder::create(variable);
  EXPECT_TRUE(encoder.has_value());
  if (!encoder) return {};
  std::vector<uint8_t> chunk;
  encoder->encode_chunk(records.data(), static_cast<size_t>(points), chunk);

  std::vector<uint8_t> tabled(8);
  detail::store_u64(tabled.data(), 8 + chunk.size());
  tabled.insert(tabled.end(), chunk.begin(), chunk.end());
  const ChunkEntry entry{8, chunk.size(), points};
  const auto table = ChunkTable::serialize(std::span<const ChunkEntry>(&entry, 1), true);
  tabled.insert(tabled.end(), table.begin(), table.end());

  LazVlr fixed = variable;
  // One more than the point count, so the walked chunk is never full and holds every point.
  fixed.chunk_size = static_cast<uint32_t>(points + 1);
  std::vector<uint8_t> walked(8, 0);  // no table
  walked.insert(walked.end(), chunk.begin(), chunk.end());
  return {OneStream{"one variable chunk", variable, tabled}, OneStream{"walked", fixed, walked}};
}

// The least window of a streamed chunk: a few records at most.
uint64_t least_stream_window(const LazVlr& vlr) {
  return 4 * (16 * uint64_t{vlr.items_record_length()} + 256);
}

// Layered chunks from two tiles and a synthetic format 8 source, in both packings, must decode to
// their records through small windows, each layer through its own window.
TEST(OneStream, ALayeredChunkReadsThroughAWindowPerLayer) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  struct Source {
    std::string name;
    uint8_t format;
    uint16_t extra_bytes;
    std::vector<uint8_t> records;
  };
  std::vector<Source> sources;
  for (const char* name : {"fullwave.laz", "1_4_w_evlr.laz"}) {
    const auto tile = load_tile(name);
    ASSERT_TRUE(tile.has_value());
    sources.push_back(
        {name, tile->file.point_format(), 0, decompress_all(*tile, tile->file.bytes)});
  }
  // Every layered item: colour and infrared, extra bytes, several scanner channels.
  sources.push_back({"synthetic format 8 with 3 extra bytes", 8, 3,
                     test::generate_points({.format = 8, .extra_bytes = 3, .points = 20000})});
  // Counts the cases whose chunk is over twice the bound, so the bound is not met merely because
  // the chunk is small.
  int streamed = 0;  // reads of a chunk larger than the window
  for (const Source& source : sources) {
    for (const OneStream& data :
         one_layered_chunk_forms(source.records, source.format, source.extra_bytes)) {
      const uint16_t length = static_cast<uint16_t>(data.vlr.items_record_length());
      const uint64_t points = source.records.size() / length;
      for (const uint64_t window : {uint64_t{1000}, uint64_t{1} << 14, kWholeRead}) {
        SCOPED_TRACE(source.name + ", " + data.form + ", window " + std::to_string(window));
        CountingInput input(data.bytes);
        const BatchedRead read = read_in_batches(data, input, points, window);
        ASSERT_EQ(read.failed_batch, SIZE_MAX) << read.message;
        EXPECT_TRUE(read.records == source.records);
        if (window != kWholeRead) {
          // Each layer through a window of its own, each byte about once.
          const uint64_t bound = std::max(window, least_stream_window(data.vlr));
          EXPECT_LE(input.largest(), bound);
          EXPECT_LE(input.total(), 2 * data.bytes.size());
          // Two packings and two finite windows for each of three sources give at most 12 such
          // cases; at least 8 must really stream.
          streamed += data.bytes.size() > 2 * bound;
        }
      }
    }
  }
  // Fails if the window bounds were met only because the chunks were small.
  EXPECT_GE(streamed, 8);
}

// Damage to a generated format 7 layered chunk must give the same batches, messages and records
// through a window as in a whole read. No test data is needed.
TEST(OneStream, ADamagedLayeredChunkFailsAsInAWholeRead) {
  const std::vector<uint8_t> records =
      test::generate_points({.format = 7, .points = 20000, .seed = 3});
  const auto forms = one_layered_chunk_forms(records, 7, 0);
  ASSERT_EQ(forms.size(), 2u);
  const OneStream& intact = forms.front();
  const uint64_t points = 20000;
  const size_t size = intact.bytes.size();
  // The chunk's head: 8 bytes of table offset, the raw record, the count, 9 + 1 layer sizes.
  const size_t layers_at = 8 + 36 + 4 + 10 * 4;
  const struct {
    const char* name;
    size_t damage_at;  // a run of `length` bytes overwritten from here
    size_t length;
    uint8_t value;
  } kCases[] = {
      {"the first layer's start", layers_at, 64, 0xFF},
      {"inside the first layer", layers_at + 5000, 64, 0x00},
      {"near the end of the chunk", size - 2000, 64, 0xFF},
      {"a layer size", 8 + 36 + 4 + 4, 1, 0x7F},
      // The coordinates layer, which every record reads, is given no bytes: its window is empty.
      {"no bytes for the first layer", 8 + 36 + 4, 4, 0x00},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OneStream data = intact;
    // Each case overwrites `length` bytes at `damage_at` with `value`. A size field at 48 + 4·k
    // gets one byte changed, or is zeroed as a whole.
    std::fill_n(data.bytes.begin() + static_cast<ptrdiff_t>(c.damage_at), c.length, c.value);
    test::SpanInput whole_input(data.bytes);
    // Whatever the whole read gives, fail or not, is the reference for the windowed ones.
    const BatchedRead whole = read_in_batches(data, whole_input, points, kWholeRead);
    for (const uint64_t window : {uint64_t{1000}, uint64_t{1} << 14}) {
      SCOPED_TRACE(window);
      test::SpanInput input(data.bytes);
      const BatchedRead read = read_in_batches(data, input, points, window);
      EXPECT_EQ(read.failed_batch, whole.failed_batch);
      EXPECT_EQ(read.message, whole.message);
      EXPECT_TRUE(read.records == whole.records);
    }
  }
}

// Variable chunks have no fixed size to walk by, so a missing table is an error here. This differs
// from ChunkTable::read, which reports an unusable table as absent.
TEST(ChunkLayout, VariableChunksWithoutTableAreRefused) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  auto tile = load_tile("autzen_trim.laz");
  ASSERT_TRUE(tile.has_value());
  // autzen_trim.laz has fixed chunks; only the VLR is changed, so its chunks cannot be walked.
  tile->vlr.chunk_size = kVariableChunkSize;
  std::vector<uint8_t> bytes = tile->file.bytes;
  detail::store_i64(bytes.data() + tile->file.point_data_offset, 0);
  auto layout = locate(*tile, bytes);
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().message, "The chunk table could not be found");
}

// Half of the first tabled chunk must fail with the decoder's end-of-data message. That failure
// may come from begin or from decode.
TEST(ChunkDecoder, ATruncatedChunkFails) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  for_each_tabled_tile([](const Tile& tile, const ChunkLayout& layout) {
    const ChunkEntry& e = layout.tabled.front();
    const uint64_t points = std::min(e.points, tile.file.point_count);
    auto decoder = ChunkDecoder::create(tile.vlr);
    ASSERT_TRUE(decoder.has_value());
    std::vector<uint8_t> out(static_cast<size_t>(points) * tile.file.record_length);
    const std::span<const uint8_t> half(tile.file.bytes.data() + e.offset, e.bytes / 2);
    auto begun = decoder->begin(half, points);
    // If begin already failed, its error is the one checked.
    auto decoded = begun ? decoder->decode(out.data(), points) : begun;
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "failed to fill whole buffer");
    // Asking for more points than the chunk was started with is refused too.
    ASSERT_TRUE(decoder->begin({tile.file.bytes.data() + e.offset, e.bytes}, 1));
    // The chunk was begun for 1 point; asking for 2 must fail.
    EXPECT_FALSE(decoder->decode(out.data(), 2).has_value());
  });
}

// Only compressor 3 chunks give x, y and optionally z before the rest. Other compressors refuse
// with a Laszip error, and the loop stops after that first chunk.
TEST(ChunkDecoder, LayeredChunksGiveTheirCoordinatesFirst) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  for_each_tabled_tile([](const Tile& tile, const ChunkLayout& layout) {
    auto decoder = ChunkDecoder::create(tile.vlr);
    ASSERT_TRUE(decoder.has_value());
    const bool layered = tile.vlr.compressor == 3;
    EXPECT_EQ(decoder->coordinates_first(), layered);
    const std::vector<uint8_t> expected = decompress_all(tile, tile.file.bytes);
    const size_t length = tile.file.record_length;
    uint64_t first = 0;
    size_t chunk = 0;
    for (const ChunkEntry& e : layout.tabled) {
      const uint64_t points = std::min(e.points, tile.file.point_count - first);
      ASSERT_TRUE(decoder->begin({tile.file.bytes.data() + e.offset, e.bytes}, points));
      // Z too in every other chunk.
      const bool with_z = chunk % 2 == 1;
      auto coordinates = decoder->decode_coordinates(with_z);
      if (!layered) {
        ASSERT_FALSE(coordinates.has_value());
        EXPECT_EQ(coordinates.error().kind, Error::Kind::Laszip);
        break;
      }
      ASSERT_TRUE(coordinates.has_value()) << coordinates.error().message;
      ASSERT_EQ(coordinates->x.size(), points);
      // The chunk's full size is known once its coordinates are decoded, before its other layers
      // are read.
      EXPECT_EQ(decoder->chunk_bytes(), e.bytes);
      for (size_t i = 0; i < points; ++i) {
        const uint8_t* record = expected.data() + (first + i) * length;
        ASSERT_EQ(coordinates->x[i], detail::load_i32(record)) << i;
        ASSERT_EQ(coordinates->y[i], detail::load_i32(record + 4)) << i;
        if (with_z) {
          ASSERT_EQ(coordinates->z[i], detail::load_i32(record + 8)) << i;
        }
      }
      // Every third chunk is left after its coordinates; the others are decoded whole.
      if (chunk++ % 3 != 2) {
        std::vector<uint8_t> out(static_cast<size_t>(points) * length);
        ASSERT_TRUE(decoder->decode(out.data(), points));
        EXPECT_TRUE(std::equal(out.begin(), out.end(),
                               expected.begin() + static_cast<ptrdiff_t>(first * length)));
      }
      first += points;
    }
  });
}

// Records compressed one by one, and the same records encoded chunk by chunk and added with
// add_chunk, must produce identical files. The 997 and 97 cases leave a short last chunk, for
// example chunks of 997, 997 and 6 for 2000 points.
TEST(ChunkEncoder, WholeChunksGiveTheCompressorsBytes) {
  if (!test::have_testdata()) GTEST_SKIP() << "test data folder not found";
  const struct {
    const char* input;
    uint8_t format;
    uint16_t extra;
    uint32_t chunk_size;
  } kCases[] = {
      {"autzen_trim.las", 3, 0, 50000},
      {"autzen_trim.las", 3, 0, 997},
      {"test1_4.las", 6, 0, 50000},
      {"test1_4.las", 6, 0, 97},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.chunk_size));
    const auto input = test::load_las(test::testdata_dir() / c.input);
    ASSERT_TRUE(input.has_value());
    // Skips rather than fails when the input file is not of the expected format.
    if (input->point_format() != c.format) GTEST_SKIP() << c.input << " is not format " << c.format;
    LazVlr vlr = LazVlr::for_point_format(c.format, c.extra);
    vlr.chunk_size = c.chunk_size;
    const auto records = input->raw_points();
    const size_t length = input->record_length;
    const size_t count = static_cast<size_t>(input->point_count);

    test::VectorOutput sequential;
    auto one = Compressor::create(vlr, sequential);
    ASSERT_TRUE(one.has_value());
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(one->compress(records.data() + i * length));
    ASSERT_TRUE(one->finish());

    test::VectorOutput chunked;
    auto two = Compressor::create(vlr, chunked);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->chunk_size(), c.chunk_size);
    auto encoder = ChunkEncoder::create(vlr);
    ASSERT_TRUE(encoder.has_value());
    for (size_t first = 0; first < count; first += c.chunk_size) {
      const size_t n = std::min<size_t>(c.chunk_size, count - first);
      std::vector<uint8_t> bytes;
      // `bytes` starts empty, so the returned count must equal its size.
      const size_t appended = encoder->encode_chunk(records.data() + first * length, n, bytes);
      ASSERT_EQ(appended, bytes.size());
      ASSERT_TRUE(two->add_chunk(bytes, static_cast<uint32_t>(n)));
    }
    ASSERT_TRUE(two->finish());
    EXPECT_TRUE(sequential.bytes() == chunked.bytes());
  }
}

// A compressor holding one record of an open chunk refuses add_chunk, and it refuses again after
// finish.
TEST(ChunkEncoder, AddChunkOnlyBetweenChunks) {
  const LazVlr vlr = LazVlr::for_point_format(1, 0);
  test::VectorOutput out;
  auto compressor = Compressor::create(vlr, out);
  ASSERT_TRUE(compressor.has_value());
  // A format 1 record is 28 bytes; all zero is enough to open a chunk.
  std::vector<uint8_t> record(28, 0);
  ASSERT_TRUE(compressor->compress(record.data()));
  const std::vector<uint8_t> bytes(40, 1);
  EXPECT_FALSE(compressor->add_chunk(bytes, 1).has_value());
  ASSERT_TRUE(compressor->finish());
  EXPECT_FALSE(compressor->add_chunk(bytes, 1).has_value());
}

}  // namespace
}  // namespace laz
