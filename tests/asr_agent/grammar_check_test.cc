// Grammars as people write them for PocketSphinx are accepted, each also
// usable by a decoder; what leaks or reaches outside the text (imports,
// tags) and what does not parse is refused before the engine's parser.
#include <string>

#include <gtest/gtest.h>

#include "model_catalog.h"
#include "engine_pool.h"
#include "engine_registry.h"
#include "pocketsphinx_engine.h"

namespace velmora {
namespace asr {
namespace {

TEST(GrammarCheck, AcceptsTheGrammarsWrittenForPocketSphinx) {
  const char *const accepted[] = {
      // The header as PocketSphinx's own examples write it.
      "#JSGF v1.0;\n"
      "grammar hello;\n"
      "public <greet> = (good morning | hello) (mother | father);\n",
      // A documentation comment before the name.
      "#JSGF V1.0;\n\n"
      "/**\n * JSGF grammar for the hello world example\n */\n\n"
      "grammar hello;\n\n"
      "public <greet> = (good morning | hello) ( mother | father );\n",
      // Header variants: encoding, locale.
      "#JSGF V1.0 UTF-8;\ngrammar g;\npublic <a> = yes | no;\n",
      "#JSGF V1.0 UTF-8 en;\ngrammar g;\npublic <a> = yes | no;\n",
      "#JSGF V1.0 ISO8859-1 en;\ngrammar g;\npublic <a> = yes | no;\n",
      // Line comments and several public rules.
      "#JSGF V1.0;\n"
      "grammar commands;\n"
      "// what the device understands\n"
      "public <lights> = turn (on | off) the lights; // a trailing comment\n"
      "public <music> = play [some] music;\n"
      "<digit> = one | two | three;\n"
      "public <call> = call <digit>+;\n",
      // Weights, whole and fractional.
      "#JSGF V1.0;\ngrammar answers;\npublic <answer> = /10/ yes | /1.5/ no | /0.5/ maybe;\n",
      // The special rules.
      "#JSGF V1.0;\ngrammar special;\npublic <door> = [please] (open | close <NULL>) the door;\n",
      // A package-qualified grammar name, repetition.
      "#JSGF V1.0;\ngrammar org.velmora.numbers;\npublic <number> = (oh | zero | one | two)* three;\n",
  };
  std::string error;
  const ModelSpec &english = PocketSphinxBuiltinEnglish();
  for (const char *text : accepted) {
    SCOPED_TRACE(text);
    error.clear();
    EXPECT_TRUE(CheckGrammar(text, &error)) << error;
    EXPECT_TRUE(CreateEngine(english, {"en-US", text}, &error) != nullptr) << error;
  }
}

TEST(GrammarCheck, RefusesWhatLeaksReachesOutsideOrDoesNotParse) {
  struct Case {
    const char *text;
    const char *why;  // in the error
  } refused[] = {
      {"#JSGF V1.0;\ngrammar g;\nimport <other.rule>;\npublic <a> = yes;\n", "import"},
      {"#JSGF V1.0;\ngrammar g;\nimport <other.*>;\npublic <a> = yes;\n", "import"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = yes {accept} | no {reject};\n", "tags"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = {start} yes;\n", "tags"},
      {"#JSGF;\ngrammar g;\npublic <a> = yes;\n", "version"},
      {"#JSGF 1.0;\ngrammar g;\npublic <a> = yes;\n", "version"},
      {"#JSGF V1.0;\ngrammar g;\n/* never closed\npublic <a> = yes;\n", "unterminated comment"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = yes;\n<a> = no;\n", "twice"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = /x/ yes;\n", "syntax"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = (yes | no;\n", "syntax"},
      {"#JSGF V1.0;\npublic <a> = yes;\n", "grammar NAME"},
      {"#JSGF V1.0;\ngrammar g;\npublic <a> = yes | <VOID> no;\n", "<VOID>"},  // the parser leaks it
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(CheckGrammar(c.text, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace asr
}  // namespace velmora
