// The NLU agent's requests and events on top of the intent engine: one state
// per connected client (locale, data, dialog mode, NLU state, pending action).
// Events are never sent from inside a request: they are queued and sent from
// a 0-second Ecore timer, on a later turn of the main loop.
#ifndef VELMORA_AGENTS_NLU_NLU_SERVICE_H
#define VELMORA_AGENTS_NLU_NLU_SERVICE_H

#include <Ecore.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <bundle.h>

#include "agent_port.h"
#include "intent_engine.h"
#include "velmora_ai_protocol_bundle.h"

namespace velmora {
namespace nlu {

// Results of a request other than 0, and the NLU states reported in
// "nlu_send_set_state" and "get_state": those of the protocol table.
using Error = protocol::nlu::Error;
constexpr int kErrInvalid = Error::kInvalid;
constexpr int kErrNotSupported = Error::kNotSupported;
constexpr int kErrNoAction = Error::kNoAction;
constexpr int kErrBadData = Error::kBadData;
constexpr int kErrBusy = Error::kBusy;
static_assert(kErrInvalid == -EINVAL && kErrNotSupported == -ENOTSUP && kErrNoAction == -ENOENT &&
                  kErrBadData == -EBADMSG && kErrBusy == -EBUSY,
              "the NLU agent answers with negative errno values");

using State = protocol::nlu::State;
constexpr int kStateReady = State::kReady;
constexpr int kStateBusy = State::kBusy;
constexpr int kStateAwaitingService = State::kAwaitingService;

// Limits on request values.
constexpr size_t kMaxUtteranceBytes = protocol::nlu::KeyUtt::kMax;
constexpr size_t kMaxPathBytes = protocol::nlu::KeyPath::kMax;
constexpr size_t kMaxLocaleBytes = protocol::nlu::KeyCulture::kMax;
constexpr size_t kMaxQueuedPerClient = 64;

constexpr char kDefaultLocale[] = "en-US";
constexpr char kLogTag[] = "VELMORA_NLU_AGENT";

class NluService : public agent::Handler {
 public:
  // Sends one event bundle (borrowed) to a client; false when it could not.
  using EventSender = std::function<bool(const std::string &instance, bundle *event)>;

  // installed: the data installed with the agent, used until a client names
  // a data folder of its own.
  NluService(DataSet installed, EventSender sender);
  ~NluService() override;
  NluService(const NluService &) = delete;
  NluService &operator=(const NluService &) = delete;

  void OnConnected(const std::string &instance, const std::string &sender) override;
  void OnDisconnected(const std::string &instance) override;
  int OnRequest(const std::string &instance, bundle *request, bundle *reply) override;
  void OnOneWay(const std::string &instance, bundle *request, const std::vector<uint8_t> *array) override;

  size_t client_count() const { return clients_.size(); }

 private:
  struct Client {
    std::string sender;
    std::string locale = kDefaultLocale;
    DataSet data;
    int dialog_mode = 0;
    int state = kStateReady;
    bool action_pending = false;
    size_t queued = 0;
  };
  struct Task {
    std::string instance;
    std::function<void(const std::string &instance, Client &client)> run;
  };

  // A request as its handler gets it; reply is null unless it came as a get.
  struct Call {
    const std::string &instance;
    Client &client;
    bundle *request;
    bundle *reply;
  };
  // One handler per NLU request of the protocol table: On<Id> for the row
  // Request<Id>. Each returns the request's result.
#define PROTOCOL_REQUEST(ns, Id, ...) VELMORA_NLU_HANDLER_##ns(Id)
#define VELMORA_NLU_HANDLER_nlu(Id) int On##Id(const Call &call);
#define VELMORA_NLU_HANDLER_asr(Id)
#include "velmora_ai_protocol.def"
#undef VELMORA_NLU_HANDLER_nlu
#undef VELMORA_NLU_HANDLER_asr

  // Runs the understanding of an action request (from the timer).
  void Understand(const std::string &instance, Client &client, const std::string &utt);
  void SetState(const std::string &instance, Client &client, int state);
  void SendError(const std::string &instance, const std::string &text);
  // Sends event E with its keys' values.
  template <class E, class... V>
  void Send(const std::string &instance, const V &...values) {
    Deliver(instance, E::kMethod, protocol::MakeMessage<E>(values...));
  }
  // Sends the event bundle (null: it could not be made) and frees it.
  void Deliver(const std::string &instance, const char *method, bundle *event);

  bool Queue(const std::string &instance, Client &client, std::function<void(const std::string &, Client &)> run);
  static Eina_Bool OnFlush(void *self);

  DataSet installed_;
  EventSender sender_;
  std::map<std::string, Client> clients_;
  std::deque<Task> tasks_;
  Ecore_Timer *flush_timer_ = nullptr;
};

}  // namespace nlu
}  // namespace velmora

#endif
