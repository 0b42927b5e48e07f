/*
 * Turns the command line into an Options record, or into an exit code when the run should end
 * there. ParseOptions goes through the arguments once, checking each value as it is met, and tests
 * which options fit together only after the last one, so their order does not matter. Language
 * tags pass through CanonicalLanguage, whose empty result means a refused tag.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common.h"

namespace {

// Laid out for help2man: a usage line, a description, the options each on
// its own indented line, and the exit codes.
void Usage(FILE *out) {
  // The arguments follow the placeholders in order: the program's name twice, then the same
  // constant that ParseOptions checks --timeout against, so the help text cannot drift from the
  // check.
  fprintf(out,
          "Usage: %s [OPTION]... FILE.wav\n"
          "  or:  %s --voice-typing [OPTION]... [FILE.wav]\n"
          "Recognise the speech in FILE.wav with the ASR agent of velmora-ai and print\n"
          "the text and the intent the NLU agent finds in it. A file longer than one\n"
          "utterance is recognised utterance after utterance, to its end.\n"
          "\n"
          "Options:\n"
          "  --language TAG       recognition language, any case (default en-US); also\n"
          "                       the NLU locale\n"
          "  --realtime           stream the audio in real time, not as fast as possible\n"
          "  --voice-typing       use the voice-typing API: the ASR agent records itself\n"
          "  --source SOURCE      what the agent records from with --voice-typing: a WAV\n"
          "                       path or alsa:NAME (default: FILE.wav)\n"
          "  --grammar FILE.jsgf  recognise only the phrases of this JSGF grammar\n"
          "  --silence-detection  let the agent end an utterance after trailing silence\n"
          "  --timeout SECONDS    longest wait for a result after the audio: more than 0,\n"
          "                       at most %.0f (default 30)\n"
          "  --json               print one JSON object per result\n"
          "  -h, --help           display this help and exit\n"
          "  --version            output version information and exit\n"
          "\n"
          "Exit status:\n"
          "  0    done\n"
          "  2    bad usage\n"
          "  3    missing or unreadable file\n"
          "  4    audio format or language not supported\n"
          "  5    an agent cannot be reached or went away\n"
          "  6    an agent reported an error\n"
          "  7    no result in time\n"
          "  8    the output cannot be written\n"
          "  130  interrupted (SIGINT, SIGTERM, SIGHUP)\n",
          g_program, g_program, kMaxTimeoutSeconds);
}

}  // namespace

// Splits the tag at '-' or '_', lowers each part, then restores capitals by position and length.
// For "ZH_hant_tw" the parts become "zh", "Hant" and "TW", joined with '-' as "zh-Hant-TW".
std::string CanonicalLanguage(const std::string &tag) {
  std::string out;
  size_t part = 0;
  // The <= lets an empty tag or a trailing separator produce an empty part, which is refused:
  // after "en-" start is 3, equal to the size. A normal last part sets start to size + 1 and ends
  // the loop.
  for (size_t start = 0; start <= tag.size(); ++part) {
    size_t end = tag.find_first_of("-_", start);
    if (end == std::string::npos) end = tag.size();
    std::string sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return "";
    for (char &c : sub) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return "";
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The first part stays in lower case. Later parts of two characters are capitalised
    // throughout, those of four that begin with a letter get one capital, and others stay lower:
    // "en-us-1996" gives "en-US-1996".
    if (part > 0 && sub.size() == 2) {
      for (char &c : sub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (part > 0 && sub.size() == 4 && std::isalpha(static_cast<unsigned char>(sub[0]))) {
      sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    }
    out += (part > 0 ? "-" : "") + sub;
    start = end + 1;
  }
  return out;
}

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not meet it again as an argument of its own. The
    // value is taken as it stands, even when it begins with '-'.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        Fail("%s needs a value", name);
        return nullptr;
      }
      return argv[++i];
    };
    // Help and version end the parsing at once: later arguments are not looked at, but a mistake
    // before them has already been reported.
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return kExitOk;
    } else if (a == "--version") {
      printf("%s %s\n", g_program, VELMORA_DICTATE_VERSION);
      return kExitOk;
    } else if (a == "--realtime") {
      o->realtime = true;
    } else if (a == "--voice-typing") {
      o->voice_typing = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--silence-detection") {
      o->silence_detection = true;
    } else if (a == "--language" || a == "--source" || a == "--grammar" || a == "--timeout") {
      const char *v = value(a.c_str());
      if (v == nullptr) return kExitUsage;
      if (a == "--language") {
        o->language = CanonicalLanguage(v);
        if (o->language.empty()) {
          Fail("--language wants a language tag such as en-US, not \"%s\"", Printable(v).c_str());
          return kExitUsage;
        }
      } else if (a == "--source") {
        o->source = v;
      } else if (a == "--grammar") {
        o->grammar_file = v;
      } else {
        char *end = nullptr;
        // strtod reports an out-of-range number through errno and leaves it alone on success, so
        // an old value would refuse a good number.
        errno = 0;
        double t = strtod(v, &end);
        // Writing !(t > 0) rather than t <= 0 also refuses NaN, for which every comparison is
        // false. "5s" fails because end stops at the 's', an empty value because end never moves,
        // and "inf" because it exceeds the maximum.
        if (errno != 0 || end == v || *end != '\0' || !(t > 0) || t > kMaxTimeoutSeconds) {
          Fail("--timeout wants a number of seconds more than 0 and at most %.0f, not \"%s\"", kMaxTimeoutSeconds,
               Printable(v).c_str());
          return kExitUsage;
        }
        o->timeout = t;
        // Kept apart from the value because a device recording waits without a practical limit by
        // default, and an explicit 30 would look the same as the default.
        o->timeout_given = true;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      Fail("unknown option %s", Printable(a).c_str());
      Usage(stderr);
      return kExitUsage;
    } else if (o->file.empty()) {
      // A lone "-" also arrives here and is taken as a file name.
      o->file = a;
    } else {
      Fail("one audio file at a time");
      return kExitUsage;
    }
  }
  if (o->voice_typing) {
    if (o->file.empty() && o->source.empty()) {
      Fail("--voice-typing needs FILE.wav or --source");
      return kExitUsage;
    }
    if (!o->grammar_file.empty()) {
      Fail("--grammar works only without --voice-typing");
      return kExitUsage;
    }
    if (!o->file.empty() && !o->source.empty()) {
      Fail("give FILE.wav or --source, not both");
      return kExitUsage;
    }
  } else {
    if (o->file.empty()) {
      Fail("no audio file given");
      Usage(stderr);
      return kExitUsage;
    }
    if (!o->source.empty()) {
      Fail("--source works only with --voice-typing");
      return kExitUsage;
    }
  }
  // Zero is taken by --help and --version, so "carry on" needs a negative value; main returns at
  // once on anything from 0 up.
  return -1;
}
