// DNS header checks, framing and the UDP size rules. Nothing here follows a
// compression pointer, so no input can make a walk loop: every step moves
// forward by at least one byte and stops at the end of the message.
#include "dnsproxy/message.h"

#include <algorithm>

namespace talvoro::dnsproxy {

namespace {

constexpr size_t kFail = std::string_view::npos;
constexpr uint16_t kTypeOPT = 41;
constexpr uint8_t kQRBit = 0x80;  // in byte 2
constexpr uint8_t kTCBit = 0x02;  // in byte 2

uint16_t be16(std::string_view msg, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[at]) << 8 | static_cast<uint8_t>(msg[at + 1]));
}

// The offset just past the name that starts at `at`, or kFail. A name is a
// run of labels (length below 64) ending with a zero byte or with a 2-byte
// compression pointer; lengths 64 to 191 and names running past the end
// are malformed.
size_t skipName(std::string_view msg, size_t at) {
  for (;;) {
    if (at >= msg.size()) return kFail;
    auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) return at + 1;
    if (len >= 192) return at + 2 <= msg.size() ? at + 2 : kFail;
    if (len >= 64) return kFail;
    at += 1 + len;
  }
}

// The offset just past the question that starts at `at`, or kFail.
size_t skipQuestion(std::string_view msg, size_t at) {
  at = skipName(msg, at);
  if (at == kFail || msg.size() - at < 4) return kFail;
  return at + 4;
}

struct Record {
  size_t end = kFail;
  uint16_t type = 0;
  uint16_t klass = 0;
};

// The resource record that starts at `at`; end is kFail when it is malformed.
Record readRecord(std::string_view msg, size_t at) {
  Record rr;
  at = skipName(msg, at);
  if (at == kFail || msg.size() - at < 10) return rr;
  rr.type = be16(msg, at);
  rr.klass = be16(msg, at + 2);
  size_t rdlength = be16(msg, at + 8);
  at += 10;
  if (msg.size() - at < rdlength) return rr;
  rr.end = at + rdlength;
  return rr;
}

}  // namespace

bool validQuery(std::string_view msg) {
  return msg.size() >= kHeaderSize && msg.size() <= kMaxMessageSize && (static_cast<uint8_t>(msg[2]) & kQRBit) == 0;
}

bool validResponse(std::string_view query, std::string_view answer) {
  return query.size() >= kHeaderSize && answer.size() >= kHeaderSize &&
         (static_cast<uint8_t>(answer[2]) & kQRBit) != 0 && answer.substr(0, 2) == query.substr(0, 2);
}

std::string rootQuery(uint16_t id) {
  // Header: ID, RD set, one question; then the root name (one zero byte),
  // type NS (2), class IN (1).
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                     0, 0, 2, 0, 1};
}

std::string frame(std::string_view msg) {
  std::string out;
  out.reserve(2 + msg.size());
  out.push_back(static_cast<char>(msg.size() >> 8));
  out.push_back(static_cast<char>(msg.size() & 0xFF));
  out.append(msg);
  return out;
}

size_t udpPayloadSize(std::string_view query) {
  if (query.size() < kHeaderSize) return kDefaultUDPPayload;
  const size_t questions = be16(query, 4);
  const size_t records = static_cast<size_t>(be16(query, 6)) + be16(query, 8);
  const size_t additional = be16(query, 10);
  size_t at = kHeaderSize;
  for (size_t i = 0; i < questions; ++i) {
    at = skipQuestion(query, at);
    if (at == kFail) return kDefaultUDPPayload;
  }
  for (size_t i = 0; i < records; ++i) {
    at = readRecord(query, at).end;
    if (at == kFail) return kDefaultUDPPayload;
  }
  bool found = false;
  size_t size = 0;
  for (size_t i = 0; i < additional; ++i) {
    Record rr = readRecord(query, at);
    if (rr.end == kFail) return kDefaultUDPPayload;
    if (rr.type == kTypeOPT) {
      found = true;
      size = rr.klass;
    }
    at = rr.end;
  }
  if (!found) return kDefaultUDPPayload;
  return std::clamp(size, kDefaultUDPPayload, kMaxUDPPayload);
}

std::string udpResponse(std::string answer, size_t limit) {
  if (answer.size() <= limit || answer.size() < kHeaderSize) return answer;
  const size_t questions = be16(answer, 4);
  size_t end = kHeaderSize;
  for (size_t i = 0; i < questions && end != kFail; ++i) end = skipQuestion(answer, end);
  const bool keep_questions = end != kFail && end <= limit;
  answer.resize(keep_questions ? end : kHeaderSize);
  answer[2] = static_cast<char>(static_cast<uint8_t>(answer[2]) | kTCBit);
  if (!keep_questions) answer[4] = answer[5] = 0;
  std::fill(answer.begin() + 6, answer.begin() + 12, '\0');
  return answer;
}

}  // namespace talvoro::dnsproxy
