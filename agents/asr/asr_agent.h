// The ASR agent's side of the port: one record per connected client (its
// mode, silence detection, audio format, private data and recognition
// session), the requests of the ASR vocabulary and the events it sends back.
#ifndef VELMORA_AGENTS_ASR_ASR_AGENT_H
#define VELMORA_AGENTS_ASR_ASR_AGENT_H

#include <Ecore.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bundle.h>

#include "agent_port.h"
#include "velmora_ai_protocol_bundle.h"
#include "audio_processing.h"
#include "audio_source.h"
#include "engine_pool.h"
#include "model_catalog.h"
#include "recognition.h"

namespace velmora {
namespace asr {

constexpr char kAgentTag[] = "VELMORA_ASR_AGENT";

// The outcome of a request: 0, or an error code and why.
struct Status {
  int code = 0;
  std::string message;
};

class AsrAgent : public agent::Handler {
 public:
  // Limits on what one client may hand the agent.
  static constexpr size_t kMaxKeySize = 256;
  static constexpr size_t kMaxDataSize = kMaxGrammarSize;
  static constexpr size_t kMaxPrivateEntries = 32;
  static constexpr size_t kMaxBlockBytes = 2 * 1024 * 1024;
  // The client mode ("asr_set_mode") of applications that give the text to
  // the NLU agent as a command; voice typing's clients are in mode 1.
  static constexpr int kModeCommands = 0;

  // port: where events go (not owned). app_id: the agent's own id, the text
  // of every event message.
  AsrAgent(agent::AgentPort *port, std::string app_id);
  ~AsrAgent() override;

  void OnConnected(const std::string &instance, const std::string &sender) override;
  void OnDisconnected(const std::string &instance) override;
  int OnRequest(const std::string &instance, bundle *request, bundle *reply) override;
  void OnOneWay(const std::string &instance, bundle *request, const std::vector<uint8_t> *array) override;

 private:
  struct Session {
    std::string language;
    bool is_pcm = false;
    bool audio_received = false;
    std::unique_ptr<Recognition> recognition;
    std::unique_ptr<AudioSource> source;
    std::string source_spec;  // where source records from
  };
  struct Client {
    int mode = 0;
    bool silence_detection = false;
    AudioFormat format;
    std::map<std::string, std::string> private_data;
    std::unique_ptr<Session> session;
    // The agent ended a streamed utterance itself (trailing silence, length
    // limit): the application's remaining blocks of it are dropped quietly.
    bool draining = false;
  };
  enum class End { kFinal, kCancel, kError };

  // A request as its handler gets it. reply: null unless it came as a get;
  // array: the char array of a send_data, else null.
  struct Call {
    const std::string &instance;
    Client &client;
    bundle *request;
    bundle *reply;
    const std::vector<uint8_t> *array;
  };

  // Runs the handler of the request's method.
  Status Dispatch(const std::string &instance, Client &client, bundle *request, bundle *reply,
                  const std::vector<uint8_t> *array);
  // One handler per ASR request of the protocol table: On<Id> for the row
  // Request<Id>.
#define PROTOCOL_REQUEST(ns, Id, ...) VELMORA_ASR_HANDLER_##ns(Id)
#define VELMORA_ASR_HANDLER_asr(Id) Status On##Id(const Call &call);
#define VELMORA_ASR_HANDLER_nlu(Id)
#include "velmora_ai_protocol.def"
#undef VELMORA_ASR_HANDLER_asr
#undef VELMORA_ASR_HANDLER_nlu
  Status Stop(const std::string &instance, Client &client, End how);

  // Runs audio through the client's recognition and sends what came of it.
  void Feed(const std::string &instance, const int16_t *samples, size_t frames);
  void EndSession(const std::string &instance, Client &client, End how, const Status &error = {});
  void Retire(std::unique_ptr<AudioSource> source);
  static void OnRetireJob(void *self);

  // Sends event E with its keys' values; false when it could not be sent.
  template <class E, class... V>
  bool Send(const std::string &instance, const V &...values) {
    return Deliver(instance, protocol::MakeMessage<E>(values...));
  }
  // Sends the event bundle b (null: it could not be made) and frees it.
  bool Deliver(const std::string &instance, bundle *b);
  void SendError(const std::string &instance, const Status &status);

  agent::AgentPort *port_;
  std::string app_id_;
  ModelCatalog catalog_;
  EnginePool pool_;
  std::map<std::string, Client> clients_;
  std::vector<std::unique_ptr<AudioSource>> retired_;
  Ecore_Job *retire_job_ = nullptr;
};

}  // namespace asr
}  // namespace velmora

#endif
