// Implementation of the shared test helpers (SHA-256 after FIPS 180-4).
#include "test_support.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace las_test {

// Returns the folder only when it holds an "expected" subfolder, so a configured path that is
// missing or incomplete gives nullopt and the callers skip their tests.
std::optional<std::filesystem::path> testdata_dir() {
  const std::filesystem::path dir(QUARRIX_TESTDATA_DIR);
  if (std::filesystem::is_directory(dir / "expected")) return dir;
  return std::nullopt;
}

las::Header simple_header(las::Version version, uint8_t format) {
  las::Header h;
  h.version = version;
  h.point_format.id = format;
  // Each axis is scaled by 0.01 with no offset, so a coordinate of 1.0 is stored as the integer
  // 100.
  h.transforms = las::Transforms{{0.01, 0.0}, {0.01, 0.0}, {0.01, 0.0}};
  return h;
}

las::Point simple_point(const las::PointFormat& format, double x) {
  las::Point p;
  p.x = x;
  p.y = 2.0;
  p.z = 3.0;
  p.return_number = 1;
  p.number_of_returns = 1;
  // Only the fields the format carries are filled, so the point fits `format`; y and z stay fixed
  // and only x varies between calls.
  if (format.has_gps_time()) p.gps_time = 1.0;
  if (format.has_color()) p.color = las::Color{};
  if (format.has_nir()) p.nir = 0;
  if (format.has_waveform()) p.waveform = las::Waveform{};
  return p;
}

namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Called only with shifts from 2 to 25 here; a shift of 0 would make `x << 32`, which is undefined
// for a 32-bit value.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into `state`: it expands 16 words into a 64-word schedule, runs 64
// rounds on working copies, then adds them back.
void compress_block(std::array<uint32_t, 8>& state, const uint8_t* block) {
  uint32_t w[64];
  // Words are read big-endian: bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  // Each later word uses the words 2, 7, 15 and 16 places back, so the schedule must be filled in
  // order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
           g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kRoundConstants[static_cast<size_t>(i)] + w[i];
    const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding rather than assigning chains the blocks: each block builds on the state left by the one
  // before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // For 100 bytes, `full` is 64: one block is compressed here and 36 bytes are left for the tail.
  size_t full = bytes.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) compress_block(state, bytes.data() + i);
  // 128 bytes, because the padding may spill into a second block.
  uint8_t tail[128] = {};
  const size_t rest = bytes.size() - full;
  if (rest > 0) std::memcpy(tail, bytes.data() + full, rest);
  tail[rest] = 0x80;
  // The tail needs `rest` bytes, the 0x80 marker and 8 length bytes: with rest 36 that is 45, one
  // block; with rest 56 it is 65, two blocks.
  const size_t tail_len = rest + 9 <= 64 ? 64 : 128;
  // The length in bits goes big-endian into the last eight tail bytes; 100 bytes give 800.
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i)
    tail[tail_len - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) compress_block(state, tail + i);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each state word becomes eight hex digits, high nibble first, 64 characters in all.
  for (uint32_t word : state) {
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
  }
  return out;
}

// Two lowercase digits per byte, high nibble first; empty input gives an empty string.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty vector, with no error reported.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // Truncates any existing file; a failure to open or write is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> json_value(const std::string& json, const std::string& key) {
  // Matches the first place the quoted key is followed directly by a colon, at any depth; a space
  // before the colon is not matched.
  const std::string quoted = "\"" + key + "\":";
  size_t pos = json.find(quoted);
  if (pos == std::string::npos) return std::nullopt;
  pos += quoted.size();
  while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\n')) ++pos;
  if (json[pos] == '"') {
    std::string out;
    for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
      // A backslash is dropped and the next character kept as is, so `\"` yields a quote and `\n`
      // yields `n`.
      if (json[pos] == '\\') ++pos;
      out += json[pos];
    }
    return out;
  }
  // Other values run to the next comma, newline or brace; if none follows, npos makes substr take
  // the rest.
  const size_t end = json.find_first_of(",\n}", pos);
  return json.substr(pos, end - pos);
}

TempDir::TempDir() {
  std::random_device rd;
  // Draws new names until create_directory reports a new folder, so an existing folder is never
  // reused.
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("las_test_" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace las_test
