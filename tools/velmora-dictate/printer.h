// The output: plain lines or one JSON object per result, partial results on
// one updating line when stdout is a terminal. Every write is checked: once
// one fails (a closed pipe, a full disk) nothing more is written and the
// failure callback runs, so the run ends instead of working for nobody.
#ifndef VELMORA_DICTATE_PRINTER_H
#define VELMORA_DICTATE_PRINTER_H

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class Printer {
 public:
  Printer(bool json, std::function<void()> on_failure);

  void Partial(const std::string &text);
  // A final text and the NLU agent's answer for it (asked false: not asked).
  // The answer's locale shows in the text output when it is not
  // asked_locale ("": always).
  void Result(const char *type, const std::string &text, const std::string &answer, bool asked,
              const char *no_intent = "not a command", const std::string &asked_locale = "");
  void ClearPartial();
  // What was recognised of an utterance that a failure or an interrupt cut
  // short (cause "error" or "interrupt"); nothing when text is empty.
  void Unfinished(const std::string &text, const char *cause);
  // Writes out what is buffered; false when any write failed.
  bool Flush();
  bool failed() const { return failed_; }

  // The NLU agent answers a command with a JSON object and anything else
  // with the plain utterance.
  static nlohmann::ordered_json ParseIntent(const std::string &answer);

 private:
  static std::string DescribeIntent(const nlohmann::ordered_json &intent, const std::string &asked_locale);
  static size_t TerminalWidth();
  void Emit(const nlohmann::ordered_json &o);
  void Write(const std::string &text);

  bool json_;
  bool tty_;
  bool partial_shown_ = false;
  bool failed_ = false;
  std::function<void()> on_failure_;
};

#endif
