// Event-stream decoding against the public vectors: every positive decodes to
// its description in any chunking, every negative fails without waiting.
#include "platform/aws/eventstream.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <zlib.h>

#include <vector>

#include "tests/support/support.h"

namespace sdsync::aws {
namespace {

using testing::ReadFile;

// The trailing slash is part of the value, because the tests append relative names to it directly.
const std::string kData = std::string(SDSYNC_SOURCE_DIR) + "/tests/data/aws/";

// Three input bytes become four characters, and a rest of one or two bytes is padded with "=". For
// "a" (0x61), v is 0x610000, whose top two groups of six bits are 24 and 16, giving "YQ==".
std::string Base64(std::string_view in) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, since the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts come before widening: where char is signed, a byte such as 0xE9 would
    // otherwise extend to 0xFFFFFFE9 and overwrite its neighbours' bits.
    const uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t{uint8_t(in[i])} << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two left bytes fill 16 of the 18 bits that three characters carry; the low two stay zero.
    // "ab" gives v = 0x616200, groups 24, 22 and 8, so "YWI=".
    const uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Feeds data in pieces of step bytes (0: all at once) and collects messages.
std::vector<EventMessage> Decode(const std::string& data, size_t step, Error* error, bool* partial = nullptr) {
  EventStreamDecoder d;
  std::vector<EventMessage> out;
  size_t i = 0;
  // The body runs once even for empty data, so *error is always assigned.
  do {
    // The last piece is cut to what is left: 10 bytes in steps of 3 go in as 3, 3, 3 and 1. With
    // step 0 the first piece is everything and the loop ends after it.
    size_t n = step == 0 ? data.size() : std::min(step, data.size() - i);
    *error = d.Feed(std::string_view(data).substr(i, n));
    i += n;
    // The loop below passes m back to Pop after moving from it, so it relies on Pop to set the
    // fields afresh.
    EventMessage m;
    while (d.Pop(&m)) out.push_back(std::move(m));
    // Checked after popping, so messages the decoder still hands out on a failing feed are kept.
    // The rest of the data is then not fed.
    if (*error) break;
  } while (i < data.size());
  // Also reached after an error, so the caller gets the decoder's state at the point where feeding
  // stopped.
  if (partial) *partial = d.Partial();
  return out;
}

// A compact text of a message, to compare decodings of different chunkings.
std::string Describe(const EventMessage& m) {
  // The two CRCs are not part of the text; only lengths, headers in order and payload are
  // compared.
  std::string s = std::to_string(m.total_length) + "/" + std::to_string(m.headers_length) + ":";
  for (const auto& h : m.headers)
    s += h.name + "=" + std::to_string(int(h.type)) + "," + std::to_string(h.number) + "," + Base64(h.bytes) + ";";
  return s + Base64(m.payload);
}

TEST(EventStream, AwsSdkGoPositivesMatchTheirDescription) {
  const char* cases[] = {"all_headers", "empty_message", "int32_header", "payload_no_headers",
                         "payload_one_str_header"};
  for (const char* name : cases) {
    std::string bytes = ReadFile(kData + "eventstream/aws-sdk-go/encoded/positive/" + name);
    rapidjson::Document want;
    // Parse copies the strings into the document, so the temporary file text may go away after
    // this statement.
    want.Parse(ReadFile(kData + "eventstream/aws-sdk-go/decoded/positive/" + name).c_str());
    ASSERT_FALSE(want.HasParseError()) << name;
    Error err;
    auto msgs = Decode(bytes, 0, &err);
    ASSERT_FALSE(err) << name << ": " << err.message();
    ASSERT_EQ(msgs.size(), 1u) << name;
    const EventMessage& m = msgs[0];
    EXPECT_EQ(m.total_length, want["total_length"].GetUint()) << name;
    EXPECT_EQ(m.headers_length, want["headers_length"].GetUint()) << name;
    // The description holds the CRCs as signed 32-bit numbers, so a CRC with its top bit set is
    // negative there: 0xFFFFFFFF would be -1.
    EXPECT_EQ(int32_t(m.prelude_crc), want["prelude_crc"].GetInt()) << name;
    EXPECT_EQ(int32_t(m.message_crc), want["message_crc"].GetInt()) << name;
    EXPECT_EQ(Base64(m.payload), want["payload"].GetString()) << name;
    const auto& hs = want["headers"].GetArray();
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(m.headers.size(), hs.Size()) << name;
    for (rapidjson::SizeType i = 0; i < hs.Size(); ++i) {
      const auto& h = m.headers[i];
      std::string where = std::string(name) + " header " + h.name;
      EXPECT_EQ(h.name, hs[i]["name"].GetString()) << where;
      EXPECT_EQ(int(h.type), hs[i]["type"].GetInt()) << where;
      const auto& v = hs[i]["value"];
      // The kind of the JSON value picks the field to compare: booleans and integers are in
      // number, with true as 1, and everything else is in bytes, which the description gives as
      // Base64.
      if (v.IsBool()) {
        EXPECT_EQ(h.number, v.GetBool() ? 1 : 0) << where;
      } else if (v.IsInt64()) {
        EXPECT_EQ(h.number, v.GetInt64()) << where;
      } else {
        EXPECT_EQ(Base64(h.bytes), v.GetString()) << where;
      }
    }
  }
}

TEST(EventStream, EveryPositiveDecodesAlikeInAnyChunking) {
  const char* files[] = {
      "eventstream/aws-sdk-go/encoded/positive/all_headers",
      "eventstream/aws-sdk-go/encoded/positive/empty_message",
      "eventstream/smithy-rs/valid_with_all_headers_and_payload",
      "eventstream/smithy-rs/valid_no_headers",
      "eventstream/smithy-rs/valid_empty_payload",
      "eventstream/botocore/all_header_types.bin",
      "eventstream/botocore/error_event_message.bin",
      "s3select/response-stream.bin",
  };
  for (const char* f : files) {
    std::string bytes = ReadFile(kData + f);
    Error err;
    // The decoding in one piece is the reference that each chunked decoding is compared with.
    auto whole = Decode(bytes, 0, &err);
    ASSERT_FALSE(err) << f << ": " << err.message();
    ASSERT_FALSE(whole.empty()) << f;
    // Step 1 puts a cut between every two bytes; step 13 ends the first piece one byte past the
    // 12-byte prelude.
    for (size_t step : {1u, 2u, 3u, 7u, 13u, 64u}) {
      // Starts as true, so the check below passes only if Decode really stored false.
      bool partial = true;
      auto pieces = Decode(bytes, step, &err, &partial);
      ASSERT_FALSE(err) << f << " step " << step;
      EXPECT_FALSE(partial) << f << " step " << step;
      ASSERT_EQ(pieces.size(), whole.size()) << f << " step " << step;
      for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(Describe(pieces[i]), Describe(whole[i])) << f;
    }
  }
}

TEST(EventStream, HeaderValuesAreSignExtendedAndTyped) {
  struct Case {
    const char* file;
    HeaderType type;
    int64_t number;
  };
  // A value of -1 shows a missing sign extension: a one-byte 0xFF would come out as 255 and a
  // two-byte 0xFFFF as 65535.
  const Case cases[] = {
      {"botocore/int8_header.bin", HeaderType::kByte, -1},
      {"botocore/int16_header.bin", HeaderType::kShort, -1},
      {"botocore/int64_header.bin", HeaderType::kLong, -1},
  };
  for (const Case& c : cases) {
    Error err;
    auto msgs = Decode(ReadFile(kData + "eventstream/" + c.file), 0, &err);
    ASSERT_FALSE(err) << c.file;
    ASSERT_EQ(msgs.size(), 1u) << c.file;
    ASSERT_EQ(msgs[0].headers.size(), 1u) << c.file;
    EXPECT_EQ(msgs[0].headers[0].type, c.type) << c.file;
    EXPECT_EQ(msgs[0].headers[0].number, c.number) << c.file;
  }
  // smithy-rs: timestamp header 5,000,000 s in ms, uuid of 16 bytes.
  Error err;
  auto msgs = Decode(ReadFile(kData + "eventstream/smithy-rs/valid_with_all_headers_and_payload"), 0, &err);
  ASSERT_EQ(msgs.size(), 1u);
  // Both start as false, so a header that is absent fails the test just like one with a wrong
  // value.
  bool saw_time = false, saw_uuid = false;
  for (const auto& h : msgs[0].headers) {
    // 5,000,000 s are 5,000,000,000 ms, more than 32 bits can hold, so this also checks that the
    // value is not cut to 32 bits.
    if (h.type == HeaderType::kTimestamp) saw_time = h.number == 5000000000;
    if (h.type == HeaderType::kUuid) saw_uuid = h.bytes.size() == 16;
  }
  EXPECT_TRUE(saw_time);
  EXPECT_TRUE(saw_uuid);
  EXPECT_EQ(msgs[0].payload, "some payload");
}

TEST(EventStream, FrameSplitInsideAnInt32Header) {
  EventStreamDecoder d;
  // An unfinished frame is not an error. Only Partial tells it apart from having no data left.
  EXPECT_FALSE(d.Feed(ReadFile(kData + "eventstream/botocore/split_int32_header.chunk1.bin")));
  EventMessage m;
  EXPECT_FALSE(d.Pop(&m));
  EXPECT_TRUE(d.Partial());
  // The string with the first chunk is gone by now, so the frame completes only if the decoder
  // kept its own copy of those bytes.
  EXPECT_FALSE(d.Feed(ReadFile(kData + "eventstream/botocore/split_int32_header.chunk2.bin")));
  ASSERT_TRUE(d.Pop(&m));
  ASSERT_EQ(m.headers.size(), 1u);
  EXPECT_EQ(m.headers[0].type, HeaderType::kInt);
  EXPECT_FALSE(d.Partial());
}

TEST(EventStream, NegativesFailWithoutWaitingForMoreBytes) {
  struct Case {
    const char* file;
    const char* error;  // a part of the error text
  };
  // Damaged lengths are caught by the prelude CRC, damaged headers or payload by the CRC of the
  // whole message. An empty text is found in any string, so those rows check only that decoding
  // fails.
  const Case cases[] = {
      {"aws-sdk-go/encoded/negative/corrupted_length", "prelude CRC"},
      {"aws-sdk-go/encoded/negative/corrupted_header_len", "prelude CRC"},
      {"aws-sdk-go/encoded/negative/corrupted_headers", "message CRC"},
      {"aws-sdk-go/encoded/negative/corrupted_payload", "message CRC"},
      {"smithy-rs/invalid_prelude_checksum", "prelude CRC"},
      {"smithy-rs/invalid_message_checksum", "message CRC"},
      {"smithy-rs/invalid_headers_length", ""},
      {"smithy-rs/invalid_header_value_type", ""},
      {"smithy-rs/invalid_header_name_length", ""},
      {"smithy-rs/invalid_header_string_value_length", ""},
      {"smithy-rs/invalid_header_string_length_cut_off", ""},
      {"smithy-rs/invalid_header_name_length_too_long", ""},
      {"botocore/negative_total_length_huge.bin", ""},
      {"botocore/negative_headers_length_huge.bin", ""},
      {"botocore/negative_duplicate_header.bin", "duplicate header"},
  };
  for (const Case& c : cases) {
    // Nothing follows the file's own bytes, so a decoder that waited for more would leave err
    // unset and fail the check, whether fed at once or byte by byte.
    for (size_t step : {0u, 1u}) {
      Error err;
      Decode(ReadFile(kData + "eventstream/" + c.file), step, &err);
      ASSERT_TRUE(err) << c.file << " step " << step;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.file << ": " << err.message();
    }
  }
}

TEST(EventStream, OversizeFrameWithAValidPreludeIsRefusedAtOnce) {
  // One byte over 16 MiB, and a length near the top of 32 bits, where adding even a small number
  // would wrap.
  for (uint32_t total : {16u * 1024 * 1024 + 1, 0xFFFFFFF0u}) {
    // Layout: total length in bytes 0 to 3, headers length in 4 to 7, left at zero, and the
    // prelude CRC in 8 to 11.
    std::string prelude(12, '\0');
    // Most significant byte first: 16 MiB + 1 is 0x01000001 and is stored as 01 00 00 01.
    for (size_t i = 0; i < 4; ++i) prelude[i] = static_cast<char>(total >> (24 - 8 * i));
    // Covers only the two lengths. It has to be right, or the checksum would be reported instead
    // of the size.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(prelude.data()), 8));
    for (size_t i = 0; i < 4; ++i) prelude[8 + i] = static_cast<char>(crc >> (24 - 8 * i));
    EventStreamDecoder d;
    // Only the 12 prelude bytes are fed, so an error here shows that the length is refused before
    // any of the body arrives.
    Error err = d.Feed(prelude);
    ASSERT_TRUE(err) << total;
    EXPECT_NE(err.message().find("exceeds the limit"), std::string::npos) << err.message();
  }
}

// The header checks behind a CRC: the smithy-rs files also carry a wrong
// message CRC, so it is recomputed here to reach the header validation.
TEST(EventStream, MalformedHeadersBehindAValidCrc) {
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"invalid_header_value_type", "unknown header value type 96"},
      {"invalid_header_name_length", "header"},
      {"invalid_header_string_value_length", "header"},
  };
  for (const Case& c : cases) {
    std::string bytes = ReadFile(kData + "eventstream/smithy-rs/" + c.file);
    const uint32_t total = uint32_t{uint8_t(bytes[0])} << 24 | uint32_t{uint8_t(bytes[1])} << 16 |
                           uint32_t{uint8_t(bytes[2])} << 8 | uint8_t(bytes[3]);
    // Guards the writes below, which place the CRC at total - 4 and would miss the end of the
    // string if the lengths differed.
    ASSERT_EQ(total, bytes.size()) << c.file;
    // The message CRC covers everything before its own four bytes, prelude and prelude CRC
    // included.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), total - 4));
    for (uint32_t i = 0; i < 4; ++i) bytes[total - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    Error err;
    Decode(bytes, 0, &err);
    ASSERT_TRUE(err) << c.file;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.file << ": " << err.message();
  }
}

TEST(EventStream, SelectResponseInItsRecordedChunks) {
  EventStreamDecoder d;
  ASSERT_FALSE(d.Feed(ReadFile(kData + "s3select/response.chunk1.bin")));
  EventMessage m;
  ASSERT_TRUE(d.Pop(&m));
  EXPECT_EQ(m.Header(":event-type"), "Records");
  EXPECT_EQ(m.Header(":message-type"), "event");
  EXPECT_EQ(m.payload, ReadFile(kData + "s3select/records-payload.csv"));
  // The first chunk ends exactly with the Records message, so there is nothing more to pop.
  EXPECT_FALSE(d.Pop(&m));
  ASSERT_FALSE(d.Feed(ReadFile(kData + "s3select/response.chunk2.bin")));
  // One feed completed two messages, which is why callers have to pop until Pop returns false.
  ASSERT_TRUE(d.Pop(&m));
  EXPECT_EQ(m.Header(":event-type"), "Stats");
  ASSERT_TRUE(d.Pop(&m));
  EXPECT_EQ(m.Header(":event-type"), "End");
  EXPECT_FALSE(d.Pop(&m));
  EXPECT_FALSE(d.Partial());

  // Cut before the End message: the decoder holds a partial frame.
  std::string all = ReadFile(kData + "s3select/response-stream.bin");
  Error err;
  bool partial = false;
  // A frame has at least 16 bytes, 12 of prelude and 4 of CRC, so cutting 10 damages only the last
  // one and leaves Records and Stats whole.
  auto msgs = Decode(all.substr(0, all.size() - 10), 0, &err, &partial);
  // The decoder does not treat missing bytes as an error; a caller at the end of its input has to
  // ask Partial.
  EXPECT_FALSE(err);
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(partial);

  // An error reported by the service is a well-formed message, so it is decoded like others and
  // recognised by its headers.
  msgs = Decode(ReadFile(kData + "eventstream/botocore/error_event_message.bin"), 0, &err);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Header(":message-type"), "error");
  EXPECT_EQ(msgs[0].Header(":error-code"), "code");
  EXPECT_EQ(msgs[0].Header(":error-message"), "message");
}

TEST(EventStream, FaultIsStickyAndStopsDelivery) {
  std::string good = ReadFile(kData + "s3select/response.chunk1.bin");
  std::string bad = good;
  // Flips one bit in the last byte, which belongs to the message CRC, so lengths, headers and
  // payload stay as they were.
  bad[bad.size() - 1] ^= 1;
  EventStreamDecoder d;
  // The intact frame behind the broken one is in the same feed and still must not be delivered.
  EXPECT_TRUE(d.Feed(bad + good));
  EventMessage m;
  EXPECT_FALSE(d.Pop(&m));
  // Even an intact frame fed on its own gets the error now; the decoder does not look for a new
  // start.
  EXPECT_TRUE(d.Feed(good));
  EXPECT_FALSE(d.Pop(&m));
}

}  // namespace
}  // namespace sdsync::aws
