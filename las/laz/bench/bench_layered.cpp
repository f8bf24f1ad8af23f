// Speed of the layered codec on point formats 6 and 7: the 110000 real airborne points of
// autzen_trim.las (format 3) carried over to format 7 records (their first 30 bytes for format 6),
// in chunks of 50000 points, on one core.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "byte_streams.hpp"
#include "layered.hpp"
#include "laz/chunk.hpp"
#include "laz/vlr.hpp"

namespace {

using laz::detail::load_u16;
using laz::detail::load_u32;

// A format 6 record is the first 30 bytes of a format 7 one, so the 6-byte tail of the 36-byte
// record (the RGB copied below) is all that format 6 drops.
constexpr uint16_t kFormat6Length = 30;
constexpr uint16_t kFormat7Length = 36;
// Points per chunk: the 110000 points split into chunks of 50000, 50000 and 10000.
constexpr uint32_t kChunkSize = 50000;

// Format 7 records made from the format 3 records of autzen_trim.las (empty when it is missing).
std::vector<uint8_t> format7_records() {
  std::ifstream in(std::string(QUARRIX_TESTDATA_DIR) + "/autzen_trim.las", std::ios::binary);
  const std::vector<uint8_t> las{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
  // 227 bytes is the smallest public header block, and the three fields read next all lie inside
  // it.
  if (las.size() < 227) return {};
  // The fields at bytes 96, 105 and 107 are read as the point data offset, the record length and
  // the point count.
  const uint32_t offset = load_u32(las.data() + 96);
  const uint16_t length = load_u16(las.data() + 105);
  const uint32_t count = load_u32(las.data() + 107);
  // Each record is read up to byte 33 (GPS time and RGB end there), so shorter records are
  // refused. The product is taken in 64 bits so a large count cannot wrap before the size check.
  if (length < 34 || offset + static_cast<uint64_t>(count) * length > las.size()) return {};
  std::vector<uint8_t> out(static_cast<size_t>(count) * kFormat7Length);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = las.data() + offset + i * length;
    uint8_t* q = out.data() + i * kFormat7Length;
    std::memcpy(q, p, 14);  // X, Y, Z, intensity
    // Return number moves from bits 0-2 to bits 0-3, and number of returns from bits 3-5 to bits
    // 4-7 of the format 7 byte.
    q[14] = static_cast<uint8_t>((p[14] & 0x07) | (((p[14] >> 3) & 0x07) << 4));
    // The three flag bits above the 5-bit classification go to bits 0-2. The scan direction and
    // edge bits (6-7 of byte 14) keep bits 6-7.
    q[15] = static_cast<uint8_t>(((p[15] >> 5) & 0x07) | (((p[14] >> 6) & 0x03) << 6));
    // The classification keeps only its low 5 bits, because its flag bits moved to byte 15.
    q[16] = static_cast<uint8_t>(p[15] & 0x1F);
    q[17] = p[17];
    // The format 3 scan angle rank is a signed whole degree. Format 7 stores the angle in steps of
    // 0.006 degree, so a rank of -15 becomes lround(-2500.0) = -2500.
    const auto rank = static_cast<int8_t>(p[16]);
    laz::detail::store_i16(q + 18, static_cast<int16_t>(std::lround(rank / 0.006)));
    std::memcpy(q + 20, p + 18, 2);   // point source id
    // GPS time (8 bytes) and RGB (6 bytes) shift by two bytes, because the format 7 angle is two
    // bytes where the rank was one.
    std::memcpy(q + 22, p + 20, 14);  // GPS time, RGB
  }
  return out;
}

// Two items of 30 and 6 bytes, which together cover the 36-byte format 7 record.
const std::vector<laz::LazItem> kItems = {{10, 30, 3}, {11, 6, 3}};

// Feeds the records one at a time and closes a chunk whenever the encoder holds kChunkSize points.
// chunk_sizes gets the value finish_chunk returns for each chunk, and the decoding benchmarks use
// those values to slice `out` back into chunks. The encoder is reused across calls, so this relies
// on finish_chunk starting a fresh chunk.
std::vector<uint8_t> compress(const std::vector<uint8_t>& records, size_t length,
                              laz::detail::LayeredChunkEncoder& encoder,
                              std::vector<size_t>& chunk_sizes) {
  std::vector<uint8_t> out;
  // The vector is reused across benchmark iterations, so old sizes would misplace every later
  // chunk boundary.
  chunk_sizes.clear();
  const size_t count = records.size() / length;
  for (size_t i = 0; i < count; ++i) {
    encoder.encode(records.data() + i * length);
    if (encoder.point_count() == kChunkSize) chunk_sizes.push_back(encoder.finish_chunk(out));
  }
  // Closes the trailing partial chunk (10000 points here). Without it, those points would be left
  // out of the output.
  if (encoder.point_count() != 0) chunk_sizes.push_back(encoder.finish_chunk(out));
  return out;
}

void BM_Compress_Format7(benchmark::State& state) {
  const auto records = format7_records();
  if (records.empty()) {
    state.SkipWithError("autzen_trim.las not found under QUARRIX_TESTDATA_DIR");
    return;
  }
  // Created once, outside the timed loop, so encoder set-up is not measured.
  auto encoder = laz::detail::LayeredChunkEncoder::create(kItems);
  std::vector<size_t> chunk_sizes;
  size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(records.data());
    const auto out = compress(records, kFormat7Length, *encoder, chunk_sizes);
    // Only the last iteration's size is kept; the ratio below divides the raw size by it.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * (records.size() / kFormat7Length)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
  state.counters["ratio"] = static_cast<double>(records.size()) / static_cast<double>(bytes);
}
BENCHMARK(BM_Compress_Format7)->Unit(benchmark::kMillisecond);

void BM_Decompress_Format7(benchmark::State& state) {
  const auto records = format7_records();
  if (records.empty()) {
    state.SkipWithError("autzen_trim.las not found under QUARRIX_TESTDATA_DIR");
    return;
  }
  auto encoder = laz::detail::LayeredChunkEncoder::create(kItems);
  std::vector<size_t> chunk_sizes;
  // Compressed once, untimed, so the loop measures decoding alone.
  const auto compressed = compress(records, kFormat7Length, *encoder, chunk_sizes);
  auto decoder = laz::detail::LayeredChunkDecoder::create(kItems);
  std::vector<uint8_t> out(records.size());
  for (auto _ : state) {
    size_t at = 0;
    uint8_t* dst = out.data();
    for (const size_t size : chunk_sizes) {
      // Each chunk gets its own span of the concatenated bytes. begin_chunk yields the chunk's
      // point count, or nothing on a bad chunk.
      auto count = decoder->begin_chunk(std::span<const uint8_t>(compressed.data() + at, size));
      if (!count || !decoder->decode(dst, *count)) {
        state.SkipWithError("decoding failed");
        return;
      }
      dst += static_cast<size_t>(*count) * kFormat7Length;
      at += size;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after timing, against the source records, so the benchmark also proves the round trip.
  if (out != records) state.SkipWithError("decoded records differ");
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * (records.size() / kFormat7Length)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_Decompress_Format7)->Unit(benchmark::kMillisecond);

// The format 6 records: the first 30 bytes of each format 7 record.
std::vector<uint8_t> format6_records() {
  // Reads and converts the file again; when it is absent, the count is 0 and the result is empty.
  const auto seven = format7_records();
  const size_t count = seven.size() / kFormat7Length;
  std::vector<uint8_t> out(count * kFormat6Length);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + i * kFormat6Length, seven.data() + i * kFormat7Length, kFormat6Length);
  }
  return out;
}

struct Subject {
  uint8_t format = 0;
  uint16_t length = 0;
  std::vector<laz::LazItem> items;
  std::vector<uint8_t> records;
  std::vector<uint8_t> compressed;  // chunk after chunk, as encode() and finish_chunk() give them
  // Byte length of each chunk in `compressed`, in order: the decoders' only way to find the chunk
  // boundaries.
  std::vector<size_t> chunk_sizes;
};

const Subject& subject(uint8_t format) {
  // Both formats are built on the first call, whichever one is asked for. Static initialisation
  // runs each `make` once.
  static const auto make = [](uint8_t f) {
    Subject s;
    s.format = f;
    s.length = f == 6 ? kFormat6Length : kFormat7Length;
    s.items = laz::LazVlr::for_point_format(f, 0).items;
    s.records = f == 6 ? format6_records() : format7_records();
    if (!s.records.empty()) {
      auto encoder = laz::detail::LayeredChunkEncoder::create(s.items);
      // With no test data, `compressed` and `chunk_sizes` stay empty, and the runners skip on the
      // empty records.
      s.compressed = compress(s.records, s.length, *encoder, s.chunk_sizes);
    }
    return s;
  };
  static const Subject six = make(6);
  static const Subject seven = make(7);
  return format == 6 ? six : seven;
}

// Whole chunks, as the writer's parallel compression hands them over (one encode_chunk call per
// chunk); the bytes must be those of the record by record encoder.
void run_encode_chunks(benchmark::State& state, const Subject& s) {
  if (s.records.empty()) {
    state.SkipWithError("autzen_trim.las not found under QUARRIX_TESTDATA_DIR");
    return;
  }
  auto encoder = laz::ChunkEncoder::create(laz::LazVlr::for_point_format(s.format, 0));
  if (!encoder) {
    state.SkipWithError("chunk encoder set-up failed");
    return;
  }
  const size_t count = s.records.size() / s.length;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    // One encode_chunk per kChunkSize points: for 110000 points, n is 50000, 50000, then 10000.
    // The boundaries must match compress() for the byte comparison below to hold.
    for (size_t first = 0; first < count; first += kChunkSize) {
      const size_t n = std::min<size_t>(kChunkSize, count - first);
      encoder->encode_chunk(s.records.data() + first * s.length, n, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // s.compressed came from LayeredChunkEncoder, so this checks that both encoders emit identical
  // chunk bytes.
  if (out != s.compressed) state.SkipWithError("chunk bytes differ from the record by record ones");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.records.size()));
}

// As the reader of a region does: each chunk's coordinates first (X and Y only for a region
// without a vertical extent), then the whole records.
void run_decode_coordinates_first(benchmark::State& state, const Subject& s, bool with_z) {
  if (s.records.empty()) {
    state.SkipWithError("autzen_trim.las not found under QUARRIX_TESTDATA_DIR");
    return;
  }
  auto decoder = laz::detail::LayeredChunkDecoder::create(s.items);
  std::vector<uint8_t> out(s.records.size());
  for (auto _ : state) {
    size_t at = 0;
    uint8_t* dst = out.data();
    for (const size_t size : s.chunk_sizes) {
      auto count = decoder->begin_chunk(std::span<const uint8_t>(s.compressed.data() + at, size));
      // decode_coordinates must run on a chunk after begin_chunk and before decode, which then
      // fills in the whole records.
      if (!count || !decoder->decode_coordinates(*count, with_z) || !decoder->decode(dst, *count)) {
        state.SkipWithError("decoding failed");
        return;
      }
      dst += static_cast<size_t>(*count) * s.length;
      at += size;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != s.records) state.SkipWithError("decoded records differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (s.records.size() / s.length)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.records.size()));
}

void BM_EncodeChunks_Format6(benchmark::State& state) { run_encode_chunks(state, subject(6)); }
void BM_EncodeChunks_Format7(benchmark::State& state) { run_encode_chunks(state, subject(7)); }
void BM_DecodeCoordinatesFirst_Format6(benchmark::State& state) {
  run_decode_coordinates_first(state, subject(6), true);
}
void BM_DecodeCoordinatesFirst_Format7(benchmark::State& state) {
  run_decode_coordinates_first(state, subject(7), true);
}
void BM_DecodeXYFirst_Format6(benchmark::State& state) {
  run_decode_coordinates_first(state, subject(6), false);
}
BENCHMARK(BM_EncodeChunks_Format6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunks_Format7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCoordinatesFirst_Format6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCoordinatesFirst_Format7)->Unit(benchmark::kMillisecond);
// Only format 6 has an X and Y only run; format 7 is measured with Z alone.
BENCHMARK(BM_DecodeXYFirst_Format6)->Unit(benchmark::kMillisecond);

}  // namespace
