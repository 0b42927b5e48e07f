// A WAV file (or any file libsndfile reads) as 16-bit samples. Header-only:
// the benchmarks read their clips with it too, without the test support
// library; its user links libsndfile.
#ifndef VELMORA_TESTS_WAV_FILE_H
#define VELMORA_TESTS_WAV_FILE_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The file's samples, its rate and channels; false, with the reason in
// *error, when libsndfile cannot open it.
inline bool ReadWav(const std::string &path, Audio *audio, std::string *error) {
  SF_INFO info = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  audio->rate = info.samplerate;
  audio->channels = info.channels;
  audio->samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_short(file, audio->samples.data(), info.frames);
  audio->samples.resize(static_cast<size_t>(got > 0 ? got : 0) * static_cast<size_t>(info.channels));
  sf_close(file);
  return true;
}

}  // namespace vtest

#endif
