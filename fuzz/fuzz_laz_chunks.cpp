// Fuzzes the codec's public chunk API as the streaming reader drives it: a valid LASzip
// description chosen by a few bytes (point format, extra bytes, compressor, item versions, chunk
// size), then fuzzer-chosen point data (chunk-table offset, chunks, chunk table) in memory.
//  - ChunkLayout::locate finds the chunks; its tabled chunks must lie in the data, in order, and
//    the table must serialise and read back to the same entries.
//  - When the table covers the points, every chunk is decoded on its own by one ChunkDecoder, in
//    reverse order (as pool threads take them), and the outcome must equal the sequential
//    Decompressor's: both succeed with the same records, or both fail, at the same chunk or (a
//    chunk longer or shorter than its table entry, found by the sequential reader only when it
//    starts the next one) at the next.
//  - Otherwise the sequential Decompressor walks the chunks, through its default window and
//    through a window of a few bytes that has to grow (or, for a chunk of every point, move on
//    as it decodes, a share of it per layer when layered): both must give the same outcome.
//
// Input layout: u8 point format (mod 11), u8 options (bits 0-1: extra bytes 0/1/2/5; bit 2:
// point-wise compressor 1 for formats 0-5; bit 3: the older item versions; bits 4-5: the small
// window that walked chunks are also read through), u8 chunk size (0:
// variable, 251-255: whole-data chunk or 50000, else that many points), u16 point count (at most
// kMaxPoints and kMaxChunks chunks), then the point data.
//
// With QUARRIX_FUZZ_SEEDS=<folder> set, LLVMFuzzerInitialize first writes seeds of valid point
// data for every format into that folder (see README.md).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "laz/chunk.hpp"
#include "laz/decompressor.hpp"
#include "laz/io.hpp"
#include "laz/vlr.hpp"
#include "laz_seeds.hpp"
#include "memory_io.hpp"

namespace {

using quarrix_fuzz::SpanInput;

constexpr size_t kHead = 5;
constexpr uint64_t kMaxPoints = 512;
constexpr uint64_t kMaxChunks = 24;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "chunk fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// A file of `size` bytes that holds `tail` at its end and zeros before: the chunk table read
// back without the chunks it describes.
class TailInput final : public laz::Input {
 public:
  TailInput(uint64_t size, std::span<const uint8_t> tail) : size_(size), tail_(tail) {}
  laz::Result<void> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    if (offset > size_ || dst.size() > size_ - offset) return laz::io_error("short");
    const uint64_t tail_start = size_ - tail_.size();
    for (size_t i = 0; i < dst.size(); ++i) {
      const uint64_t at = offset + i;
      dst[i] = at < tail_start ? 0 : tail_[static_cast<size_t>(at - tail_start)];
    }
    return {};
  }
  uint64_t size() const override { return size_; }

 private:
  uint64_t size_;
  std::span<const uint8_t> tail_;
};

uint32_t chunk_size_of(uint8_t choice) {
  if (choice == 0) return laz::kVariableChunkSize;
  if (choice >= 251) return choice >= 253 ? laz::kDefaultChunkSize : 0;
  return choice;
}

laz::LazVlr description(uint8_t format, uint8_t options, uint8_t chunk_choice) {
  static constexpr uint16_t kExtra[4] = {0, 1, 2, 5};
  laz::LazVlr vlr = laz::LazVlr::for_point_format(format, kExtra[options & 3]);
  if ((options & 4) != 0 && format <= 5) vlr.compressor = 1;
  if ((options & 8) != 0) {
    for (laz::LazItem& item : vlr.items) {
      if (item.version == 2) item.version = 1;
      if (item.version == 3) item.version = 4;
    }
  }
  vlr.chunk_size = chunk_size_of(chunk_choice);
  return vlr;
}

// The chunk table of `layout` written out and read back must list the same chunks.
void check_table_round_trip(const std::vector<laz::ChunkEntry>& tabled, bool variable) {
  const std::vector<uint8_t> table = laz::ChunkTable::serialize(tabled, variable);
  const uint64_t chunks_end = tabled.back().offset + tabled.back().bytes;
  const uint64_t start = tabled.front().offset;
  TailInput input(chunks_end + table.size(), table);
  auto back = laz::ChunkTable::read(input, start, chunks_end, variable);
  if (!back || !*back) fail("the table written out does not read back");
  if ((*back)->chunks.size() != tabled.size() || (*back)->start != chunks_end) {
    fail("the table read back has another shape");
  }
  for (size_t i = 0; i < tabled.size(); ++i) {
    const laz::ChunkEntry& a = tabled[i];
    const laz::ChunkEntry& b = (*back)->chunks[i];
    if (a.offset != b.offset || a.bytes != b.bytes || (variable && a.points != b.points)) {
      fail("the table read back differs at chunk", std::to_string(i));
    }
  }
}

struct Part {
  uint64_t first = 0;
  uint64_t count = 0;
  laz::ChunkEntry chunk;
};

// The tabled chunks as independent parts covering exactly `count` points, or nothing.
std::vector<Part> parts_of(const laz::ChunkLayout& layout, uint64_t count) {
  std::vector<Part> parts;
  uint64_t first = 0;
  for (const laz::ChunkEntry& chunk : layout.tabled) {
    if (first == count) break;
    if (chunk.points == 0) return {};
    const uint64_t n = std::min(chunk.points, count - first);
    parts.push_back(Part{first, n, chunk});
    first += n;
  }
  if (first != count) return {};
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* folder = std::getenv("QUARRIX_FUZZ_SEEDS");
  if (folder == nullptr) return 0;
  size_t number = 0;
  static constexpr uint8_t kChunkChoices[] = {7, 0, 252, 253, 50};
  for (uint8_t format = 0; format <= 10; ++format) {
    for (uint8_t options : {0, 1, 4, 8}) {
      for (uint8_t chunk_choice : kChunkChoices) {
        const laz::LazVlr vlr = description(format, options, chunk_choice);
        if (vlr.compressor == 1 && chunk_choice != kChunkChoices[0]) continue;
        const uint16_t count = 60;
        const auto records =
            quarrix_fuzz::sample_records(vlr.items_record_length(), count, format + options);
        std::vector<uint8_t> seed = {format, options, chunk_choice,
                                     static_cast<uint8_t>(count & 0xFF),
                                     static_cast<uint8_t>(count >> 8)};
        const auto data = quarrix_fuzz::encode_point_data(vlr, records);
        if (data.empty()) continue;
        seed.insert(seed.end(), data.begin(), data.end());
        quarrix_fuzz::write_seed(folder, number++, seed);
      }
    }
  }
  std::fprintf(stderr, "wrote %zu seeds into %s\n", number, folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead) return 0;
  const auto format = static_cast<uint8_t>(data[0] % 11);
  const laz::LazVlr built = description(format, data[1], data[2]);
  uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(data[3] | (data[4] << 8)), kMaxPoints);
  if (built.chunk_size != 0 && built.chunk_size != laz::kVariableChunkSize &&
      built.compressor != 1) {
    count = std::min<uint64_t>(count, uint64_t{built.chunk_size} * kMaxChunks);
  }

  // The description goes through its own bytes, as a tile's record does.
  const std::vector<uint8_t> record = built.serialize();
  auto vlr = laz::LazVlr::parse(record);
  if (!vlr || *vlr != built) fail("the description does not read back");
  const uint32_t record_length = vlr->items_record_length();
  if (auto valid = vlr->validate(format, static_cast<uint16_t>(record_length)); !valid) {
    fail("our own description is refused:", valid.error().message);
  }

  const std::span<const uint8_t> bytes(data + kHead, size - kHead);
  SpanInput input(bytes);
  auto layout = laz::ChunkLayout::locate(*vlr, input, 0, count);
  if (!layout) {
    if (layout.error().message.empty()) fail("an error without a message");
    return 0;
  }
  const bool variable = vlr->chunk_size == laz::kVariableChunkSize;
  uint64_t next = 8;
  for (const laz::ChunkEntry& chunk : layout->tabled) {
    if (chunk.offset != next || chunk.bytes == 0 || chunk.bytes > bytes.size() ||
        chunk.offset > bytes.size() - chunk.bytes) {
      fail("a tabled chunk outside the data or out of order");
    }
    next = chunk.offset + chunk.bytes;
  }
  if (layout->walk_begin > layout->walk_end || layout->walk_end > bytes.size()) {
    fail("the walked region lies outside the data");
  }
  if (!layout->tabled.empty()) check_table_round_trip(layout->tabled, variable);

  const std::vector<Part> parts = parts_of(*layout, count);
  const size_t out_bytes = static_cast<size_t>(count) * record_length;

  // The sequential reader, part by part where there are parts, else in uneven batches.
  std::vector<uint8_t> sequential(out_bytes);
  std::optional<size_t> sequential_failed;
  {
    auto decompressor =
        laz::Decompressor::open(*vlr, input, 0, count, static_cast<uint16_t>(record_length));
    if (!decompressor) {
      if (decompressor.error().message.empty()) fail("an error without a message");
      return 0;
    }
    if (parts.empty()) {
      // Walked chunks: read through the default window and through a small one that has to grow
      // for most chunks; both must give the same records, or fail at the same batch.
      static constexpr uint64_t kWindows[4] = {3, 16, 64, 700};
      auto small =
          laz::Decompressor::open(*vlr, input, 0, count, static_cast<uint16_t>(record_length),
                                  kWindows[(data[1] >> 4) & 3]);
      if (!small) fail("a small window fails to open:", small.error().message);
      std::vector<uint8_t> through_small(out_bytes);
      uint64_t done = 0;
      size_t batch = 1;
      while (done < count) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, batch));
        auto r = decompressor->decompress(sequential.data() + done * record_length, n);
        auto r_small = small->decompress(through_small.data() + done * record_length, n);
        if (static_cast<bool>(r) != static_cast<bool>(r_small)) {
          fail("a small window changes the outcome at point", std::to_string(done));
        }
        if (!r) {
          if (r.error().message.empty()) fail("an error without a message");
          break;
        }
        if (std::memcmp(sequential.data() + done * record_length,
                        through_small.data() + done * record_length, n * record_length) != 0) {
          fail("a small window changes the records at point", std::to_string(done));
        }
        done += n;
        batch = batch % 97 + 7;
      }
      if (done == count && decompressor->decompress(sequential.data(), 1)) {
        fail("a point past the count");
      }
      return 0;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      auto r = decompressor->decompress(sequential.data() + parts[i].first * record_length,
                                        static_cast<size_t>(parts[i].count));
      if (!r) {
        if (r.error().message.empty()) fail("an error without a message");
        sequential_failed = i;
        break;
      }
    }
  }

  // Every part on its own, last first, with one decoder: each chunk starts afresh. (Made only
  // here: inputs that end earlier would pay for it for nothing.)
  auto decoder = laz::ChunkDecoder::create(*vlr);
  if (!decoder) fail("no decoder for our own description:", decoder.error().message);
  if (decoder->record_length() != record_length) fail("record length");
  std::vector<uint8_t> independent(out_bytes);
  std::optional<size_t> independent_failed;
  for (size_t k = parts.size(); k-- > 0;) {
    const Part& part = parts[k];
    const auto chunk = bytes.subspan(static_cast<size_t>(part.chunk.offset),
                                     static_cast<size_t>(part.chunk.bytes));
    uint8_t* out = independent.data() + part.first * record_length;
    bool ok = static_cast<bool>(decoder->begin(chunk, part.count));
    if (ok) {
      // Two calls, so that a chunk also decodes across calls.
      const auto head = static_cast<size_t>(part.count / 3);
      ok = decoder->decode(out, head) &&
           decoder->decode(out + head * record_length, static_cast<size_t>(part.count) - head);
      if (ok && decoder->remaining() != 0) fail("points left in a decoded chunk");
    }
    const bool last = k + 1 == parts.size();
    if (ok && !last && decoder->chunk_bytes() != part.chunk.bytes) ok = false;
    if (!ok) independent_failed = k;
  }

  if (sequential_failed.has_value() != independent_failed.has_value()) {
    fail("the sequential and the chunk-parallel reads disagree on success");
  }
  size_t equal_parts = parts.size();
  if (sequential_failed) {
    if (*sequential_failed < *independent_failed || *sequential_failed > *independent_failed + 1) {
      fail("the sequential and the chunk-parallel reads fail at different chunks",
           std::to_string(*sequential_failed) + " " + std::to_string(*independent_failed));
    }
    equal_parts = *independent_failed;
  }
  const size_t compared = equal_parts == parts.size()
                              ? out_bytes
                              : static_cast<size_t>(parts[equal_parts].first) * record_length;
  if (std::memcmp(sequential.data(), independent.data(), compared) != 0) {
    fail("a chunk decoded on its own differs from the sequential read");
  }
  return 0;
}
