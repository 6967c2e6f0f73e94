// Protobuf varints and fields.
#include "auth/proto.h"

namespace talvoro::auth {
namespace {

// Reads a varint of at most ten bytes whose tenth byte is 0 or 1; false for
// an empty, truncated or overlong one.
bool readVarint(std::string_view data, size_t& pos, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const auto byte = static_cast<uint8_t>(data[pos++]);
    // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone. A larger value would lose
    // bits in the shift below, and a continuation bit here would mean an eleventh byte.
    if (i == 9 && byte > 1) return false;
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

base::Result<void> expectWire(const protoField& f, int wire, const char* message) {
  if (f.Wire != wire) return base::Error(message);
  return base::Ok();
}

base::Result<std::vector<protoField>> parseProtoFields(std::string_view data) {
  std::vector<protoField> fields;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = 0;
    if (!readVarint(data, pos, key)) return base::Error("invalid protobuf field key");
    protoField f;
    f.Number = key >> 3;
    f.Wire = static_cast<int>(key & 7);
    // Measured after the key, for the two fixed-size cases. The bytes case can't use it, because
    // reading the length moves pos again.
    const size_t left = data.size() - pos;
    switch (f.Wire) {
      case kWireVarint:
        if (!readVarint(data, pos, f.Varint)) return base::Error("invalid protobuf varint");
        break;
      case kWireFixed64:
        if (left < 8) return base::Error("invalid protobuf fixed64");
        f.Value = std::string(data.substr(pos, 8));
        pos += 8;
        break;
      case kWireBytes: {
        uint64_t length = 0;
        if (!readVarint(data, pos, length)) return base::Error("invalid protobuf length");
        // Compared by subtraction and before the cast: with a length near 2^64, pos + length would
        // wrap around and pass.
        if (length > data.size() - pos) return base::Error("protobuf field length exceeds payload");
        f.Value = std::string(data.substr(pos, static_cast<size_t>(length)));
        pos += static_cast<size_t>(length);
        break;
      }
      case kWireFixed32:
        if (left < 4) return base::Error("invalid protobuf fixed32");
        f.Value = std::string(data.substr(pos, 4));
        pos += 4;
        break;
      default:
        // Without a known size the reader can't find the next key, so it gives up on the whole
        // message.
        return base::Errorf("unsupported protobuf wire type: {}", f.Wire);
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

void appendVarint(std::string& out, uint64_t value) {
  // 300 goes out as 0xac (its low seven bits, 44, plus 0x80) and then 0x02. Zero skips the loop
  // and still gets its one byte below.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void appendVarintField(std::string& out, uint64_t number, uint64_t value) {
  appendVarint(out, number << 3 | kWireVarint);
  appendVarint(out, value);
}

void appendBytesField(std::string& out, uint64_t number, std::string_view bytes) {
  appendVarint(out, number << 3 | kWireBytes);
  // An empty value still writes its length of 0, so the field is present; callers that want it
  // absent must not call this.
  appendVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace talvoro::auth
