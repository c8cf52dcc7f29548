/*
 * Builds the files and processes the updater tests work on. run_command spawns a program with
 * stdin from /dev/null and collects its stdout and stderr through one pipe. The minisign helpers
 * drive the real tool through it and throw when it fails. The tar.gz builders write through
 * libarchive into a byte vector via one shared callback, and the zero-file builder joins
 * separately compressed gzip members, which a reader sees as one stream. snapshot turns a folder
 * into a map so that trees can be compared before and after a step.
 */
#include "updater_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// environ is passed to posix_spawnp, so children get the test process's current environment
// variables.
extern char** environ;

namespace vonu::updater::testing {

// mkdtemp overwrites XXXXXX in the buffer itself, which is why the pattern is a mutable string
// whose data() is passed. The directory is created with mode 0700.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vonu-updater-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

// Every error goes into `ignored`, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind.
    for (fs::recursive_directory_iterator it(m_path, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        // Owner rights are added to each directory when the walk visits it, before increment
        // descends into it, so unreadable folders can still be walked and emptied. is_directory
        // follows links, so symlinks are skipped to keep permissions outside the tree unchanged.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(m_path, ignored);
}

CommandResult run_command(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The child only gets the dup2 copies
    // on fds 1 and 2, which do not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null means a tool that prompts reads end-of-file instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // stdout and stderr share the pipe, so output holds both streams in the order they were
    // written.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        // posix_spawnp takes char* const*. The strings are not changed and argv outlives the call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH when args[0] contains no slash.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed at once. Otherwise read below would never see end-of-file,
    // since the parent itself would still hold a writer.
    close(pipe_fds[1]);
    CommandResult result;
    // A program that cannot be started is reported through the result with exit_status still -1,
    // not thrown.
    if (spawned != 0) {
        close(pipe_fds[0]);
        result.output = "cannot start " + argv[0];
        return result;
    }
    char buffer[4096];
    ssize_t count = 0;
    // The loop ends on end-of-file (0) or on an error (-1).
    while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also gets -1, so callers that check for 0 treat it as failure.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Binary mode keeps bytes unchanged. A file that cannot be opened gives an empty string rather
// than an error.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    const auto text = read_text(file);
    return {text.begin(), text.end()};
}

void write_text(const fs::path& file, const std::string& text) {
    // trunc replaces earlier contents. A failed write is not reported.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    write_text(file, std::string(bytes.begin(), bytes.end()));
}

std::string base64(const std::string& bytes) {
    // The encoded length includes a terminating NUL, which sodium_bin2base64 writes and resize
    // then drops. For example, 3 bytes give 4 characters plus NUL, so out is 5 and then 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string minisign_tool() {
    // VONU_TEST_MINISIGN comes from the build configuration.
    return VONU_TEST_MINISIGN;
}

MinisignKeys make_minisign_keys(const fs::path& directory, const std::string& name) {
    MinisignKeys keys{.public_key_file = directory / (name + ".pub"),
                      .secret_key_file = directory / (name + ".key")};
    // -W makes the secret key without a password, so signing later needs no input; stdin is
    // /dev/null anyway.
    const auto result = run_command({minisign_tool(), "-G", "-W", "-p", keys.public_key_file.string(), "-s",
                                     keys.secret_key_file.string()});
    if (result.exit_status != 0) {
        throw std::runtime_error("minisign -G failed: " + result.output);
    }
    keys.public_key_text = read_text(keys.public_key_file);
    // The base64 covers the whole file text, comment line included, not just the key line.
    keys.public_key_base64 = base64(keys.public_key_text);
    return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const fs::path& file, const std::string& trusted_comment,
                          bool legacy) {
    // Legacy signatures go to their own file name, so both kinds can exist for the same file.
    const auto signature_file = fs::path(file.string() + (legacy ? ".legacy.minisig" : ".minisig"));
    std::vector<std::string> argv = {minisign_tool(),
                                     "-S",
                                     "-W",
                                     "-s",
                                     keys.secret_key_file.string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     signature_file.string(),
                                     "-t",
                                     trusted_comment};
    if (legacy) {
        argv.emplace_back("-l");
    }
    const auto result = run_command(argv);
    if (result.exit_status != 0) {
        throw std::runtime_error("minisign -S failed: " + result.output);
    }
    // The signature file stays on disk next to the signed file.
    return read_text(signature_file);
}

ArchiveEntry file_entry(std::string path, std::string contents, int mode) {
    return {
        .path = std::move(path), .type = ArchiveEntry::Type::file, .data = std::move(contents), .mode = mode};
}
ArchiveEntry dir_entry(std::string path) {
    return {.path = std::move(path), .type = ArchiveEntry::Type::directory, .data = {}, .mode = 0755};
}
ArchiveEntry symlink_entry(std::string path, std::string target) {
    return {.path = std::move(path),
            .type = ArchiveEntry::Type::symlink,
            .data = std::move(target),
            .mode = 0777};
}
ArchiveEntry hardlink_entry(std::string path, std::string target) {
    return {.path = std::move(path),
            .type = ArchiveEntry::Type::hardlink,
            .data = std::move(target),
            .mode = 0644};
}
ArchiveEntry fifo_entry(std::string path) {
    return {.path = std::move(path), .type = ArchiveEntry::Type::fifo, .data = {}, .mode = 0644};
}

namespace {

// This is libarchive's write callback. Returning the full length tells the writer every byte was
// accepted.
la_ssize_t append_to_vector(archive*, void* client, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(client);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
}

} // namespace

std::vector<std::uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::uint8_t> out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // With one byte per last block nothing pads the output to a full block; the archive ends right
    // after tar's end marker.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open(writer.get(), &out, nullptr, &append_to_vector, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error("archive_write_open failed");
    }
    for (const auto& member : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.path.c_str());
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(member.mode));
        // The fixed modification time stands in for the clock, so members carry a known time.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (member.type) {
        case ArchiveEntry::Type::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
            break;
        case ArchiveEntry::Type::directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Type::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), member.data.c_str());
            break;
        // A hard link is written as a regular header with size 0 and a link name. data holds the
        // target path, not contents.
        case ArchiveEntry::Type::hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), member.data.c_str());
            archive_entry_set_size(entry.get(), 0);
            break;
        case ArchiveEntry::Type::fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        // Warnings are accepted; only results below ARCHIVE_WARN throw.
        if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
            throw std::runtime_error(std::string("archive_write_header failed: ") +
                                     archive_error_string(writer.get()));
        }
        // Only regular files carry data. For links, data has already gone into the header as the
        // target.
        if (member.type == ArchiveEntry::Type::file && !member.data.empty()) {
            archive_write_data(writer.get(), member.data.data(), member.data.size());
        }
    }
    // Closing flushes the gzip trailer into `out` through the callback, so it must happen before
    // `out` is returned.
    archive_write_close(writer.get());
    return out;
}

namespace {

// One gzip member holding `bytes` (a "raw" archive: the bytes themselves, compressed).
std::vector<std::uint8_t> gzip_member(const std::string& bytes) {
    // The raw format writes the data with no tar structure, so the gzip member holds exactly
    // `bytes`.
    std::vector<std::uint8_t> out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_raw(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open(writer.get(), &out, nullptr, &append_to_vector, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error("archive_write_open failed");
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The raw format still needs one header before data; it carries no name.
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), bytes.data(), bytes.size());
    archive_write_close(writer.get());
    return out;
}

// A ustar header block for a regular file or a directory.
std::string ustar_header(const std::string& name, std::uint64_t size, char type) {
    // Fields sit at the ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // checksum 148, type 156, magic 257. Unset bytes stay NUL, which also ends each octal field.
    std::string block(512, '\0');
    const auto put = [&](std::size_t at, const std::string& text) { block.replace(at, text.size(), text); };
    // Digits are filled from the right over zeros, so 0644 with 7 digits gives "0000644".
    const auto octal = [](std::uint64_t value, int digits) {
        std::string text(static_cast<std::size_t>(digits), '0');
        for (int i = digits - 1; i >= 0 && value > 0; --i, value >>= 3) {
            text[static_cast<std::size_t>(i)] = static_cast<char>('0' + (value & 7));
        }
        return text;
    };
    put(0, name);
    put(100, octal(type == '5' ? 0755 : 0644, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(1700000000, 11));
    // The checksum is summed with its own field set to eight spaces, as ustar requires.
    put(148, std::string(8, ' '));
    block[156] = type;
    // The explicit length of 8 keeps the NUL between "ustar" and version "00", which a plain
    // C-string constructor would stop at.
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (const char c : block) {
        sum += static_cast<unsigned char>(c);
    }
    // The checksum is stored as six octal digits, a NUL and a space.
    put(148, octal(sum, 6) + std::string(1, '\0') + " ");
    return block;
}

} // namespace

void write_zero_files_tar_gz(const fs::path& file, const std::vector<ArchiveEntry>& small,
                             const std::vector<std::pair<std::string, std::uint64_t>>& zero_files) {
    // 64 << 20 is 67,108,864 bytes. Being a multiple of 512, each zero file's data ends on a block
    // boundary and needs no padding before the next header.
    constexpr std::uint64_t piece = 64ULL << 20;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto write = [&](const std::vector<std::uint8_t>& bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // The small entries as an archive of their own, less its two closing blocks: gzip members may
    // follow one another, and the reader sees one stream.
    std::string small_tar;
    {
        std::vector<std::uint8_t> tar;
        std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
        archive_write_set_format_ustar(writer.get());
        archive_write_set_bytes_in_last_block(writer.get(), 1);
        archive_write_open(writer.get(), &tar, nullptr, &append_to_vector, nullptr);
        for (const auto& member : small) {
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                &archive_entry_free);
            archive_entry_set_pathname(entry.get(), member.path.c_str());
            archive_entry_set_perm(entry.get(), static_cast<mode_t>(member.mode));
            archive_entry_set_filetype(entry.get(), member.type == ArchiveEntry::Type::directory ? AE_IFDIR : AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
            archive_write_header(writer.get(), entry.get());
            archive_write_data(writer.get(), member.data.data(), member.data.size());
        }
        archive_write_close(writer.get());
        // Removing the last 1024 bytes drops the end marker. ustar pads file data to 512 bytes, so
        // what remains ends on a block boundary.
        small_tar.assign(tar.begin(), tar.end() - 1024);
    }
    write(gzip_member(small_tar));
    // 64 MiB of zeros is compressed once, and that member is written again for every piece.
    const auto zeros = gzip_member(std::string(piece, '\0'));
    for (const auto& [name, size] : zero_files) {
        if (size % piece != 0) {
            throw std::invalid_argument("zero files are whole pieces of 64 MiB");
        }
        // Each zero file is its own header member followed by size/piece copies of the zero
        // member; for example, 128 MiB gives a header and 2 copies.
        write(gzip_member(ustar_header(name, size, '0')));
        for (std::uint64_t done = 0; done < size; done += piece) {
            write(zeros);
        }
    }
    // The end marker is added last as its own member.
    write(gzip_member(std::string(1024, '\0')));
    // A failed write leaves the stream's error state set, so one check at the end covers every
    // write.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// Keying by relative path makes the comparison independent of walk order and of where the root
// lies.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> objects;
    std::error_code error;
    // symlink_status makes a dangling symlink count as present. A missing root gives an empty map.
    if (!fs::exists(fs::symlink_status(root, error))) {
        return objects;
    }
    // The iterator does not follow directory symlinks, so links are recorded, not entered. The
    // walk stops silently at its first error.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto relative = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            objects[relative] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            objects[relative] = "dir";
        } else {
            std::ostringstream mode;
            // Only the rwx bits are kept and printed in octal, so mode 0644 gives "file 644
            // <contents>".
            mode << std::oct << (static_cast<unsigned>(status.permissions()) & 0777U);
            objects[relative] = "file " + mode.str() + " " + read_text(it->path());
        }
    }
    return objects;
}

} // namespace vonu::updater::testing
