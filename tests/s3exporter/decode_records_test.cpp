// Record blocks: records keep their order and content across block
// boundaries, whether taken whole, by ranges or dropped; and inventories
// large enough to fill several blocks decode in order.
#include "s3exporter/decode_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io/byte_source.h"
#include "s3exporter/decode.h"

namespace sdsync::s3 {
namespace {

// Long enough to live outside the string itself, so a record that is lost
// or destroyed twice shows under the sanitizers.
std::string LongName(size_t i) { return "device-with-a-long-name-" + std::to_string(i); }

void Fill(RecordBlocks& blocks, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Labels& l = blocks.Append();
    l.IP = std::to_string(i);
    l.Name = LongName(i);
  }
}

TEST(RecordBlocksTest, TakeKeepsEveryRecordInOrder) {
  for (size_t n : {0u, 1u, 512u, 513u, 16896u, 16897u, 40000u}) {
    SCOPED_TRACE(n);
    RecordBlocks blocks;
    Fill(blocks, n);
    ASSERT_EQ(blocks.size(), n);
    const std::vector<Labels> records = blocks.Take();
    ASSERT_EQ(records.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(records[i].IP, std::to_string(i));
      ASSERT_EQ(records[i].Name, LongName(i));
    }
    EXPECT_EQ(blocks.size(), 0u);
  }
}

TEST(RecordBlocksTest, TakeRangesAcrossBlocks) {
  RecordBlocks blocks;
  Fill(blocks, 40000);
  const std::vector<std::pair<size_t, size_t>> ranges = {{39990, 40000}, {500, 17000}, {0, 0}, {3, 4}};
  const std::vector<Labels> records = blocks.Take(ranges);
  std::vector<size_t> want;
  for (auto [first, last] : ranges)
    for (size_t i = first; i < last; ++i) want.push_back(i);
  ASSERT_EQ(records.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(records[k].IP, std::to_string(want[k]));
    ASSERT_EQ(records[k].Name, LongName(want[k]));
  }
}

// Beyond the count, only a sanitizer build can fail this: records leaked or
// freed twice when the blocks are dropped without a Take.
TEST(RecordBlocksTest, DroppedUntaken) {
  RecordBlocks blocks;
  Fill(blocks, 20000);
  EXPECT_EQ(blocks.size(), 20000u);
}

TEST(RecordBlocksTest, LargeInventoriesDecodeInOrder) {
  constexpr size_t kRows = 40000;
  std::string csv, json = "{\"a\": [";
  for (size_t i = 0; i < kRows; ++i) {
    csv += std::to_string(i) + "," + LongName(i) + ",z,t\n";
    json += (i ? ",{\"ip\":\"" : "{\"ip\":\"") + std::to_string(i) + "\",\"name\":\"" + LongName(i) + "\"}";
  }
  // A repeated name keeps its first place with its last value.
  json += "], \"b\": [{\"ip\":\"b\"}], \"a\": [{\"ip\":\"a-last\"}]}";

  io::StringSource csv_source(csv, 1000);
  const DecodedInventory from_csv = DecodeCSVInventory(csv_source);
  ASSERT_EQ(from_csv.value.size(), kRows);
  for (size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(from_csv.value[i].IP, std::to_string(i));
    ASSERT_EQ(from_csv.value[i].Name, LongName(i));
    ASSERT_EQ(from_csv.value[i].NotificationType, "t");
  }

  io::StringSource json_source(json, 1000);
  const DecodedInventory from_json = DecodeJSONInventory(json_source);
  ASSERT_EQ(from_json.value.size(), 2u);
  EXPECT_EQ(from_json.value[0].IP, "a-last");
  EXPECT_EQ(from_json.value[1].IP, "b");

  json.resize(json.size() - 40);  // cut short: the decoded records are dropped
  io::StringSource cut_source(json);
  EXPECT_FALSE(DecodeJSONInventory(cut_source).ok());
}

}  // namespace
}  // namespace sdsync::s3
