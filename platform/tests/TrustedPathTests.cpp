/*
 * Holds the registry store, the library loader and the run folder to one rule about who may change
 * a path, and checks that all three answer alike. For each pair of place and breach, an intact
 * object is built under a fresh machine root, checked, spoiled in one way and checked again. The
 * second test calls the path check directly and fixes the wording of its problem text. Changing
 * owners needs root, so the first test is skipped for other users.
 */
#include "platform/device/RunFolder.h"
#include "platform/dynlib/DynamicLibrary.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/TrustedPath.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "RegistryTestSupport.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace Morvane::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::OtherUser;

// One of the places that apply the trust rule, set up intact in the current machine root: the
// object it checks, the folder that holds it, a folder above that one, and its answer.
struct Subject {
    const char* name;
    std::function<fs::path(const fs::path& machine)> prepare;  // returns the object
    // Receives the path that prepare returned. The registry and run folder checks ignore it and
    // find their object through the machine root, so the root must stay the same between the two
    // calls.
    std::function<std::uint32_t(const fs::path& object)> check;
};

// Finds a real shared library to copy by asking the loader which file holds cos. The path is made
// canonical because libm.so.6 may be a link, and the copy needs the file behind it.
fs::path MathLibrary()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The close below
    // then just drops the extra reference, and the loader's file name stays valid for the return.
    void* library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    Dl_info info{};
    EXPECT_NE(::dladdr(::dlsym(library, "cos"), &info), 0);
    ::dlclose(library);
    return fs::canonical(info.dli_fname);
}

const Subject subjects[] = {
    {"registry store",
     [](const fs::path&) {
         // Writing a value makes the store create its hive file, which is the object to be
         // checked.
         EXPECT_EQ(Registry::PutString(Registry::LocalMachine(), L"SOFTWARE\\Trust", L"v", L"x"), Error::Success);
         return Registry::HiveFile(Registry::Root::LocalMachine);
     },
     [](const fs::path&) { return Registry::CheckStoreTrusted(Registry::Root::LocalMachine); }},
    {"library loader",
     [](const fs::path& machine) {
         fs::create_directory(machine / "lib");
         // Set explicitly because the mode of a new folder depends on the umask; a loose umask
         // would make the intact case fail.
         fs::permissions(machine / "lib", fs::perms(0755));
         fs::copy_file(MathLibrary(), machine / "lib" / "libmath-copy.so");
         fs::permissions(machine / "lib" / "libmath-copy.so", fs::perms(0755));
         return machine / "lib" / "libmath-copy.so";
     },
     [](const fs::path& object) {
         const std::uint32_t status = DynLib::CheckCodeFile(object);
         DynLib::LibraryHandle library = DynLib::LoadCheckedLibrary(object);
         // The check and the loader must agree: a handle comes back exactly when the check
         // succeeds. This is verified before and after spoiling.
         EXPECT_EQ(library != nullptr, status == Error::Success) << object;
         DynLib::FreeLibrary(library);
         return status;
     }},
    {"run folder",
     [](const fs::path&) {
         EXPECT_EQ(Device::PrepareRunFolder(), Error::Success);
         return Device::RunFolder();
     },
     [](const fs::path&) { return Device::CheckRunFolder(); }},
};

// The link leads to the untouched original, so the path still works and the link itself is the
// only breach. The second test relies on the ".real" suffix to undo this.
void ReplaceByLink(const fs::path& path)
{
    fs::rename(path, path.string() + ".real");
    fs::create_symlink(path.string() + ".real", path);
}

void AddMode(const fs::path& path, fs::perms added)
{
    fs::permissions(path, added, fs::perm_options::add);
}

TEST(TrustedPath, RegistryStoreLibraryLoaderAndRunFolderAnswerAlikeForEveryBreachOfTheRule)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    // Each row changes one thing and expects the same answer from all three subjects. The sticky
    // bit shows the finer point: a root-owned folder open to all but sticky is accepted further
    // up, yet refused as the folder that directly holds the object. The missing row uses
    // remove_all because the object may be a file or a folder.
    const struct {
        const char* what;
        // A failed ASSERT in here leaves only the lambda; the loop goes on to the second check.
        std::function<void(const fs::path& object)> spoil;
        std::uint32_t expected;
    } cases[] = {
        {"intact", [](const fs::path&) {}, Error::Success},
        {"owned by another user", [](const fs::path& o) { ASSERT_EQ(::lchown(o.c_str(), OtherUser, OtherUser), 0); },
         Error::AccessDenied},
        {"group-writable", [](const fs::path& o) { AddMode(o, fs::perms::group_write); }, Error::AccessDenied},
        {"world-writable", [](const fs::path& o) { AddMode(o, fs::perms::others_write); }, Error::AccessDenied},
        {"a symbolic link", ReplaceByLink, Error::AccessDenied},
        {"holding folder owned by another user",
         [](const fs::path& o) { ASSERT_EQ(::chown(o.parent_path().c_str(), OtherUser, OtherUser), 0); }, Error::AccessDenied},
        {"holding folder group-writable", [](const fs::path& o) { AddMode(o.parent_path(), fs::perms::group_write); },
         Error::AccessDenied},
        {"holding folder open to all but sticky",
         [](const fs::path& o) { AddMode(o.parent_path(), fs::perms::all | fs::perms::sticky_bit); }, Error::AccessDenied},
        {"a link along the way", [](const fs::path& o) { ReplaceByLink(o.parent_path()); }, Error::AccessDenied},
        {"folder further up world-writable",
         [](const fs::path& o) { AddMode(o.parent_path().parent_path(), fs::perms::others_write); }, Error::AccessDenied},
        {"folder further up root's and sticky",
         [](const fs::path& o) { AddMode(o.parent_path().parent_path(), fs::perms::all | fs::perms::sticky_bit); },
         Error::Success},
        {"missing", [](const fs::path& o) { fs::remove_all(o); }, Error::FileNotFound},
    };
    for (const auto& subject : subjects) {
        for (const auto& c : cases) {
            // A new root for each pair keeps one breach from affecting the next case, so nothing
            // has to be repaired here.
            Morvane::Testing::ScopedMachineRoot root;
            // The machine root one level down, so that every subject has a folder of ours above
            // the folder that holds its object.
            const fs::path machine = root.Path() / "machine";
            fs::create_directory(machine);
            fs::permissions(machine, fs::perms(0755));
            // Must come before prepare, which creates the registry store and the run folder under
            // the root in force at that moment.
            ASSERT_EQ(::setenv("MORVANE_ROOT", machine.c_str(), 1), 0);
            const fs::path object = subject.prepare(machine);
            // Proves the object was accepted before spoiling, so that a later refusal can only
            // come from the breach.
            ASSERT_EQ(subject.check(object), Error::Success) << subject.name;
            c.spoil(object);
            EXPECT_EQ(subject.check(object), c.expected) << subject.name << ": " << c.what;
        }
    }
}

TEST(TrustedPath, TheProblemNamesThePathAndWhatIsWrong)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path folder = root.Path() / "state";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path file = folder / "commands";
    { std::ofstream(file) << "x"; }
    fs::permissions(file, fs::perms(0644));

    // Filled beforehand to show that a successful check empties the text instead of leaving an old
    // message.
    std::string problem = "stale";
    EXPECT_EQ(Fs::CheckTrustedPath(file, Fs::TrustedKind::File, &problem), Error::Success);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(Fs::CheckTrustedPath(file, Fs::TrustedKind::Folder, &problem), Error::AccessDenied);
    EXPECT_EQ(problem, file.string() + " is not a folder");

    // The modes in the texts follow from the added bit: 0644 with 0002 gives 0646, and 0755 with
    // 0020 gives 0775. When a folder is at fault, the text still begins with the file and names
    // the folder in parentheses at the end.
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string problem;
    } cases[] = {
        {"mode", [&] { AddMode(file, fs::perms::others_write); }, file.string() + " is writable by others (mode 0646)"},
        {"folder mode", [&] { AddMode(folder, fs::perms::group_write); },
         file.string() + " is in a folder that is writable by others (mode 0775) (" + folder.string() + ")"},
        {"link", [&] { ReplaceByLink(file); }, file.string() + " is a symbolic link"},
        {"link along the way", [&] { ReplaceByLink(folder); },
         file.string() + " is reached through a symbolic link (" + folder.string() + ")"},
    };
    // Unlike the first test, all cases share one folder and file, so each breach must be undone
    // before the next one.
    for (const auto& c : cases) {
        c.spoil();
        EXPECT_EQ(Fs::CheckTrustedPath(file, Fs::TrustedKind::File, &problem), Error::AccessDenied) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
        // Back to intact for the next case.
        std::error_code ignored;
        // The folder is restored first, because the file's path runs through it. Removing a link
        // leaves its target alone, so the rename can bring the original back.
        if (fs::is_symlink(folder)) {
            fs::remove(folder);
            fs::rename(folder.string() + ".real", folder);
        }
        if (fs::is_symlink(file)) {
            fs::remove(file);
            fs::rename(file.string() + ".real", file);
        }
        // Comes after the links are undone, since setting permissions follows links. Exact modes
        // replace whatever bits a case added.
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(file, fs::perms(0644));
    }
}

}  // namespace
}  // namespace Morvane::Platform
