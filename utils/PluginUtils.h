#pragma once
// Small helpers of the host-link side: JSON getters, text and file helpers,
// per-thread log indexes and the epoch clock.
#include <picojson.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zk::utils {

// The one way the project parses JSON text: picojson throws for some inputs
// (1e400 gives std::overflow_error), so every exception becomes a failure.
// On failure `out` is null and `error` (when given) holds a short reason that
// never quotes the input: "syntax error", "number out of range" or "out of
// memory". With `keepPartial`, a syntax error leaves in `out`
// what was read before it (an object or array holding the members so far),
// which readers of the controller's lenient answers rely on; the result is
// still false.
bool ParseJson(const std::string& text, picojson::value& out, std::string* error = nullptr,
               bool keepPartial = false);

}  // namespace zk::utils

namespace zk::plugin {

// JSON getters: true when the value has the required kind; otherwise false and
// the out-parameter is left unchanged.
bool IsValid(picojson::value value);
bool IsObject(picojson::value value);
bool IsArray(picojson::value value);
bool GetBool(picojson::value value, bool& out);
bool GetString(picojson::value value, std::string& out);
// A JSON string only (GetString also takes an object, as its serialisation):
// for members that must be a text.
bool GetText(const picojson::value& value, std::string& out);
bool GetDouble(picojson::value value, double& out);
bool GetInteger(picojson::value value, int32_t& out);
bool GetUnsignedInteger(picojson::value value, uint32_t& out);
bool GetArray(picojson::value value, picojson::array& out);
bool GetObject(picojson::value value, picojson::object& out);

// ASCII-only case changes; UTF-8 sequences stay as they are.
std::string StrToUpper(std::string text);
std::string StrToLower(std::string text);
// Replaces every `from` by `to`, never searching text produced by a replacement.
void StrReplace(std::string& text, const std::string& from, const std::string& to);

// Plain-path file helpers.
std::string ReadFileToString(const std::string& path);
// The mode a new file gets when none is asked for: 0666 less the umask, as
// fopen("w") gives it. Any other mode is applied exactly.
constexpr mode_t kDefaultFileMode = 0666;

// Writes the text, creating missing folders. A replacing write goes through a
// temporary file in the same folder that is renamed over the target, so the
// old content survives any failure. True only when every byte was written,
// flushed to disk and the file closed. A replacing write with the default
// mode keeps the mode of the file it replaces.
bool WriteFile(const std::string& path, const std::string& text, bool append, mode_t mode = kDefaultFileMode);
// Writes `size` bytes atomically (a temporary file of its own, fsync, rename),
// so writers of one file at the same time never see each other's halves: the
// last rename wins. `mode` is the new file's mode (kDefaultFileMode: as
// fopen("w") gives it); when `keepMode` is set and the target exists, its
// permission bits are kept instead. errno is kept from the failing call;
// `createFailed`, when given, tells whether the file could not be created or
// put in place at all (as against a failed write of its bytes).
bool WriteFileReplacing(const std::string& path, const void* data, size_t size, mode_t mode, bool keepMode,
                        bool* createFailed = nullptr);
// Whether this process has created a temporary file of a replacing write
// ("<path>.tmp-<pid>-<n>") yet.
bool HasCreatedTemporaries();
// Whether `pid` is a running process of this same program (or one whose
// program cannot be told): its leftovers may still be in use.
bool MayRunThisProgram(pid_t pid);
// Writes every byte to `fd`, retrying on EINTR and short writes.
bool WriteAllToFd(int fd, const void* data, size_t size);
// fsync of a folder, so a rename or removal in it survives a power cut.
// errno is kept from the failing call.
bool SyncDirectory(const std::string& dir);
bool IsFile(const std::string& path);
// Folder helpers. Every folder on the path is examined; inside the storage
// root (FSHandler::GetStoragePath()) a symbolic link is never followed: IsDir
// is false for it and CreateDir and MkPath fail with ELOOP, so nothing is
// written through a planted link. CreateDir makes only the last folder (its
// parents must exist), MkPath every missing one; both 0 or -1 with errno.
bool IsDir(const std::string& path);
int CreateDir(const std::string& path, mode_t mode);
int MkPath(const std::string& path, mode_t mode);
std::string GetDirectoryOfFile(const std::string& path);

// Per-thread index for log lines: 0 for the first thread that asks, and so on.
uint64_t ThreadIndex(std::thread::id threadId);

int64_t GetEpochSecond();

}  // namespace zk::plugin
