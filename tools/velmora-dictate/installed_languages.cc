#include "installed_languages.h"

#include <cstdlib>
#include <vector>

namespace {

// A key no one stores: reading it is only a round trip to the agent.
constexpr char kRoundTripKey[] = "velmora-dictate.languages";
// The languages were sent before the round trip's reply, on the other
// connection: they are waiting once it returns, and come in one loop turn.
constexpr double kLanguagesGrace = 2.0;

struct Languages {
  std::vector<std::string> tags;
  Waiter *waiter;
};

struct Connection {
  bool done = false;
  bool connected = false;
  Waiter *waiter;
};

void OnConnection(velmora_ai_asr_h, int, int status, void *user_data) {
  auto *c = static_cast<Connection *>(user_data);
  c->done = true;
  c->connected = status == VELMORA_AI_ASR_CONNECTION_CONNECTED;
  c->waiter->Poke();
}

bool OnLanguage(velmora_ai_asr_h, const char *language, void *user_data) {
  auto *l = static_cast<Languages *>(user_data);
  if (language != nullptr && l->tags.size() < 256) l->tags.push_back(Printable(language));
  l->waiter->Poke();
  return true;
}

}  // namespace

std::string InstalledLanguages(velmora_ai_asr_h asr, Waiter *waiter) {
  // Static: the callback stays registered with the handle after the return.
  static Languages l;
  l.tags.clear();
  l.waiter = waiter;
  if (velmora_ai_asr_foreach_supported_languages(asr, OnLanguage, &l) != VELMORA_AI_ASR_ERROR_NONE) return "";
  char *data = nullptr;
  velmora_ai_asr_get_private_data(asr, kRoundTripKey, &data);
  free(data);
  waiter->Wait(kLanguagesGrace, [] { return !l.tags.empty(); });
  std::string out;
  for (const std::string &tag : l.tags) out += (out.empty() ? "" : ", ") + tag;
  return out;
}

std::string InstalledLanguages(Waiter *waiter) {
  velmora_ai_asr_info_h info = nullptr;
  if (velmora_ai_asr_info_create(&info) != VELMORA_AI_ASR_ERROR_NONE) return "";
  // Static for the same reason as the languages: the handle may still report.
  static Connection c;
  c = Connection();
  c.waiter = waiter;
  velmora_ai_asr_h asr = nullptr;
  int ret = velmora_ai_asr_initialize(&asr, info, OnConnection, &c);
  velmora_ai_asr_info_destroy(info);
  if (ret != VELMORA_AI_ASR_ERROR_NONE) return "";
  waiter->Wait(kConnectTimeout, [] { return c.done; });
  std::string out = c.connected ? InstalledLanguages(asr, waiter) : "";
  velmora_ai_asr_deinitialize(asr);
  return out;
}
