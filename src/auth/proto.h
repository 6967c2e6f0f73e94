// The protobuf wire format as the account RPC messages use it: varints and
// length-delimited fields written in ascending field order, and a reader
// that splits a message into its fields for the message parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::auth {

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

// One field as read: the number (key >> 3), the wire type (key & 7), the
// content of wire types 1, 2 and 5 (a copy), and the value of wire type 0.
struct protoField {
  uint64_t Number = 0;
  int Wire = 0;
  std::string Value;
  uint64_t Varint = 0;
  friend bool operator==(const protoField&, const protoField&) = default;
};

// Every field in order, duplicates and unknown numbers included. Errors:
// "invalid protobuf field key", "invalid protobuf varint",
// "invalid protobuf fixed64", "invalid protobuf length",
// "protobuf field length exceeds payload", "invalid protobuf fixed32",
// "unsupported protobuf wire type: N".
base::Result<std::vector<protoField>> parseProtoFields(std::string_view data);

// A field of an expected number must carry the wire type of its member;
// `message` is the error otherwise.
base::Result<void> expectWire(const protoField& f, int wire, const char* message);

// Base-128, least significant group first.
void appendVarint(std::string& out, uint64_t value);
// Key and varint value; signed values go in as their 64-bit two's
// complement (ten bytes for a negative number).
void appendVarintField(std::string& out, uint64_t number, uint64_t value);
// Key, length and bytes.
void appendBytesField(std::string& out, uint64_t number, std::string_view bytes);

// The low 32 bits of a varint as a signed value.
inline int32_t protoInt32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace talvoro::auth
