// The NLU client registry on its own: ids, lookup and destroy.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>

#include "nlu_test_util.h"

namespace {

using nlutest::kTag;

// The multiplication is done in unsigned arithmetic, so a large process id wraps instead of
// overflowing a signed int. Process id 4321 gives 4321000.
int32_t Base() { return static_cast<int32_t>(static_cast<uint32_t>(getpid()) * 1000u); }
// What remains is the counter part of the id: under process id 4321, client_id 4321007 gives 7.
int32_t Ending(velmora_ai_nlu_h nlu) { return nlu->client_id - Base(); }

// A failed creation is only recorded here, since ASSERT cannot be used in a function that returns
// a value. The handle may then be null, so callers check it before they dereference it.
velmora_ai_nlu_h Create() {
  velmora_ai_nlu_h nlu = nullptr;
  EXPECT_EQ(velmora_ai_nlu_client_create(&nlu), VELMORA_AI_NLU_ERROR_NONE);
  return nlu;
}

TEST(NluClientRegistry, CreateFillsRecordAndIdsRunOneTo999ThenWrap) {
  velmora_ai_nlu_h first = Create();
  ASSERT_NE(first, nullptr);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(first);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->nlu, first);
  char *app_id = nullptr;
  ASSERT_EQ(app_get_id(&app_id), 0);
  EXPECT_STREQ(client->app_id, app_id);
  free(app_id);
  EXPECT_EQ(first->rpc_h, nullptr);
  EXPECT_FALSE(first->connected);
  EXPECT_EQ(client->connection_status_changed_cb, nullptr);
  EXPECT_EQ(client->mode, 0);
  EXPECT_EQ(client->curr_state, 0);

  // Only the range is checked, because earlier creations in the same process may already have
  // moved the counter.
  int32_t prev = Ending(first);
  ASSERT_GE(prev, 1);
  ASSERT_LE(prev, 999);
  ASSERT_EQ(velmora_ai_nlu_client_destroy(first), 0);

  // A full cycle of the counter, one client at a time: consecutive endings,
  // 999 followed by 1, the same pid-based prefix throughout.
  bool wrapped = false;
  // A thousand rounds are one more than the 999 endings, so the step from 999 to 1 is met from
  // whatever ending the loop starts.
  for (int i = 0; i < 1000; ++i) {
    velmora_ai_nlu_h nlu = Create();
    ASSERT_NE(nlu, nullptr);
    int32_t expected = prev == 999 ? 1 : prev + 1;
    wrapped |= prev == 999;
    ASSERT_EQ(Ending(nlu), expected) << "after ending " << prev;
    prev = expected;
    ASSERT_EQ(velmora_ai_nlu_client_destroy(nlu), 0);
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
}

TEST(NluClientRegistry, IdHeldByLiveClientIsSkippedAndExhaustionFails) {
  velmora_ai_nlu_h held = Create();
  ASSERT_NE(held, nullptr);
  // 998 create/destroy rounds bring the counter back to just before held's id.
  for (int i = 0; i < 998; ++i) {
    velmora_ai_nlu_h nlu = Create();
    ASSERT_NE(nlu, nullptr);
    ASSERT_NE(nlu->client_id, held->client_id);
    ASSERT_EQ(velmora_ai_nlu_client_destroy(nlu), 0);
  }
  // The counter's next candidate is now held's own id, which must be stepped over: with held at 7
  // this creation gets 8, and with held at 999 it gets 1.
  velmora_ai_nlu_h next = Create();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Ending(next), Ending(held) == 999 ? 1 : Ending(held) + 1);
  EXPECT_EQ(velmora_ai_nlu_client_get(held)->nlu, held);
  EXPECT_EQ(velmora_ai_nlu_client_get(next)->nlu, next);

  // Fill every id; the next creation fails and leaves the registry as it was.
  std::vector<velmora_ai_nlu_h> live{held, next};
  // Two of the 999 endings are already taken, so 997 more creations use up the range.
  while (live.size() < 999) {
    velmora_ai_nlu_h nlu = Create();
    ASSERT_NE(nlu, nullptr);
    live.push_back(nlu);
  }
  velmora_ai_nlu_h none = nullptr;
  // Create() would record a failure here, so the function is called directly.
  EXPECT_EQ(velmora_ai_nlu_client_create(&none), VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 999);

  // Freeing one id makes exactly that id available again.
  int32_t freed = live[500]->client_id;
  // With every other ending in use, the next creation has to search round the occupied ids until
  // it reaches this one.
  ASSERT_EQ(velmora_ai_nlu_client_destroy(live[500]), 0);
  live[500] = Create();
  ASSERT_NE(live[500], nullptr);
  EXPECT_EQ(live[500]->client_id, freed);

  for (velmora_ai_nlu_h nlu : live) ASSERT_EQ(velmora_ai_nlu_client_destroy(nlu), 0);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
}

TEST(NluClientRegistry, LookupAndDestroyMatchByIdAndReportMisses) {
  vtest::LogCapture log;
  velmora_ai_nlu_s stray{};
  stray.client_id = -5;

  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
  EXPECT_TRUE(log.Contains(kTag, "[CLIENT] The number of clients(0)"));
  EXPECT_EQ(velmora_ai_nlu_client_get(&stray), nullptr);
  EXPECT_TRUE(log.Contains(kTag, "[CLIENT ERROR] Fail to get client by stt"));
  // An unknown id and a null handle are told apart: -1 here, the invalid parameter code below.
  EXPECT_EQ(velmora_ai_nlu_client_destroy(&stray), -1);
  EXPECT_TRUE(log.Contains(kTag, "[CLIENT ERROR] client NOT found"));

  // Clearing the log makes sure the message found below comes from the null calls.
  log.Clear();
  EXPECT_EQ(velmora_ai_nlu_client_get(nullptr), nullptr);
  EXPECT_EQ(velmora_ai_nlu_client_destroy(nullptr), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  ASSERT_NE(log.Find(kTag, "[CLIENT] Invalid parameter"), nullptr);
  EXPECT_EQ(log.Find(kTag, "[CLIENT] Invalid parameter")->prio, DLOG_ERROR);

  velmora_ai_nlu_h a = Create();
  velmora_ai_nlu_h b = Create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 2);
  // Any handle value carrying a registered id finds that record.
  stray.client_id = b->client_id;
  EXPECT_EQ(velmora_ai_nlu_client_get(&stray), velmora_ai_nlu_client_get(b));
  // The record still points to b, not to the stray handle used for the lookup.
  EXPECT_EQ(velmora_ai_nlu_client_get(&stray)->nlu, b);

  EXPECT_EQ(velmora_ai_nlu_client_destroy(a), 0);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 1);
  EXPECT_EQ(velmora_ai_nlu_client_get(b)->nlu, b);
  EXPECT_EQ(velmora_ai_nlu_client_destroy(b), 0);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
}

}  // namespace
