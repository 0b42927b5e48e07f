// The Whisper engine's command prompt: turned on, a spoken command is
// recognised after it, voice typing's free text without it; a command
// without it by default. Needs openai/whisper-tiny in the hub cache
// (scripts/fetch-models.sh openai/whisper-tiny) and skips without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hub_cache.h"
#include "recognition.h"
#include "scoped_env.h"
#include "speech_fixture.h"
#include "whisper_engine.h"
#include "whisper_recognizer.h"

namespace velmora {
namespace asr {
namespace {

std::string Recognise(const std::string &folder, const std::vector<int16_t> &audio, bool spoken_command) {
  ModelSpec model;
  model.engine = "whisper";
  model.language = "en-US";
  model.settings["model"] = folder;
  UtteranceOptions options{"en-US", "", true, spoken_command};
  std::string error;
  WhisperPartialSettings partials;
  partials.budget = 1e9;  // the partial runs see the prompt too, however busy the machine
  std::unique_ptr<WhisperEngine> engine = WhisperEngine::Create({model, options, "test"}, partials, &error);
  EXPECT_TRUE(engine) << error;
  if (!engine) return "";
  Recognition rec(std::move(engine), false, true, spoken_command);
  EXPECT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
  std::vector<RecognitionEvent> events;
  for (size_t i = 0; i < audio.size(); i += 160)
    EXPECT_TRUE(rec.Feed(audio.data() + i, std::min<size_t>(160, audio.size() - i), &events));
  return rec.Finish();
}

TEST(WhisperCommandPrompt, StylesCommandsOnly) {
  std::string error;
  const std::string folder =
      neural::FindModel("openai/whisper-tiny", whisper::WhisperRecognizer::RequiredFiles(), &error);
  if (folder.empty()) GTEST_SKIP() << "openai/whisper-tiny is not in the hub cache";
  char dir[] = "/tmp/velmora-command-prompts.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string prompt_file = std::string(dir) + "/en-US.txt";
  // A prompt of a style the model does not write on its own: lower case,
  // no punctuation, numbers in words.
  std::ofstream(prompt_file) << "please turn off the hall lights and set a timer for five minutes\n";
  vtest::ScopedEnv prompts("VELMORA_ASR_COMMAND_PROMPTS", dir);
  const std::string wav = asrtest::Synthesize("please turn on the kitchen lights and set a timer for ten minutes",
                                              kModelRate, 1);
  ASSERT_FALSE(wav.empty()) << "espeak-ng or sox failed";
  const std::vector<int16_t> audio = asrtest::ReadWav(wav).samples;

  std::string free_text;
  {
    vtest::ScopedEnv on("VELMORA_WHISPER_COMMAND_PROMPT", "1");
    free_text = Recognise(folder, audio, false);
    ASSERT_NE(free_text.find("10"), std::string::npos) << free_text;  // the model's own style
    const std::string command = Recognise(folder, audio, true);
    EXPECT_NE(command, free_text);
    EXPECT_NE(command.find("ten minutes"), std::string::npos) << command;
  }
  for (const char *off : {"0", static_cast<const char *>(nullptr)}) {
    vtest::ScopedEnv env("VELMORA_WHISPER_COMMAND_PROMPT", off);
    EXPECT_EQ(Recognise(folder, audio, true), free_text) << (off ? off : "(unset)");
  }
  unlink(prompt_file.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace asr
}  // namespace velmora
