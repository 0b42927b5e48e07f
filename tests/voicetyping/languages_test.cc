// Supported-language intersection: languages reported by both agents, in
// either arrival order, reach the application; each enumeration starts
// afresh.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bundle.h>

#include "velmora_ai_nlu.h"
#include "vt_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vt {
namespace {

// One event of one agent. The ASR agent reports one language per event, the
// NLU agent two; nullptr leaves the key out.
struct Step {
  bool asr;
  const char *lang1;
  const char *lang2;
};

Step Asr(const char *language) { return Step{true, language, nullptr}; }
Step Nlu(const char *lang1, const char *lang2) { return Step{false, lang1, lang2}; }

class LanguageTest : public VoiceTypingTest {
 protected:
  void SetUp() override {
    VoiceTypingTest::SetUp();
    StartAgents();
    InitializeReady();
  }

  // Sends one step and waits until voice typing has handled each of its
  // languages (a missing one shows as the null-language error).
  void Send(const Step &step) {
    const char *side = step.asr ? "[ASR] supported lang(" : "[NLU] supported lang(";
    size_t want_lang = CountLog(side);
    size_t want_null = CountLog("[ERROR] language is NULL");
    vtest::Entries event;
    if (step.asr) {
      event = vtest::Str({{proto::kKeyMethod, proto::asr::kSendSupportedLanguages}});
      if (step.lang1) event.push_back({proto::asr::kKeyLanguage, BUNDLE_TYPE_STR, step.lang1});
      ++(step.lang1 ? want_lang : want_null);
    } else {
      event = vtest::Str({{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}});
      if (step.lang1) event.push_back({proto::nlu::kKeyLanguage1, BUNDLE_TYPE_STR, step.lang1});
      if (step.lang2) event.push_back({proto::nlu::kKeyLanguage2, BUNDLE_TYPE_STR, step.lang2});
      ++(step.lang1 ? want_lang : want_null);
      ++(step.lang2 ? want_lang : want_null);
    }
    (step.asr ? asr_ : nlu_)->SendEvent(event);
    ASSERT_TRUE(vtest::RunLoopUntil([&] {
      return CountLog(side) == want_lang && CountLog("[ERROR] language is NULL") == want_null;
    })) << side;
  }
};

struct IntersectionCase {
  const char *name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};
void PrintTo(const IntersectionCase &c, std::ostream *os) { *os << c.name; }

class IntersectionTest : public LanguageTest, public ::testing::WithParamInterface<IntersectionCase> {};

TEST_P(IntersectionTest, ReportsCommonLanguages) {
  const IntersectionCase &c = GetParam();
  ASSERT_EQ(0, velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, &rec_));
  EXPECT_TRUE(rec_.languages.empty()) << "reported before any agent answered";
  EXPECT_EQ(1u, RequestsOf(*asr_, proto::asr::kForeachSupportedLanguages).size());
  EXPECT_EQ(1u, RequestsOf(*nlu_, proto::nlu::kForeachSupportedLanguages).size());
  for (const Step &step : c.steps) {
    Send(step);
    if (HasFatalFailure()) return;
  }
  vtest::RunLoopFor(20);
  EXPECT_EQ(c.expected, rec_.languages);
  // The texts handed over stay valid after the callbacks returned.
  ASSERT_EQ(c.expected.size(), rec_.language_ptrs.size());
  for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_STREQ(c.expected[i].c_str(), rec_.language_ptrs[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntersectionTest,
    ::testing::Values(
        IntersectionCase{"SameTextAsrFirst", {Asr("ko-KR"), Nlu("ko-KR", "en-GB")}, {"ko-KR"}},
        IntersectionCase{"SameTextNluFirst", {Nlu("ko-KR", "en-GB"), Asr("ko-KR")}, {"ko-KR"}},
        IntersectionCase{"PrefixArrivingLastMatches", {Asr("en-US"), Nlu("en", "ja")}, {"en"}},
        IntersectionCase{"PrefixArrivingFirstDoesNot", {Nlu("en", "ja"), Asr("en-US")}, {}},
        IntersectionCase{"OneSideOnly", {Asr("fr-FR"), Nlu("de-DE", "it-IT")}, {}},
        IntersectionCase{
            "DuplicateReportedTwice", {Asr("ko-KR"), Asr("ko-KR"), Nlu("ko-KR", "en-GB")}, {"ko-KR", "ko-KR"}},
        IntersectionCase{"EveryMatchOfTheOtherSide", {Nlu("es-ES", "es-MX"), Asr("es")}, {"es", "es"}},
        IntersectionCase{"NullLanguagesChangeNoList", {Asr(nullptr), Nlu("ko-KR", nullptr), Asr("ko-KR")}, {"ko-KR"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A new enumeration forgets the languages of the last one: the ASR answer
// does not match the earlier NLU answer, only the new one.
TEST_F(LanguageTest, EachEnumerationStartsAfresh) {
  ASSERT_EQ(0, velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, &rec_));
  Send(Asr("ko-KR"));
  Send(Nlu("ko-KR", "en-GB"));
  ASSERT_EQ(std::vector<std::string>{"ko-KR"}, rec_.languages);

  Recorder second;
  ASSERT_EQ(0, velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, &second));
  Send(Asr("ko-KR"));
  EXPECT_TRUE(second.languages.empty());
  Send(Nlu("ko-KR", "en-GB"));
  EXPECT_EQ(std::vector<std::string>{"ko-KR"}, second.languages);
  EXPECT_EQ(std::vector<std::string>{"ko-KR"}, rec_.languages) << "the first callback was replaced";
}

// The application may start a new enumeration from its language callback:
// no deadlock on the language lock, and the new enumeration starts empty.
TEST_F(LanguageTest, EnumerationFromLanguageCallback) {
  struct Reentry {
    Recorder rec;
    int inner_result = 1;
    bool done = false;
  } reentry;
  auto callback = [](const char *language, void *user_data) {
    auto *r = static_cast<Reentry *>(user_data);
    OnLanguage(language, &r->rec);
    if (!r->done) {
      r->done = true;
      r->inner_result = velmora_ai_voicetyping_foreach_supported_languages(
          +[](const char *l, void *ud) { return OnLanguage(l, &static_cast<Reentry *>(ud)->rec); }, r);
    }
    return true;
  };
  ASSERT_EQ(0, velmora_ai_voicetyping_foreach_supported_languages(callback, &reentry));
  Send(Asr("ko-KR"));
  Send(Nlu("ko-KR", "en-GB"));
  EXPECT_EQ(0, reentry.inner_result);
  EXPECT_EQ(std::vector<std::string>{"ko-KR"}, reentry.rec.languages);
  // The earlier ASR answer is gone: only the new NLU answer matches.
  Send(Asr("ko-KR"));
  EXPECT_EQ(std::vector<std::string>{"ko-KR"}, reentry.rec.languages);
  Send(Nlu("ko-KR", "ja-JP"));
  EXPECT_EQ((std::vector<std::string>{"ko-KR", "ko-KR"}), reentry.rec.languages);
}

// The argument and connection checks, and the NLU request's code.
TEST_F(LanguageTest, EnumerationChecksAndNluFailure) {
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_foreach_supported_languages(nullptr, nullptr));

  nlu_->SetReturn(proto::nlu::kForeachSupportedLanguages, -1);
  EXPECT_EQ(VELMORA_AI_NLU_ERROR_OPERATION_FAILED,
            velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, &rec_));
  EXPECT_EQ(1u, RequestsOf(*asr_, proto::asr::kForeachSupportedLanguages).size()) << "the ASR request went out";
  const vtest::LogCapture::Line *line = log_.Find(kTag, "[WARNING] Failed to get supported languages(");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_WARN, line->prio);

  nlu_->Disconnect();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("conn(0,1)"); }));
  log_.Clear();
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, &rec_));
  EXPECT_TRUE(log_.Contains(kTag, "[ERROR] Not connected"));
}

}  // namespace
}  // namespace vt
