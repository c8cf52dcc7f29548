// Unpacking a package and swapping it into place, with packages built here.
#include "updater_test_support.hpp"
#include "vonu/updater/install.hpp"
#include "vonu/updater/install_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace vonu::updater {
namespace {

namespace t = vonu::updater::testing;
namespace fs = std::filesystem;
using t::dir_entry;
using t::fifo_entry;
using t::file_entry;
using t::hardlink_entry;
using t::symlink_entry;

// A valid package: one top-level directory holding an executable, a hard link to it, a library
// with a relative symbolic link beside it, a directory link and a version file. The install test
// shows that the `Vonu/` prefix is stripped, so these land directly in the install folder.
std::vector<t::ArchiveEntry> good_bundle() {
    return {dir_entry("Vonu"),
            dir_entry("Vonu/bin"),
            file_entry("Vonu/bin/vonu", "#!/bin/sh\necho 0.0.2\n", 0755),
            hardlink_entry("Vonu/bin/vonu-again", "Vonu/bin/vonu"),
            dir_entry("Vonu/lib"),
            file_entry("Vonu/lib/libvonu.so.2", "library"),
            symlink_entry("Vonu/lib/libvonu.so", "libvonu.so.2"),
            symlink_entry("Vonu/share", "lib"),
            file_entry("Vonu/VERSION", "0.0.2")};
}

// Path of the program relative to the install folder. It must be a regular file both in the
// package and in the current install.
const fs::path program = "bin/vonu";

class UpdaterInstall : public ::testing::Test {
protected:
    // Lays out an old install, including a file the new package does not hold, and gives it a
    // marker so that `check_install_folder` accepts it.
    void SetUp() override {
        fs::create_directories(m_install / "bin");
        t::write_text(m_install / "bin/vonu", "old program");
        t::write_text(m_install / "VERSION", "0.0.1");
        t::write_text(m_install / "old-only.txt", "from the old version");
        // Without this marker every install would be refused, as the `no_marker_development_build`
        // layout case shows.
        ASSERT_TRUE(write_install_marker(m_install));
        // The snapshot covers the parent folder, so staging or backup folders left beside the
        // install are caught as well.
        m_before = t::snapshot(m_dir.path());
    }

    std::expected<void, Error> install(const std::vector<std::uint8_t>& package) const {
        return install_verified_archive(package, m_install, program);
    }

    // The install directory's parent holds nothing but the install directory.
    void expect_no_leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        // Only "app" may remain; a temporary folder left behind by the swap, or the old copy,
        // would add another name here.
        EXPECT_EQ(names, std::vector<std::string>{"app"});
    }

    void expect_unchanged() {
        EXPECT_EQ(t::snapshot(m_dir.path()), m_before);
        expect_no_leftovers();
    }

    t::TempDir m_dir;
    // Declared after `m_dir` because members initialise in declaration order, and this initialiser
    // reads `m_dir.path()`.
    fs::path m_install = m_dir.path() / "app";
    std::map<std::string, std::string> m_before;
};

TEST_F(UpdaterInstall, ReplacesTheInstallDirectoryWithTheBundle) {
    const auto package = t::make_tar_gz(good_bundle());
    const auto installed = install(package);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;

    const auto after = t::snapshot(m_install);
    // The folder is replaced rather than merged: old-only.txt is gone. The marker lists every
    // installed path in sorted order and does not list itself. The hard link shows mode 755
    // because it shares the program's file.
    EXPECT_EQ(after, (std::map<std::string, std::string>{
                         {".vonu-install", "file 644 vonu-install 1\nVERSION\nbin\nbin/vonu\nbin/vonu-again\nlib\n"
                                           "lib/libvonu.so\nlib/libvonu.so.2\nshare\n"},
                         {"VERSION", "file 644 0.0.2"},
                         {"bin", "dir"},
                         {"bin/vonu", "file 755 #!/bin/sh\necho 0.0.2\n"},
                         {"bin/vonu-again", "file 755 #!/bin/sh\necho 0.0.2\n"},
                         {"lib", "dir"},
                         {"lib/libvonu.so", "link libvonu.so.2"},
                         {"lib/libvonu.so.2", "file 644 library"},
                         {"share", "link lib"},
                     }));
    // `equivalent` proves the hard link was recreated as a link and not as a copy.
    EXPECT_TRUE(fs::equivalent(m_install / "bin/vonu", m_install / "bin/vonu-again"));
    expect_no_leftovers();
}

TEST_F(UpdaterInstall, ReadsFromAFile) {
    const auto package_file = m_dir.path() / "package.tar.gz";
    // Entry names carry a "./" prefix, there is a bare "./" entry, and there are no directory
    // entries for Vonu or Vonu/bin. The marker still lists bin, so missing parent folders are
    // created.
    t::write_bytes(package_file, t::make_tar_gz({file_entry("./Vonu/VERSION", "0.0.2"), dir_entry("./"),
                                                 file_entry("./Vonu/bin/vonu", "new program")}));
    // The reading-from-a-file overload is used here, and the trailing separator on the install
    // path must not change where the files go.
    const auto installed = install_verified_archive(package_file, m_install / "", program);
    // The package sits in the parent folder, so it has to be removed before `expect_no_leftovers`,
    // which allows only "app".
    fs::remove(package_file);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(t::read_text(m_install / "VERSION"), "0.0.2");
    EXPECT_EQ(t::read_text(m_install / ".vonu-install"), "vonu-install 1\nVERSION\nbin\nbin/vonu\n");
    expect_no_leftovers();
}

TEST_F(UpdaterInstall, SetIdBitsAreNotRestored) {
    // The `04755` mode asks for set-user-id on an executable file.
    const auto installed = install(t::make_tar_gz(
        {dir_entry("Vonu"), file_entry("Vonu/bin/vonu", "new"), file_entry("Vonu/tool", "x", 04755)}));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    struct stat info {};
    ASSERT_EQ(stat((m_install / "tool").c_str(), &info), 0);
    // The mask 07000 covers the set-user-id, set-group-id and sticky bits. All three must be
    // cleared while owner execute (0100) is kept.
    EXPECT_EQ(info.st_mode & 07000, 0U);
    EXPECT_NE(info.st_mode & 0100, 0U);
}

// One package the installer must refuse: `entries` are unpacked into a fresh archive, and
// `message` is the exact error expected.
struct RefusalCase {
    std::string name;
    std::vector<t::ArchiveEntry> entries;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

// Every refused package starts with good entries, so a refusal must be of the whole package.
RefusalCase refusal(std::string name, std::vector<t::ArchiveEntry> bad, std::string message) {
    auto entries = good_bundle();
    entries.insert(entries.end(), bad.begin(), bad.end());
    return {.name = std::move(name), .entries = std::move(entries), .message = std::move(message)};
}

// Common prefix of every refusal message checked in the table below.
const std::string refused = "the update package was refused: ";

// Reuses the install fixture, so each refusal runs against the prepared old install and can check
// that nothing changed.
class UpdaterInstallRefusal : public UpdaterInstall, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdaterInstallRefusal, InstallsNothing) {
    const auto& c = GetParam();
    const auto installed = install(t::make_tar_gz(c.entries));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, c.message);
    expect_unchanged();
}

// Symbolic links are resolved against the whole package, including chains and links that appear
// later, so "Vonu/a" is refused because "Vonu/b" points to "/". A hard link must name an existing
// regular file of the package, and a path may not pass through a link. The top-level cases build
// their entries directly, because `good_bundle` already holds a proper Vonu directory.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterInstallRefusal,
    ::testing::Values(
        refusal("dot_dot_inside", {file_entry("Vonu/../evil", "x")},
                refused + "entry \"Vonu/../evil\" contains \"..\""),
        refusal("dot_dot_first", {file_entry("../evil", "x")}, refused + "entry \"../evil\" contains \"..\""),
        refusal("absolute_path", {file_entry("/tmp/vonu-evil", "x")},
                refused + "entry \"/tmp/vonu-evil\" is an absolute path"),
        refusal("symlink_absolute", {symlink_entry("Vonu/passwd", "/etc/passwd")},
                refused +
                    "entry \"Vonu/passwd\" is a symbolic link that leads outside the application directory"),
        refusal("symlink_up_and_out", {symlink_entry("Vonu/lib/out", "../../../outside")},
                refused +
                    "entry \"Vonu/lib/out\" is a symbolic link that leads outside the application directory"),
        refusal("symlink_to_the_parent_of_the_bundle", {symlink_entry("Vonu/up", "..")},
                refused +
                    "entry \"Vonu/up\" is a symbolic link that leads outside the application directory"),
        refusal("symlink_chain_out",
                {symlink_entry("Vonu/here", "."), symlink_entry("Vonu/there", "here/..")},
                refused +
                    "entry \"Vonu/there\" is a symbolic link that leads outside the application directory"),
        refusal("symlink_through_a_link_to_an_outside_link",
                {symlink_entry("Vonu/a", "b"), symlink_entry("Vonu/b", "/")},
                refused + "entry \"Vonu/a\" is a symbolic link that leads outside the application directory"),
        refusal("write_through_a_symlink", {symlink_entry("Vonu/etc", "lib"), file_entry("Vonu/etc/x", "x")},
                refused + "entry \"Vonu/etc/x\" lies below \"Vonu/etc\", which is not a directory"),
        refusal("hardlink_absolute", {hardlink_entry("Vonu/h", "/etc/passwd")},
                refused + "entry \"Vonu/h\" is a hard link to a path that is an absolute path"),
        refusal("hardlink_dot_dot", {hardlink_entry("Vonu/h", "Vonu/../../x")},
                refused + "entry \"Vonu/h\" is a hard link to a path that contains \"..\""),
        refusal("hardlink_to_a_missing_file", {hardlink_entry("Vonu/h", "Vonu/missing")},
                refused + "entry \"Vonu/h\" is a hard link to something other than a file of the package"),
        refusal("hardlink_to_a_symlink",
                {symlink_entry("Vonu/lib/up", ".."), hardlink_entry("Vonu/h", "Vonu/lib/up")},
                refused + "entry \"Vonu/h\" is a hard link to something other than a file of the package"),
        refusal("hardlink_through_a_symlink", {hardlink_entry("Vonu/h", "Vonu/share/libvonu.so.2")},
                refused + "entry \"Vonu/h\" lies below \"Vonu/share\", which is not a directory"),
        refusal("special_file", {fifo_entry("Vonu/pipe")},
                refused + "entry \"Vonu/pipe\" is not a regular file, directory or link"),
        refusal("replaces_a_symlink", {file_entry("Vonu/share", "x")},
                refused + "entry \"Vonu/share\" appears more than once"),
        refusal("second_top_level_entry", {file_entry("README", "x")},
                refused + "it must hold exactly one top-level directory"),
        RefusalCase{
            "top_level_is_a_file", {file_entry("Vonu", "x")}, refused + "entry \"Vonu\" must be a directory"},
        RefusalCase{"top_level_is_a_symlink",
                    {symlink_entry("Vonu", "/")},
                    refused + "entry \"Vonu\" must be a directory"},
        RefusalCase{"empty_archive", {}, refused + "it must hold exactly one top-level directory"},
        RefusalCase{"without_the_program",
                    {dir_entry("Vonu"), dir_entry("Vonu/bin"), file_entry("Vonu/bin/other", "x")},
                    refused + "it does not hold the program's file \"bin/vonu\""},
        RefusalCase{"program_is_a_link",
                    {dir_entry("Vonu"), file_entry("Vonu/real", "x"), symlink_entry("Vonu/bin", "."),
                     symlink_entry("Vonu/vonu", "real")},
                    refused + "it does not hold the program's file \"bin/vonu\""}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(UpdaterInstall, FailureHalfWayLeavesTheInstallUnchanged) {
    // Passes the checks, but the hard link's target does not exist yet when it is unpacked.
    const auto package = t::make_tar_gz({dir_entry("Vonu"), file_entry("Vonu/bin/vonu", "new"), file_entry("Vonu/a", "a"),
                                         hardlink_entry("Vonu/b", "Vonu/c"), file_entry("Vonu/c", "c")});
    const auto installed = install(package);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().message.starts_with("cannot unpack \"Vonu/b\": "))
        << installed.error().message;
    // Files already unpacked before the failure must be removed, and the old install must be left
    // in place.
    expect_unchanged();
}

TEST_F(UpdaterInstall, UnreadablePackagesInstallNothing) {
    // Cutting the compressed stream in half breaks it partway. Together with 5000 'z' bytes and an
    // empty buffer, this covers a damaged stream, data that is not an archive at all, and no
    // input.
    auto truncated = t::make_tar_gz(good_bundle());
    truncated.resize(truncated.size() / 2);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"truncated", truncated},
        {"not_an_archive", std::vector<std::uint8_t>(5000, 'z')},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : cases) {
        // Labels any failure with the case name, since all three cases share one loop.
        SCOPED_TRACE(name);
        const auto installed = install(bytes);
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().message.starts_with("the update package is not a readable archive: "))
            << installed.error().message;
        expect_unchanged();
    }
}

TEST_F(UpdaterInstall, InstallDirectoryNeedsAnExistingParent) {
    // The parent folder "missing" does not exist, so no staging folder can be made beside the
    // install.
    const auto installed =
        install_verified_archive(t::make_tar_gz(good_bundle()), m_dir.path() / "missing" / "app", program);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().message.starts_with("the install directory's parent cannot be used: "))
        << installed.error().message;
    // An empty install path is refused too; only failure is asserted here, not the message.
    EXPECT_FALSE(install_verified_archive(t::make_tar_gz(good_bundle()), fs::path(), program).has_value());
    expect_unchanged();
}

// Layouts that are not an install folder of the program's own: the package is good, nothing is
// installed, and nothing in or beside the folder is moved or removed.
struct LayoutCase {
    std::string name;
    // Run on the prepared install folder (and its parent) before the install.
    std::function<void(const fs::path& install, const fs::path& parent)> arrange;
    // Empty means the prepared install folder; otherwise the name is taken relative to its parent.
    fs::path install;
    std::string reason;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
    return out << c.name;
}

class UpdaterInstallLayout : public UpdaterInstall, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UpdaterInstallLayout, InstallsNothingAndSaysWhy) {
    const auto& c = GetParam();
    c.arrange(m_install, m_dir.path());
    // Taken after `arrange`, so the arranged changes form the baseline that the install must not
    // disturb.
    const auto before = t::snapshot(m_dir.path());
    const auto folder = c.install.empty() ? m_install : m_dir.path() / c.install;
    const auto checked = check_install_folder(folder, program);
    ASSERT_FALSE(checked.has_value());
    // The reason follows a fixed prefix that names the folder, for example ".../app is not an
    // install folder of this program's own: it is a symbolic link".
    EXPECT_EQ(checked.error().message, folder.string() + " is not an install folder of this program's own: " + c.reason);

    const auto installed = install_verified_archive(t::make_tar_gz(good_bundle()), folder, program);
    ASSERT_FALSE(installed.has_value());
    // The same message from the install shows that it refuses on the folder check even though the
    // package itself is good.
    EXPECT_EQ(installed.error().message, checked.error().message);
    EXPECT_EQ(t::snapshot(m_dir.path()), before);
}

// Every path below the folder must be listed in the marker, at any depth. The marker's first line
// must be "vonu-install 1", and the program must be listed and present on disk. A link or a
// missing path is not accepted as the folder.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterInstallLayout,
    ::testing::Values(
        LayoutCase{"no_marker_development_build",
                   [](const fs::path& install, const fs::path&) {
                       fs::remove(install / ".vonu-install");
                       t::write_text(install / "CMakeCache.txt", "cache");
                   },
                   {}, "it holds no install marker (.vonu-install)"},
        LayoutCase{"user_folder_added",
                   [](const fs::path& install, const fs::path&) {
                       fs::create_directories(install / "photos");
                       t::write_text(install / "photos/cat.png", "cat");
                   },
                   {}, "it holds \"photos\", which its install did not put there"},
        LayoutCase{"user_file_added",
                   [](const fs::path& install, const fs::path&) { t::write_text(install / "thesis.docx", "thesis"); },
                   {}, "it holds \"thesis.docx\", which its install did not put there"},
        LayoutCase{"user_file_deep_inside",
                   [](const fs::path& install, const fs::path&) { t::write_text(install / "bin/notes.txt", "x"); },
                   {}, "it holds \"bin/notes.txt\", which its install did not put there"},
        LayoutCase{"marker_of_another_format",
                   [](const fs::path& install, const fs::path&) {
                       // The format line differs, so the listing after it is not what gets this
                       // marker refused.
                       t::write_text(install / ".vonu-install", "vonu-install 2\nbin\nbin/vonu\n");
                   },
                   {}, "its install marker does not begin with \"vonu-install 1\""},
        LayoutCase{"marker_without_the_program",
                   [](const fs::path& install, const fs::path&) {
                       // Everything listed except bin/vonu, which is the entry this case expects
                       // the folder check to report.
                       t::write_text(install / ".vonu-install", "vonu-install 1\nVERSION\nbin\nold-only.txt\n");
                   },
                   {}, "its install does not hold the program's file \"bin/vonu\""},
        LayoutCase{"program_missing",
                   [](const fs::path& install, const fs::path&) { fs::remove(install / "bin/vonu"); },
                   {}, "its install does not hold the program's file \"bin/vonu\""},
        LayoutCase{"folder_is_a_link",
                   [](const fs::path&, const fs::path& parent) { fs::create_directory_symlink("app", parent / "link"); },
                   "link", "it is a symbolic link"},
        LayoutCase{"missing_folder", [](const fs::path&, const fs::path&) {}, "fresh", "it is not a folder"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(UpdaterInstall, MarkerListsEverythingBelowTheFolder) {
    const auto folder = m_dir.path() / "listed";
    fs::create_directories(folder / "a/b");
    t::write_text(folder / "a/b/c", "c");
    fs::create_symlink("a", folder / "to-a");
    ASSERT_TRUE(write_install_marker(folder));
    // The listing is sorted, and "to-a" appears without "to-a/b", so the link is recorded but not
    // followed.
    EXPECT_EQ(t::read_text(folder / ".vonu-install"), "vonu-install 1\na\na/b\na/b/c\nto-a\n");
    // The folder check passes here with a different program path, so nothing in it depends on
    // bin/vonu.
    EXPECT_TRUE(check_install_folder(folder, "a/b/c"));
    // A marker written again lists the same, not itself.
    ASSERT_TRUE(write_install_marker(folder));
    // Writing the marker again gives the same text, because the existing marker file is left out
    // of its own listing.
    EXPECT_EQ(t::read_text(folder / ".vonu-install"), "vonu-install 1\na\na/b\na/b/c\nto-a\n");
}

} // namespace
} // namespace vonu::updater
