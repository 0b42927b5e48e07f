/*
 * Turns phrases into speech files for the tests and scores what a recogniser made of them.
 * Synthesize runs espeak-ng and sox through the shell, writes into a scratch folder shared by the
 * whole process, and remembers each path so that a repeated request costs nothing. ReadWav loads
 * such a file, and WordErrorRate compares the recognised texts with the spoken ones by position.
 */
#include "speech_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace asrtest {

const std::vector<std::string> kPhrases = {
    "turn on the kitchen light",
    "turn off the bedroom light",
    "open the front door",
    "close the window",
    "play some music",
    "stop the music",
    "what time is it",
    "set an alarm for seven",
    "call my mother",
    "volume up",
    "show me the weather",
    "go to the next page",
};

std::string CommandGrammar() {
  std::string g = "#JSGF V1.0;\ngrammar commands;\npublic <command> = ";
  for (size_t i = 0; i < kPhrases.size(); ++i) g += (i ? " | " : "") + kPhrases[i];
  return g + ";\n";
}

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp replaces the X's in place, so this must be a writable array. If it fails, dir stays
    // empty and the destructor removes nothing.
    char pattern[] = "/tmp/asrtest-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string Quote(const std::string &s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes: close, add an escaped one, reopen, so
  // it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// The recogniser of these tests, and the agent they launch, dictate with the
// domain language model of this build.
const bool kDomainModelOfTheBuild = setenv("VELMORA_ASR_DOMAIN_LM", VELMORA_ASR_DOMAIN_LM_BUILT, 1) == 0;

const std::string &ScratchDir() {
  static Scratch scratch;
  return scratch.dir;
}

std::string Synthesize(const std::string &text, int rate, int channels) {
  static std::map<std::string, std::string> cache;
  const std::string key = text + "|" + std::to_string(rate) + "|" + std::to_string(channels);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  // Numbered by the entries cached so far; a failed synthesis adds none, so the next attempt
  // reuses its number.
  const std::string base = ScratchDir() + "/s" + std::to_string(cache.size());
  const std::string raw = base + "-espeak.wav", out = base + ".wav";
  const std::string cmd = "espeak-ng -v en-us+klatt -s 150 -w " + Quote(raw) + " " + Quote(text) + " && sox -R " +
                          Quote(raw) + " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                          " -b 16 -e signed-integer " + Quote(out);
  if (system(cmd.c_str()) != 0) return "";
  cache[key] = out;
  return out;
}

Audio ReadWav(const std::string &path) {
  Audio audio;
  std::string error;
  return vtest::ReadWav(path, &audio, &error) ? audio : Audio();
}

double WordErrorRate(const std::vector<std::string> &references, const std::vector<std::string> &hypotheses) {
  size_t errors = 0, words = 0;
  for (size_t k = 0; k < references.size(); ++k) {
    std::vector<std::string> r = Words(references[k]);
    // A missing hypothesis counts every reference word as deleted; hypotheses beyond the
    // references are ignored.
    std::vector<std::string> h = Words(k < hypotheses.size() ? hypotheses[k] : "");
    // Two rows of the edit distance table suffice: "a b c d" against "a x c" ends at 2, a rate of
    // 2 / 4 = 0.5.
    std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= r.size(); ++i) {
      cur[0] = i;
      for (size_t j = 1; j <= h.size(); ++j)
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
      prev.swap(cur);
    }
    // After the swap prev holds the last finished row; for an empty reference it is still row 0,
    // counting each hypothesis word as an insertion.
    errors += prev[h.size()];
    words += r.size();
  }
  return words ? static_cast<double>(errors) / words : 0.0;
}

}  // namespace asrtest
