/*
 * Turns the argument vector into a filled Options or an exit code. ParseOptions walks the
 * arguments once, setting fields as it meets each option, and then, with the whole line known,
 * checks which combinations are allowed. A bad argument ends the run through BadUsage; --help and
 * --version end it through Written, which checks that their text got out. CanonicalLanguage serves
 * --language, its empty result marking a malformed tag.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

// Laid out for help2man: a usage line, a description, the options each on
// its own indented line, and the exit codes. The manual's other sections
// are in velmora-dictate.h2m.
void Usage(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]... FILE.wav\n"
          "  or:  %s --voice-typing [OPTION]... [FILE.wav]\n"
          "Recognise the speech in FILE.wav with the ASR agent of velmora-ai and print\n"
          "the text and the intent the NLU agent finds in it. A file longer than one\n"
          "utterance is recognised utterance after utterance, to its end.\n"
          "\n"
          "A long option's value is the next argument or follows an '=': --timeout=5.\n"
          "\n"
          "Options:\n"
          "  --language TAG       recognition language, any case (default en-US); also\n"
          "                       the NLU locale, except with --voice-typing\n"
          "  --realtime           stream the audio in real time, not as fast as possible\n"
          "  --voice-typing       use the voice-typing API: the ASR agent records itself\n"
          "  --source SOURCE      what the agent records from with --voice-typing: a WAV\n"
          "                       path or alsa:NAME (default: FILE.wav)\n"
          "  --grammar FILE.jsgf  recognise only the phrases of this JSGF grammar\n"
          "  --silence-detection  let the agent end an utterance after trailing silence\n"
          "  --timeout SECONDS    longest wait for a result beyond the length of the\n"
          "                       audio, per utterance: more than 0, at most %.0f\n"
          "                       (default 30; from alsa: no limit unless given)\n"
          "  --json               print one JSON object per line (see the manual)\n"
          "  --verbose            show the library's log lines on stderr\n"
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

// The exit code of --help or --version: their text is the output, so a
// failed write is the failure to report.
int Written() {
  // ferror also catches a write that failed earlier, when stdio emptied its buffer during the
  // printing. EIO is reported when errno holds nothing.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    Fail("cannot write the output: %s", strerror(errno ? errno : EIO));
    return kExitOutput;
  }
  return kExitOk;
}

// One line on what is wrong and one to the help: not the whole usage.
int BadUsage(const std::string &message) {
  // Passed as an argument, not as the format, since the message may quote user text with a percent
  // sign in it.
  Fail("%s", message.c_str());
  fprintf(stderr, "Try '%s --help' for more information.\n", g_program);
  return kExitUsage;
}

}  // namespace

std::string CanonicalLanguage(const std::string &tag) {
  std::string out;
  size_t part = 0;
  // start may equal the size, so a trailing separator as in "en-" gives an empty part and is
  // rejected, as is an empty tag.
  for (size_t start = 0; start <= tag.size(); ++part) {
    size_t end = tag.find_first_of("-_", start);
    if (end == std::string::npos) end = tag.size();
    std::string sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return "";
    for (char &c : sub) {
      // The casts keep bytes above 127 from reaching the ctype functions as negative values, which
      // would be undefined behaviour.
      if (!std::isalnum(static_cast<unsigned char>(c))) return "";
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Case depends on place and length: "ZH-hant-tw" becomes "zh", "Hant" and "TW". The first part
    // stays lower case whatever its length, and a later four-character part that begins with a
    // digit, such as 1996, is left as it is.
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
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as a file name, as does anything after "--".
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!o->file.empty()) return BadUsage("one audio file at a time, not also " + Printable(arg));
      o->file = arg;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // "--name=value" or "--name value".
    const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    // In --timeout=5 the '=' is at index 9, so name is "--timeout"; without one, npos makes name
    // the whole argument. Only the first '=' splits: --source=a=b gives the value a=b.
    const std::string name = arg.substr(0, eq);
    const bool takes_value = name == "--language" || name == "--source" || name == "--grammar" || name == "--timeout";
    // An '=' on an option without a value is an error either way; the list only decides whether
    // the message calls the option known.
    if (eq != std::string::npos && !takes_value) {
      if (name == "--help" || name == "--version" || name == "--realtime" || name == "--voice-typing" ||
          name == "--json" || name == "--silence-detection" || name == "--verbose")
        return BadUsage(Printable(name) + " takes no value");
      return BadUsage("unknown option " + Printable(name));
    }
    std::string v;
    if (takes_value) {
      if (eq != std::string::npos) {
        v = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so --source --json makes "--json" the
        // source. The increment keeps the loop from reading it again as an option.
        v = argv[++i];
      } else {
        return BadUsage(name + " needs a value");
      }
    }
    if (name == "-h" || name == "--help") {
      Usage(stdout);
      // Returns at once: later arguments are not looked at, but a bad one before this has already
      // ended the parse.
      return Written();
    } else if (name == "--version") {
      printf("%s %s\n", g_program, VELMORA_DICTATE_VERSION);
      return Written();
    } else if (name == "--realtime") {
      o->realtime = true;
    } else if (name == "--voice-typing") {
      o->voice_typing = true;
    } else if (name == "--json") {
      o->json = true;
    } else if (name == "--silence-detection") {
      o->silence_detection = true;
    } else if (name == "--verbose") {
      o->verbose = true;
    } else if (name == "--language") {
      o->language = CanonicalLanguage(v);
      if (o->language.empty()) return BadUsage("--language wants a language tag such as en-US, not \"" + Printable(v) + "\"");
    } else if (name == "--source") {
      if (v.empty()) return BadUsage("--source wants a WAV path or alsa:NAME");
      o->source = v;
    } else if (name == "--grammar") {
      if (v.empty()) return BadUsage("--grammar wants a file");
      o->grammar_file = v;
    } else if (name == "--timeout") {
      char *end = nullptr;
      errno = 0;
      double t = strtod(v.c_str(), &end);
      // errno catches a value out of range for a double, end == v.c_str() a text without a number,
      // and *end leftovers such as the "s" of "5s". Writing !(t > 0) instead of t <= 0 also turns
      // away NaN, and infinity fails the upper bound.
      if (errno != 0 || end == v.c_str() || *end != '\0' || !(t > 0) || t > kMaxTimeoutSeconds) {
        char range[64];
        snprintf(range, sizeof(range), "%.0f", kMaxTimeoutSeconds);
        return BadUsage("--timeout wants a number of seconds more than 0 and at most " + std::string(range) +
                        ", not \"" + Printable(v) + "\"");
      }
      o->timeout = t;
      o->timeout_text = v;
      // Tells an explicit 30 from the default 30.
      o->timeout_given = true;
    } else {
      return BadUsage("unknown option " + Printable(name));
    }
  }
  if (o->voice_typing) {
    if (o->file.empty() && o->source.empty()) {
      return BadUsage("--voice-typing needs FILE.wav or --source");
    }
    if (!o->grammar_file.empty()) {
      return BadUsage("--grammar works only without --voice-typing");
    }
    // Together with the first test, this leaves exactly one of the two set for voice typing.
    if (!o->file.empty() && !o->source.empty()) {
      return BadUsage("give FILE.wav or --source, not both");
    }
  } else {
    if (o->file.empty()) {
      return BadUsage("no audio file given");
    }
    if (!o->source.empty()) {
      return BadUsage("--source works only with --voice-typing");
    }
  }
  return -1;
}
