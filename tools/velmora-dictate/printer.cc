/*
 * Turns recognition results into stdout output, either as one JSON object per line or as readable
 * text. Text mode on a terminal keeps a live partial line, which is erased before a final or
 * unfinished text is printed. Both forms end in one write step that flushes at once and remembers
 * the first failure.
 */
#include "printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "common.h"

Printer::Printer(bool json, std::function<void()> on_failure)
    : json_(json), tty_(isatty(STDOUT_FILENO) == 1), on_failure_(std::move(on_failure)) {}

void Printer::Write(const std::string &text) {
  if (failed_) return;
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
    // Set before the callback runs, so that output attempted from inside the callback returns at
    // once and the callback is not run again.
    failed_ = true;
    if (on_failure_) on_failure_();
  }
}

bool Printer::Flush() {
  // ferror also catches an error that stdio recorded earlier, even if this flush has nothing left
  // to write.
  if (!failed_ && (fflush(stdout) != 0 || ferror(stdout))) {
    failed_ = true;
    if (on_failure_) on_failure_();
  }
  return !failed_;
}

void Printer::Partial(const std::string &text) {
  if (json_) {
    Emit({{"type", "partial"}, {"final", false}, {"text", text}});
    return;
  }
  if (!tty_) return;
  std::string line = "... " + Printable(text);
  size_t width = TerminalWidth();
  // Keeps the tail, where the latest words are, and stays one short of the width: at 80, the 4
  // bytes of prefix and the last 75 make 79. A line that wrapped could not be erased by the
  // carriage return of the next write.
  if (line.size() >= width) line = "... " + line.substr(line.size() - (width - 5));
  Write("\r\033[K" + line);
  partial_shown_ = true;
}

void Printer::Result(const char *type, const std::string &text, const std::string &answer, bool asked,
                     const char *no_intent, const std::string &asked_locale) {
  ClearPartial();
  nlohmann::ordered_json intent = ParseIntent(answer);
  if (json_) {
    nlohmann::ordered_json o = {{"type", type}, {"text", text}, {"intent", intent}};
    // Without an intent the raw answer is passed on, so a JSON reader still sees what came back.
    if (asked && intent.is_null()) o["answer"] = answer;
    Emit(o);
    return;
  }
  std::string out = "text: " + (text.empty() ? std::string("(nothing recognised)") : Printable(text)) + "\n";
  if (!asked)
    out += "intent: (not looked up)\n";
  else if (intent.is_null())
    out += std::string("intent: none (") + no_intent + ")\n";
  else
    out += "intent: " + DescribeIntent(intent, asked_locale) + "\n";
  Write(out);
}

void Printer::Unfinished(const std::string &text, const char *cause) {
  // Comes before the empty check, so the live line goes away even when there is nothing to print.
  ClearPartial();
  if (text.empty()) return;
  if (json_)
    Emit({{"type", "partial"}, {"final", false}, {"text", text}, {"cause", cause}});
  else
    Write("text (partial, cut short by " + std::string(cause == std::string("interrupt") ? "an interrupt" : "an error") +
          "): " + Printable(text) + "\n");
}

void Printer::ClearPartial() {
  if (partial_shown_) {
    Write("\r\033[K");
    partial_shown_ = false;
  }
}

nlohmann::ordered_json Printer::ParseIntent(const std::string &answer) {
  if (answer.empty() || answer[0] != '{') return nullptr;
  // The parse is told not to throw: an answer such as "{oops" comes back discarded and turns into
  // null, which callers read as no intent.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

std::string Printer::DescribeIntent(const nlohmann::ordered_json &intent, const std::string &asked_locale) {
  std::ostringstream out;
  auto text = [](const nlohmann::ordered_json &v) {
    return v.is_string() ? Printable(v.get<std::string>()) : Printable(v.dump());
  };
  // A const object cannot gain a missing key through operator[], so each lookup is guarded by
  // contains. For example {"intent":"play","slots":{"room":"hall"},"confidence":0.914} gives: play
  // (room=hall), confidence 0.91.
  out << (intent.contains("intent") ? text(intent["intent"]) : std::string("(unnamed)"));
  if (intent.contains("slots") && intent["slots"].is_object() && !intent["slots"].empty()) {
    out << " (";
    bool first = true;
    for (auto it = intent["slots"].begin(); it != intent["slots"].end(); ++it) {
      out << (first ? "" : ", ") << Printable(it.key()) << "=" << text(it.value());
      first = false;
    }
    out << ")";
  }
  if (intent.contains("confidence") && intent["confidence"].is_number()) {
    char c[32];
    snprintf(c, sizeof(c), "%.2f", intent["confidence"].get<double>());
    out << ", confidence " << c;
  }
  // The locale the NLU agent answered in, when it is not the one asked for
  // (voice typing does not choose it).
  if (intent.contains("locale") && intent["locale"].is_string() && intent["locale"] != asked_locale)
    out << ", locale " << text(intent["locale"]);
  return out.str();
}

size_t Printer::TerminalWidth() {
  struct winsize ws;
  // Partial subtracts 5 from this unsigned width, so very narrow or zero widths fall back to 80.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

void Printer::Emit(const nlohmann::ordered_json &o) {
  // Invalid UTF-8 from a peer is replaced, not thrown on.
  Write(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}
