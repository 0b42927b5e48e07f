// Writes the request and event tables of docs/agents.md from the protocol
// table (velmora_ai_protocol.def), or checks that they are those it writes.
//
//   velmora-protocol-docs --check docs/agents.md   exit 1 when a table differs
//   velmora-protocol-docs --write docs/agents.md   rewrite the tables in place
//
// Each table sits between the lines
//   <!-- protocol table: NAME -->
//   <!-- end of protocol table -->
// and everything between them is the program's.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "velmora_ai_protocol.h"

namespace {

namespace proto = velmora::protocol;

// One PROTOCOL_REQUEST row. The strings go into the Markdown cells as they stand, so the texts in
// the protocol table must fit a cell.
struct RequestRow {
  std::string ns, method;
  proto::MessageId call;
  std::string keys, effect, refusals;
};
struct EventRow {
  std::string ns, method, keys, when;  // method "" for one more line of the previous event
};
struct ValueRow {
  std::string value, doc;
};

struct Table {
  std::vector<RequestRow> requests;
  std::vector<EventRow> events;
  std::map<std::string, std::vector<ValueRow>> values;  // by "ns.Set"
};

Table Collect() {
  Table t;
  // Carried from row to row: PROTOCOL_EVENT_CASE names no namespace and PROTOCOL_VALUE no set, so
  // each takes that of the event or set before it. Such rows must follow the one they belong to.
  std::string event_ns, value_set;
#define PROTOCOL_REQUEST(ns, Id, method, call, keys, keys_doc, effect, refusals) \
  t.requests.push_back({#ns, method, proto::call, keys_doc, effect, refusals});
#define PROTOCOL_EVENT(ns, Id, method, keys, keys_doc, when) \
  event_ns = #ns;                                            \
  t.events.push_back({#ns, method, keys_doc, when});
#define PROTOCOL_EVENT_OF_REQUEST(ns, Id, keys, keys_doc, when) \
  event_ns = #ns;                                               \
  t.events.push_back({#ns, proto::ns::Request##Id::kMethod, keys_doc, when});
#define PROTOCOL_EVENT_CASE(keys_doc, when) t.events.push_back({event_ns, "", keys_doc, when});
// For asr and StreamingEvent this gives "asr.StreamingEvent", the form Generated() looks up.
#define PROTOCOL_VALUES(ns, Set, type, doc) value_set = #ns "." #Set;
// #value keeps the number as the table spells it. The set's entry is made by its first value.
#define PROTOCOL_VALUE(Id, value, doc) t.values[value_set].push_back({#value, doc});
#include "velmora_ai_protocol.def"
  return t;
}

std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

// kSend falls to the default and gets no mark. The leading space lets the result be appended
// straight to the quoted method.
std::string Invocation(proto::MessageId call) {
  switch (call) {
    case proto::kGet:
      return " (get)";
    case proto::kSendAsync:
    case proto::kSendData:
      return " (one-way)";
    default:
      return "";
  }
}

std::string RequestTable(const Table &t, const std::string &ns) {
  std::ostringstream out;
  const bool asr = ns == "asr";
  // Only asr has the Refusals column. The heading, the separator and the rows below must agree on
  // the number of cells.
  out << (asr ? "| \"method\" | Keys read | Effect | Refusals |\n|---|---|---|---|\n"
              : "| \"method\" | Keys | Reply |\n|---|---|---|\n");
  for (const RequestRow &r : t.requests) {
    if (r.ns != ns) continue;
    out << "| " << Quoted(r.method) << Invocation(r.call) << " | " << r.keys << " | " << r.effect;
    if (asr) out << " | " << r.refusals;
    out << " |\n";
  }
  return out.str();
}

std::string EventTable(const Table &t, const std::string &ns) {
  std::ostringstream out;
  out << "| \"method\" | Keys | When |\n|---|---|---|\n";
  for (const EventRow &e : t.events) {
    if (e.ns != ns) continue;
    // With an empty method the row begins "| | keys", so its first cell is blank and it reads as a
    // continuation of the event above.
    out << (e.method.empty() ? "|" : "| " + Quoted(e.method)) << " | " << e.keys << " | " << e.when << " |\n";
  }
  return out.str();
}

std::string ValueTable(const Table &t, const std::string &set) {
  std::ostringstream out;
  out << "| Code | Meaning |\n|---|---|\n";
  // at() throws for a set without an entry, so the name passed in must match one that Collect()
  // built.
  for (const ValueRow &v : t.values.at(set)) out << "| " << v.value << " | " << v.doc << " |\n";
  return out.str();
}

// The names are those in the marker lines. A new table needs an entry here and a marker pair in
// the document, since Regenerate() refuses either without the other.
std::map<std::string, std::string> Generated() {
  const Table t = Collect();
  return {
      {"asr requests", RequestTable(t, "asr")},
      {"asr streaming events", ValueTable(t, "asr.StreamingEvent")},
      {"asr events", EventTable(t, "asr")},
      {"nlu requests", RequestTable(t, "nlu")},
      {"nlu events", EventTable(t, "nlu")},
  };
}

constexpr char kBegin[] = "<!-- protocol table: ";
constexpr char kBeginEnd[] = " -->";
constexpr char kEnd[] = "<!-- end of protocol table -->";

// Replaces the body of every marked table with the generated one. Returns
// false, with why, when a table is unknown, unterminated or missing.
bool Regenerate(const std::string &text, std::string *out, std::vector<std::string> *stale, std::string *error) {
  const std::map<std::string, std::string> tables = Generated();
  std::map<std::string, bool> seen;
  std::istringstream in(text);
  std::ostringstream result;
  std::string line, name, body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      result << line << '\n';
      // This wraps around for a line shorter than kBeginEnd, but the size test below runs before
      // tail is used. For "nlu events" the marker has 35 characters, so tail is 31 and the name is
      // the 10 characters from 21.
      const size_t tail = line.size() - std::strlen(kBeginEnd);
      if (line.rfind(kBegin, 0) == 0 && line.size() > std::strlen(kBegin) + std::strlen(kBeginEnd) &&
          line.compare(tail, std::string::npos, kBeginEnd) == 0) {
        name = line.substr(std::strlen(kBegin), tail - std::strlen(kBegin));
        if (tables.count(name) == 0) {
          *error = "unknown protocol table \"" + name + "\"";
          return false;
        }
        inside = true;
        body.clear();
      }
      continue;
    }
    // Only the end line closes a table. If it is lost, the body runs on to the next table's end
    // line, taking in that table's begin line.
    if (line != kEnd) {
      body += line + '\n';
      continue;
    }
    const std::string &generated = tables.at(name);
    // Both texts end every line with '\n', so the comparison is exact, byte for byte.
    if (body != generated) stale->push_back(name);
    seen[name] = true;
    result << generated << line << '\n';
    inside = false;
  }
  if (inside) {
    *error = "protocol table \"" + name + "\" has no end line";
    return false;
  }
  for (const auto &entry : tables) {
    // operator[] adds false for a name that was never met.
    if (!seen[entry.first]) {
      *error = "no protocol table \"" + entry.first + "\"";
      return false;
    }
  }
  *out = result.str();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "--check") != 0 && std::strcmp(argv[1], "--write") != 0)) {
    std::fprintf(stderr, "usage: %s --check|--write AGENTS_MD\n", argv[0]);
    return 2;
  }
  const bool write = std::strcmp(argv[1], "--write") == 0;
  const char *path = argv[2];
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s: cannot read\n", path);
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();

  std::string regenerated, error;
  std::vector<std::string> stale;
  // Both modes pass through here, so a marker error returns before --write truncates the file.
  if (!Regenerate(text.str(), &regenerated, &stale, &error)) {
    std::fprintf(stderr, "%s: %s\n", path, error.c_str());
    return 1;
  }
  if (write) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << regenerated;
    return 0;
  }
  for (const std::string &name : stale)
    std::fprintf(stderr, "%s: the table \"%s\" is not the protocol table's\n", path, name.c_str());
  // Exit code 1 stands for stale tables or marker errors, 2 for wrong usage or an unreadable file.
  if (!stale.empty()) {
    std::fprintf(stderr, "regenerate with: %s --write %s\n", argv[0], path);
    return 1;
  }
  return 0;
}
