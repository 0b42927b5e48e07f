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
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      // "▁set" (-3) beats "▁se" + "t" (-8); "▁alarm" (-3) beats "▁a" + "larm" (-8.5).
      {"set alarms", {"<s>", mark + "set", mark + "alarm", "s", "</s>"}},
      // White space of any kind and amount only separates words.
      {"  set\t alarm ", {"<s>", mark + "set", mark + "alarm", "</s>"}},
      // A run of characters no piece covers is one unknown piece; the
      // multi-byte word of the vocabulary is found whole.
      {"set xyz", {"<s>", mark + "set", mark, "<unk>", "</s>"}},
      {"\xeb\x82\xb4\xec\x9d\xbc set", {"<s>", mark + "\xeb\x82\xb4\xec\x9d\xbc", mark + "set", "</s>"}},
      {"", {"<s>", "</s>"}},
  };
  for (const Case &c : cases) EXPECT_EQ(Pieces(*t, t->Encode(c.text, 64)), c.pieces) << c.text;
  // Words that do not fit whole are left out; <s> and </s> always stay.
  EXPECT_EQ(Pieces(*t, t->Encode("set alarms set", 5)),
            (std::vector<std::string>{"<s>", mark + "set", mark + "alarm", "s", "</s>"}));
  EXPECT_EQ(Pieces(*t, t->Encode("alarms", 3)), (std::vector<std::string>{"<s>", "</s>"}));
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
