// An NluService on the installed data with a recording event sender, and
// small helpers to build requests.
#ifndef VELMORA_TESTS_NLU_AGENT_SERVICE_FIXTURE_H
#define VELMORA_TESTS_NLU_AGENT_SERVICE_FIXTURE_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <bundle.h>
#include <gtest/gtest.h>

#include "intent_engine.h"
#include "nlu_service.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace nlutest {

using Values = std::vector<std::pair<std::string, std::string>>;

// Drives an NluService directly: requests are built as bundles and passed to OnRequest, and what
// the service sends reaches a lambda that copies it into events_. Replies are ready when the call
// returns, while events are waited for with WaitEvents. Nothing clears events_, so indices and
// counts run on through a whole test.
struct Event {
  std::string instance;
  Values values;  // in bundle order, "method" first
  std::string Get(const std::string &key) const {
    for (const auto &[k, v] : values)
      if (k == key) return v;
    // A marker instead of an empty string keeps an absent key apart from an empty value.
    return "<missing>";
  }
};

struct BundleDeleter {
  void operator()(bundle *b) const { bundle_free(b); }
};
using BundlePtr = std::unique_ptr<bundle, BundleDeleter>;

inline BundlePtr MakeBundle(const Values &values) {
  BundlePtr b(bundle_create());
  for (const auto &[k, v] : values) bundle_add_str(b.get(), k.c_str(), v.c_str());
  return b;
}

// The returned string is a copy, so it stays valid after the bundle is freed. A failed lookup
// gives the same marker as Event::Get.
inline std::string GetStr(bundle *b, const char *key) {
  char *value = nullptr;
  if (bundle_get_str(b, key, &value) != 0 || value == nullptr) return "<missing>";
  return value;
}

inline velmora::nlu::DataSet InstalledData() {
  velmora::nlu::DataSet data;
  std::string error;
  EXPECT_EQ(velmora::nlu::DataSet::LoadFolder(VELMORA_NLU_DATA_BUILD_DIR, &data, &error),
            velmora::nlu::FolderStatus::kLoaded)
      << error;
  return data;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : service_(InstalledData(), [this](const std::string &instance, bundle *event) {
          Event e{instance, {}};
          // bundle_foreach takes a plain C callback with one data pointer, so the lambda cannot
          // capture. The pair carries the event being filled and the bundle in which each value is
          // looked up again by key.
          std::pair<Event *, bundle *> walk(&e, event);
          bundle_foreach(
              event,
              [](const char *key, int type, void *data) {
                auto *w = static_cast<std::pair<Event *, bundle *> *>(data);
                w->first->values.emplace_back(key, GetStr(w->second, key));
              },
              &walk);
          events_.push_back(std::move(e));
          return true;
        }) {}

  void Connect(const std::string &instance) { service_.OnConnected(instance, "org.example.app"); }

  // A synchronous request without a reply bundle ("send").
  int Send(const std::string &instance, const Values &values) {
    BundlePtr request = MakeBundle(values);
    return service_.OnRequest(instance, request.get(), nullptr);
  }
  // A request that waits for a reply bundle ("get"); the reply goes to *reply.
  int Get(const std::string &instance, const Values &values, BundlePtr *reply) {
    BundlePtr request = MakeBundle(values);
    // A fresh bundle per call, so no value of an earlier reply can be read as the new answer.
    reply->reset(bundle_create());
    return service_.OnRequest(instance, request.get(), reply->get());
  }
  std::string Intent(const std::string &instance, const std::string &utt) {
    BundlePtr reply;
    EXPECT_EQ(Get(instance,
                  {{velmora::protocol::kKeyMethod, velmora::protocol::nlu::kGetIntent},
                   {velmora::protocol::kKeyAppId, "app"},
                   {velmora::protocol::nlu::kKeyUtt, utt}},
                  &reply),
              0);
    return GetStr(reply.get(), "result");
  }
  int State(const std::string &instance) {
    BundlePtr reply;
    EXPECT_EQ(
        Get(instance,
            {{velmora::protocol::kKeyMethod, velmora::protocol::nlu::kGetState}, {velmora::protocol::kKeyAppId, "app"}},
            &reply),
        0);
    // A reply without the state yields "<missing>", on which stoi throws, and the test fails
    // there.
    return std::stoi(GetStr(reply.get(), velmora::protocol::nlu::kKeyGetState));
  }
  // Runs the main loop until n events were sent (or a while has passed).
  bool WaitEvents(size_t n) {
    // The count may be passed, so a test that needs an exact number checks the size itself.
    return vtest::RunLoopUntil([&] { return events_.size() >= n; }, 2000);
  }

  // Declared before service_, hence built first and destroyed last: the sender held by the service
  // writes into it.
  std::vector<Event> events_;
  velmora::nlu::NluService service_;
};

}  // namespace nlutest

#endif
