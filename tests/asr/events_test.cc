// The agent's events as the application sees them, and callback registration.
#include <gtest/gtest.h>

#include "asr_fixture.h"
#include "velmora_ai_asr_internal.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using asrtest::AsrTest;
using asrtest::Events;
using asrtest::Recorder;
using vtest::Str;

// Sends agent events to connected handles and checks three results: the callbacks recorded as text
// entries, the state the handle reports and the debug log. Entries such as "state(1,2)" keep
// callback order, so tests clear the recorder after setup and compare whole lists. The first test
// runs a table of events through one handle; the others cover the volume shared by two handles,
// replacing and unsetting callbacks, and a direct call to the state handler. Connection work runs
// on the main loop, so a test has to let it finish before it reads the recorder.
TEST_F(AsrTest, EventsAreRoutedByMethodPrefix) {
  struct Case {
    const char *name;
    // Delivered as a state event before the row's own event, because the shared handle still holds
    // the state the previous row left.
    int start_state;
    vtest::Entries event;
    // Callbacks in the order they must arrive; an empty list means the event may not reach the
    // application at all.
    Events expected;
    const char *log;  // a debug line the event must produce, or nullptr
  };
  // An error event without an error key is reported with this code, so the expected text is built
  // from the constant.
  const std::string failed = std::to_string(VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
  // A result with event 0, or with no event key, also moves the handle to state 1 after the result
  // callback: from state 2 it gives "result(0,x)" and then "state(2,1)". Events 1 and 2 leave the
  // state alone. Method matching needs the full known name as a prefix, so asr_send_result_final
  // is routed as a result while asr_send_resul is not.
  const Case cases[] = {
      {"final result",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendResult},
            {proto::asr::kKeyEvent, "0"},
            {proto::asr::kKeyData, "hello"}}),
       {"result(0,hello)", "state(1,1)"},
       "[PROXY] send result. data(hello), event(0)"},
      {"partial result",
       2,
       Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "1"}, {proto::asr::kKeyData, "hel"}}),
       {"result(1,hel)"},
       nullptr},
      {"result without event is final",
       2,
       Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyData, "x"}}),
       {"result(0,x)", "state(2,1)"},
       nullptr},
      {"result without data",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "2"}}),
       {"result(2,null)"},
       nullptr},
      {"longer method matches by prefix",
       1,
       Str({{proto::kKeyMethod, "asr_send_result_final"}, {proto::asr::kKeyEvent, "1"}, {proto::asr::kKeyData, "p"}}),
       {"result(1,p)"},
       nullptr},
      {"shorter method matches nothing",
       1,
       Str({{proto::kKeyMethod, "asr_send_resul"}, {proto::asr::kKeyEvent, "0"}, {proto::asr::kKeyData, "p"}}),
       {},
       nullptr},
      {"agent state",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}),
       {"state(1,2)"},
       "[PROXY] state changed. prev(1), curr(2)"},
      {"same state is reported again",
       2,
       Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}),
       {"state(2,2)"},
       nullptr},
      {"other agent state",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "7"}}),
       {"state(1,7)"},
       nullptr},
      {"state without value is dropped", 1, Str({{proto::kKeyMethod, proto::asr::kSendSetState}}), {}, nullptr},
      {proto::asr::kKeyError,
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendError},
            {proto::asr::kKeyError, "-5"},
            {proto::asr::kKeyMessage, "boom"}}),
       {"error(-5,boom)"},
       "[PROXY] error callback is invoked"},
      {"error without values",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendError}}),
       {"error(" + failed + ",null)"},
       nullptr},
      {"speech status only logs",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendSpeechStatus}, {proto::asr::kKeySpeechStatus, "1"}}),
       {},
       "[PROXY] speech status(1, 1)"},
      {"speech status without value", 1, Str({{proto::kKeyMethod, proto::asr::kSendSpeechStatus}}), {}, nullptr},
      {"language changed only logs",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendLanguageChanged}, {proto::asr::kKeyLanguage, "ko_KR"}}),
       {},
       "[PROXY] language changed callback is invoked"},
      {"supported language",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendSupportedLanguages}, {proto::asr::kKeyLanguage, "ko_KR"}}),
       {"lang(ko_KR)"},
       "[PROXY] lang(ko_KR)"},
      {"volume has no callback",
       1,
       Str({{proto::kKeyMethod, proto::asr::kSendSetVolume}, {proto::asr::kKeyVolume, "0.25"}}),
       {},
       nullptr},
      {"unknown method", 1, Str({{proto::kKeyMethod, "asr_send_nothing"}, {proto::asr::kKeyEvent, "0"}}), {}, nullptr},
      {"no method", 1, Str({{proto::asr::kKeyEvent, "0"}, {proto::asr::kKeyData, "x"}}), {}, nullptr},
  };

  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Deliver(
        h, &rec,
        Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, std::to_string(c.start_state)}}));
    // Drops the state entry that the setup event has just recorded.
    rec.events.clear();
    // Capturing starts after the setup event, so a matching debug line can only come from the
    // event under test.
    vtest::LogCapture log;
    Deliver(h, &rec, c.event);
    EXPECT_EQ(rec.events, c.expected);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", c.log));
    }
    int state = -1;
    ASSERT_EQ(velmora_ai_asr_get_state(h, &state), 0);
    // Without a state entry the handle must stay in its start state, which also covers the rows
    // whose event is dropped.
    int expected_state = c.start_state;
    // Takes the number after the comma of the last state entry: for "state(2,1)" the substring is
    // "1)", and stoi stops at the bracket and yields 1.
    for (const std::string &e : c.expected)
      if (e.rfind("state(", 0) == 0) expected_state = std::stoi(e.substr(e.find(',') + 1));
    EXPECT_EQ(state, expected_state);
  }
}

TEST_F(AsrTest, RecordingVolumeIsSharedAndNeedsRecording) {
  Recorder rec_a, rec_b;
  velmora_ai_asr_h a = Connect(&rec_a);
  ASSERT_NE(a, nullptr);
  // Read while a is the only connection, so the single instance must be a's and later events can
  // be addressed to it.
  std::vector<std::string> instances = agent_->Instances();
  ASSERT_EQ(instances.size(), 1u);
  const std::string instance_a = instances[0];
  velmora_ai_asr_h b = Connect(&rec_b);
  ASSERT_NE(b, nullptr);

  // The 7 must survive the refused call, which shows that a failure does not write to the
  // out-parameter.
  float volume = 7.0f;
  EXPECT_EQ(velmora_ai_asr_get_recording_volume(a, &volume), VELMORA_AI_ASR_ERROR_INVALID_STATE);
  EXPECT_EQ(volume, 7.0f);

  // The volume can be read in state 2 but not in state 1, where connecting leaves a handle, so
  // both handles are moved before the reads.
  Deliver(a, &rec_a, Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  Deliver(b, &rec_b, Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  // Reported on a's connection only, read through both handles.
  Deliver(a, &rec_a, Str({{proto::kKeyMethod, proto::asr::kSendSetVolume}, {proto::asr::kKeyVolume, "0.5"}}),
          instance_a);
  for (velmora_ai_asr_h h : {a, b}) {
    // Reset for each handle, so the value read through a cannot pass for the one read through b.
    volume = 0.0f;
    EXPECT_EQ(velmora_ai_asr_get_recording_volume(h, &volume), 0);
    EXPECT_FLOAT_EQ(volume, 0.5f);
  }
  // An event without its value leaves the volume alone.
  Deliver(a, &rec_a, Str({{proto::kKeyMethod, proto::asr::kSendSetVolume}}), instance_a);
  EXPECT_EQ(velmora_ai_asr_get_recording_volume(b, &volume), 0);
  EXPECT_FLOAT_EQ(volume, 0.5f);
}

TEST_F(AsrTest, LaterForeachReplacesTheLanguageCallback) {
  Recorder rec, first, second;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(h, Recorder::OnLanguage, &first), 0);
  // The second call replaces the user data together with the callback, so the languages must go to
  // second.
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(h, Recorder::OnLanguage, &second), 0);
  // The sentinel is sent last and is not recorded as a language; once it is seen, the two real
  // languages have been handled.
  for (const char *lang : {"en_US", "ko_KR", "#sentinel"})
    agent_->SendEvent(
        Str({{proto::kKeyMethod, proto::asr::kSendSupportedLanguages}, {proto::asr::kKeyLanguage, lang}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return second.sentinel_seen; }));
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(second.events, (Events{"lang(en_US)", "lang(ko_KR)"}));
}

TEST_F(AsrTest, CallbackRegistration) {
  Recorder rec;
  velmora_ai_asr_h h = Init(&rec);  // callbacks can be set before the connection
  ASSERT_NE(h, nullptr);
  // An id one above the registered one belongs to no client, so the handle is refused although the
  // pointer is not null.
  velmora_ai_asr_s stranger{};
  stranger.client_id = h->client_id + 1;

  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_asr_set_recognition_result_cb(&stranger, Recorder::OnResult, &rec), -22);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "* Critical * [ERROR] A handle is not available"));
  log.Clear();
  // A null handle returns the same code as an unknown one; only the log text tells them apart.
  EXPECT_EQ(velmora_ai_asr_unset_state_changed_cb(nullptr), -22);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "* Critical * [ERROR] parameter is NULL"));
  // Setters refuse a null callback and keep the registered one: the state callback still fires
  // further down. Removing a callback takes the unset functions.
  EXPECT_EQ(velmora_ai_asr_set_recognition_result_cb(h, nullptr, nullptr), -22);
  EXPECT_EQ(velmora_ai_asr_set_state_changed_cb(h, nullptr, nullptr), -22);
  EXPECT_EQ(velmora_ai_asr_set_error_cb(h, nullptr, nullptr), -22);

  // The connection and ready entries must be in before the list is cleared, or they would show up
  // in the comparisons below.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec.events.size() >= 2; }));
  rec.events.clear();
  // Unset callbacks are no longer called; the state still changes.
  EXPECT_EQ(velmora_ai_asr_unset_recognition_result_cb(h), 0);
  EXPECT_EQ(velmora_ai_asr_unset_error_cb(h), 0);
  Deliver(h, &rec, Str({{proto::kKeyMethod, proto::asr::kSendError}, {proto::asr::kKeyError, "1"}}));
  Deliver(
      h, &rec,
      Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "0"}, {proto::asr::kKeyData, "x"}}));
  // The error and the result stay silent, but the final result still performs its state change
  // from 1 to 1.
  EXPECT_EQ(rec.events, (Events{"state(1,1)"}));
  EXPECT_EQ(velmora_ai_asr_unset_state_changed_cb(h), 0);
  Deliver(h, &rec, Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  EXPECT_EQ(rec.events, (Events{"state(1,1)"}));
  // With the state callback gone, the getter is the only witness that the event still updated the
  // client.
  int state = -1;
  EXPECT_EQ(velmora_ai_asr_get_state(h, &state), 0);
  EXPECT_EQ(state, 2);
}

// No method routes to __state_changed_cb; it is exported and called directly.
TEST_F(AsrTest, StateChangedHandlerTakesBothValuesOrDropsTheEvent) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);

  // Holds the current state but no previous one, so the handler must drop it.
  bundle *partial = bundle_create();
  bundle_add_str(partial, proto::kKeyCurrState, "2");
  __state_changed_cb(h, "agent", partial);
  bundle_free(partial);
  EXPECT_TRUE(rec.events.empty());

  bundle *full = bundle_create();
  // The client itself is in state 1 here, so an entry of "state(5,2)" proves that the previous
  // state was taken from the bundle.
  bundle_add_str(full, proto::kKeyPrevState, "5");
  bundle_add_str(full, proto::kKeyCurrState, "2");
  __state_changed_cb(h, "agent", full);
  bundle_free(full);
  EXPECT_EQ(rec.events, (Events{"state(5,2)"}));
  // The handler stores both values in the client as well as reporting them.
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(h);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->prev_state, 5);
  EXPECT_EQ(client->curr_state, 2);
}

}  // namespace
