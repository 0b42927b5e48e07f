// Text in another script than Latin under a locale of pattern data: its
// patterns answer first, then the fine-tuned intent encoder of the locale its
// data names; and text too short to be a request, which the encoder would
// still give an intent (Hangul letters alone too).
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "intent_encoder.h"
#include "intent_engine.h"
#include "text_normalizer.h"

namespace {

using velmora::nlu::DataSet;
using velmora::nlu::IntentEncoder;
using velmora::nlu::LocaleModel;
using velmora::nlu::Match;

std::string ReadInstalled(const std::string &name) {
  std::ifstream in(std::string(VELMORA_NLU_DATA_BUILD_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An encoder that gives one class of a text (by its normalised form) the
// probability it is told and spreads the rest evenly; other texts get even
// probabilities.
class ToldEncoder : public IntentEncoder {
 public:
  using Told = std::map<std::string, std::pair<std::string, float>>;
  ToldEncoder(std::vector<std::string> classes, Told told, double weight)
      : classes_(std::move(classes)), told_(std::move(told)), weight_(weight) {}
  const std::vector<std::string> &classes() const override { return classes_; }
  double weight() const override { return weight_; }
  const std::vector<std::string> &tags() const override { return no_tags_; }
  double tag_weight() const override { return 0.0; }
  Reading Read(const std::string &text) const override {
    Reading r;
    const float n = static_cast<float>(classes_.size());
    auto it = told_.find(velmora::nlu::Normalize(text));
    if (it == told_.end()) {
      r.intents.assign(classes_.size(), 1.0f / n);
      return r;
    }
    r.intents.assign(classes_.size(), (1.0f - it->second.second) / (n - 1.0f));
    for (size_t i = 0; i < classes_.size(); ++i)
      if (classes_[i] == it->second.first) r.intents[i] = it->second.second;
    return r;
  }

 private:
  std::vector<std::string> classes_, no_tags_;
  Told told_;
  double weight_;
};

// The installed en-US word models, with a told encoder beside them (at
// weight 0.6) when told is given.
std::shared_ptr<const LocaleModel> English(const std::optional<ToldEncoder::Told> &told) {
  static const std::string intents = ReadInstalled("en-US.intents"), slots = ReadInstalled("en-US.slots"),
                           detector = ReadInstalled("en-US.dictation.bin");
  auto read = [](const std::string &name, std::string *bytes, std::string *) {
    *bytes = name == "en-US.intents" ? intents : name == "en-US.slots" ? slots : detector;
    return true;
  };
  std::string error;
  const std::string words_alone = R"({"locale":"en-US","model":"trained","threshold":0.2,"dictation_threshold":0.1)";
  if (!told) {
    auto model = LocaleModel::ParseTrained(words_alone + "}", "en-US", read, &error);
    EXPECT_NE(model, nullptr) << error;
    return model;
  }
  auto classes_of = LocaleModel::ParseTrained(words_alone + "}", "en-US", read, &error);
  EXPECT_NE(classes_of, nullptr) << error;
  if (!classes_of) return nullptr;
  std::vector<std::string> classes = classes_of->intent_names();
  classes.push_back("not_a_command");
  std::sort(classes.begin(), classes.end());
  auto load = [&](std::string, const std::string &, std::string *) {
    return std::make_unique<ToldEncoder>(classes, *told, 0.6);
  };
  auto model =
      LocaleModel::ParseTrained(words_alone + R"(,"intent_encoder":"en-US.encoder"})", "en-US", read, &error, load);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

std::shared_ptr<const LocaleModel> Korean(bool with_fallback) {
  const std::string fallback = with_fallback ? R"("encoder_fallback": {"locale": "en-US", "threshold": 0.6},)" : "";
  std::string error;
  auto model = LocaleModel::Parse(R"({"locale": "ko-KR", "threshold": 0.7, )" + fallback + R"(
      "particles": ["를"], "entities": {"app_name": {"camera": ["카메라"]}},
      "intents": [{"name": "open_app", "patterns": ["{app_name} 열어줘"]}]})",
                                  "ko-KR", &error);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

std::string Describe(const std::optional<Match> &m) {
  if (!m) return "no command";
  std::string out = m->intent + " " + m->locale;
  for (const auto &[type, value] : m->slots) out += " " + type + "=" + value;
  return out;
}

TEST(EncoderFallback, PatternsFirstThenTheEncoderAloneForTheOtherScript) {
  const ToldEncoder::Told told = {
      {"카메라를 열어줘", {"take_photo", 0.99f}},       // the patterns' answer stands
      {"불 좀 꺼 줄래", {"iot_hue_lightoff", 0.9f}},    // no pattern: the encoder's
      {"음악 좀 바꿔 봐", {"music_settings", 0.5f}},    // below the fallback's threshold
      {"오늘 정말 피곤했다", {"not_a_command", 0.9f}},  // dictated text
      {"1234", {"alarm_set", 0.99f}},                   // no letter of another script
      {"no 3 카메라", {"open_app", 0.95f}},             // mixed scripts: the other one counts
  };
  DataSet data;
  data.Add(English(told));
  data.Add(Korean(true));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"카메라를 열어줘", "open_app ko-KR app_name=camera"},
      {"불 좀 꺼 줄래!", "iot_hue_lightoff en-US"},
      {"음악 좀 바꿔 봐", "no command"},
      {"오늘 정말 피곤했다.", "no command"},
      {"1234", "no command"},
      {"no 3 카메라", "open_app en-US"},
      {"", "no command"},
      // Latin script is still read by the word models, slots and all.
      {"please open the camera", "open_app en-US app_name=camera"},
  };
  for (const auto &[utterance, want] : cases)
    EXPECT_EQ(Describe(data.Understand("ko-KR", utterance)), want) << utterance;
  std::optional<Match> m = data.Understand("ko-KR", "불 좀 꺼 줄래");
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->confidence, 0.9);

  // Without the fallback in the locale's data, or without an encoder in the
  // locale it names, or without that locale, Korean text is the patterns'
  // alone, as before.
  DataSet no_fallback;
  no_fallback.Add(English(told));
  no_fallback.Add(Korean(false));
  DataSet words_alone;
  words_alone.Add(English(std::nullopt));
  words_alone.Add(Korean(true));
  DataSet korean_alone;
  korean_alone.Add(Korean(true));
  for (const DataSet *d : {&no_fallback, &words_alone, &korean_alone}) {
    EXPECT_EQ(Describe(d->Understand("ko-KR", "불 좀 꺼 줄래")), "no command");
    EXPECT_EQ(Describe(d->Understand("ko-KR", "카메라 열어줘")), "open_app ko-KR app_name=camera");
  }
  // The en-US locale itself does not answer Korean text.
  EXPECT_EQ(Describe(data.Understand("en-US", "불 좀 꺼 줄래")), "no command");
}

TEST(EncoderFallback, TheLocaleFileNamesAnotherLocaleAndAThreshold) {
  const char *const bad[] = {
      R"("encoder_fallback": "en-US")",
      R"("encoder_fallback": {"locale": "en-US"})",
      R"("encoder_fallback": {"threshold": 0.5})",
      R"("encoder_fallback": {"locale": "../en-US", "threshold": 0.5})",
      R"("encoder_fallback": {"locale": "ko-KR", "threshold": 0.5})",
      R"("encoder_fallback": {"locale": "en-US", "threshold": 0})",
      R"("encoder_fallback": {"locale": "en-US", "threshold": "high"})",
  };
  for (const char *entry : bad) {
    std::string error;
    EXPECT_EQ(LocaleModel::Parse(std::string(R"({"locale": "ko-KR", )") + entry +
                                     R"(, "intents": [{"name": "a", "patterns": ["가"]}]})",
                                 "ko-KR", &error),
              nullptr)
        << entry;
    EXPECT_NE(error.find("encoder_fallback"), std::string::npos) << entry << " -> " << error;
  }
  std::string error;
  auto ok = LocaleModel::Parse(R"({"locale": "ko-KR", "encoder_fallback": {"locale": "en-US", "threshold": 0.65},
                                   "intents": [{"name": "a", "patterns": ["가"]}]})",
                               "ko-KR", &error);
  ASSERT_NE(ok, nullptr) << error;
  EXPECT_EQ(ok->encoder_fallback(), "en-US");
  EXPECT_DOUBLE_EQ(ok->encoder_fallback_threshold(), 0.65);
}

// Letters on their own are no request, however sure the encoder is; a word
// of two letters may be one.
TEST(EncoderFallback, LettersAloneAreTooLittleTextForACommand) {
  const ToldEncoder::Told told = {
      {"x", {"qa_maths", 1.0f}},     {"a b", {"previous_track", 1.0f}}, {"k", {"resume_media", 1.0f}},
      {"x y z", {"qa_maths", 1.0f}}, {"ok", {"general_affirm", 1.0f}},  {"tv on", {"iot_wemo_on", 1.0f}},
  };
  const std::shared_ptr<const LocaleModel> with_encoder = English(told), words_alone = English(std::nullopt);
  ASSERT_TRUE(with_encoder && words_alone);
  for (const LocaleModel *model : {with_encoder.get(), words_alone.get()})
    for (const char *letters : {"x", "  {x", "a {b}", "k", "X Y Z.", "5"})
      EXPECT_EQ(Describe(model->Best(letters)), "no command") << letters;
  for (const char *words : {"ok", "tv on"}) {
    std::optional<Match> m = with_encoder->Best(words);
    EXPECT_EQ(m ? m->intent : "no command", told.at(words).first) << words;
  }
}

TEST(EncoderFallback, HangulLettersAloneOrOneSyllableAreTooLittleTextButShortWordsAreRequests) {
  const ToldEncoder::Told told = {
      {"아", {"general_affirm", 0.99f}},       {"ㅋㅋㅋ", {"pause_media", 0.99f}},
      {"ㅠㅠ ㅋ", {"qa_maths", 0.99f}},        {"불 꺼", {"iot_hue_lightoff", 0.99f}},
      {"꺼 줘", {"iot_hue_lightoff", 0.99f}},  {"그만", {"general_commandstop", 0.99f}},
      {"ㅋㅋ 웃겨", {"general_joke", 0.99f}},
  };
  DataSet data;
  data.Add(English(told));
  data.Add(Korean(true));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"아", "no command"},
      {"ㅋㅋㅋ", "no command"},
      {"ㅠㅠ ㅋ", "no command"},
      {"불 꺼", "iot_hue_lightoff en-US"},
      {"꺼 줘", "iot_hue_lightoff en-US"},
      {"그만", "general_commandstop en-US"},
      {"ㅋㅋ 웃겨", "general_joke en-US"},
  };
  for (const auto &[utterance, want] : cases)
    EXPECT_EQ(Describe(data.Understand("ko-KR", utterance)), want) << utterance;
}

}  // namespace
