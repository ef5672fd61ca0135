#include "export/latest_list.h"

#include <memory>
#include <string>

namespace zt {

namespace {

std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
  return text;
}

}  // namespace

DatabaseState look_at_database(FileSystem& fs) {
  DatabaseState state;
  const std::vector<std::string> entries = fs.list();
  for (std::size_t i = 0; i < kDatabaseFiles.size(); ++i) {
    if (std::optional<std::string> name =
            find_entry(entries, kDatabaseFiles[i]))
      state.files[i] = fs.stat(*name);
  }
  return state;
}

bool same_files(const DatabaseState& a, const DatabaseState& b) {
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const std::optional<FileInfo>& x = a.files[i];
    const std::optional<FileInfo>& y = b.files[i];
    if (x.has_value() != y.has_value()) return false;
    if (x &&
        (x->id != y->id || x->size != y->size || x->modified != y->modified))
      return false;
  }
  return true;
}

LatestList read_latest_list(FileSystem& fs) {
  LatestList list;
  constexpr std::size_t kPiece = 1024 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  const std::vector<std::string> entries = fs.list();
  for (std::size_t i = 0; i < kDatabaseFiles.size(); ++i) {
    std::optional<std::string> name = find_entry(entries, kDatabaseFiles[i]);
    if (!name) continue;
    // Never through a link: the programs refuse a data file that is one.
    FileSystem::Handle h = fs.open(*name, OpenMode::kReadOnlyNoFollow);
    Checksum sum;
    std::uint64_t length = 0;
    try {
      fs.will_read_sequentially(h);
      for (;;) {
        std::size_t got = fs.read_at(h, length, buffer.get(), kPiece);
        sum.add(buffer.get(), got);
        if (kDatabaseFiles[i] == kLatestFile)
          list.latest.append(buffer.get(), got);
        length += got;
        if (got < kPiece) break;
      }
    } catch (...) {
      try {
        fs.close(h);
      } catch (const Failure&) {
      }
      throw;
    }
    fs.close(h);
    list.digests[i] = FileDigest{length, sum.value()};
  }
  return list;
}

void write_latest_list(const LatestList& list, Output& out) {
  std::string text = "{\"latest_list\":1,\"files\":{";
  for (std::size_t i = 0; i < kDatabaseFiles.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += kDatabaseFiles[i];
    text += "\":";
    const std::optional<FileDigest>& d = list.digests[i];
    if (!d) {
      text += "null";
      continue;
    }
    text += "{\"length\":" + std::to_string(d->length) + ",\"checksum\":\"" +
            hex(d->checksum) + "\"}";
  }
  text += "}}\n";
  const std::uint64_t reviews =
      list.digests[0] ? list.digests[0]->length / kReviewLength : 0;
  const std::string_view latest = list.latest;
  std::size_t at = 0;
  for (long long entry = 1; at < latest.size(); ++entry) {
    text += "{\"entry\":" + std::to_string(entry);
    if (latest.size() - at < static_cast<std::size_t>(kLatestLength)) {
      text += ",\"partial\":";
      append_json_string(text, latest.substr(at));
      text += "}\n";
      break;
    }
    std::string_view number =
        latest.substr(at + kLatestTextWidth, kLatestNumberWidth);
    text += ",\"text\":";
    append_json_string(text, latest.substr(at, kLatestTextWidth));
    text += ",\"number\":";
    append_json_string(text, number);
    text += ",\"record\":";
    // As zt-sort reads the field.
    long long record = text_number(number);
    if (record >= 1 && static_cast<std::uint64_t>(record) <= reviews)
      text += std::to_string(record);
    else
      text += "null";
    text += "}\n";
    at += kLatestLength;
    if (text.size() >= 256 * 1024) {
      out.write(text);
      text.clear();
    }
  }
  out.write(text);
  out.finish();
}

}  // namespace zt
