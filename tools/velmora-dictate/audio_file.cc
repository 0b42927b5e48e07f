/*
 * Opens an audio file through libsndfile, hands out its samples in blocks of a hundredth of a
 * second, and picks the points where a long recording is cut into utterances. Open has to succeed
 * before the other calls, since it sets the handle, the format and the block size they share.
 * Planning reads through the same handle as normal reading, so it belongs before the first Read.
 */
#include "audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"

AudioFile::~AudioFile() {
  if (file_) sf_close(file_);
}

int AudioFile::Open(const std::string &path, std::string *error) {
  struct stat st;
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
  frames_per_block_ = info_.samplerate / kBlocksPerSecond;
  if (frames_per_block_ < 1) frames_per_block_ = 1;
  return kExitOk;
}

double AudioFile::seconds() const {
  return info_.frames > 0 ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
}

bool AudioFile::Read(std::vector<short> *block) {
  // libsndfile counts frames here but the vector counts samples: 441 frames of stereo need 882
  // shorts.
  block->resize(static_cast<size_t>(frames_per_block_) * info_.channels);
  sf_count_t got = sf_readf_short(file_, block->data(), frames_per_block_);
  if (got < 0) got = 0;
  block->resize(static_cast<size_t>(got) * info_.channels);
  // A short block means either the end of the file or a failure, and only the error state tells
  // them apart.
  return got == frames_per_block_ || sf_error(file_) == SF_ERR_NO_ERROR;
}

bool AudioFile::PlanUtterances(long max_blocks, long search_blocks, std::vector<long> *ends) {
  ends->clear();
  if (info_.frames <= static_cast<sf_count_t>(max_blocks) * frames_per_block_) return true;
  // One energy figure per block: 400 bytes a second of audio.
  std::vector<double> energy;
  std::vector<short> block;
  for (;;) {
    if (!Read(&block)) return false;
    if (block.empty()) break;
    double sum = 0;
    for (short v : block) sum += static_cast<double>(v) * v;
    energy.push_back(sum / static_cast<double>(block.size()));
  }
  if (sf_seek(file_, 0, SEEK_SET) != 0) return false;
  const long total = static_cast<long>(energy.size());
  for (long begin = 0; total - begin > max_blocks;) {
    long limit = begin + max_blocks;
    // With max_blocks 6000 and search_blocks 500, the first cut is sought in blocks 5500 to 5999.
    // The begin + 1 fallback keeps every cut beyond begin, so the loop advances even when the
    // search range covers the whole utterance.
    long from = limit - search_blocks > begin ? limit - search_blocks : begin + 1;
    long quietest = from;
    for (long b = from; b < limit; ++b)
      if (energy[static_cast<size_t>(b)] < energy[static_cast<size_t>(quietest)]) quietest = b;
    ends->push_back(quietest);
    begin = quietest;
  }
  return true;
}
