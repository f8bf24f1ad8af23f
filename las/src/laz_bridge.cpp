// Glue between the LAS layer's files and the LASzip codec.
#include "laz_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <laz/chunk.hpp>
#include <laz/compressor.hpp>
#include <laz/decompressor.hpp>
#include <laz/io.hpp>
#include <laz/vlr.hpp>

namespace las::lazio {

namespace {

// Errors of the Laszip kind get the "laszip error: " prefix; every other kind keeps its message
// unchanged.
Error from_laz(const laz::Error& error) {
  if (error.kind == laz::Error::Kind::Laszip) return Error::text("laszip error: " + error.message);
  return Error::text(error.message);
}

// Call this only with a result that holds an error.
template <class T>
tl::unexpected<Error> failed(const laz::Result<T>& result) {
  return tl::unexpected<Error>(from_laz(result.error()));
}

// Serves the codec through positioned reads, so its reads leave the InputFile's buffer and
// position alone. The file must outlive this adapter, and failures reach the codec as I/O errors
// carrying the message text.
class FileInput final : public laz::Input {
 public:
  explicit FileInput(const io::InputFile& file) : file_(file) {}
  laz::Result<void> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    auto done = file_.read_at(offset, dst.data(), dst.size());
    if (!done) return laz::io_error(done.error().message());
    return {};
  }
  uint64_t size() const override { return file_.size(); }

 private:
  const io::InputFile& file_;
};

// Sequential writes go through the OutputFile's buffer. write_at flushes first, and position()
// counts bytes still buffered.
class FileOutput final : public laz::Output {
 public:
  explicit FileOutput(io::OutputFile& file) : file_(file) {}
  laz::Result<void> write(std::span<const uint8_t> bytes) override {
    auto done = file_.write(bytes);
    if (!done) return laz::io_error(done.error().message());
    return {};
  }
  uint64_t position() const override { return file_.position(); }
  laz::Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    auto done = file_.write_at(offset, bytes);
    if (!done) return laz::io_error(done.error().message());
    return {};
  }

 private:
  io::OutputFile& file_;
};

}  // namespace

// ---------------------------------------------------------------- decompression

struct PointDecompressor::Impl {
  Impl(const io::InputFile& f, laz::LazVlr v) : file(f), input(f), vlr(std::move(v)) {}
  const io::InputFile& file;
  FileInput input;
  laz::LazVlr vlr;
  // Empty until open() emplaces it; the other methods dereference it without checking.
  std::optional<laz::Decompressor> decompressor;
};

PointDecompressor::PointDecompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PointDecompressor::PointDecompressor(PointDecompressor&&) noexcept = default;
PointDecompressor& PointDecompressor::operator=(PointDecompressor&&) noexcept = default;
PointDecompressor::~PointDecompressor() = default;

// Parses the LASzip description and checks it against the format id and record length, cast to 16
// bits. Only then does it open the sequential decompressor over the file. Impl lives on the heap,
// so `input` keeps its address when the returned PointDecompressor is moved.
Result<PointDecompressor> PointDecompressor::open(std::span<const uint8_t> laszip_data,
                                                  const PointFormat& format,
                                                  const io::InputFile& file,
                                                  uint64_t offset_to_point_data,
                                                  uint64_t point_count) {
  auto vlr = laz::LazVlr::parse(laszip_data);
  if (!vlr) return failed(vlr);
  const auto record_length = static_cast<uint16_t>(format.record_length());
  if (auto valid = vlr->validate(format.id, record_length); !valid) return failed(valid);
  auto impl = std::make_unique<Impl>(file, *vlr);
  auto decompressor =
      laz::Decompressor::open(*vlr, impl->input, offset_to_point_data, point_count, record_length);
  if (!decompressor) return failed(decompressor);
  impl->decompressor.emplace(std::move(*decompressor));
  return PointDecompressor(std::move(impl));
}

Result<void> PointDecompressor::decompress(uint8_t* out, size_t count) {
  auto done = impl_->decompressor->decompress(out, count);
  if (!done) return failed(done);
  return {};
}

// Maps the first point_count points onto the chunk table. With chunks of 50000 points and
// point_count 120000, the parts are {0, 50000}, {50000, 50000} and {100000, 20000}. The loop then
// stops, and table entries beyond that are ignored. An empty list comes back for a zero-point
// chunk, for a table holding fewer points, and also for point_count 0.
std::vector<PointPart> PointDecompressor::parts(uint64_t point_count) const {
  const laz::ChunkLayout& layout = impl_->decompressor->layout();
  std::vector<PointPart> parts;
  uint64_t first = 0;
  for (const laz::ChunkEntry& chunk : layout.tabled) {
    if (first == point_count) break;
    // A chunk of no points fails where it is reached: read in order.
    if (chunk.points == 0) return {};
    // Trims the last needed chunk to the points the header counts.
    const uint64_t count = std::min(chunk.points, point_count - first);
    parts.push_back(PointPart{first, count, chunk.offset, chunk.bytes, false});
    first += count;
  }
  if (first != point_count) return {};
  // The i + 1 bound keeps an empty list from underflowing. Only the final part is left without the
  // exact byte-size check.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parts[i].exact_size = true;
  return parts;
}

// Clears both progress markers first, so a failed start leaves no claim about what was decoded.
// The decoder is rebuilt only when scratch has none or holds one made for a different description.
// The part's bytes are then read by offset into scratch.bytes. The returned pointer points into
// scratch and stays valid while scratch keeps that decoder.
Result<laz::ChunkDecoder*> PointDecompressor::begin_part(const PointPart& part,
                                                         PartScratch::State& scratch) const {
  scratch.coordinates_of.reset();
  scratch.piece_of.reset();
  if (!scratch.decoder || scratch.description != impl_->vlr) {
    scratch.decoder.reset();
    auto decoder = laz::ChunkDecoder::create(impl_->vlr);
    if (!decoder) return failed(decoder);
    scratch.decoder.emplace(std::move(*decoder));
    scratch.description = impl_->vlr;
  }
  scratch.bytes.resize(static_cast<size_t>(part.bytes));
  if (auto done = impl_->file.read_at(part.offset, scratch.bytes.data(), scratch.bytes.size());
      !done) {
    return tl::unexpected(std::move(done.error()));
  }
  laz::ChunkDecoder& decoder = *scratch.decoder;
  if (auto begun = decoder.begin(scratch.bytes, part.count); !begun) return failed(begun);
  return &decoder;
}

// A part may be read in pieces, but only in order. A first of 0 starts it over. Otherwise the call
// must continue the same part exactly where decoding stopped: after reading points 0 to 30000 of a
// 50000-point part, remaining() is 20000, so first must be 30000.
Result<void> PointDecompressor::read_part(const PointPart& part, PartScratch::State& scratch,
                                          uint64_t first, uint64_t count, uint8_t* out) const {
  laz::ChunkDecoder* decoder = nullptr;
  if (first == 0) {
    auto begun = begin_part(part, scratch);
    if (!begun) return tl::unexpected(std::move(begun.error()));
    decoder = *begun;
  } else {
    if (!scratch.decoder || scratch.piece_of != part ||
        part.count - scratch.decoder->remaining() != first) {
      return fail("the part's earlier points were not read first");
    }
    decoder = &*scratch.decoder;
  }
  // Cleared before decoding, so a failed decode forbids any continuation.
  scratch.piece_of.reset();
  if (auto decoded = decoder->decode(out, static_cast<size_t>(count)); !decoded) {
    return failed(decoded);
  }
  if (first + count < part.count) {
    scratch.piece_of = part;
    return {};
  }
  // Once the part's last point is decoded, a part with an exact size must have consumed exactly
  // its tabled byte count.
  if (part.exact_size && decoder->chunk_bytes() != part.bytes) return fail(io::kShortRead);
  return {};
}

// True only for the LayeredChunked compressor.
bool PointDecompressor::coordinates_first() const {
  return static_cast<laz::CompressorType>(impl_->vlr.compressor) ==
         laz::CompressorType::LayeredChunked;
}

// Always starts the part afresh and decodes the coordinates, z only when asked. It then marks the
// part so that read_part_rest may follow.
Result<PartCoordinates> PointDecompressor::read_part_coordinates(const PointPart& part,
                                                                 PartScratch::State& scratch,
                                                                 bool with_z) const {
  auto decoder = begin_part(part, scratch);
  if (!decoder) return tl::unexpected(std::move(decoder.error()));
  auto coordinates = (*decoder)->decode_coordinates(with_z);
  if (!coordinates) return failed(coordinates);
  // A layered chunk's size is known from its layer sizes alone.
  if (part.exact_size && (*decoder)->chunk_bytes() != part.bytes) return fail(io::kShortRead);
  scratch.coordinates_of = part;
  return PartCoordinates{coordinates->x, coordinates->y, coordinates->z};
}

Result<void> PointDecompressor::read_part_rest(const PointPart& part, PartScratch::State& scratch,
                                               uint8_t* out) const {
  // Cleared before decoding, so the rest of a part can be read only once per coordinate read.
  if (!scratch.decoder || scratch.coordinates_of != part) {
    return fail("the part's coordinates were not read first");
  }
  scratch.coordinates_of.reset();
  if (auto decoded = scratch.decoder->decode(out, static_cast<size_t>(part.count)); !decoded) {
    return failed(decoded);
  }
  return {};
}

// ---------------------------------------------------------------- compression

// Records are gathered into chunks of the description's chunk size; full chunks are encoded on
// the oneTBB pool, each by the encoder of the thread that runs it, and written in order as they
// are done. A chunk depends on nothing outside itself, so the bytes are those of the sequential
// compressor. At most `max_jobs` chunks are in flight.
struct PointCompressor::Impl {
  // One chunk's records and, once encoded, its bytes. done is stored with release after bytes and
  // encoded are set. drain reads it with acquire before touching either.
  struct Job {
    std::vector<uint8_t> records;
    uint32_t points = 0;
    std::vector<uint8_t> bytes;
    bool encoded = false;  // false when the task could not get an encoder
    std::atomic<bool> done{false};
  };

  Impl(io::OutputFile& file, laz::LazVlr description) : output(file), vlr(std::move(description)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The tasks capture this and raw Job pointers. Waiting here, before any member is destroyed,
  // keeps running tasks off freed memory.
  ~Impl() {
    try {
      group.wait();
    } catch (...) {
      // Nothing to report from a destructor; the chunks in flight are dropped.
    }
  }

  FileOutput output;
  laz::LazVlr vlr;
  std::optional<laz::Compressor> compressor;
  size_t record_length = 0;
  uint32_t chunk_points = 0;  // 0: one unchunked stream, compressed record by record
  std::vector<uint8_t> open;  // the records of the chunk being filled
  uint32_t open_points = 0;
  // Owned through unique_ptr, so each Job keeps its address for its task while the deque changes.
  std::deque<std::unique_ptr<Job>> jobs;  // in flight, in file order
  // Finished jobs are kept so their vectors' storage is reused.
  std::vector<std::unique_ptr<Job>> spare;
  size_t max_jobs = 2;
  laz::Result<void> status;  // the first failure; every later call returns it
  tbb::task_group group;
  // One encoder per worker thread, made on that thread's first chunk.
  tbb::enumerable_thread_specific<std::optional<laz::ChunkEncoder>> encoders;

  // Swaps the filled records into a job, so `open` inherits the spare job's old storage, cleared
  // below. It then queues the encoding; the task touches only its own Job and its thread's
  // encoder.
  void submit() {
    std::unique_ptr<Job> job;
    if (spare.empty()) {
      job = std::make_unique<Job>();
    } else {
      job = std::move(spare.back());
      spare.pop_back();
    }
    job->records.swap(open);
    job->points = open_points;
    job->bytes.clear();
    job->encoded = false;
    job->done.store(false, std::memory_order_relaxed);
    open.clear();  // keeps the storage of a spare job's records
    open_points = 0;
    Job* raw = job.get();
    jobs.push_back(std::move(job));
    group.run([this, raw] {
      std::optional<laz::ChunkEncoder>& encoder = encoders.local();
      // If the encoder cannot be created, encoded stays false and drain reports the failure when
      // it reaches this chunk.
      if (!encoder) {
        auto created = laz::ChunkEncoder::create(vlr);
        if (created) encoder.emplace(std::move(*created));
      }
      if (encoder) {
        encoder->encode_chunk(raw->records.data(), raw->points, raw->bytes);
        raw->encoded = true;
      }
      raw->done.store(true, std::memory_order_release);
    });
  }

  // Writes the finished chunks at the front; with `all`, waits for every chunk in flight.
  laz::Result<void> drain(bool all) {
    // Chunks are handed to the compressor strictly in submission order. An unfinished chunk at the
    // front blocks those behind it, even ones already done.
    while (!jobs.empty()) {
      Job& job = *jobs.front();
      if (!job.done.load(std::memory_order_acquire)) {
        if (!all) break;
        group.wait();
        continue;
      }
      if (!job.encoded) return laz::laszip_error("IoError: the chunk encoder could not be made");
      // On failure the job stays at the front, and the caller records the error in status.
      if (auto r = compressor->add_chunk(job.bytes, job.points); !r) return r;
      spare.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
    return {};
  }

  // Once a call has failed, status holds that error and every later call returns it. With
  // chunk_points 50000, open_points 49990 and 25 records, the first pass takes 10 and submits the
  // chunk. The remaining 15 start the next chunk.
  laz::Result<void> compress(const uint8_t* records, size_t count) {
    if (!status) return status;
    if (chunk_points == 0) {
      for (size_t i = 0; i < count; ++i) {
        if (auto r = compressor->compress(records + i * record_length); !r) return status = r;
      }
      return {};
    }
    while (count > 0) {
      const size_t n = std::min<size_t>(count, chunk_points - open_points);
      // Grown as records come: an output of a few points pays for no chunk-sized buffer.
      open.insert(open.end(), records, records + n * record_length);
      open_points += static_cast<uint32_t>(n);
      records += n * record_length;
      count -= n;
      if (open_points == chunk_points) {
        submit();
        // Blocks only when max_jobs chunks are in flight; otherwise it writes just those already
        // done.
        if (auto r = drain(jobs.size() >= max_jobs); !r) return status = r;
      }
    }
    return {};
  }

  // A partly filled last chunk is submitted as it is. Then every chunk is written before the
  // compressor finishes the stream.
  laz::Result<void> finish() {
    if (!status) return status;
    if (open_points > 0) submit();
    if (auto r = drain(true); !r) return status = r;
    return compressor->finish();
  }
};

PointCompressor::PointCompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PointCompressor::PointCompressor(PointCompressor&&) noexcept = default;
PointCompressor& PointCompressor::operator=(PointCompressor&&) noexcept = default;
PointCompressor::~PointCompressor() = default;

// Serializes the same description that create() builds for this format.
std::vector<uint8_t> PointCompressor::describe(const PointFormat& format) {
  return laz::LazVlr::for_point_format(format.id, format.extra_bytes).serialize();
}

// The chunk size comes from the compressor, and 0 selects record-by-record compression. Impl is
// heap-allocated, so the `this` captured by tasks survives moves of the PointCompressor.
Result<PointCompressor> PointCompressor::create(const PointFormat& format, io::OutputFile& file) {
  auto impl =
      std::make_unique<Impl>(file, laz::LazVlr::for_point_format(format.id, format.extra_bytes));
  auto compressor = laz::Compressor::create(impl->vlr, impl->output);
  if (!compressor) return failed(compressor);
  impl->compressor.emplace(std::move(*compressor));
  impl->record_length = format.record_length();
  impl->chunk_points = impl->compressor->chunk_size();
  // The lower bound of 1 guards against a non-positive concurrency. With 8 threads, up to 10
  // chunks are in flight.
  const auto threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  impl->max_jobs = threads + 2;
  return PointCompressor(std::move(impl));
}

Result<void> PointCompressor::compress(const uint8_t* records, size_t count) {
  auto done = impl_->compress(records, count);
  if (!done) return failed(done);
  return {};
}

Result<void> PointCompressor::finish() {
  auto done = impl_->finish();
  if (!done) return failed(done);
  return {};
}

}  // namespace las::lazio
