/*
 * Turns one audio file into successive 160-sample blocks of 16 kHz mono 16-bit audio. Open must
 * succeed first; it sets up libsndfile and, for other rates, a libsamplerate converter. Read then
 * cuts blocks from out_ and calls Fill whenever too few samples are left there. Fill reads frames,
 * averages the channels, resamples if needed and appends to out_, whose consumed part out_pos_
 * marks. PlanUtterances runs Read over the file and rewinds, so it belongs before the first block
 * is taken.
 */
#include "audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common.h"

namespace {

// Source frames read at a time.
constexpr sf_count_t kReadFrames = 4096;

}  // namespace

AudioFile::~AudioFile() {
  if (src_) src_delete(src_);
  if (file_) sf_close(file_);
}

int AudioFile::Open(const std::string &path, std::string *error) {
  struct stat st;
  // The checks before sf_open keep a missing, unreadable or non-regular file (kExitNoFile) apart
  // from one libsndfile cannot decode (kExitNotSupported).
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + strerror(errno);
    return kExitNoFile;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return kExitNoFile;
  }
  if (access(path.c_str(), R_OK) != 0) {
    *error = path + ": " + strerror(errno);
    return kExitNoFile;
  }
  memset(&info_, 0, sizeof(info_));
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (file_ == nullptr) {
    *error = path + ": not an audio file that can be read (" + sf_strerror(nullptr) + ")";
    return kExitNotSupported;
  }
  if (info_.channels < 1 || info_.samplerate < 1) {
    *error = path + ": the file names no channels or no sampling rate";
    return kExitNotSupported;
  }
  if (info_.samplerate < kMinFileRate || info_.samplerate > kMaxFileRate) {
    *error = path + ": a sampling rate of " + std::to_string(info_.samplerate) + " Hz is not supported (" +
             std::to_string(kMinFileRate) + " to " + std::to_string(kMaxFileRate) + " Hz)";
    return kExitNotSupported;
  }
  if (info_.frames <= 0) {
    *error = path + ": the file holds no audio";
    return kExitNoFile;
  }
  if (info_.samplerate != kRate) {
    int err = 0;
    // One channel, because Fill mixes to mono first. At 16 kHz src_ stays null, which tells Fill
    // to skip resampling.
    src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    if (src_ == nullptr) {
      *error = path + ": cannot resample: " + src_strerror(err);
      return kExitNotSupported;
    }
  }
  return kExitOk;
}

double AudioFile::seconds() const {
  return info_.frames > 0 ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
}

std::string AudioFile::ErrorText() const { return error_.empty() ? sf_strerror(file_) : error_; }

bool AudioFile::Fill() {
  const size_t channels = static_cast<size_t>(info_.channels);
  in_.resize(static_cast<size_t>(kReadFrames) * channels);
  // Floating point: libsndfile scales every sample format to +-1.0.
  sf_count_t got = sf_readf_float(file_, in_.data(), kReadFrames);
  if (got < 0 || (got < kReadFrames && sf_error(file_) != SF_ERR_NO_ERROR)) return false;
  // A file of exactly 8192 frames needs a third read, which gives 0 frames, before its end is
  // seen.
  if (got < kReadFrames) at_end_ = true;
  mono_.resize(static_cast<size_t>(got));
  for (size_t i = 0; i < mono_.size(); ++i) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += in_[i * channels + c];
    mono_[i] = sum / static_cast<float>(channels);
  }
  const float *samples = mono_.data();
  size_t count = mono_.size();
  if (src_ != nullptr) {
    const double ratio = static_cast<double>(kRate) / info_.samplerate;
    resampled_.clear();
    // Room for the expected output plus slack: 4096 frames at 44100 Hz need 1487 + 256 = 1743.
    std::vector<float> piece(static_cast<size_t>(std::ceil(count * ratio)) + 256);
    SRC_DATA data = {};
    data.data_in = mono_.data();
    data.input_frames = static_cast<long>(count);
    data.src_ratio = ratio;
    data.end_of_input = at_end_ ? 1 : 0;
    for (;;) {
      data.data_out = piece.data();
      data.output_frames = static_cast<long>(piece.size());
      int err = src_process(src_, &data);
      if (err != 0) {
        error_ = std::string("cannot resample: ") + src_strerror(err);
        return false;
      }
      resampled_.insert(resampled_.end(), piece.begin(), piece.begin() + data.output_frames_gen);
      data.data_in += data.input_frames_used;
      data.input_frames -= data.input_frames_used;
      // At the end of the file the converter still holds delayed samples, so the loop goes on
      // until a call neither takes nor gives anything. Before that it stops once the input is used
      // up.
      if (data.output_frames_gen == 0 && data.input_frames_used == 0) break;
      if (!at_end_ && data.input_frames == 0) break;
    }
    samples = resampled_.data();
    count = resampled_.size();
  }
  if (out_pos_ > 0) {
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_pos_));
    out_pos_ = 0;
  }
  const size_t old = out_.size();
  out_.resize(old + count);
  src_float_to_short_array(samples, out_.data() + old, static_cast<int>(count));
  return true;
}

bool AudioFile::Read(std::vector<short> *block) {
  block->clear();
  // At 16 kHz a full Fill adds 4096 samples: 25 blocks with 96 left over, which wait for the next
  // Fill. Only at the end of the file can a block be shorter than 160.
  while (out_.size() - out_pos_ < static_cast<size_t>(kFramesPerBlock) && !at_end_)
    if (!Fill()) return false;
  const size_t n = std::min(out_.size() - out_pos_, static_cast<size_t>(kFramesPerBlock));
  block->assign(out_.begin() + static_cast<long>(out_pos_), out_.begin() + static_cast<long>(out_pos_ + n));
  out_pos_ += n;
  return true;
}

bool AudioFile::Rewind() {
  if (sf_seek(file_, 0, SEEK_SET) != 0) return false;
  // The converter's history must go too, or the end of one pass would leak into the start of the
  // next.
  if (src_ != nullptr && src_reset(src_) != 0) return false;
  out_.clear();
  out_pos_ = 0;
  at_end_ = false;
  return true;
}

bool AudioFile::PlanUtterances(long max_blocks, long search_blocks, std::vector<long> *ends) {
  ends->clear();
  const double blocks = seconds() * kBlocksPerSecond;
  if (blocks <= static_cast<double>(max_blocks)) return true;
  // One energy figure per block: 400 bytes a second of audio.
  std::vector<double> energy;
  std::vector<short> block;
  for (;;) {
    if (!Read(&block)) return false;
    if (block.empty()) break;
    double sum = 0;
    for (short v : block) sum += static_cast<double>(v) * v;
    // The mean, not the sum, so that a short last block compares fairly.
    energy.push_back(sum / static_cast<double>(block.size()));
  }
  if (!Rewind()) return false;
  const long total = static_cast<long>(energy.size());
  for (long begin = 0; total - begin > max_blocks;) {
    long limit = begin + max_blocks;
    // Starting no earlier than begin + 1 keeps the loop advancing. With max_blocks 1000,
    // search_blocks 200 and 2500 blocks, the first cut falls in 800 to 999; if it is 900, the next
    // falls in 1700 to 1899.
    long from = limit - search_blocks > begin ? limit - search_blocks : begin + 1;
    long quietest = from;
    for (long b = from; b < limit; ++b)
      if (energy[static_cast<size_t>(b)] < energy[static_cast<size_t>(quietest)]) quietest = b;
    ends->push_back(quietest);
    begin = quietest;
  }
  return true;
}
