// Valid LASzip point data for the seeds of the chunk-level fuzz targets, made with the codec's
// own public encoder: records from a counter, compressed with fixed chunk sizes (Compressor) or
// variable ones (ChunkEncoder and ChunkTable). Used when a target is asked to write its seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "laz/chunk.hpp"
#include "laz/compressor.hpp"
#include "laz/vlr.hpp"
#include "memory_io.hpp"

namespace quarrix_fuzz {

// `count` records of the description's length: X and Y walk a small grid around 0 (so that a
// box about the origin keeps some and drops others), the other bytes follow a counter.
inline std::vector<uint8_t> sample_records(uint32_t record_length, size_t count, uint32_t seed) {
  std::vector<uint8_t> records(record_length * count);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* r = records.data() + i * record_length;
    for (uint32_t b = 0; b < record_length; ++b) {
      state = state * 1103515245u + 12345u;
      r[b] = static_cast<uint8_t>(state >> 16);
    }
    const auto x = static_cast<int32_t>(static_cast<int64_t>(i % 40) * 50 - 1000);
    const auto y = static_cast<int32_t>(static_cast<int64_t>(i / 40) * 50 - 500);
    const auto z = static_cast<int32_t>(i);
    for (int k = 0; k < 4; ++k) {
      r[k] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * k));
      r[4 + k] = static_cast<uint8_t>(static_cast<uint32_t>(y) >> (8 * k));
      r[8 + k] = static_cast<uint8_t>(static_cast<uint32_t>(z) >> (8 * k));
    }
  }
  return records;
}

// The point data of `records` as a LAZ file holds it from the start of its point data: for
// chunked compressors the chunk-table offset, the chunks and the table. Variable chunk sizes
// cut the records into chunks of 1, 2, 3, ... points. Empty when the encoder does not write the
// description.
inline std::vector<uint8_t> encode_point_data(const laz::LazVlr& vlr,
                                              const std::vector<uint8_t>& records) {
  const uint32_t record_length = vlr.items_record_length();
  const size_t count = records.size() / record_length;
  if (vlr.chunk_size != laz::kVariableChunkSize) {
    VectorOutput output;
    auto compressor = laz::Compressor::create(vlr, output);
    if (!compressor) return {};
    for (size_t i = 0; i < count; ++i) {
      if (!compressor->compress(records.data() + i * record_length)) std::abort();
    }
    if (!compressor->finish()) std::abort();
    return output.bytes();
  }
  auto encoder = laz::ChunkEncoder::create(vlr);
  if (!encoder) return {};
  std::vector<uint8_t> data(8);
  std::vector<laz::ChunkEntry> chunks;
  for (size_t first = 0, size = 1; first < count; first += size, ++size) {
    const size_t n = std::min(size, count - first);
    const size_t bytes = encoder->encode_chunk(records.data() + first * record_length, n, data);
    chunks.push_back(laz::ChunkEntry{0, bytes, n});
  }
  const uint64_t table_offset = data.size();
  for (int k = 0; k < 8; ++k)
    data[static_cast<size_t>(k)] = static_cast<uint8_t>(table_offset >> (8 * k));
  const std::vector<uint8_t> table = laz::ChunkTable::serialize(chunks, true);
  data.insert(data.end(), table.begin(), table.end());
  return data;
}

// Writes one seed file into `folder` (named by its index).
inline void write_seed(const std::string& folder, size_t number,
                       const std::vector<uint8_t>& bytes) {
  const std::string path = folder + "/seed-" + std::to_string(number);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

}  // namespace quarrix_fuzz
