#include "tools/file_tools.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/app.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tools/base64.h"
#include "tools/expand_path.h"
#include "tools/path_rules.h"
#include "tools/text_decoding.h"

namespace vk {

namespace {

constexpr const char* missingPath = "thiếu đường dẫn";

// One entry of a listing, in its field order.
struct Item {
  std::string Name;
  std::string Type;
  std::int64_t Size = 0;
  std::string Modified;
};

Json itemJson(Item item) {
  Json j = Json::object();
  j["name"] = std::move(item.Name);
  j["type"] = std::move(item.Type);
  j["size"] = item.Size;
  j["modified"] = std::move(item.Modified);
  return j;
}

}  // namespace

Result<Payload> toolReadFile(App& app, const std::string& rawPath, std::int64_t offset,
                             std::int64_t maxBytes) {
  const std::string path = expandPath(app.platform, rawPath);
  if (path.empty()) return fail(missingPath);
  Result<std::unique_ptr<Platform::ReadableFile>> file = app.platform.openForReading(path);
  if (!file) return file.error();
  const Result<Platform::FileStatus> status = (*file)->status();
  if (!status) return status.error();
  if (status->isFolder) return fail("đây là thư mục, hãy dùng list_dir");

  const std::int64_t size = status->size;
  if (offset < 0) offset = std::max<std::int64_t>(0, size + offset);
  std::int64_t count = maxBytes <= 0 ? readDefaultBytes : std::min(maxBytes, readMaxBytes);
  // Far beyond the end the window still must not pass the largest offset,
  // which the system would refuse instead of reading nothing.
  count = std::min(count, std::numeric_limits<std::int64_t>::max() - offset);

  std::string buffer(static_cast<std::size_t>(count), '\0');
  const Result<std::size_t> read = (*file)->readAt(buffer, offset);
  if (!read) return read.error();
  buffer.resize(read.value());

  DecodedText decoded = decodeText(std::move(buffer), offset == 0);
  // Every content decodeText gives is valid UTF-8, base64 plain ASCII too:
  // it is written out here, once, for the message to take as it stands.
  std::string content;
  if (decoded.encoding == "base64") {
    content.reserve(decoded.content.size() + 2);
    content += '"';
    content += decoded.content;
    content += '"';
  } else {
    appendValidJsonString(content, decoded.content);
  }
  // Keys of a payload map in byte order.
  Json payload = Json::object();
  payload["bytes_read"] = decoded.count;
  payload["content"] = writtenJson(content);
  payload["encoding"] = std::move(decoded.encoding);
  // A file of the kernel's own (/proc) reads as size 0 and goes on for as
  // long as it likes: there only a read that returned nothing ends it.
  const bool readToTheEnd = read.value() < static_cast<std::size_t>(count) &&
                            decoded.count == static_cast<std::int64_t>(read.value());
  payload["eof"] = size == 0 ? readToTheEnd : offset + decoded.count >= size;
  payload["offset"] = offset;
  payload["path"] = path;
  payload["size"] = size;
  return Payload(std::move(payload));
}

std::optional<Result<std::string>> decodedContent(const CallArgs& args) {
  if (args.Encoding != "base64") return std::nullopt;
  return decodeBase64(trimSpace(args.Content));
}

Result<Payload> toolWriteFile(App& app, const CallTarget& call) {
  const CallArgs& args = call.args;
  const std::string path = expandPath(app.platform, args.Path);
  if (path.empty()) return fail(missingPath);
  const Result<std::string_view> bytes = call.bytes();
  if (!bytes) return bytes.error();
  Platform::FileToWrite* file = call.file.get();
  const std::string_view data = bytes.value();
  std::unique_ptr<Platform::FileToWrite> fixedNow;
  if (file == nullptr) {
    fixedNow = app.platform.fileToWrite(path);
    file = fixedNow.get();
  }
  if (Status written = file->write(data, args.Append, args.CreateDirs, app.timings); !written) return written.error();
  Json payload = Json::object();
  payload["bytes_written"] = data.size();
  payload["path"] = path;
  return Payload(std::move(payload));
}

Result<Payload> toolListDir(App& app, const std::string& rawPath) {
  const std::string path = expandPath(app.platform, rawPath);
  if (path.empty()) return fail(missingPath);
  const std::optional<CountingGate::Place> place = app.folderListings.enter(app.ctx());
  if (!place) return fail("phiên hỗ trợ đã kết thúc");
  // Only the first names in order are kept while the folder is read, so a
  // crowded folder costs no more than the listing shows.
  Result<Platform::FolderStart> listed = app.platform.firstEntries(path, listMaxEntries);
  if (!listed) return listed.error();
  const std::vector<Platform::FolderEntry>& entries = listed->entries;

  const Platform::PathRules rules = app.platform.pathRules();
  Json items = Json::array();
  for (const Platform::FolderEntry& entry : entries) {
    Item item;
    item.Name = entry.name;
    item.Type = entry.kind == Platform::EntryKind::folder ? "dir"
                : entry.kind == Platform::EntryKind::link ? "link"
                                                          : "file";
    if (const Result<Platform::FileStatus> status =
            app.platform.entryStatus(joinPath(rules, path, entry.name));
        status.ok()) {
      item.Modified = app.platform.localMinuteText(status.value().modified);
      if (item.Type == "file") item.Size = status.value().size;
    }
    items.push_back(itemJson(std::move(item)));
  }
  Json payload = Json::object();
  payload["entries"] = std::move(items);
  payload["path"] = path;
  payload["truncated"] = listed->total > entries.size();
  return Payload(std::move(payload));
}

}  // namespace vk
