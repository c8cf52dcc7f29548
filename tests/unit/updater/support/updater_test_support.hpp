// Helpers shared by the updater's unit and integration tests: temporary directories, running the
// real `minisign`, `openssl` and `python3` tools, building tar.gz packages and comparing trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vonu::updater::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& child) const { return m_path / child; }

private:
    fs::path m_path;
};

struct CommandResult {
    int exit_status = -1;
    std::string output;
};

// Runs `argv` (argv[0] is a path or a name looked up in PATH) with standard input from /dev/null
// and returns its exit status and combined output.
CommandResult run_command(const std::vector<std::string>& argv);

std::string read_text(const fs::path& file);
std::vector<std::uint8_t> read_bytes(const fs::path& file);
void write_text(const fs::path& file, const std::string& text);
void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes);

std::string base64(const std::string& bytes);

// A minisign key pair made by the real tool.
struct MinisignKeys {
    fs::path public_key_file;
    fs::path secret_key_file;
    // The text of the public key file, and base64 of it (the configured form).
    std::string public_key_text;
    std::string public_key_base64;
};

// The path of the `minisign` tool this build was configured with.
std::string minisign_tool();

MinisignKeys make_minisign_keys(const fs::path& directory, const std::string& name);

// Signs `file` with the real tool and returns the signature file's text.
std::string minisign_sign(const MinisignKeys& keys, const fs::path& file, const std::string& trusted_comment,
                          bool legacy = false);

// One member of a test package.
struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, fifo };
    std::string path;
    Type type = Type::file;
    // File contents, or the target of a link.
    std::string data;
    int mode = 0644;
};

ArchiveEntry file_entry(std::string path, std::string contents, int mode = 0644);
ArchiveEntry dir_entry(std::string path);
ArchiveEntry symlink_entry(std::string path, std::string target);
ArchiveEntry hardlink_entry(std::string path, std::string target);
ArchiveEntry fifo_entry(std::string path);

// A gzip-compressed pax tar archive holding exactly `entries`, names unchanged.
std::vector<std::uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries);

// A gzip-compressed tar archive of `small` (files and folders) followed by files of zeros with the
// given names and sizes (whole multiples of 64 MiB), written to `file` in little time and space:
// the zeros are compressed once and their gzip member repeated.
void write_zero_files_tar_gz(const fs::path& file, const std::vector<ArchiveEntry>& small,
                             const std::vector<std::pair<std::string, std::uint64_t>>& zero_files);

// Every object below `root` by relative path: "dir", "file <mode> <contents>" or "link <target>".
std::map<std::string, std::string> snapshot(const fs::path& root);

} // namespace vonu::updater::testing
