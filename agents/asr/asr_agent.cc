/*
 * Carries out the requests of connected clients and sends the outcome back as events. Dispatch
 * picks a handler by the request's method string, and a handler refuses by returning a Status
 * whose code becomes the reply or an error event. OnStart joins an engine from the pool with audio
 * that the client streams or that an opened source records. Both kinds of audio meet in Feed, and
 * EndSession closes the recording, hands the engine back and announces the ready state. Sources
 * can call into the agent, so they are destroyed on a later turn of the main loop.
 */
#include "asr_agent.h"

#include <cstdlib>
#include <cstring>

#include <dlog.h>

#include "audio_source_setting.h"
#include "engine_registry.h"
#include "velmora_ai_protocol_bundle.h"

namespace proto = velmora::protocol;

namespace velmora {
namespace asr {

namespace {

#define AGENT_LOG(prio, ...) dlog_print(prio, kAgentTag, __VA_ARGS__)

using proto::asr::kNoAudio;
using proto::asr::kStreamFail;
using proto::asr::kStreamLast;
using proto::ReadStatus;

// The refusal texts in OnSetPrivateData spell these limits out as 256 bytes and 64 KiB, so a
// change of either has to reach those strings too.
static_assert(AsrAgent::kMaxKeySize == proto::asr::KeyKey::kMax, "private-data keys as the table bounds them");
static_assert(AsrAgent::kMaxDataSize == proto::asr::KeyData::kMax, "private data as the table bounds it");

// Reads key K of the request, checked against its type and range.
template <class K>
ReadStatus Read(bundle *request, proto::ValueOf<K> *out) {
  return proto::Read<K>(request, out);
}
// Folds missing, wrong kind and out of range into one false, for handlers that give a single
// message for all of them; Require keeps them apart.
template <class K>
bool Has(bundle *request, proto::ValueOf<K> *out) {
  return Read<K>(request, out) == ReadStatus::kOk;
}
// Reads key K, or says why not: out_of_range for a value outside the key's
// range, unreadable for one missing or of the wrong kind.
template <class K>
Status Require(bundle *request, proto::ValueOf<K> *out, const char *unreadable, const char *out_of_range) {
  switch (Read<K>(request, out)) {
    case ReadStatus::kOk:
      return {};
    case ReadStatus::kOutOfRange:
      return {kErrorInvalidParameter, out_of_range};
    default:
      return {kErrorInvalidParameter, unreadable};
  }
}

std::string Printable(const char *text) {
  if (text == nullptr) return "(missing)";
  std::string s(text, strnlen(text, 64));
  for (char &c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return s;
}

}  // namespace

AsrAgent::AsrAgent(agent::AgentPort *port, std::string app_id) : port_(port), app_id_(std::move(app_id)) {
  catalog_.Load(ModelCatalog::DefaultModelsDir(), kAgentTag);
}

AsrAgent::~AsrAgent() {
  // Sources are stopped before the map goes, because their callbacks look clients up in it.
  for (auto &entry : clients_) {
    Session *s = entry.second.session.get();
    if (s && s->source) s->source->Stop();
  }
  clients_.clear();
  // The pending job holds a raw pointer to this agent, so it has to be deleted before the agent's
  // memory is gone; the sources it would have freed are freed here instead.
  if (retire_job_) ecore_job_del(retire_job_);
  retired_.clear();
}

void AsrAgent::OnConnected(const std::string &instance, const std::string &sender) {
  // A second connect under the same instance name starts over from defaults: mode, format and
  // private data of the earlier record are dropped.
  clients_[instance] = Client();
  AGENT_LOG(DLOG_INFO, "client %s (%s) connected; %zu clients", instance.c_str(), sender.c_str(), clients_.size());
}

// Ends a recording without EndSession, since no client is left to receive a result or a state
// event. The source leaves the record before the erase, so that it outlives the record until the
// retire job runs.
void AsrAgent::OnDisconnected(const std::string &instance) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return;
  if (it->second.session) {
    Session &s = *it->second.session;
    if (s.source) {
      s.source->Stop();
      Retire(std::move(s.source));
    }
    if (s.recognition) pool_.Give(s.recognition->Release());
  }
  clients_.erase(it);
  AGENT_LOG(DLOG_INFO, "client %s gone; %zu clients", instance.c_str(), clients_.size());
}

int AsrAgent::OnRequest(const std::string &instance, bundle *request, bundle *reply) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return kErrorInvalidState;
  Status status = Dispatch(instance, it->second, request, reply, nullptr);
  if (status.code != 0) {
    AGENT_LOG(DLOG_WARN, "%s: request refused (%d): %s", instance.c_str(), status.code, status.message.c_str());
    // The reply carries only the code: the reason a private datum (a
    // grammar) was refused comes as an error event as well.
    const char *method = nullptr;
    if (Has<proto::KeyMethod>(request, &method) && strcmp(method, proto::asr::kSetPrivateData) == 0)
      SendError(instance, status);
  }
  return status.code;
}

// These requests have no reply, so every refusal goes out as an error event. Only this path passes
// an array, which asr_send_audio needs, and it passes no reply, so asr_get_private_data is refused
// here.
void AsrAgent::OnOneWay(const std::string &instance, bundle *request, const std::vector<uint8_t> *array) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return;
  Status status = Dispatch(instance, it->second, request, nullptr, array);
  if (status.code != 0) {
    AGENT_LOG(DLOG_WARN, "%s: request refused (%d): %s", instance.c_str(), status.code, status.message.c_str());
    SendError(instance, status);
  }
}

Status AsrAgent::Dispatch(const std::string &instance, Client &client, bundle *request, bundle *reply,
                          const std::vector<uint8_t> *array) {
  const char *method = nullptr;
  if (Status s = Require<proto::KeyMethod>(request, &method, "request without \"method\"",
                                           "unknown method (longer than any)");
      s.code != 0)
    return s;
  AGENT_LOG(DLOG_DEBUG, "%s: %s", instance.c_str(), Printable(method).c_str());
  // The call only refers to the instance name, the client record and the bundles, so a handler
  // must not keep it beyond its return.
  const Call call{instance, client, request, reply, array};
  // Every ASR request of the protocol table goes to its handler On<Id>.
#define PROTOCOL_REQUEST(ns, Id, ...) VELMORA_ASR_DISPATCH_##ns(Id)
// Each ASR row of the table becomes one comparison and return, and the rows of the other agent
// expand to nothing. The header declares the handlers from the same table, so a new ASR row needs
// its On<Id> defined here before the agent links.
#define VELMORA_ASR_DISPATCH_asr(Id) \
  if (strcmp(method, proto::asr::k##Id) == 0) return On##Id(call);
#define VELMORA_ASR_DISPATCH_nlu(Id)
#include "velmora_ai_protocol.def"
#undef VELMORA_ASR_DISPATCH_asr
#undef VELMORA_ASR_DISPATCH_nlu
  return {kErrorInvalidParameter, "unknown method " + Printable(method)};
}

Status AsrAgent::OnSetMode(const Call &call) {
  int64_t mode = 0;
  if (!Has<proto::asr::KeyMode>(call.request, &mode))
    return {kErrorInvalidParameter, "\"mode\" must be \"0\" or \"1\""};
  // Read only when OnStart builds the Recognition: a change during a recording takes effect from
  // the next one. The same holds for silence detection.
  call.client.mode = static_cast<int>(mode);
  return {};
}

Status AsrAgent::OnForeachSupportedLanguages(const Call &call) {
  catalog_.Load(ModelCatalog::DefaultModelsDir(), kAgentTag);
  bool all_sent = true;
  // Send stands left of the && so that each language is still tried after an earlier one failed;
  // the failure is reported once, at the end.
  for (const std::string &language : catalog_.Languages())
    all_sent = Send<proto::asr::EventSendSupportedLanguages>(call.instance, language) && all_sent;
  if (!all_sent) return {kErrorOperationFailed, "the languages could not be sent (no callback set)"};
  return {};
}

Status AsrAgent::OnSetSilenceDetection(const Call &call) {
  int64_t value = 0;
  if (Status s = Require<proto::asr::KeySilence>(call.request, &value, "\"silence\" must be a 4-byte entry",
                                                 "\"silence\" must be 0 or 1");
      s.code != 0)
    return s;
  call.client.silence_detection = value == 1;
  return {};
}

Status AsrAgent::OnSetPrivateData(const Call &call) {
  Client &client = call.client;
  bundle *request = call.request;
  const char *key = nullptr, *data = nullptr;
  const ReadStatus key_read = Read<proto::asr::KeyKey>(request, &key);
  const ReadStatus data_read = Read<proto::asr::KeyData>(request, &data);
  // A value outside its range still counts as present, so that a key or datum of the wrong size
  // gets its own message below instead of being called missing.
  auto present = [](ReadStatus s) { return s == ReadStatus::kOk || s == ReadStatus::kOutOfRange; };
  if (!present(key_read) || !present(data_read))
    return {kErrorInvalidParameter, "asr_set_private_data needs the strings \"key\" and \"data\""};
  if (key_read != ReadStatus::kOk) return {kErrorInvalidParameter, "\"key\" must have 1 to 256 bytes"};
  if (data_read != ReadStatus::kOk) return {kErrorInvalidParameter, "\"data\" is larger than 64 KiB"};
  const size_t data_size = strlen(data);
  // Only new keys count against the limit: with 32 entries stored, replacing one of them passes
  // and adding a 33rd is refused.
  if (client.private_data.count(key) == 0 && client.private_data.size() >= kMaxPrivateEntries)
    return {kErrorInvalidParameter, "too many private data entries"};
  if (strcmp(key, proto::asr::kPrivateDataGrammar) == 0) {
    if (data_size == 0) {
      client.private_data.erase(proto::asr::kPrivateDataGrammar);  // back to dictation
      return {};
    }
    std::string error;
    // Checked before it is stored, so a refused grammar leaves the earlier one in force and
    // OnStart meets only grammars that passed.
    if (!CheckGrammar(data, &error)) return {kErrorInvalidParameter, error};
  }
  client.private_data[key] = data;
  return {};
}

Status AsrAgent::OnGetPrivateData(const Call &call) {
  if (call.reply == nullptr) return {kErrorInvalidParameter, "asr_get_private_data needs a reply"};
  const char *key = nullptr;
  if (Status s = Require<proto::asr::KeyKey>(call.request, &key, "asr_get_private_data needs \"key\"",
                                             "no private data for a key of that length");
      s.code != 0)
    return s;
  auto it = call.client.private_data.find(key);
  if (it == call.client.private_data.end())
    return {kErrorInvalidParameter, "no private data for key " + Printable(key)};
  proto::Put<proto::asr::KeyData>(call.reply, it->second);
  return {};
}

Status AsrAgent::OnSendAudioFormat(const Call &call) {
  Client &client = call.client;
  bundle *request = call.request;
  int64_t type = 0, channels = 0, rate = 0;
  if (!Has<proto::asr::KeyAudioType>(request, &type) || !Has<proto::asr::KeyChannel>(request, &channels) ||
      !Has<proto::asr::KeySamplingRate>(request, &rate))
    return {kErrorInvalidParameter, "\"audio_type\", \"channel\" and \"sampling_rate\" must be decimal numbers"};
  std::string message;
  int code = CheckAudioFormat(type, channels, rate, &message);
  if (code != 0) return {code, message};
  // CheckAudioFormat has bounded both numbers by now, the rate to at most 384000, so the casts to
  // int lose nothing.
  AudioFormat format{static_cast<int>(rate), static_cast<int>(channels)};
  Session *s = client.session.get();
  // A streamed recording takes the new format first, and the client's record follows only if that
  // worked. OnSendAudio computes frame sizes from the record, so the two must not drift apart. A
  // recording from a source keeps the source's own format, and the announced one just waits for
  // later streaming.
  if (s && s->is_pcm) {
    if (s->audio_received) return {kErrorInvalidState, "the audio format cannot change in the middle of an utterance"};
    std::string error;
    if (!s->recognition->SetFormat(format, &error)) return {kErrorOperationFailed, error};
  }
  client.format = format;
  return {};
}

Status AsrAgent::OnStart(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  const char *language = nullptr;
  int64_t is_pcm = 0;
  if (!Has<proto::asr::KeyLanguage>(request, &language) || !IsLanguageTag(language))
    return {kErrorInvalidParameter, "\"language\" must be a language tag such as \"en-US\""};
  if (!Has<proto::asr::KeyIsPcm>(request, &is_pcm))
    return {kErrorInvalidParameter, "\"is_pcm\" must be \"0\" or \"1\""};
  if (client.session) return {kErrorInvalidState, "already recording: stop or cancel first"};

  catalog_.Load(ModelCatalog::DefaultModelsDir(), kAgentTag);
  auto grammar = client.private_data.find(proto::asr::kPrivateDataGrammar);
  const UtteranceOptions options{language, grammar == client.private_data.end() ? "" : grammar->second, true};
  const ModelSpec *model = catalog_.Choose(language, !options.grammar.empty());
  if (model == nullptr) {
    // Tells a language that has a model, but none usable with a grammar, from one that is not in
    // the catalogue at all.
    if (!options.grammar.empty() && catalog_.Find(language) != nullptr)
      return {kErrorNotSupported, std::string("language ") + language + " is not supported with a grammar"};
    return {kErrorNotSupported, std::string("language ") + language + " is not supported"};
  }

  auto session = std::make_unique<Session>();
  session->language = language;
  session->is_pcm = is_pcm == 1;
  std::string error;
  AudioFormat format = client.format;
  // Without streamed audio the agent records by itself: the client's process, user and private
  // data select the source, whose own format replaces the announced one.
  if (!session->is_pcm) {
    agent::AgentPort::Peer peer;
    port_->PeerOf(instance, &peer);
    if (!ClientAudioSource(peer.pid, peer.uid, client.private_data, &session->source_spec, &error))
      return {kErrorOperationFailed, error};
    session->source = AudioSource::Open(session->source_spec, &error);
    if (!session->source) return {kErrorOperationFailed, error};
    format = session->source->format();
  }

  // From here on a failure has to give back what was acquired: the engine to the pool and the
  // opened source to Retire.
  std::unique_ptr<Engine> engine = pool_.Take(*model, options, &error);
  if (!engine) {
    if (session->source) Retire(std::move(session->source));
    return {kErrorOperationFailed, error};
  }
  // Voice typing's clients are in mode 1: free text; mode 0 clients speak commands.
  session->recognition = std::make_unique<Recognition>(std::move(engine), client.silence_detection, true,
                                                       client.mode == kModeCommands);
  if (!session->recognition->Open(format, &error)) {
    pool_.Give(session->recognition->Release());
    if (session->source) Retire(std::move(session->source));
    return {kErrorOperationFailed, error};
  }
  client.draining = false;
  // Installed only once everything has opened, so a failed start leaves the client without a
  // session and free to try again. It must also be in place before the source starts, because Feed
  // ignores audio for a client without one.
  client.session = std::move(session);
  AGENT_LOG(DLOG_INFO, "%s: recognising %s from %s%s", instance.c_str(), language,
            client.session->is_pcm ? "the application's audio" : client.session->source_spec.c_str(),
            client.private_data.count(proto::asr::kPrivateDataGrammar) ? " with a grammar" : "");
  Send<proto::asr::EventSendSetState>(instance, proto::asr::State::kRecording);

  if (AudioSource *source = client.session->source.get()) {
    std::string id = instance;
    // The callbacks hold the instance name by value and look the client up each time, because the
    // record or its session may be gone when they run.
    bool started = source->Start([this, id](const int16_t *samples, size_t frames) { Feed(id, samples, frames); },
                                 [this, id](bool ok, const std::string &why) {
                                   auto it = clients_.find(id);
                                   if (it == clients_.end() || !it->second.session) return;
                                   if (ok)
                                     EndSession(id, it->second, End::kFinal);
                                   else
                                     EndSession(id, it->second, End::kError, {kErrorOperationFailed, why});
                                 },
                                 &error);
    // The recording state has been announced already, so this failure is closed through
    // EndSession, which sends the error and then the ready state. The request itself still
    // succeeds.
    if (!started) EndSession(instance, client, End::kError, {kErrorOperationFailed, error});
  }
  return {};
}

Status AsrAgent::OnStop(const Call &call) { return Stop(call.instance, call.client, End::kFinal); }

Status AsrAgent::OnCancel(const Call &call) { return Stop(call.instance, call.client, End::kCancel); }

Status AsrAgent::Stop(const std::string &instance, Client &client, End how) {
  client.draining = false;
  // Not an error: the agent may have ended the utterance itself, on silence or at the length
  // limit, before the client's stop arrives.
  if (!client.session) {
    AGENT_LOG(DLOG_INFO, "%s: %s while not recording: nothing to do", instance.c_str(),
              how == End::kFinal ? "stop" : "cancel");
    return {};
  }
  EndSession(instance, client, how);
  return {};
}

Status AsrAgent::OnSendAudio(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  const std::vector<uint8_t> *array = call.array;
  int64_t event = 0, length = 0;
  if (!Has<proto::asr::KeyStreamingEvent>(request, &event))
    return {kErrorInvalidParameter, "\"streaming_event\" must be -1 to 3"};
  if (!Has<proto::asr::KeyDataLength>(request, &length))
    return {kErrorInvalidParameter, "\"data_length\" must be a decimal number"};
  if (array == nullptr) return {kErrorInvalidParameter, "asr_send_audio without audio data"};
  // The marker is compared by its whole length, without the terminating zero of the literal.
  const bool no_audio =
      array->size() == sizeof(kNoAudio) - 1 && memcmp(array->data(), kNoAudio, sizeof(kNoAudio) - 1) == 0;

  // Has to come before the session check: the session is already gone, and each leftover block
  // would otherwise bring the client an error event. The last or failed block of the stream ends
  // the dropping.
  if (client.draining) {
    if (event == kStreamLast || event == kStreamFail) client.draining = false;
    return {};
  }
  Session *s = client.session.get();
  if (s == nullptr || !s->is_pcm) return {kErrorInvalidState, "audio without a recognition started with is_pcm 1"};

  // The stream broke off: its block is ignored, no final result is sent, and the client hears only
  // that the agent is ready again.
  if (event == kStreamFail) {
    EndSession(instance, client, End::kCancel);
    return {};
  }
  if (no_audio) {
    if (event != kStreamLast) return {kErrorInvalidParameter, "\"#NULL\" comes only with event 3"};
  } else {
    // "data_length" counts 16-bit samples, not bytes or frames. For stereo a frame is 4 bytes: a
    // block of 6400 bytes holds 1600 frames and must announce 3200, while 6402 bytes are refused
    // because 2 are left over.
    const size_t frame_bytes = 2 * static_cast<size_t>(client.format.channels);
    if (array->size() > kMaxBlockBytes) return {kErrorInvalidParameter, "an audio block is larger than 2 MiB"};
    if (array->size() % frame_bytes != 0)
      return {kErrorInvalidParameter, "the audio block is not a whole number of frames"};
    // The sign is tested first, since a negative length would turn into a huge number in the cast.
    if (length < 0 || static_cast<size_t>(length) * 2 != array->size())
      return {kErrorInvalidParameter, "\"data_length\" does not match the audio block"};
    // From now until the session ends OnSendAudioFormat refuses a change.
    s->audio_received = true;
    // Copied into aligned samples: the array gives no alignment promise.
    std::vector<int16_t> samples(array->size() / 2);
    // The low byte comes first, whatever the byte order of the machine: 0x34 0x12 gives 0x1234,
    // and 0xff 0xff gives -1.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>((*array)[2 * i] | ((*array)[2 * i + 1] << 8));
    Feed(instance, samples.data(), samples.size() / client.format.channels);
  }
  if (event == kStreamLast) {
    // Looked up afresh because Feed may have ended the session, which leaves s dangling. In that
    // case Feed may also have set draining, but this was the last block, so nothing remains to be
    // dropped.
    auto it = clients_.find(instance);
    if (it != clients_.end() && it->second.session)
      EndSession(instance, it->second, End::kFinal);
    else
      client.draining = false;
  }
  return {};
}

// Takes audio from streaming clients and from sources alike. Ending the utterance is only noted
// while the events are walked, so that each of them is sent before EndSession sends the final
// result.
void AsrAgent::Feed(const std::string &instance, const int16_t *samples, size_t frames) {
  auto it = clients_.find(instance);
  if (it == clients_.end() || !it->second.session) return;
  Client &client = it->second;
  std::vector<RecognitionEvent> events;
  if (!client.session->recognition->Feed(samples, frames, &events)) {
    EndSession(instance, client, End::kError, {kErrorOperationFailed, "the engine failed"});
    return;
  }
  char text[32];
  bool over = false, limit = false;
  for (const RecognitionEvent &e : events) {
    switch (e.kind) {
      case RecognitionEvent::kVolume:
        snprintf(text, sizeof(text), "%.3f", e.value);
        Send<proto::asr::EventSendSetVolume>(instance, text);
        break;
      case RecognitionEvent::kSpeechBegin:
        Send<proto::asr::EventSendSpeechStatus>(instance, proto::asr::SpeechStatus::kBegin);
        break;
      case RecognitionEvent::kSpeechEnd:
        Send<proto::asr::EventSendSpeechStatus>(instance, proto::asr::SpeechStatus::kEnd);
        over = true;
        break;
      case RecognitionEvent::kPartial:
        Send<proto::asr::EventSendResult>(instance, proto::asr::ResultEvent::kPartial, e.text);
        break;
      case RecognitionEvent::kLimitReached:
        limit = true;
        over = true;
        break;
    }
  }
  if (over) {
    // Read before EndSession, which destroys the session. Only a streaming client can still have
    // blocks on the way; a source has been stopped by then.
    bool streamed = client.session->is_pcm;
    EndSession(instance, client, End::kFinal);
    client.draining = streamed;
  }
  if (limit) {
    // The text of what came before has gone out; that the rest was not
    // recognised is an error, not the end of a recording.
    Status status{kErrorOperationFailed, "the recording reached " + std::to_string(Recognition::kMaxRecordingSeconds) +
                                             " s: what came after it was not recognised"};
    AGENT_LOG(DLOG_WARN, "%s: %s", instance.c_str(), status.message.c_str());
    SendError(instance, status);
  }
}

void AsrAgent::EndSession(const std::string &instance, Client &client, End how, const Status &error) {
  // Taking the session out of the record first means that anything reached from here finds no
  // session, and a second call returns at once.
  std::unique_ptr<Session> s = std::move(client.session);
  if (!s) return;
  if (s->source) {
    s->source->Stop();
    Retire(std::move(s->source));
  }
  std::string text;
  // Finish needs the engine, so it comes before Release hands it over. A cancelled or failed
  // recording skips it, and its remaining text is lost.
  if (how == End::kFinal) text = s->recognition->Finish();
  pool_.Give(s->recognition->Release());
  if (how == End::kFinal) {
    AGENT_LOG(DLOG_INFO, "%s: final result \"%s\"", instance.c_str(), text.c_str());
    Send<proto::asr::EventSendResult>(instance, proto::asr::ResultEvent::kFinal, text);
  } else if (how == End::kError) {
    AGENT_LOG(DLOG_WARN, "%s: recognition failed (%d): %s", instance.c_str(), error.code, error.message.c_str());
    SendError(instance, error);
  }
  // Sent last for all three endings, so a client that sees the ready state has already been sent
  // its result or error.
  Send<proto::asr::EventSendSetState>(instance, proto::asr::State::kReady);
}

void AsrAgent::Retire(std::unique_ptr<AudioSource> source) {
  if (!source) return;
  // A source may be inside one of its own callbacks: it goes on the next
  // turn of the main loop.
  retired_.push_back(std::move(source));
  // One job serves however many sources are retired before it runs.
  if (retire_job_ == nullptr) retire_job_ = ecore_job_add(OnRetireJob, this);
}

void AsrAgent::OnRetireJob(void *self) {
  auto *agent = static_cast<AsrAgent *>(self);
  // Ecore frees a job once it has run, so the handle is cleared: the next Retire adds a new job
  // and the destructor does not delete a dead one.
  agent->retire_job_ = nullptr;
  agent->retired_.clear();
}

bool AsrAgent::Deliver(const std::string &instance, bundle *b) {
  // A bundle that could not be made counts as not sent. Only OnForeachSupportedLanguages acts on
  // that result.
  if (b == nullptr) return false;
  bool sent = port_->SendEvent(instance, b, app_id_.c_str());
  bundle_free(b);
  return sent;
}

void AsrAgent::SendError(const std::string &instance, const Status &status) {
  Send<proto::asr::EventSendError>(instance, status.code, status.message);
}

}  // namespace asr
}  // namespace velmora
