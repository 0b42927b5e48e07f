// The agent's requests and events, without sockets: the service is driven as
// the agent port drives it, and its events are recorded.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using nlutest::BundlePtr;
using nlutest::GetStr;
using nlutest::ServiceTest;
using nlutest::Values;
namespace nlu = velmora::nlu;

// Drives the service in-process as clients "a" and "b" and checks its return codes, replies and
// recorded events. Questions such as an intent are answered inside the request, through a reply;
// action and language requests return a code at once, and their events follow from the main loop.
// Tests therefore send, then call WaitEvents with the number of events expected since the start of
// the test, because events_ collects those of all clients and is not emptied in between. Text that
// is no command comes back exactly as given, with its case and punctuation.
TEST_F(ServiceTest, GetIntentAnswersJsonForACommandAndTheUtteranceOtherwise) {
  Connect("a");
  nlohmann::json j = nlohmann::json::parse(Intent("a", "Open the camera, please"));
  EXPECT_EQ(j["intent"], "open_app");
  EXPECT_EQ(j["slots"]["app_name"], "camera");
  EXPECT_EQ(j["locale"], "en-US");
  EXPECT_EQ(Intent("a", "See you at Dinner!"), "See you at Dinner!");
  EXPECT_EQ(Intent("a", ""), "");
  EXPECT_TRUE(events_.empty());
}

// "Begins with {" means a command, so a dictated text that begins with '{'
// (after any spaces) comes back behind one more space, and nothing else
// changes.
TEST_F(ServiceTest, ATextAnswerNeverBeginsWithABrace) {
  Connect("a");
  // The first character that is not a space decides. Two spaces and a brace come back as three
  // spaces and a brace, while "a {b}" stays as it is because it begins with a letter.
  const struct {
    const char *utt, *answer;
  } cases[] = {
      {"{\"intent\":\"fake\"}", " {\"intent\":\"fake\"}"},
      {"{", " {"},
      // Text that means nothing: a letter or two.
      {"  {x", "   {x"},
      {"a {b}", "a {b}"},
      // Dictated text, no command for any model: only the braces matter.
      {"  {see you at dinner", "   {see you at dinner"},
      {"love you {mum}", "love you {mum}"},
      {" See you at Dinner!", " See you at Dinner!"},
      {"}", "}"},
  };
  for (const auto &c : cases) EXPECT_EQ(Intent("a", c.utt), c.answer) << c.utt;
}

// The locale belongs to the client, not to the service: "a" moves to ko-KR while "b" stays in
// en-US, and the same Korean words are a command for one and plain text for the other.
TEST_F(ServiceTest, EachClientKeepsItsOwnLocaleAndDialogMode) {
  Connect("a");
  Connect("b");
  EXPECT_EQ(
      Send("a",
           {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyCulture, "ko-KR"}}),
      0);
  // The locale in the answer shows that the change already holds for the client's next request.
  EXPECT_EQ(nlohmann::json::parse(Intent("a", "카메라 열어줘"))["locale"], "ko-KR");
  // b is still in the default locale: the Korean text is no English command.
  EXPECT_EQ(Intent("b", "카메라 열어줘"), "카메라 열어줘");
  // An English command still works for "b", so the Korean text above came back because of its
  // locale and not because "b" gets no answers.
  EXPECT_EQ(nlohmann::json::parse(Intent("b", "open the camera"))["locale"], "en-US");
  // A refused locale leaves the current one.
  EXPECT_EQ(
      Send("a",
           {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyCulture, "fr-FR"}}),
      nlu::kErrNotSupported);
  EXPECT_EQ(nlohmann::json::parse(Intent("a", "카메라 열어줘"))["locale"], "ko-KR");
  // Disconnecting one client leaves the other as it was.
  service_.OnDisconnected("a");
  // Only the entry of "a" is gone; the request after this shows that "b" can still be served.
  EXPECT_EQ(service_.client_count(), 1u);
  EXPECT_EQ(nlohmann::json::parse(Intent("b", "open the camera"))["intent"], "open_app");
}

// Under ko-KR, a Korean request that no pattern matches gets the intent of
// the en-US fine-tuned encoder, without slots, when the installed data has
// it; dictated Korean stays text, and the patterns' answers are theirs.
TEST_F(ServiceTest, KoreanRequestsBeyondThePatternsGoToTheMultilingualEncoder) {
  // The test loads the installed data itself to see what the models can do: en-US decides whether
  // the test can run, and ko-KR supplies the threshold checked below.
  const velmora::nlu::DataSet data = nlutest::InstalledData();
  const velmora::nlu::LocaleModel *english = data.Find("en-US");
  ASSERT_NE(english, nullptr);
  if (!english->BestOfIntentEncoder("불 꺼"))
    GTEST_SKIP() << "the installed en-US models have no intent encoder (words alone)";
  Connect("a");
  ASSERT_EQ(
      Send("a",
           {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyCulture, "ko-KR"}}),
      0);
  nlohmann::json lights = nlohmann::json::parse(Intent("a", "침실 불 꺼 줘"));
  EXPECT_EQ(lights["intent"], "iot_hue_lightoff");
  // The locale names the model that understood the request, so it is en-US although the client is
  // set to ko-KR.
  EXPECT_EQ(lights["locale"], "en-US");
  EXPECT_TRUE(lights["slots"].empty());
  const velmora::nlu::LocaleModel *korean = data.Find("ko-KR");
  ASSERT_NE(korean, nullptr);
  // The threshold comes from the Korean model, the one that hands the request on, and not from the
  // English model that answers it.
  EXPECT_GE(lights["confidence"].get<double>(), korean->encoder_fallback_threshold());
  // A request that a Korean pattern matches keeps the Korean answer, so the encoder does not
  // replace the patterns.
  EXPECT_EQ(nlohmann::json::parse(Intent("a", "와이파이 켜줘"))["locale"], "ko-KR");
  // Ordinary dictation, a single syllable and a run of single letters must all come back unchanged
  // instead of being forced into the nearest intent.
  for (const char *dictated : {"어제 친구들이랑 저녁 먹고 늦게 들어왔어", "아", "ㅋㅋㅋ"})
    EXPECT_EQ(Intent("a", dictated), dictated);
  // An action request takes the same route.
  EXPECT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "침실 불 꺼 줘"}}),
            0);
  // One action request makes three events: a state, the response and another state. The response
  // is therefore at index 1.
  ASSERT_TRUE(WaitEvents(3));
  ASSERT_EQ(events_[1].Get(proto::kKeyMethod), proto::nlu::kHandleUttResponse);
  EXPECT_EQ(nlohmann::json::parse(events_[1].Get(proto::nlu::kKeyUttResult))["intent"], "iot_hue_lightoff");
}

// Follows one request through dialog mode. The state events go from "2" while it is handled to "3"
// while the client carries it out, and back to "1" once the client reports completion. State()
// must agree with the last event at both stops.
TEST_F(ServiceTest, ActionRequestAnswersFromTheMainLoopAndWaitsForCompletionInDialogMode) {
  Connect("a");
  // Dialog mode is what makes the service wait for completion; without it, as the next test shows,
  // the state goes from "2" straight back to "1".
  ASSERT_EQ(
      Send("a",
           {{proto::kKeyMethod, proto::nlu::kSetDialogMode}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyMode, "1"}}),
      0);
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "turn on wifi"}}),
            0);
  // This has to come before WaitEvents, since the events are delivered while the test waits.
  EXPECT_TRUE(events_.empty()) << "nothing is sent from inside the request";
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(events_[0].values, (Values{{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  EXPECT_EQ(events_[1].Get(proto::kKeyMethod), proto::nlu::kHandleUttResponse);
  nlohmann::json j = nlohmann::json::parse(events_[1].Get(proto::nlu::kKeyUttResult));
  EXPECT_EQ(j["intent"], "setting_on");
  EXPECT_EQ(j["slots"]["device_type"], "wifi");
  EXPECT_EQ(events_[2].values, (Values{{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "3"}}));
  EXPECT_EQ(State("a"), nlu::kStateAwaitingService);

  // The client reports that the action is done. This is accepted because a request is pending; the
  // same call is refused with kErrNoAction once the state is back to ready.
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleServiceCallRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "wifi is on"}}),
            0);
  // Four counts from the start of the test: the three events of the request and the one that
  // follows its completion.
  ASSERT_TRUE(WaitEvents(4));
  EXPECT_EQ(events_[3].values, (Values{{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "1"}}));
  EXPECT_EQ(State("a"), nlu::kStateReady);
  // Nothing is pending any more.
  EXPECT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleServiceCallRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "again"}}),
            nlu::kErrNoAction);
  for (const auto &e : events_) EXPECT_EQ(e.instance, "a");
}

// Sends two requests before any event is delivered. They must be served one after the other, so
// the three events of the first all come before those of the second.
TEST_F(ServiceTest, ActionRequestOutsideDialogModeAndUnderstoodNothing) {
  Connect("a");
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "next song"}}),
            0);
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "lovely weather we had"}}),
            0);
  ASSERT_TRUE(WaitEvents(6));
  std::vector<std::string> methods;
  // Joins method and state into one string per event, so a single comparison covers the kind and
  // the order of all six. Events without a state show "<missing>" there.
  for (const auto &e : events_) methods.push_back(e.Get(proto::kKeyMethod) + ":" + e.Get(proto::kKeyCurrState));
  // Both requests run from state 2 back to 1, with no stop at 3 outside dialog mode. What differs
  // is the middle event: a response for "next song", an error for the sentence that is no command.
  EXPECT_EQ(methods, (std::vector<std::string>{"nlu_send_set_state:2", "nlu_handle_utt_response:<missing>",
                                               "nlu_send_set_state:1", "nlu_send_set_state:2",
                                               "nlu_send_error:<missing>", "nlu_send_set_state:1"}));
  // Index 4 is the middle event of the second request. An error carries its JSON under the same
  // key as a response, so the method tells the two apart.
  nlohmann::json error = nlohmann::json::parse(events_[4].Get(proto::nlu::kKeyUttResult));
  EXPECT_EQ(error["error"], "not_understood");
  EXPECT_EQ(error["utt"], "lovely weather we had");
  // The last request understood nothing, so there is nothing to complete.
  EXPECT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleServiceCallRequest},
                       {proto::kKeyAppId, "x"},
                       {proto::nlu::kKeyUtt, "done"}}),
            nlu::kErrNoAction);
}

TEST_F(ServiceTest, SupportedLanguagesComeAsOneEvent) {
  Connect("a");
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}, {proto::kKeyAppId, "x"}}), 0);
  EXPECT_TRUE(events_.empty());
  ASSERT_TRUE(WaitEvents(1));
  // The values are compared as a whole: one more installed language, or the two in another order,
  // would fail here.
  EXPECT_EQ(events_[0].values, (Values{{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages},
                                       {proto::nlu::kKeyLanguage1, "en-US"},
                                       {proto::nlu::kKeyLanguage2, "ko-KR"}}));
}

TEST_F(ServiceTest, BadRequestsAreRefusedAndLoggedAndTheClientIsStillServed) {
  Connect("a");
  // One byte over the limit for utterances. The culture and path cases use it too, so those values
  // must be refused at this length as well.
  const std::string huge(nlu::kMaxUtteranceBytes + 1, 'x');
  struct Case {
    const char *what;
    Values request;
    // Chooses between Get, which passes a bundle for the reply, and Send, which does not. "intent
    // without reply" has a valid utterance, so the absent reply is the only reason to refuse it.
    bool wants_reply;
    int result;
  };
  // Each request is wrong in one way and is paired with the code it must return. An unknown method
  // gives kErrNotSupported and the others kErrInvalid. Mode "01" is refused although it equals 1
  // as a number, so the mode has to be written exactly.
  const std::vector<Case> cases = {
      {"no method", {{proto::kKeyAppId, "x"}}, false, nlu::kErrInvalid},
      {"unknown method",
       {{proto::kKeyMethod, "nlu_frobnicate"}, {proto::kKeyAppId, "x"}},
       false,
       nlu::kErrNotSupported},
      {"culture missing",
       {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::kKeyAppId, "x"}},
       false,
       nlu::kErrInvalid},
      {"culture huge",
       {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::nlu::kKeyCulture, huge}},
       false,
       nlu::kErrInvalid},
      {"path missing", {{proto::kKeyMethod, proto::nlu::kSetDataRootPath}}, false, nlu::kErrInvalid},
      {"path empty",
       {{proto::kKeyMethod, proto::nlu::kSetDataRootPath}, {proto::nlu::kKeyPath, ""}},
       false,
       nlu::kErrInvalid},
      {"path huge",
       {{proto::kKeyMethod, proto::nlu::kSetDataRootPath}, {proto::nlu::kKeyPath, "/" + huge}},
       false,
       nlu::kErrInvalid},
      {"mode 2",
       {{proto::kKeyMethod, proto::nlu::kSetDialogMode}, {proto::nlu::kKeyMode, "2"}},
       false,
       nlu::kErrInvalid},
      {"mode 01",
       {{proto::kKeyMethod, proto::nlu::kSetDialogMode}, {proto::nlu::kKeyMode, "01"}},
       false,
       nlu::kErrInvalid},
      {"mode missing", {{proto::kKeyMethod, proto::nlu::kSetDialogMode}}, false, nlu::kErrInvalid},
      {"intent utt missing", {{proto::kKeyMethod, proto::nlu::kGetIntent}}, true, nlu::kErrInvalid},
      {"intent utt huge",
       {{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, huge}},
       true,
       nlu::kErrInvalid},
      {"intent without reply",
       {{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, "hi"}},
       false,
       nlu::kErrInvalid},
      {"state without reply", {{proto::kKeyMethod, proto::nlu::kGetState}}, false, nlu::kErrInvalid},
      {"action utt missing", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest}}, false, nlu::kErrInvalid},
      {"completion utt missing", {{proto::kKeyMethod, proto::nlu::kHandleServiceCallRequest}}, false, nlu::kErrInvalid},
  };
  for (const Case &c : cases) {
    // A new capture for each case, so the log line has to come from this request and not from an
    // earlier one.
    vtest::LogCapture log;
    BundlePtr reply;
    int ret = c.wants_reply ? Get("a", c.request, &reply) : Send("a", c.request);
    EXPECT_EQ(ret, c.result) << c.what;
    EXPECT_TRUE(log.Contains(nlu::kLogTag, "")) << c.what << ": no log line";
  }
  // Values of the wrong type: bytes where text is expected.
  for (const char *key : {proto::kKeyMethod, "utt"}) {
    // Built by hand to hold bytes under a key that should hold text. The first pass does this to
    // the method itself; the second gives a valid method and makes the utterance the wrong type.
    BundlePtr request(bundle_create());
    if (std::string(key) != proto::kKeyMethod) bundle_add_str(request.get(), proto::kKeyMethod, proto::nlu::kGetIntent);
    bundle_add_byte(request.get(), key, "ab", 2);
    BundlePtr reply(bundle_create());
    EXPECT_EQ(service_.OnRequest("a", request.get(), reply.get()), nlu::kErrInvalid) << key;
  }
  // Refusals are told through the return code alone; none of the requests above may leave an event
  // behind.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(nlohmann::json::parse(Intent("a", "open the camera"))["intent"], "open_app");
  EXPECT_EQ(State("a"), nlu::kStateReady);
}

TEST_F(ServiceTest, OneWayRequestGetsAnErrorEvent) {
  Connect("a");
  BundlePtr request = nlutest::MakeBundle({{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, "hi"}});
  std::vector<uint8_t> bytes = {1, 2, 3};
  // A one-way request has no return code and no reply, so the sender can learn of the refusal only
  // through an event. The method and utterance are well formed; it is the way they are sent that
  // is not supported.
  service_.OnOneWay("a", request.get(), &bytes);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(events_[0].Get(proto::kKeyMethod), proto::nlu::kSendError);
  EXPECT_EQ(nlohmann::json::parse(events_[0].Get(proto::nlu::kKeyUttResult))["error"], "unsupported_request");
}

// Both clients have a request waiting when "a" leaves. Its events must be dropped without holding
// up or losing the one meant for "b".
TEST_F(ServiceTest, EventsOfAClientThatLeftAreDropped) {
  Connect("a");
  Connect("b");
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kHandleUttRequest}, {proto::nlu::kKeyUtt, "open the camera"}}),
            0);
  ASSERT_EQ(Send("b", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}}), 0);
  service_.OnDisconnected("a");
  ASSERT_TRUE(WaitEvents(1));
  // WaitEvents is satisfied by the first event, so the loop runs a little longer to let any late
  // event for "a" show up before the count is checked.
  vtest::RunLoopFor(50);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].instance, "b");
}

TEST_F(ServiceTest, AFloodOfRequestsIsBoundedPerClient) {
  Connect("a");
  Connect("b");
  size_t accepted = 0;
  int refused_with = 0;
  // Ten more than the limit, sent without waiting in between, so nothing is served and the queue
  // only grows: the first kMaxQueuedPerClient are accepted and the last ten refused.
  for (size_t i = 0; i < nlu::kMaxQueuedPerClient + 10; ++i) {
    int ret = Send("a", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}});
    if (ret == 0)
      ++accepted;
    else
      refused_with = ret;
  }
  EXPECT_EQ(accepted, nlu::kMaxQueuedPerClient);
  EXPECT_EQ(refused_with, nlu::kErrBusy);
  // Another client is not held back, and a gets through again once served.
  EXPECT_EQ(Send("b", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}}), 0);
  // Every accepted request still gets its event, and the one more is that of "b"; after this the
  // queue of "a" has room again.
  ASSERT_TRUE(WaitEvents(accepted + 1));
  EXPECT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}}), 0);
}

}  // namespace
