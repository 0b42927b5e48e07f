/*
 * Answers the NLU requests of connected clients, keeping each connection's locale, data, dialog
 * mode and state in clients_. OnRequest reads the method name and passes the call to a handler,
 * which either fills the reply at once or puts a task in tasks_. A timer on the Ecore main loop
 * then runs the tasks in order through OnFlush, and these send the events. Each task gets its
 * client looked up afresh, because the connection may have closed since. A connection must go
 * through OnConnected before its requests are accepted.
 */
#include "nlu_service.h"

#include <cstring>
#include <utility>

#include <dlog.h>
#include <nlohmann/json.hpp>

#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace velmora {
namespace nlu {

namespace {

using proto::ReadStatus;

// The raw text of key for a log line, bounded; "" when there is none.
std::string Shown(bundle *request, const char *key) {
  // The type is checked first, so a value that is not a string is shown as empty. At most 64 bytes
  // of the client's text reach the log.
  char *value = nullptr;
  if (bundle_get_type(request, key) != BUNDLE_TYPE_STR || bundle_get_str(request, key, &value) != BUNDLE_ERROR_NONE ||
      value == nullptr)
    return "";
  return std::string(value, strnlen(value, 64));
}

// Reads text key K of the request. Missing, not a text, or longer than the
// table allows: logged, kErrInvalid.
template <class K>
int GetText(const std::string &instance, bundle *request, std::string *out) {
  // Returns 0 on success, so callers can pass any other result straight on as their own. *out is
  // written only on success.
  const char *value = nullptr;
  switch (proto::Read<K>(request, &value)) {
    case ReadStatus::kOk:
      // Copied out of the bundle, so a queued task can hold the text without pointing into the
      // request.
      out->assign(value);
      return 0;
    case ReadStatus::kOutOfRange: {
      char *raw = nullptr;
      // Fetched again only to log its length; raw stays null if that fails, and 0 is logged.
      bundle_get_str(request, K::kName, &raw);
      dlog_print(DLOG_WARN, kLogTag, "%s: \"%s\" is %zu bytes, more than %zu", instance.c_str(), K::kName,
                 raw != nullptr ? strlen(raw) : static_cast<size_t>(0), static_cast<size_t>(K::kMax));
      return kErrInvalid;
    }
    default:
      dlog_print(DLOG_WARN, kLogTag, "%s: request without a text \"%s\"", instance.c_str(), K::kName);
      return kErrInvalid;
  }
}

std::string ErrorText(const char *error, const std::vector<std::pair<const char *, std::string>> &details) {
  // The ordered type keeps "error" as the first key and the details in the order given.
  nlohmann::ordered_json j;
  j["error"] = error;
  for (const auto &[key, value] : details) j[key] = value;
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw,
  // and the text can come from a client.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

NluService::NluService(DataSet installed, EventSender sender)
    : installed_(std::move(installed)), sender_(std::move(sender)) {}

NluService::~NluService() {
  // The timer holds a bare pointer to this service, so it must not fire after destruction. OnFlush
  // clears the member before it returns, so a timer that has run is not deleted twice.
  if (flush_timer_) ecore_timer_del(flush_timer_);
}

void NluService::OnConnected(const std::string &instance, const std::string &sender) {
  Client &client = clients_[instance];
  // Starts from a fresh state even when the instance name was in use before.
  client = Client();
  client.sender = sender;
  client.data = installed_;
  // When the default locale has no data, the first loaded one is taken. With no data at all the
  // default stays, as there is no front element to read.
  if (!client.data.HasLocale(client.locale) && !client.data.empty()) client.locale = client.data.Locales().front();
  dlog_print(DLOG_INFO, kLogTag, "%s: client %s connected (locale %s)", instance.c_str(), sender.c_str(),
             client.locale.c_str());
}

void NluService::OnDisconnected(const std::string &instance) {
  clients_.erase(instance);
  // Its queued tasks find no client when they run and are dropped.
}

int NluService::OnRequest(const std::string &instance, bundle *request, bundle *reply) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) {
    dlog_print(DLOG_ERROR, kLogTag, "%s: request from an unknown connection", instance.c_str());
    return kErrInvalid;
  }
  Client &client = it->second;
  std::string method;
  if (int ret = GetText<proto::KeyMethod>(instance, request, &method)) return ret;
  dlog_print(DLOG_DEBUG, kLogTag, "%s: %s", instance.c_str(), method.c_str());

  // Refers to the live client entry and is meant for this call only; queued work gets its client
  // from OnFlush instead.
  const Call call{instance, client, request, reply};
  // Every NLU request of the protocol table goes to its handler On<Id>.
#define PROTOCOL_REQUEST(ns, Id, ...) VELMORA_NLU_DISPATCH_##ns(Id)
// Each nlu row of the table becomes one comparison that returns its handler's result, so a new row
// does not compile until there is a matching On method.
#define VELMORA_NLU_DISPATCH_nlu(Id) \
  if (method == proto::nlu::k##Id) return On##Id(call);
// Rows of the other service expand to nothing, so their methods end up in the "unknown method"
// branch.
#define VELMORA_NLU_DISPATCH_asr(Id)
#include "velmora_ai_protocol.def"
#undef VELMORA_NLU_DISPATCH_nlu
#undef VELMORA_NLU_DISPATCH_asr
  dlog_print(DLOG_WARN, kLogTag, "%s: unknown method \"%s\"", instance.c_str(), method.c_str());
  return kErrNotSupported;
}

void NluService::OnOneWay(const std::string &instance, bundle *request, const std::vector<uint8_t> *array) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return;
  std::string method;
  // An unreadable method name does not stop the answer: the error event then carries an empty one.
  if (GetText<proto::KeyMethod>(instance, request, &method) != 0) method.clear();
  dlog_print(DLOG_WARN, kLogTag, "%s: one-way request \"%s\" is not part of the NLU protocol", instance.c_str(),
             method.c_str());
  std::string text = ErrorText("unsupported_request", {{proto::kKeyMethod, method}});
  // There is no reply to fill here, so the refusal goes out as an error event. The text is
  // captured by value because this function has returned by the time the task runs.
  Queue(instance, it->second, [this, text](const std::string &inst, Client &) { SendError(inst, text); });
}

int NluService::OnSetCulture(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  std::string culture;
  if (int ret = GetText<proto::nlu::KeyCulture>(instance, request, &culture)) return ret;
  // Only a lookup among the loaded locales: the name never reaches a path.
  if (!client.data.HasLocale(culture)) {
    dlog_print(DLOG_WARN, kLogTag, "%s: no data for locale \"%s\"", instance.c_str(), culture.c_str());
    return kErrNotSupported;
  }
  // Takes effect at once, also for utterances already queued: Understand reads the locale when it
  // runs, not when the request came in.
  client.locale = culture;
  dlog_print(DLOG_INFO, kLogTag, "%s: locale %s", instance.c_str(), culture.c_str());
  return 0;
}

int NluService::OnSetDataRootPath(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  std::string path;
  if (int ret = GetText<proto::nlu::KeyPath>(instance, request, &path)) return ret;
  if (path.empty()) {
    dlog_print(DLOG_WARN, kLogTag, "%s: empty data root path", instance.c_str());
    return kErrInvalid;
  }
  if (path[0] != '/') {
    // Relative to what? Not to this process's working folder.
    dlog_print(DLOG_WARN, kLogTag, "%s: data root \"%s\" is not absolute: using the installed data", instance.c_str(),
               path.c_str());
    // A relative path and a folder without data both count as success and drop any custom data set
    // earlier.
    client.data = installed_;
    return 0;
  }
  DataSet custom;
  std::string error;
  switch (DataSet::LoadFolder(path, &custom, &error, DataTrust::kClient)) {
    case FolderStatus::kNoData:
      dlog_print(DLOG_INFO, kLogTag, "%s: no NLU data in \"%s\": using the installed data", instance.c_str(),
                 path.c_str());
      client.data = installed_;
      return 0;
    case FolderStatus::kInvalid:
      dlog_print(DLOG_ERROR, kLogTag, "%s: data root \"%s\" refused: %s", instance.c_str(), path.c_str(),
                 error.c_str());
      // Returns before client.data is touched, so the client keeps the data it had.
      return kErrBadData;
    case FolderStatus::kLoaded:
      break;
  }
  // Built from the installed data, not from the client's current set, so a second call replaces
  // the first custom folder instead of adding to it.
  client.data = installed_.OverlaidWith(custom);
  dlog_print(DLOG_INFO, kLogTag, "%s: data root \"%s\" (%zu locales)", instance.c_str(), path.c_str(),
             custom.Locales().size());
  return 0;
}

int NluService::OnSetDialogMode(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  int64_t mode = 0;
  switch (proto::Read<proto::nlu::KeyMode>(request, &mode)) {
    case ReadStatus::kOk:
      // Read when an utterance has been understood, where 1 makes the client wait for its service
      // call to complete.
      client.dialog_mode = static_cast<int>(mode);
      return 0;
    case ReadStatus::kMissing:
    case ReadStatus::kWrongType:
      dlog_print(DLOG_WARN, kLogTag, "%s: request without a text \"%s\"", instance.c_str(), proto::nlu::kKeyMode);
      return kErrInvalid;
    // The key holds a text here, but not an accepted value, so the text itself is logged,
    // shortened by Shown.
    default:
      dlog_print(DLOG_WARN, kLogTag, "%s: dialog mode \"%s\" is neither 0 nor 1", instance.c_str(),
                 Shown(request, proto::nlu::kKeyMode).c_str());
      return kErrInvalid;
  }
}

namespace {

// The answer for an utterance that is no command: the utterance as it came,
// except that one whose first character after any spaces is '{' gets one
// more leading space. So an answer that begins with '{' is always a
// command's JSON object, and the utterance is the answer with one leading
// space removed whenever it holds a '{' after its spaces.
std::string TextAnswer(const std::string &utt) {
  // "{a}" is answered as " {a}", and " {a}" as "  {a}". An empty utterance, or one of spaces
  // alone, finds no first character and comes back unchanged.
  const size_t first = utt.find_first_not_of(' ');
  return first != std::string::npos && utt[first] == '{' ? " " + utt : utt;
}

}  // namespace

int NluService::OnGetIntent(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  bundle *reply = call.reply;
  // The result travels in the reply alone, so without one there is nowhere to put it.
  if (reply == nullptr) {
    dlog_print(DLOG_WARN, kLogTag, "%s: nlu_get_intent sent without waiting for a reply", instance.c_str());
    return kErrInvalid;
  }
  std::string utt;
  if (int ret = GetText<proto::nlu::KeyUtt>(instance, request, &utt)) return ret;
  // Answers directly, without the queue: the client's state and its pending action stay as they
  // are, and no event is sent.
  std::optional<Match> match = client.data.Understand(client.locale, utt);
  std::string result = match ? MatchToJson(*match) : TextAnswer(utt);
  if (proto::Put<proto::nlu::KeyResult>(reply, result) != BUNDLE_ERROR_NONE) {
    dlog_print(DLOG_ERROR, kLogTag, "%s: cannot fill the reply", instance.c_str());
    return kErrInvalid;
  }
  return 0;
}

int NluService::OnHandleUttRequest(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  std::string utt;
  if (int ret = GetText<proto::nlu::KeyUtt>(instance, request, &utt)) return ret;
  // Returning 0 means the utterance was queued, not that it was understood; the outcome follows as
  // an event.
  if (!Queue(instance, client, [this, utt](const std::string &inst, Client &c) { Understand(inst, c, utt); }))
    return kErrBusy;
  return 0;
}

void NluService::Understand(const std::string &instance, Client &client, const std::string &utt) {
  // Clients see busy first, then the response or the error, then the closing state, so the order
  // of these calls matters.
  SetState(instance, client, kStateBusy);
  std::optional<Match> match = client.data.Understand(client.locale, utt);
  if (!match) {
    // A failed utterance also cancels the action of an earlier one, and a later service call then
    // gets kErrNoAction.
    client.action_pending = false;
    SendError(instance, ErrorText("not_understood", {{proto::nlu::kKeyUtt, utt}, {"locale", client.locale}}));
    SetState(instance, client, kStateReady);
    return;
  }
  client.action_pending = true;
  Send<proto::nlu::EventHandleUttResponse>(instance, MatchToJson(*match));
  // In mode 1 the state stays at awaiting until OnHandleServiceCallRequest queues the return to
  // ready. In mode 0 the client is ready at once, though the action still counts as pending.
  SetState(instance, client, client.dialog_mode == 1 ? kStateAwaitingService : kStateReady);
}

int NluService::OnHandleServiceCallRequest(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *request = call.request;
  std::string text;
  if (int ret = GetText<proto::nlu::KeyUtt>(instance, request, &text)) return ret;
  if (!client.action_pending) {
    dlog_print(DLOG_WARN, kLogTag, "%s: service call completed with no action pending", instance.c_str());
    return kErrNoAction;
  }
  // Queued before the flag is cleared: if the queue is full, the action stays pending and the
  // client can report completion again.
  if (!Queue(instance, client, [this](const std::string &inst, Client &c) { SetState(inst, c, kStateReady); }))
    return kErrBusy;
  // Cleared now rather than in the task, so a second completion is refused even before the queue
  // has run.
  client.action_pending = false;
  dlog_print(DLOG_INFO, kLogTag, "%s: action completed", instance.c_str());
  return 0;
}

int NluService::OnForeachSupportedLanguages(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bool queued = Queue(instance, client, [this](const std::string &inst, Client &c) {
    // One key per locale, lang1 to langN (the table names the two the
    // library reads).
    bundle *event = proto::NewMessage(proto::nlu::kForeachSupportedLanguages);
    size_t n = 0;
    for (const std::string &locale : c.data.Locales()) {
      const std::string key = proto::nlu::kKeyLanguagePrefix + std::to_string(++n);
      // After a failed add the event is null and the remaining locales are skipped. Deliver then
      // logs the failure, so a partial list is not sent.
      if (event != nullptr && bundle_add_str(event, key.c_str(), locale.c_str()) != BUNDLE_ERROR_NONE) {
        bundle_free(event);
        event = nullptr;
      }
    }
    Deliver(inst, proto::nlu::kForeachSupportedLanguages, event);
  });
  return queued ? 0 : kErrBusy;
}

int NluService::OnGetState(const Call &call) {
  const std::string &instance = call.instance;
  Client &client = call.client;
  bundle *reply = call.reply;
  if (reply == nullptr) {
    dlog_print(DLOG_WARN, kLogTag, "%s: nlu_get_state sent without waiting for a reply", instance.c_str());
    return kErrInvalid;
  }
  // Gives the state as it is now; an utterance still waiting in the queue has not made it busy
  // yet.
  if (proto::Put<proto::nlu::KeyGetState>(reply, client.state) != BUNDLE_ERROR_NONE) {
    dlog_print(DLOG_ERROR, kLogTag, "%s: cannot fill the reply", instance.c_str());
    return kErrInvalid;
  }
  return 0;
}

void NluService::SetState(const std::string &instance, Client &client, int state) {
  // An unchanged state sends no event, so clients are told of real changes only.
  if (client.state == state) return;
  client.state = state;
  Send<proto::nlu::EventSendSetState>(instance, state);
}

void NluService::SendError(const std::string &instance, const std::string &text) {
  Send<proto::nlu::EventSendError>(instance, text);
}

// Takes ownership of the event and frees it whether or not it was delivered, so callers must not
// use it afterwards and the sender must not free it.
void NluService::Deliver(const std::string &instance, const char *method, bundle *event) {
  if (event == nullptr) {
    dlog_print(DLOG_ERROR, kLogTag, "%s: out of memory for %s", instance.c_str(), method);
    return;
  }
  if (!sender_(instance, event)) dlog_print(DLOG_WARN, kLogTag, "%s: %s not delivered", instance.c_str(), method);
  bundle_free(event);
}

bool NluService::Queue(const std::string &instance, Client &client,
                       std::function<void(const std::string &, Client &)> run) {
  // The bound is per client, so one that floods the queue does not use up the room of the others.
  if (client.queued >= kMaxQueuedPerClient) {
    dlog_print(DLOG_WARN, kLogTag, "%s: %zu events already waiting", instance.c_str(), client.queued);
    return false;
  }
  ++client.queued;
  tasks_.push_back(Task{instance, std::move(run)});
  // A zero delay runs the tasks from the main loop, after the current handler has returned. One
  // timer serves all waiting tasks, so it is added only when none is set.
  if (flush_timer_ == nullptr) flush_timer_ = ecore_timer_add(0.0, OnFlush, this);
  return true;
}

Eina_Bool NluService::OnFlush(void *self) {
  auto *service = static_cast<NluService *>(self);
  // Cleared first, because the return value below makes Ecore delete this timer. A task that
  // queues more work then starts a new one.
  service->flush_timer_ = nullptr;
  std::deque<Task> tasks;
  // Taken out as a batch: tasks added while these run go into the emptied queue and wait for the
  // next round, so the loop's own container does not change.
  tasks.swap(service->tasks_);
  for (Task &task : tasks) {
    auto it = service->clients_.find(task.instance);
    if (it == service->clients_.end()) continue;  // gone meanwhile
    // Lowered before the task runs, so the task no longer counts against its client's limit. The
    // check keeps the unsigned count from wrapping if OnConnected reset the entry while tasks were
    // waiting.
    if (it->second.queued > 0) --it->second.queued;
    task.run(task.instance, it->second);
  }
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace nlu
}  // namespace velmora
