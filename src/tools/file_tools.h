#pragma once
// read_file, write_file and list_dir. Every path goes through expandPath;
// errors of the system pass through with its own text.
#include <cstdint>
#include <string>

#include "tools/call_args.h"
#include "tools/dispatch.h"

namespace vk {

inline constexpr std::int64_t readDefaultBytes = 200000;
inline constexpr std::int64_t readMaxBytes = 400000;
inline constexpr std::size_t listMaxEntries = 1000;

// A negative offset counts back from the end of the file.
Result<Payload> toolReadFile(App& app, const std::string& path, std::int64_t offset, std::int64_t maxBytes);
// Reads Path, Content, Encoding, Append and CreateDirs; writes to the file as
// it was fixed before the call was asked about, or fixes it now when null.
Result<Payload> toolWriteFile(App& app, const CallArgs& args, Platform::FileToWrite* file);
// The bytes write_file puts in the file: the content itself, or those its
// base64 stands for, kept in `decoded`.
Result<std::string_view> bytesToWrite(const CallArgs& args, std::string& decoded);
Result<Payload> toolListDir(App& app, const std::string& path);

}  // namespace vk
