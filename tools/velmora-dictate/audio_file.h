// The audio file, read with libsndfile in 10 ms blocks of 16-bit samples.
#ifndef VELMORA_DICTATE_AUDIO_FILE_H
#define VELMORA_DICTATE_AUDIO_FILE_H

#include <sndfile.h>

#include <string>
#include <vector>

constexpr int kBlocksPerSecond = 100;

class AudioFile {
 public:
  AudioFile() = default;
  ~AudioFile();
  AudioFile(const AudioFile &) = delete;
  AudioFile &operator=(const AudioFile &) = delete;

  // kExitOk, or the exit code with *error set.
  int Open(const std::string &path, std::string *error);

  int rate() const { return info_.samplerate; }
  int channels() const { return info_.channels; }
  double seconds() const;

  // The next block of interleaved samples: empty at the end of the file.
  // False on a read error.
  bool Read(std::vector<short> *block);
  std::string ErrorText() const { return sf_strerror(file_); }

  // Where to end the utterances of a file longer than max_blocks: the block
  // numbers at which each but the last ends, each at the quietest block in
  // the search_blocks before the limit, so that a cut rarely falls inside a
  // word. Reads the file once and rewinds it; false on a read error.
  bool PlanUtterances(long max_blocks, long search_blocks, std::vector<long> *ends);

 private:
  SNDFILE *file_ = nullptr;
  SF_INFO info_{};
  int frames_per_block_ = 0;
};

#endif
