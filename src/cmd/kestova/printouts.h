// How kestova prints a daemon reply: lines of a key, ": " and a value, in a
// fixed order, so that people and scripts can read them alike; or, with
// -json, the reply as the daemon wrote it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "base/json.h"
#include "base/text_out.h"
#include "cmd/kestova/cli.h"
#include "ipc/protocol.h"

namespace talvoro::kestova {

// A daemon reply as the daemon wrote it, except that the access session id
// (a credential) is redacted as printAccessSession shows it.
base::Json redactedReply(base::Json raw);

// `value` on one line, or indented by two spaces when `format` is pretty,
// then a line feed.
void printJson(base::TextWriter& out, const base::Json& value, const OutputFormat& format);

// The result of a command that is not a daemon reply: key: value lines as
// they come, or with -json the same keys, in the same order, gathered into
// one object that Finish writes. Numbers and true/false stay JSON numbers
// and booleans.
class ResultPrinter {
 public:
  ResultPrinter(base::TextWriter& out, const OutputFormat& format) : out_(out), format_(format) {}

  // A line of its own ("login stored"); "message" in JSON.
  void Message(std::string_view text);
  void Line(std::string_view key, std::string_view value);
  void Line(std::string_view key, const char* value) { Line(key, std::string_view(value)); }
  void Line(std::string_view key, int64_t value);
  void Line(std::string_view key, bool value);
  // JSON only: a member with no line form of its own, such as a whole
  // daemon reply or a list.
  void Member(std::string_view key, base::Json value);
  bool json() const { return format_.json; }
  // Writes the gathered object (JSON) and flushes.
  void Finish();

 private:
  base::TextWriter& out_;
  OutputFormat format_;
  base::Json object_ = base::Json::object();
};

// The message, then plan, doctor, access session, access logout and status,
// whichever the reply carries.
void printResponse(base::TextWriter& out, const ipc::Response& reply);
inline void printResponse(std::ostream& out, const ipc::Response& reply) {
  base::TextWriter writer(out);
  printResponse(writer, reply);
}

void printPlan(base::TextWriter& out, const ipc::Plan& plan);
void printDoctor(base::TextWriter& out, const ipc::Doctor& doctor);
void printAccessSession(base::TextWriter& out, const ipc::AccessSession& session);
void printStatus(base::TextWriter& out, const ipc::Status& status);

}  // namespace talvoro::kestova
