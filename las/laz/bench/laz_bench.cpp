// Speed of the LASzip codec on one core: the entropy coder alone, and whole-file compression
// and decompression of real point-wise files (points per second; the layered formats are in
// bench_layered.cpp). Real files come from the shared test
// data; without it the benchmarks fall back to generated survey-like points.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "byte_streams.hpp"
#include "field_gpstime11.hpp"
#include "field_point10.hpp"
#include "instruction_set.hpp"
#include "integer_compressor.hpp"
#include "laz/chunk.hpp"
#include "laz/compressor.hpp"
#include "laz/decompressor.hpp"
#include "laz/vlr.hpp"
#include "laz_test_files.hpp"
#include "point_generator.hpp"
#include "pointwise.hpp"

namespace {

using laz::test::LasFile;

// Raw records, their description, and their compressed form.
struct Subject {
  // The description used for compressing and decoding: its items and its chunk size.
  laz::LazVlr vlr;
  uint16_t record_length = 0;
  // Number of records in `raw`, each record_length bytes long.
  size_t points = 0;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> compressed;  // point data only: chunk table offset, chunks, table
};

// Returns an empty vector when set-up, any record or finish fails. A trailing partial record (raw
// size not a multiple of rl) is ignored.
std::vector<uint8_t> compress(const laz::LazVlr& vlr, const std::vector<uint8_t>& raw, size_t rl) {
  laz::test::VectorOutput out;
  auto c = laz::Compressor::create(vlr, out);
  if (!c) return {};
  for (size_t i = 0; i < raw.size() / rl; ++i) {
    if (!c->compress(raw.data() + i * rl)) return {};
  }
  if (!c->finish()) return {};
  return std::move(out.bytes());
}

// A real file decoded once, or generated points of the format when the file is absent.
Subject load_subject(const char* file, uint8_t format, size_t generated_points) {
  Subject s;
  // A null file name, or a file that cannot be loaded, goes straight to generated points.
  const auto f =
      file != nullptr ? laz::test::load_las(laz::test::testdata_dir() / file) : std::nullopt;
  if (f && f->compressed() && f->laszip_vlr) {
    auto vlr = laz::LazVlr::parse(*f->laszip_vlr);
    laz::test::SpanInput input(f->bytes);
    if (vlr) {
      auto d = laz::Decompressor::open(*vlr, input, f->point_data_offset, f->point_count,
                                       f->record_length);
      s.raw.resize(static_cast<size_t>(f->point_count) * f->record_length);
      // The file is decoded once with its own LASzip description. Any failure along the way falls
      // through to generated points, and the assignment below replaces the resized buffer.
      if (d && d->decompress(s.raw.data(), static_cast<size_t>(f->point_count))) {
        s.record_length = f->record_length;
        s.points = static_cast<size_t>(f->point_count);
        // The record is described afresh, with any bytes beyond the format's standard length as
        // extra bytes, and recompressed. The benchmarks therefore time this library's own output,
        // not the file's bytes.
        s.vlr = laz::LazVlr::for_point_format(
            format,
            static_cast<uint16_t>(s.record_length - laz::test::kStandardRecordLength[format]));
        s.compressed = compress(s.vlr, s.raw, s.record_length);
        return s;
      }
    }
  }
  s.record_length = laz::test::kStandardRecordLength[format];
  s.points = generated_points;
  // Generated points in the format's standard record length, with no extra bytes, matching the
  // description below.
  s.raw = laz::test::generate_points({format, 0, generated_points, 11, true});
  s.vlr = laz::LazVlr::for_point_format(format, 0);
  s.compressed = compress(s.vlr, s.raw, s.record_length);
  return s;
}

void run_decompress(benchmark::State& state, const Subject& s) {
  std::vector<uint8_t> out(s.raw.size());
  for (auto _ : state) {
    laz::test::SpanInput input(s.compressed);
    // The offset is 0 because `compressed` holds only point data. Opening is inside the loop, so
    // decompressor set-up is part of each timing.
    auto d = laz::Decompressor::open(s.vlr, input, 0, s.points, s.record_length);
    if (!d || !d->decompress(out.data(), s.points)) {
      state.SkipWithError("decompression failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Decoded output is compared with the raw records once, after timing.
  if (out != s.raw) state.SkipWithError("decoded points differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.points));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw.size()));
}

void run_compress(benchmark::State& state, const Subject& s) {
  for (auto _ : state) {
    laz::test::VectorOutput out;
    // Reserved to the known output size, so vector growth is not timed.
    out.bytes().reserve(s.compressed.size());
    auto c = laz::Compressor::create(s.vlr, out);
    if (!c) {
      state.SkipWithError("compressor set-up failed");
      return;
    }
    for (size_t i = 0; i < s.points; ++i) {
      if (!c->compress(s.raw.data() + i * s.record_length)) {
        state.SkipWithError("compression failed");
        return;
      }
    }
    if (!c->finish()) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.points));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw.size()));
}

// Whole chunks encoded as the writer's parallel compression does (one encode_chunk call per
// chunk of the description's size); the chunk bytes must be those of the sequential compressor.
void run_encode_chunks(benchmark::State& state, const Subject& s) {
  auto encoder = laz::ChunkEncoder::create(s.vlr);
  if (!encoder) {
    state.SkipWithError("chunk encoder set-up failed");
    return;
  }
  // The chunk size comes from the description, the same one the sequential compressor split at.
  const size_t chunk = s.vlr.chunk_size;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    for (size_t first = 0; first < s.points; first += chunk) {
      const size_t n = std::min(chunk, s.points - first);
      encoder->encode_chunk(s.raw.data() + first * s.record_length, n, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The sequential output holds the chunk table offset (8 bytes), the chunks, then the table.
  if (s.compressed.size() < 8 + out.size() ||
      !std::equal(out.begin(), out.end(), s.compressed.begin() + 8)) {
    state.SkipWithError("chunk bytes differ from the sequential compressor's");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.points));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw.size()));
}

const Subject& format1() {
  // Each subject is built once on first use; without the file, it is 500000 generated points.
  static const Subject s = load_subject("Megaplot.laz", 1, 500000);
  return s;
}
const Subject& format3() {
  static const Subject s = load_subject("autzen_trim.laz", 3, 500000);
  return s;
}
// The larger format-1 tile of the real-data benchmark.
const Subject& lone_star() {
  static const Subject s = load_subject("lone-star.laz", 1, 500000);
  return s;
}

// The points of autzen_trim.laz as point format 1 (each record's first 28 bytes): the data of the
// real-data benchmark's format-1 tiles.
const Subject& autzen_format1() {
  static const Subject s = [] {
    const Subject& from = format3();
    constexpr uint8_t kFormat = 1;
    const size_t rl = laz::test::kStandardRecordLength[kFormat];
    Subject t;
    t.record_length = static_cast<uint16_t>(rl);
    t.points = from.points;
    t.raw.resize(from.points * rl);
    for (size_t i = 0; i < from.points; ++i) {
      std::copy_n(from.raw.data() + i * from.record_length, rl, t.raw.data() + i * rl);
    }
    t.vlr = laz::LazVlr::for_point_format(kFormat, 0);
    t.compressed = compress(t.vlr, t.raw, rl);
    return t;
  }();
  return s;
}

void BM_Decompress_Format1(benchmark::State& state) { run_decompress(state, format1()); }
void BM_Decompress_Format1_Autzen(benchmark::State& state) {
  run_decompress(state, autzen_format1());
}
void BM_Decompress_Format3(benchmark::State& state) { run_decompress(state, format3()); }
void BM_Compress_Format1(benchmark::State& state) { run_compress(state, format1()); }
void BM_Compress_Format3(benchmark::State& state) { run_compress(state, format3()); }
void BM_EncodeChunks_Format1(benchmark::State& state) { run_encode_chunks(state, format1()); }
void BM_EncodeChunks_Format3(benchmark::State& state) { run_encode_chunks(state, format3()); }
BENCHMARK(BM_Decompress_Format1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress_Format1_Autzen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress_Format3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress_Format1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress_Format3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunks_Format1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunks_Format3)->Unit(benchmark::kMillisecond);

// Two chunks of the same points (POINT10 + GPSTIME11 v2) decoded by one thread in one inlined
// loop, by the item codecs directly: mode 0 one chunk after the other, mode 1 a record of each in
// turn, mode 2 each item of a record for both chunks in turn. Measures whether interleaving two
// independent chunks lets the processor overlap their coder dependency chains (on the machine
// this was written on it did not: modes 1 and 2 were 20-30% slower than mode 0, the two chunks'
// model tables and coder states competing for L1 and registers).
struct Stream {
  std::unique_ptr<laz::detail::Point10V2Decoder> point =
      std::make_unique<laz::detail::Point10V2Decoder>();
  std::unique_ptr<laz::detail::GpsTime11V2Decoder> time =
      std::make_unique<laz::detail::GpsTime11V2Decoder>();
  laz::detail::MemorySource src;
};
void run_two_streams(benchmark::State& state, const Subject& s, int mode) {
  using Dec = laz::detail::ArithmeticDecoder<laz::detail::MemorySource>;
  auto encoder = laz::ChunkEncoder::create(s.vlr);
  // Each half becomes its own chunk; an odd point count leaves the last point out of both chunks
  // and of the comparison.
  const size_t half = s.points / 2;
  const size_t rl = s.record_length;
  // A format 1 record is a 20-byte point item followed by the GPS time at byte 20. The offsets
  // below assume exactly this 28-byte layout.
  if (!encoder || rl != 28) {
    state.SkipWithError("format 1 only");
    return;
  }
  std::vector<uint8_t> bytes[2];
  encoder->encode_chunk(s.raw.data(), half, bytes[0]);
  encoder->encode_chunk(s.raw.data() + half * rl, half, bytes[1]);
  std::vector<uint8_t> out(2 * half * rl);
  Stream st[2];
  for (auto _ : state) {
    uint8_t* o[2] = {out.data(), out.data() + half * rl};
    for (int i = 0; i < 2; ++i) {
      // A chunk begins with its first record uncompressed. It is copied out, the item decoders are
      // seeded from it, and the coded stream starts after it, which is why the loops start at p =
      // 1.
      std::copy_n(bytes[i].data(), rl, o[i]);
      st[i].point->init(o[i]);
      st[i].time->init(o[i] + 20);
      st[i].src =
          laz::detail::MemorySource{bytes[i].data() + rl, bytes[i].data() + bytes[i].size()};
    }
    laz::detail::MemorySource sa = st[0].src;
    laz::detail::MemorySource sb = st[1].src;
    Dec da(sa);
    Dec db(sb);
    // Each decoder takes its opening bytes from its own chunk's stream before any item is decoded.
    da.init();
    db.init();
    auto& pa = *st[0].point;
    auto& pb = *st[1].point;
    auto& ta = *st[0].time;
    auto& tb = *st[1].time;
    // All three modes decode the same records into the same places; only the order of the decode
    // calls differs.
    if (mode == 0) {
      for (size_t p = 1; p < half; ++p) {
        pa.decode(da, o[0] + p * rl);
        ta.decode(da, o[0] + p * rl + 20);
      }
      for (size_t p = 1; p < half; ++p) {
        pb.decode(db, o[1] + p * rl);
        tb.decode(db, o[1] + p * rl + 20);
      }
    } else if (mode == 1) {
      for (size_t p = 1; p < half; ++p) {
        pa.decode(da, o[0] + p * rl);
        ta.decode(da, o[0] + p * rl + 20);
        pb.decode(db, o[1] + p * rl);
        tb.decode(db, o[1] + p * rl + 20);
      }
    } else {
      for (size_t p = 1; p < half; ++p) {
        pa.decode(da, o[0] + p * rl);
        pb.decode(db, o[1] + p * rl);
        ta.decode(da, o[0] + p * rl + 20);
        tb.decode(db, o[1] + p * rl + 20);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Only the first 2 * half records are compared, since an odd last point is never decoded.
  if (!std::equal(out.begin(), out.end(), s.raw.begin())) state.SkipWithError("points differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * half));
}
void BM_TwoStreams_Format1_Autzen(benchmark::State& state) {
  run_two_streams(state, autzen_format1(), static_cast<int>(state.range(0)));
}
// The argument picks the mode: 0 sequential, 1 record-interleaved, 2 item-interleaved.
BENCHMARK(BM_TwoStreams_Format1_Autzen)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The chunk encoding of the real-data benchmark's format-1 tiles.
void BM_EncodeChunks_Format1_LoneStar(benchmark::State& state) {
  run_encode_chunks(state, lone_star());
}
void BM_EncodeChunks_Format1_Autzen(benchmark::State& state) {
  run_encode_chunks(state, autzen_format1());
}
BENCHMARK(BM_EncodeChunks_Format1_LoneStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunks_Format1_Autzen)->Unit(benchmark::kMillisecond);

// Point-wise chunks decoded by the loops of each instruction set (arg: the position in
// kInstructionSets); skipped where the processor cannot run it.
void run_decode_chunks(benchmark::State& state, const Subject& s) {
  const laz::detail::InstructionSet set =
      laz::detail::kInstructionSets[static_cast<size_t>(state.range(0))];
  state.SetLabel(laz::detail::instruction_set_name(set));
  auto encoder = laz::ChunkEncoder::create(s.vlr);
  auto decoder = laz::detail::PointwiseChunkDecoder::create(s.vlr.items);
  // An instruction set the processor cannot run makes use_instruction_set fail, and the run is
  // skipped.
  if (!encoder || !decoder || !decoder->use_instruction_set(set)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const size_t rl = s.record_length;
  const size_t chunk = s.vlr.chunk_size;
  // Each chunk gets its own vector, encoded once outside the timing, so begin_chunk receives
  // exactly that chunk's bytes.
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t first = 0; first < s.points; first += chunk) {
    chunks.emplace_back();
    encoder->encode_chunk(s.raw.data() + first * rl, std::min(chunk, s.points - first),
                          chunks.back());
  }
  std::vector<uint8_t> out(s.raw.size());
  for (auto _ : state) {
    for (size_t c = 0; c < chunks.size(); ++c) {
      // Chunk c starts at point c * chunk; only the last chunk can hold fewer points.
      const size_t first = c * chunk;
      const size_t n = std::min(chunk, s.points - first);
      if (!decoder->begin_chunk(chunks[c], n) || !decoder->decode(out.data() + first * rl, n)) {
        state.SkipWithError("decoding failed");
        return;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != s.raw) state.SkipWithError("decoded points differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.points));
}
void BM_DecodeChunks_Format1_Autzen(benchmark::State& state) {
  run_decode_chunks(state, autzen_format1());
}
void BM_DecodeChunks_Format1_LoneStar(benchmark::State& state) {
  run_decode_chunks(state, lone_star());
}
void BM_DecodeChunks_Format3(benchmark::State& state) { run_decode_chunks(state, format3()); }
BENCHMARK(BM_DecodeChunks_Format1_Autzen)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChunks_Format1_LoneStar)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChunks_Format3)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Point-wise chunks encoded by the loops of each instruction set (arg as for decoding); the
// chunk bytes must be those of the sequential compressor.
void run_encode_chunks_for(benchmark::State& state, const Subject& s) {
  const laz::detail::InstructionSet set =
      laz::detail::kInstructionSets[static_cast<size_t>(state.range(0))];
  state.SetLabel(laz::detail::instruction_set_name(set));
  auto encoder = laz::detail::PointwiseChunkEncoder::create(s.vlr.items);
  if (!encoder || !encoder->use_instruction_set(set)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const size_t rl = s.record_length;
  const size_t chunk = s.vlr.chunk_size;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    for (size_t first = 0; first < s.points; first += chunk) {
      // Each chunk is encoded in one encode_many call and closed by finish_chunk, which appends
      // its bytes to `out`.
      encoder->encode_many(s.raw.data() + first * rl, std::min(chunk, s.points - first));
      encoder->finish_chunk(out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // As in run_encode_chunks, the chunks must equal the sequential output after its 8-byte table
  // offset.
  if (s.compressed.size() < 8 + out.size() ||
      !std::equal(out.begin(), out.end(), s.compressed.begin() + 8)) {
    state.SkipWithError("chunk bytes differ from the sequential compressor's");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.points));
}
void BM_EncodeChunksFor_Format1_Autzen(benchmark::State& state) {
  run_encode_chunks_for(state, autzen_format1());
}
void BM_EncodeChunksFor_Format1_LoneStar(benchmark::State& state) {
  run_encode_chunks_for(state, lone_star());
}
void BM_EncodeChunksFor_Format3(benchmark::State& state) {
  run_encode_chunks_for(state, format3());
}
BENCHMARK(BM_EncodeChunksFor_Format1_Autzen)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunksFor_Format1_LoneStar)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunksFor_Format3)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

std::vector<int32_t> random_walk(size_t n) {
  // A fixed seed gives the same walk on every run, so timings are comparable.
  std::mt19937 rng(42);
  std::vector<int32_t> v(n);
  int32_t x = 0;
  for (auto& e : v) {
    // rng() % 2001 lies in 0..2000, so each step is between -1000 and +1000.
    x += static_cast<int32_t>(rng() % 2001) - 1000;
    e = x;
  }
  return v;
}

void BM_IntegerCompressor_Decompress(benchmark::State& state) {
  const auto values = random_walk(100000);
  std::vector<uint8_t> bytes;
  {
    laz::detail::VectorSink sink{&bytes};
    laz::detail::ArithmeticEncoder<laz::detail::VectorSink> enc(sink);
    laz::detail::IntegerCompressor ic(32, 1);
    int32_t prev = 0;
    for (int32_t v : values) {
      // Each value is coded against the previous one, so the coder sees the walk's steps.
      ic.compress(enc, prev, v);
      prev = v;
    }
    enc.done();
  }
  for (auto _ : state) {
    laz::detail::MemorySource src{bytes.data(), bytes.data() + bytes.size()};
    laz::detail::ArithmeticDecoder<laz::detail::MemorySource> dec(src);
    dec.init();
    laz::detail::IntegerCompressor ic(32, 1);
    int32_t prev = 0;
    // Each decoded value is the prediction for the next, which keeps the chain serial.
    // DoNotOptimize keeps the loop from being dropped.
    for (size_t i = 0; i < values.size(); ++i) prev = ic.decompress(dec, prev);
    benchmark::DoNotOptimize(prev);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_IntegerCompressor_Decompress);

}  // namespace

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
