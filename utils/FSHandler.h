#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::utils {

// Plugin storage paths and file operations that confirm their own result and
// report every failure in the plugin log (tag "FS").
class FSHandler {
public:
    // Replaces the plugin identifier. An identifier that is empty, holds "/",
    // is "." or "..", or is longer than 64 characters is refused (it becomes
    // a path component): the previous one stays and an error line is written.
    static bool SetPluginId(const std::string& id);
    static std::string GetPluginId();

    static std::string GetZkFsStoragePath();  // "sys/addonData/<id>/"
    static std::string GetStoragePath();      // root + "/" + GetZkFsStoragePath()
    static std::string GetKVStoragePath(const std::string& sub);
    static std::string GetPath(const std::string& name);
    static std::string GetDirectoryOfFile(const std::string& path);
    static std::string GetFilename(const std::string& path);

    // `mode` is the mode of a newly written file (less the umask for the
    // default 0666, exact otherwise); secrets pass 0600. A replacing write
    // with the default mode keeps the mode of the file it replaces.
    static bool Write(const std::string& name, const void* data, uint64_t size, bool append,
                      mode_t mode = 0666);
    static bool Read(const std::string& name, void* buffer, uint64_t& outSize, uint64_t maxBytes);
    static bool Check(const std::string& name, uint64_t* outSize = nullptr);
    static bool Delete(const std::string& name);
    static bool Rename(const std::string& from, const std::string& to, bool overwrite);
    static bool Copy(const std::string& from, const std::string& to);
    static bool CreateDirectory(const std::string& name);
    // Removes the temporary files that interrupted replacing writes left
    // ("<path>.tmp-<pid>-<n>") in the storage root and every folder below it,
    // except those whose writer may still run: this process once it has
    // written, or a running process of the same program. Links are never
    // followed. Answers the number removed (with a log line when not 0).
    static size_t RemoveLeftoverTemporaries();
    // The folder `path` (plain) exists or was made with its missing parents;
    // a symbolic link met on the way is refused with an error line.
    static bool EnsureFolder(const std::string& path, mode_t mode = 0777);

    // Lower helpers on plain paths (not resolved). Inside the storage root
    // no symbolic link is taken for a folder: IsDir is false for it, and
    // CreateDir and MkPath fail with ELOOP.
    static bool IsDir(const std::string& path);
    static int CreateDir(const std::string& path, mode_t mode);
    static int MkPath(const std::string& path, mode_t mode);
    static void DeleteFilesInDir(const std::string& path);
    static bool CopyFile(const std::string& from, const std::string& to);
    static uint64_t FileSize(const std::string& path);
    static std::string ReadFileToString(const std::string& path);
    static bool WriteFile(const std::string& path, const std::string& text, bool append);
};

}  // namespace zk::utils
