// The command line of velmora-dictate.
#ifndef VELMORA_DICTATE_OPTIONS_H
#define VELMORA_DICTATE_OPTIONS_H

#include <string>

constexpr double kMaxTimeoutSeconds = 86400;

struct Options {
  std::string file;
  std::string language = "en-US";
  std::string source;
  std::string grammar_file;
  bool realtime = false;
  bool voice_typing = false;
  bool json = false;
  bool silence_detection = false;
  bool verbose = false;
  double timeout = 30.0;
  std::string timeout_text = "30";  // as given, for messages
  bool timeout_given = false;
};

// -1 when the arguments are fine (and *o filled), else the exit code: 0
// after --help or --version, kExitOutput when that text could not be
// written. Long options take their value as the next argument or after '='.
int ParseOptions(int argc, char **argv, Options *o);

// A language tag in its usual case: "en-us" -> "en-US", "ZH-hant-tw" ->
// "zh-Hant-TW". "" when it is not a tag of letters and digits.
std::string CanonicalLanguage(const std::string &tag);

#endif
