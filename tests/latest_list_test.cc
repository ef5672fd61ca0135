// zt-export --latest: the whole latest list with the files' lengths and
// checksums, as zt-import reads it back.
#include "export/latest_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/records.h"
#include "tests/test_support.h"

namespace zt {
namespace {

using namespace test_support;
using ::testing::ElementsAre;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string hex_checksum(const std::string& bytes) {
  Checksum sum;
  sum.add(bytes);
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  std::uint64_t value = sum.value();
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
  return text;
}

TEST(LatestList, EveryEntryAsStoredWithTheFilesItWasTakenFrom) {
  MemoryFileSystem fs;
  const std::string review(2 * kReviewLength, 'r');
  fs.put("REVIEW.ZTF", review);
  fs.put("TITLE.ZTF", "AAAAAAAABBBBBBBB");
  // Eleven entries: each form a number field takes, one past the tenth, and
  // a partial one; INDEX.ZTF is not there.
  std::string latest = latest_entry(2, "two") + latest_entry(" 1   ", "left") +
                       latest_entry("abcde", "none") +
                       latest_entry(3, "past the reviews") +
                       latest_entry("    0", "zero");
  for (int e = 6; e <= 11; ++e) latest += latest_entry(1, "more");
  latest += "Old";
  fs.put("LATEST.ZTF", latest);
  MemoryOutput out;
  write_latest_list(read_latest_list(fs), out);
  ASSERT_TRUE(out.finished());
  std::vector<std::string> lines = lines_of(out.bytes());
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(
      lines[0],
      "{\"latest_list\":1,\"files\":{\"REVIEW.ZTF\":{\"length\":2374,"
      "\"checksum\":\"" +
          hex_checksum(review) +
          "\"},\"INDEX.ZTF\":null,\"TITLE.ZTF\":{\"length\":16,"
          "\"checksum\":\"" +
          hex_checksum("AAAAAAAABBBBBBBB") +
          "\"},\"LATEST.ZTF\":{\"length\":" + std::to_string(latest.size()) +
          ",\"checksum\":\"" + hex_checksum(latest) + "\"}}}");
  auto entry = [](int e, const std::string& text, const std::string& number,
                  const std::string& record) {
    return "{\"entry\":" + std::to_string(e) + ",\"text\":\"" +
           padded(text, kLatestTextWidth) + "\",\"number\":\"" + number +
           "\",\"record\":" + record + "}";
  };
  EXPECT_EQ(lines[1], entry(1, "two", "    2", "2"));
  EXPECT_EQ(lines[2], entry(2, "left", " 1   ", "1"));
  EXPECT_EQ(lines[3], entry(3, "none", "abcde", "null"));
  EXPECT_EQ(lines[4], entry(4, "past the reviews", "    3", "null"));
  EXPECT_EQ(lines[5], entry(5, "zero", "    0", "null"));
  EXPECT_EQ(lines[11], entry(11, "more", "    1", "1"));
  EXPECT_EQ(lines[12], "{\"entry\":12,\"partial\":\"Old\"}");
}

TEST(LatestList, AFileWrittenSinceItWasLookedAtIsSeen) {
  MemoryFileSystem fs = current_database();
  const DatabaseState before = look_at_database(fs);
  EXPECT_TRUE(same_files(before, look_at_database(fs)));
  fs.write_elsewhere("INDEX.ZTF", 0, "x");
  EXPECT_FALSE(same_files(before, look_at_database(fs)));
  MemoryFileSystem gone = current_database();
  const DatabaseState all = look_at_database(gone);
  gone.remove("LATEST.ZTF");
  EXPECT_FALSE(same_files(all, look_at_database(gone)));
}

}  // namespace
}  // namespace zt
