// The audio file, read with libsndfile at its true scale whatever its sample
// format (8-, 16-, 24-bit, floating point) and given out as 10 ms blocks of
// 16 kHz mono 16-bit audio: channels averaged, other rates resampled with
// libsamplerate.
#ifndef VELMORA_DICTATE_AUDIO_FILE_H
#define VELMORA_DICTATE_AUDIO_FILE_H

#include <samplerate.h>
#include <sndfile.h>

#include <string>
#include <vector>

constexpr int kBlocksPerSecond = 100;

class AudioFile {
 public:
  // What Read gives.
  static constexpr int kRate = 16000;
  static constexpr int kFramesPerBlock = kRate / kBlocksPerSecond;
  // The rates the file may have.
  static constexpr int kMinFileRate = 4000;
  static constexpr int kMaxFileRate = 384000;

  AudioFile() = default;
  ~AudioFile();
  AudioFile(const AudioFile &) = delete;
  AudioFile &operator=(const AudioFile &) = delete;

  // kExitOk, or the exit code with *error set: also for a file without
  // audio.
  int Open(const std::string &path, std::string *error);

  int rate() const { return kRate; }
  int channels() const { return 1; }
  // The file's own rate.
  int file_rate() const { return info_.samplerate; }
  double seconds() const;

  // The next block of samples: empty at the end of the file. False on a
  // read error.
  bool Read(std::vector<short> *block);
  std::string ErrorText() const;

  // Where to end the utterances of a file longer than max_blocks: the block
  // numbers at which each but the last ends, each at the quietest block in
  // the search_blocks before the limit, so that a cut rarely falls inside a
  // word. Reads the file once and rewinds it; false on a read error.
  bool PlanUtterances(long max_blocks, long search_blocks, std::vector<long> *ends);

 private:
  // Reads and converts the next piece of the file into out_; at the end of
  // the file sets at_end_. False on an error.
  bool Fill();
  bool Rewind();

  SNDFILE *file_ = nullptr;
  SF_INFO info_{};
  SRC_STATE *src_ = nullptr;  // when the file's rate is not kRate
  std::vector<float> in_;     // interleaved frames as read
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<short> out_;  // converted, not yet given out
  size_t out_pos_ = 0;
  bool at_end_ = false;
  std::string error_;
};

#endif
