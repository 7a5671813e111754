#pragma once
// read_file, write_file and list_dir. Every path goes through expandPath;
// errors of the system pass through with its own text.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/call_args.h"
#include "tools/dispatch.h"

namespace vk {

inline constexpr std::int64_t readDefaultBytes = 200000;
inline constexpr std::int64_t readMaxBytes = 400000;
inline constexpr std::size_t listMaxEntries = 1000;

// A negative offset counts back from the end of the file.
Result<Payload> toolReadFile(App& app, const std::string& path, std::int64_t offset, std::int64_t maxBytes);
// Reads Path, Append and CreateDirs and the bytes the content stands for;
// writes to the file as it was fixed before the call was asked about, or
// fixes it now when there is none.
Result<Payload> toolWriteFile(App& app, const CallTarget& call);
// write_file's content decoded from base64, or the decoder's error; none
// when the content is plain text.
std::optional<Result<std::string>> decodedContent(const CallArgs& args);
Result<Payload> toolListDir(App& app, const std::string& path);

}  // namespace vk
