#include "audio_source.h"

#include <Ecore.h>
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include <dlog.h>

namespace velmora {
namespace asr {

namespace {

constexpr char kAlsaPrefix[] = "alsa:";
constexpr double kFileTick = 0.02;  // seconds between file reads
constexpr int kMaxSourceChannels = 8;

// Plays a file out at its own rate: each tick reads what real time says is
// due since the start, at most one second of it (after a stalled loop).
class FileSource : public AudioSource {
 public:
  ~FileSource() override {
    Stop();
    if (file_) sf_close(file_);
  }

  bool Open(const std::string &path, std::string *error) {
    SF_INFO info = {};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
      *error = "cannot open the audio file: " + std::string(sf_strerror(nullptr));
      return false;
    }
    if (info.channels < 1 || info.channels > kMaxSourceChannels || info.samplerate < kMinRate ||
        info.samplerate > kMaxRate) {
      *error = "the audio file has " + std::to_string(info.channels) + " channels at " +
               std::to_string(info.samplerate) + " Hz (1 to 8 channels, " + std::to_string(kMinRate) + " to " +
               std::to_string(kMaxRate) + " Hz)";
      return false;
    }
    if (info.frames == 0) {
      *error = "the audio file holds no audio";
      return false;
    }
    format_.rate = info.samplerate;
    format_.channels = info.channels;
    return true;
  }

  const AudioFormat &format() const override { return format_; }

  bool Start(DataFn data, EndFn end, std::string *error) override {
    data_ = std::move(data);
    end_ = std::move(end);
    start_ = ecore_time_get();
    delivered_ = 0;
    timer_ = ecore_timer_add(kFileTick, OnTick, this);
    if (timer_ == nullptr) {
      *error = "cannot add a timer";
      return false;
    }
    return true;
  }

  void Stop() override {
    // Inside the tick the timer ends by returning ECORE_CALLBACK_CANCEL.
    if (timer_ && !in_tick_) ecore_timer_del(timer_);
    timer_ = nullptr;
  }

 private:
  static Eina_Bool OnTick(void *self) {
    auto *src = static_cast<FileSource *>(self);
    src->in_tick_ = true;
    bool more = src->Tick();
    src->in_tick_ = false;
    if (!more) src->timer_ = nullptr;
    return more ? ECORE_CALLBACK_RENEW : ECORE_CALLBACK_CANCEL;
  }

  // False when the timer is done (it is then no longer ours).
  bool Tick() {
    double due_frames = (ecore_time_get() - start_) * format_.rate;
    sf_count_t due = static_cast<sf_count_t>(due_frames) - delivered_;
    due = std::min<sf_count_t>(due, format_.rate);
    if (due > 0) {
      // Read as floating point, which libsndfile scales to +-1.0 from any
      // sample format (8-bit, 24-bit, float), then made 16-bit: reading
      // floating-point files as 16-bit gives samples of +-1.
      float_buffer_.resize(static_cast<size_t>(due) * format_.channels);
      sf_count_t got = sf_readf_float(file_, float_buffer_.data(), due);
      if (got > 0) {
        buffer_.resize(static_cast<size_t>(got) * format_.channels);
        FloatToPcm16(float_buffer_.data(), buffer_.size(), buffer_.data());
        delivered_ += got;
        data_(buffer_.data(), static_cast<size_t>(got));
        if (timer_ == nullptr) return false;  // stopped from the callback
      }
      if (got < due) {
        timer_ = nullptr;
        if (sf_error(file_) != SF_ERR_NO_ERROR)
          end_(false, "cannot read the audio file: " + std::string(sf_strerror(file_)));
        else
          end_(true, "");
        return false;
      }
    }
    return true;
  }

  SNDFILE *file_ = nullptr;
  AudioFormat format_;
  DataFn data_;
  EndFn end_;
  Ecore_Timer *timer_ = nullptr;
  bool in_tick_ = false;
  double start_ = 0.0;
  sf_count_t delivered_ = 0;
  std::vector<float> float_buffer_;
  std::vector<int16_t> buffer_;
};

// ALSA's own messages go to the log instead of stderr.
void AlsaLog(const char *file, int line, const char *function, int err, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  dlog_print(DLOG_DEBUG, "VELMORA_ASR_AGENT", "alsa: %s (%s)", text, err ? snd_strerror(err) : "");
}

// Captures 16 kHz mono from an ALSA device (ALSA converts when the device
// cannot), in non-blocking mode, woken by the device's poll descriptors. A
// device whose descriptors cannot be watched (ALSA's null and file plugins
// give /dev/full: always ready) is read at the pace of the clock instead,
// from a 20 ms timer.
class AlsaSource : public AudioSource {
 public:
  ~AlsaSource() override {
    Stop();
    if (pcm_) snd_pcm_close(pcm_);
  }

  bool Open(const std::string &device, std::string *error) {
    snd_lib_error_set_handler(AlsaLog);
    int err = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      *error = "cannot open ALSA device " + device + ": " + snd_strerror(err);
      return false;
    }
    err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kModelRate, 1, 100000);
    if (err < 0) {
      *error = "cannot set up ALSA device " + device + ": " + snd_strerror(err);
      return false;
    }
    format_.rate = kModelRate;
    format_.channels = 1;
    return true;
  }

  const AudioFormat &format() const override { return format_; }

  bool Start(DataFn data, EndFn end, std::string *error) override {
    data_ = std::move(data);
    end_ = std::move(end);
    int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count <= 0) {
      *error = "the ALSA device has no poll descriptors";
      return false;
    }
    fds_.resize(static_cast<size_t>(count));
    if (snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(count)) != count) {
      *error = "cannot read the ALSA poll descriptors";
      return false;
    }
    for (const pollfd &p : fds_) {
      int flags = 0;
      if (p.events & POLLIN) flags |= ECORE_FD_READ;
      if (p.events & POLLOUT) flags |= ECORE_FD_WRITE;
      if (p.events & POLLERR) flags |= ECORE_FD_ERROR;
      Ecore_Fd_Handler *h =
          ecore_main_fd_handler_add(p.fd, static_cast<Ecore_Fd_Handler_Flags>(flags), OnReady, this, nullptr, nullptr);
      if (h == nullptr) {
        for (Ecore_Fd_Handler *added : handlers_) ecore_main_fd_handler_del(added);
        handlers_.clear();
        break;
      }
      handlers_.push_back(h);
    }
    if (handlers_.empty()) {
      clocked_ = true;
      start_ = ecore_time_get();
      delivered_ = 0;
      timer_ = ecore_timer_add(kTickSeconds, OnTick, this);
      if (timer_ == nullptr) {
        *error = "cannot watch the ALSA device";
        return false;
      }
      dlog_print(DLOG_DEBUG, "VELMORA_ASR_AGENT", "alsa: the device cannot be watched: read every 20 ms");
    }
    int err = snd_pcm_start(pcm_);
    if (err < 0) {
      Stop();
      *error = std::string("cannot start capturing: ") + snd_strerror(err);
      return false;
    }
    return true;
  }

  void Stop() override {
    for (Ecore_Fd_Handler *h : handlers_) ecore_main_fd_handler_del(h);
    handlers_.clear();
    // Inside the tick the timer ends by returning ECORE_CALLBACK_CANCEL.
    if (timer_ && !in_tick_) ecore_timer_del(timer_);
    timer_ = nullptr;
    clocked_ = false;
    if (pcm_) snd_pcm_drop(pcm_);
  }

 private:
  static constexpr double kTickSeconds = 0.02;
  // At most this much audio per tick after a stall of the main loop.
  static constexpr long kMaxFramesPerTick = kModelRate;

  bool running() const { return !handlers_.empty() || clocked_; }

  static Eina_Bool OnTick(void *self) {
    auto *src = static_cast<AlsaSource *>(self);
    long due = static_cast<long>((ecore_time_get() - src->start_) * kModelRate) - src->delivered_;
    if (due > kMaxFramesPerTick) {
      // The loop stalled: what the clock says is due beyond a second is skipped.
      src->delivered_ += due - kMaxFramesPerTick;
      due = kMaxFramesPerTick;
    }
    src->in_tick_ = true;
    if (due > 0) src->Read(due);
    src->in_tick_ = false;
    return src->timer_ != nullptr ? ECORE_CALLBACK_RENEW : ECORE_CALLBACK_CANCEL;  // null: stopped
  }
  static Eina_Bool OnReady(void *self, Ecore_Fd_Handler *handler) {
    static_cast<AlsaSource *>(self)->Ready(handler);
    return ECORE_CALLBACK_RENEW;
  }

  void Ready(Ecore_Fd_Handler *handler) {
    if (handlers_.empty()) return;
    int fd = ecore_main_fd_handler_fd_get(handler);
    for (pollfd &p : fds_) {
      p.revents = 0;
      if (p.fd != fd) continue;
      if (ecore_main_fd_handler_active_get(handler, ECORE_FD_READ)) p.revents |= POLLIN;
      if (ecore_main_fd_handler_active_get(handler, ECORE_FD_WRITE)) p.revents |= POLLOUT;
      if (ecore_main_fd_handler_active_get(handler, ECORE_FD_ERROR)) p.revents |= POLLERR;
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(fds_.size()), &revents) < 0) return;
    if ((revents & POLLERR) == 0 && (revents & POLLIN) == 0) return;
    Read(-1);
  }

  // Reads what the device has (limit < 0), or up to limit frames.
  void Read(long limit) {
    buffer_.resize(kModelRate / 50);  // 20 ms a read
    for (;;) {
      size_t want = buffer_.size();
      if (limit >= 0) {
        if (limit == 0) return;
        if (static_cast<size_t>(limit) < want) want = static_cast<size_t>(limit);
      }
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer_.data(), want);
      if (got == -EAGAIN) return;
      if (got == -EPIPE || got == -ESTRPIPE) {
        // An overrun: the audio in between is lost, capture goes on.
        if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) == 0 && snd_pcm_start(pcm_) >= 0) continue;
      }
      if (got < 0) {
        std::string reason = std::string("capture failed: ") + snd_strerror(static_cast<int>(got));
        Stop();
        end_(false, reason);
        return;
      }
      if (got == 0) return;
      if (limit >= 0) {
        limit -= got;
        delivered_ += got;
      }
      data_(buffer_.data(), static_cast<size_t>(got));
      if (!running()) return;  // stopped from the callback
    }
  }

  snd_pcm_t *pcm_ = nullptr;
  AudioFormat format_;
  DataFn data_;
  EndFn end_;
  std::vector<pollfd> fds_;
  std::vector<Ecore_Fd_Handler *> handlers_;
  std::vector<int16_t> buffer_;
  // Read by the clock rather than woken by the device.
  bool clocked_ = false;
  Ecore_Timer *timer_ = nullptr;
  bool in_tick_ = false;
  double start_ = 0.0;
  long delivered_ = 0;
};

}  // namespace

std::unique_ptr<AudioSource> AudioSource::Open(const std::string &spec, std::string *error) {
  if (spec.compare(0, sizeof(kAlsaPrefix) - 1, kAlsaPrefix) == 0) {
    std::string device = spec.substr(sizeof(kAlsaPrefix) - 1);
    if (device.empty()) {
      *error = "no ALSA device named after \"alsa:\"";
      return nullptr;
    }
    auto src = std::make_unique<AlsaSource>();
    if (!src->Open(device, error)) return nullptr;
    return src;
  }
  auto src = std::make_unique<FileSource>();
  if (!src->Open(spec, error)) return nullptr;
  return src;
}

}  // namespace asr
}  // namespace velmora
