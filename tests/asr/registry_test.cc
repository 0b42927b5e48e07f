// The ASR client registry on its own: id minting, lookup and destroy.
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "asr_fixture.h"
#include "test_env.h"
#include "velmora_ai_asr_client.h"

namespace {

int32_t Base() { return static_cast<int32_t>(static_cast<uint32_t>(getpid()) * 1000u); }
int32_t Ending(velmora_ai_asr_h h) { return h->client_id - Base(); }
int32_t After(int32_t ending) { return ending == 999 ? 1 : ending + 1; }

// Clients of a test, destroyed when it ends however it ends: a failed
// assertion leaves none registered for the tests after it.
struct Clients {
  std::vector<velmora_ai_asr_h> handles;
  ~Clients() {
    for (velmora_ai_asr_h h : handles) velmora_ai_asr_client_destroy(h);
  }
  // Destroys them all, each once, and says whether every destroy succeeded.
  bool DestroyAll() {
    bool all = true;
    while (!handles.empty()) {
      all &= velmora_ai_asr_client_destroy(handles.back()) == 0;
      handles.pop_back();
    }
    return all;
  }
};

// The counter lives as long as the process: the endings are followed from
// wherever the tests that ran before left it.
TEST(AsrRegistry, IdsAreConsecutiveEndingsThatWrapPastLiveIds) {
  ASSERT_EQ(velmora_ai_asr_client_get_size(), 0) << "a test before this one left clients registered";
  Clients clients;
  std::vector<velmora_ai_asr_h> &handles = clients.handles;
  velmora_ai_asr_h first = nullptr;
  ASSERT_EQ(velmora_ai_asr_client_create(&first), 0);
  ASSERT_GE(Ending(first), 1);
  ASSERT_LE(Ending(first), 999);
  handles.push_back(first);
  // 999 live clients: every ending once, 999 followed by 1, one pid-based
  // prefix throughout.
  while (handles.size() < 999) {
    const int32_t expected = After(Ending(handles.back()));
    velmora_ai_asr_h h = nullptr;
    ASSERT_EQ(velmora_ai_asr_client_create(&h), 0);
    ASSERT_EQ(h->client_id, Base() + expected) << "after ending " << Ending(handles.back());
    handles.push_back(h);
  }
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 999);

  // The counter comes round to the first ending again; the first four held
  // still are passed over, the fifth, released, is given out again.
  const int32_t released = handles[4]->client_id;
  ASSERT_EQ(velmora_ai_asr_client_destroy(handles[4]), 0);
  velmora_ai_asr_h reused = nullptr;
  ASSERT_EQ(velmora_ai_asr_client_create(&reused), 0);
  EXPECT_EQ(reused->client_id, released);
  handles[4] = reused;

  // Every id is held: creation is refused and the out-parameter untouched.
  velmora_ai_asr_h untouched = reinterpret_cast<velmora_ai_asr_h>(0x1);
  EXPECT_EQ(velmora_ai_asr_client_create(&untouched), VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(untouched, reinterpret_cast<velmora_ai_asr_h>(0x1));
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 999);

  ASSERT_TRUE(clients.DestroyAll());
  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "[CLIENT] The number of clients(0)"));
}

TEST(AsrRegistry, LookupAndDestroyMatchByClientId) {
  const int before = velmora_ai_asr_client_get_size();
  velmora_ai_asr_h h = nullptr;
  ASSERT_EQ(velmora_ai_asr_client_create(&h), 0);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(h);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->asr, h);
  ASSERT_NE(client->app_id, nullptr);
  EXPECT_EQ(std::string(client->app_id), asrtest::AppId());
  EXPECT_EQ(client->curr_state, 0);
  EXPECT_EQ(client->state_changed_cb, nullptr);

  // Another record carrying the registered id finds the same client.
  velmora_ai_asr_s same_id = *h;
  EXPECT_EQ(velmora_ai_asr_client_get(&same_id), client);

  velmora_ai_asr_s stranger{};
  stranger.client_id = Base() + 1000;  // an ending never given out
  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_asr_client_get(&stranger), nullptr);
  const vtest::LogCapture::Line *line = log.Find("VELMORA_AI_ASR", "[CLIENT ERROR] Fail to get client by stt");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->prio, DLOG_ERROR);
  // "<source path> (<line>) <function> : <text>"
  EXPECT_EQ(line->msg.rfind("src/velmora_ai_asr_client.cc (", 0), 0u) << line->msg;
  EXPECT_NE(line->msg.find(") velmora_ai_asr_client_get : [CLIENT ERROR]"), std::string::npos) << line->msg;

  EXPECT_EQ(velmora_ai_asr_client_destroy(&stranger), -1);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "velmora_ai_asr_client_destroy : [CLIENT ERROR] client NOT found"));
  EXPECT_EQ(velmora_ai_asr_client_get_size(), before + 1);

  log.Clear();
  EXPECT_EQ(velmora_ai_asr_client_get(nullptr), nullptr);
  EXPECT_EQ(velmora_ai_asr_client_destroy(nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "velmora_ai_asr_client_get : [CLIENT] Invalid parameter"));
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "velmora_ai_asr_client_destroy : [CLIENT] Invalid parameter"));

  EXPECT_EQ(velmora_ai_asr_client_destroy(h), 0);
  EXPECT_EQ(velmora_ai_asr_client_get_size(), before);
}

}  // namespace
