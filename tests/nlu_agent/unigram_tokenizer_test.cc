// The sentence encoder's tokenizer on a small hand-made vocabulary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unigram_tokenizer.h"

namespace {

using velmora::nlu::UnigramTokenizer;

// <s>=0 <pad>=1 </s>=2 <unk>=3, then pieces with their log probabilities.
std::string SmallTokenizer() {
  return R"({"model":{"type":"Unigram","unk_id":3,"vocab":[
    ["<s>",0.0],["<pad>",0.0],["</s>",0.0],["<unk>",0.0],
    ["\u2581",-2.0],["\u2581set",-3.0],["\u2581se",-4.0],["t",-4.0],["\u2581alarm",-3.0],["\u2581a",-2.5],
    ["larm",-6.0],["s",-2.0],["\u2581\ub0b4\uc77c",-3.0],["\ub0b4",-5.0]]}})";
}

std::vector<std::string> Pieces(const UnigramTokenizer &t, const std::vector<int64_t> &ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(t.Piece(id));
  return out;
}

TEST(UnigramTokenizer, SplitsEachWordIntoItsMostProbablePieces) {
  std::string error;
  auto t = UnigramTokenizer::Parse(SmallTokenizer(), &error);
  ASSERT_NE(t, nullptr) << error;
  const std::string mark = "\xe2\x96\x81";
  struct Case {
    std::string text;
    size_t max_tokens;
    std::vector<std::string> pieces;
    std::vector<size_t> word_starts;  // each word's first piece
  };
  const std::vector<Case> cases = {
      // "▁set" (-3) beats "▁se" + "t" (-8); "▁alarm" (-3) beats "▁a" + "larm" (-8.5).
      {"set alarms", 64, {"<s>", mark + "set", mark + "alarm", "s", "</s>"}, {1, 2}},
      {"alarms set", 64, {"<s>", mark + "alarm", "s", mark + "set", "</s>"}, {1, 3}},
      // White space of any kind and amount only separates words.
      {"  set\t alarm ", 64, {"<s>", mark + "set", mark + "alarm", "</s>"}, {1, 2}},
      // A run of characters no piece covers is one unknown piece; the
      // multi-byte word of the vocabulary is found whole.
      {"xyz set", 64, {"<s>", mark, "<unk>", mark + "set", "</s>"}, {1, 3}},
      {"\xeb\x82\xb4\xec\x9d\xbc set", 64, {"<s>", mark + "\xeb\x82\xb4\xec\x9d\xbc", mark + "set", "</s>"}, {1, 2}},
      {"", 64, {"<s>", "</s>"}, {}},
      // Words that do not fit whole are left out; <s> and </s> always stay.
      {"set alarms set", 5, {"<s>", mark + "set", mark + "alarm", "s", "</s>"}, {1, 2}},
      {"alarms", 3, {"<s>", "</s>"}, {}},
  };
  for (const Case &c : cases) {
    std::vector<size_t> starts = {99};
    EXPECT_EQ(Pieces(*t, t->Encode(c.text, c.max_tokens, &starts)), c.pieces) << c.text;
    EXPECT_EQ(starts, c.word_starts) << c.text;
    EXPECT_EQ(t->Encode(c.text, c.max_tokens), t->Encode(c.text, c.max_tokens, &starts)) << c.text;
  }
}

TEST(UnigramTokenizer, RefusesFilesThatAreNotUnigramModels) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"model":{"type":"WordPiece","unk_id":0,"vocab":[["<s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":9,"vocab":[["<s>",0.0],["</s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["</s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<s>",0.0],["</s>","x"]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<s>",0.0],["",-1.0],["</s>",0.0]]}})",
  };
  for (const std::string &text : bad) {
    std::string error;
    EXPECT_EQ(UnigramTokenizer::Parse(text, &error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
