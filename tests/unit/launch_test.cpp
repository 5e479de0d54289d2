// The whole run against the fake platform: what is read, stored and started, in what order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakewin.h"
#include "launcher.h"
#include "settings.h"
#include "startup.h"

namespace {

using fakewin::Fake;
using fakewin::Query;
using Calls = std::vector<std::string>;

const std::string Ini = "glimmora.ini";
const std::string DefaultSaver = "C:\\WINDOWS\\GLIMMORA.SCR";
const std::string ShortPath = "C:\\PROGRA~1\\GLIMLA~1\\glimlnch.exe";
const std::string LongPath = "C:\\Program Files\\Glim Launcher\\glimlnch.exe";

std::string StoreSaver(const std::string& path) {
    return "WritePrivateProfileStringA|PATHS|SaverPath|" + path + "|" + Ini;
}
std::string StoreProgram(const std::string& path) {
    return "WritePrivateProfileStringA|PATHS|ProgramPath|" + path + "|" + Ini;
}
std::string Start(const std::string& command, int show) {
    return "WinExec|" + command + "|" + std::to_string(show);
}

struct RunCase {
    const char* name;
    std::function<void(fakewin::Platform&)> arrange;
    std::string tail;
    int show;
    Calls effects;  // settings writes and starts, in order
};

void RunAll(const std::vector<RunCase>& cases) {
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakewin::Reset();
        if (c.arrange) c.arrange(Fake());
        std::string tail = c.tail;
        EXPECT_EQ(WinMain(nullptr, nullptr, &tail[0], c.show), 0);
        EXPECT_EQ(fakewin::Effects(), c.effects);
        EXPECT_EQ(tail, c.tail) << "the tail must not be changed";
    }
}

void SetSaver(fakewin::Platform& p, const std::string& value) { p.profile["PATHS"]["SaverPath"] = value; }

TEST(LaunchSequence, TheTypicalRunReadsStoresThenStartsOnce) {
    fakewin::Reset();
    std::string tail = "C:\\Data\\item.dat";
    ASSERT_EQ(WinMain(nullptr, nullptr, &tail[0], 5), 0);
    EXPECT_EQ(fakewin::Trace({"CreateMutexA", "WaitForSingleObject", "ReleaseMutex", "CloseHandle",
                              "GetPrivateProfileStringA", "GetWindowsDirectoryA", "WritePrivateProfileStringA",
                              "GetModuleFileNameA", "GetShortPathNameA", "WinExec"}),
              (Calls{"CreateMutexA|0|GLIMMORA glimmora.ini",
                     "WaitForSingleObject|5000",
                     "GetPrivateProfileStringA|PATHS|SaverPath||300|" + Ini,
                     "GetWindowsDirectoryA|256",
                     StoreSaver(DefaultSaver),
                     "GetModuleFileNameA|260",
                     "GetShortPathNameA|" + LongPath + "|260",
                     StoreProgram(ShortPath),
                     "ReleaseMutex",
                     "CloseHandle",
                     Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 5)}));
    EXPECT_EQ(Fake().profile["PATHS"]["SaverPath"], DefaultSaver);
    EXPECT_EQ(Fake().profile["PATHS"]["ProgramPath"], ShortPath);
}

TEST(LaunchSequence, SettingsAndTails) {
    const std::string custom = "D:\\Savers\\other.scr";
    RunAll({
        {"empty tail", nullptr, "", 7,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c", 7)}},
        {"custom SaverPath kept and not rewritten", [&](fakewin::Platform& p) { SetSaver(p, custom); },
         "C:\\x.dat", 10, {StoreProgram(ShortPath), Start(custom + " /c /file C:\\x.dat", 10)}},
        {"empty SaverPath replaced", [](fakewin::Platform& p) { SetSaver(p, ""); }, "", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c", 10)}},
        {"quoted tail passed on with its quotes", nullptr, "\"C:\\q.pvq\"", 2,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath),
          Start(DefaultSaver + " /c /file \"C:\\q.pvq\"", 2)}},
        {"trailing blank kept", nullptr, "C:\\x\\a.pvq ", 2,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c /file C:\\x\\a.pvq ", 2)}},
        {"last dot before the last separator", nullptr, "C:\\x.pvq\\item.dat", 2,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath),
          Start(DefaultSaver + " /c /file C:\\x.pvq\\item.dat", 2)}},
        {"tail ending in a separator", nullptr, "D:\\dir.pvq\\", 2,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c /file D:\\dir.pvq\\", 2)}},
        {"SaverPath over 299 bytes comes back cut and is used cut",
         [](fakewin::Platform& p) { SetSaver(p, std::string(299, 'a') + "bcd"); }, "", 1,
         {StoreProgram(ShortPath), Start(std::string(299, 'a') + " /c", 1)}},
    });
}

TEST(LaunchSequence, HandOffStartsTheFileItselfWithShowNormal) {
    std::vector<RunCase> cases;
    for (const char* tail : {"C:\\x\\item.dat.pvq", "C:\\X\\ITEM.PVQ", "C:\\x\\Item.PvQ", "C:/x/a.pvq", "C:.pvq",
                             ".pvq"}) {
        cases.push_back({tail, nullptr, tail, 3,
                         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(tail, SW_SHOWNORMAL)}});
    }
    cases.push_back({"hand-off with a custom saver leaves the saver alone",
                     [](fakewin::Platform& p) { SetSaver(p, "D:\\other.scr"); }, "C:\\a.pvq", 0,
                     {StoreProgram(ShortPath), Start("C:\\a.pvq", SW_SHOWNORMAL)}});
    RunAll(cases);
}

TEST(LaunchSequence, DoubleByteCodePage) {
    const auto japanese = [](fakewin::Platform& p) { p.leadRanges = fakewin::JapaneseLeadRanges(); };
    RunAll({
        // 0x81 0x2E is one character: no dot, so no hand-off.
        {"trail byte 0x2E is no dot", japanese, "C:\\a\x81.pvq", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c /file C:\\a\x81.pvq", 10)}},
        {"single-byte reads the same bytes as a hand-off", nullptr, "C:\\a\x81.pvq", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start("C:\\a\x81.pvq", SW_SHOWNORMAL)}},
        {"trail byte 0x5C is no separator", japanese, "C:\\a.pvq\x95\x5C" "b", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath),
          Start(DefaultSaver + " /c /file C:\\a.pvq\x95\x5C" "b", 10)}},
        {"hand-off of a name with trail byte 0x5C", japanese, "C:\\\x95\x5C.pvq", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start("C:\\\x95\x5C.pvq", SW_SHOWNORMAL)}},
        {"Windows directory at a drive root", [](fakewin::Platform& p) { p.windowsDir = "C:\\"; }, "", 10,
         {StoreSaver("C:\\GLIMMORA.SCR"), StoreProgram(ShortPath), Start("C:\\GLIMMORA.SCR /c", 10)}},
    });

    // A Windows directory ending in a double-byte character with trail byte 0x5C still gets
    // its separator: a lead byte inside the first range, and the last of each range, as the
    // code page reports the ranges.
    const struct {
        const char* name;
        const char* lead;
    } leads[] = {{"Windows directory ending in 0x95 0x5C", "\x95"},
                 {"Windows directory ending in 0x9F 0x5C", "\x9F"},
                 {"Windows directory ending in 0xFC 0x5C", "\xFC"}};
    std::vector<RunCase> directories;
    for (const auto& lead : leads) {
        const std::string dir = "C:\\" + std::string(lead.lead) + "\x5C";
        directories.push_back({lead.name,
                               [dir](fakewin::Platform& p) {
                                   p.leadRanges = fakewin::JapaneseLeadRanges();
                                   p.windowsDir = dir;
                               },
                               "", 10,
                               {StoreSaver(dir + "\\GLIMMORA.SCR"), StoreProgram(ShortPath),
                                Start(dir + "\\GLIMMORA.SCR /c", 10)}});
    }
    RunAll(directories);
}

// Faults the launcher mends: over-long commands, program paths with blanks, failed queries.
TEST(LaunchSequence, MendedFaults) {
    const std::string spaced = "C:\\Program Files\\Glim\\GLIMMORA.SCR";
    const std::string longSaver(SaverPathSize - 1, 's');
    const std::string fitsAfterLongSaver(CommandSize - 1 - longSaver.size() - 10, 't');
    RunAll({
        {"over-long tail starts nothing", nullptr, std::string(CommandSize, 't'), 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath)}},
        {"over-long hand-off starts nothing", nullptr, std::string(CommandSize, 't') + ".pvq", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath)}},
        {"299-byte SaverPath with the longest tail that fits",
         [&](fakewin::Platform& p) { SetSaver(p, longSaver); }, fitsAfterLongSaver, 10,
         {StoreProgram(ShortPath), Start(longSaver + " /c /file " + fitsAfterLongSaver, 10)}},
        {"299-byte SaverPath with one byte more starts nothing",
         [&](fakewin::Platform& p) { SetSaver(p, longSaver); }, fitsAfterLongSaver + "t", 10,
         {StoreProgram(ShortPath)}},
        {"saver path with a blank is quoted, the stored value is not",
         [&](fakewin::Platform& p) { SetSaver(p, spaced); }, "C:\\My Data\\x.dat", 10,
         {StoreProgram(ShortPath), Start("\"" + spaced + "\" /c /file C:\\My Data\\x.dat", 10)}},
        {"hand-off path with a blank is quoted", nullptr, "C:\\My Shows\\a.pvq", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start("\"C:\\My Shows\\a.pvq\"", SW_SHOWNORMAL)}},
        {"Windows directory unknown: bare name started, nothing stored",
         [](fakewin::Platform& p) { p.windowsDirQuery = Query::Fail; }, "x.dat", 10,
         {StoreProgram(ShortPath), Start("GLIMMORA.SCR /c /file x.dat", 10)}},
        {"Windows directory too long for its buffer",
         [](fakewin::Platform& p) { p.windowsDirQuery = Query::TooSmall; }, "", 10,
         {StoreProgram(ShortPath), Start("GLIMMORA.SCR /c", 10)}},
        {"Windows directory of 256 bytes does not fit",
         [](fakewin::Platform& p) { p.windowsDir = std::string(256, 'w'); }, "", 10,
         {StoreProgram(ShortPath), Start("GLIMMORA.SCR /c", 10)}},
        {"Windows directory of 255 bytes fits",
         [](fakewin::Platform& p) { p.windowsDir = std::string(255, 'w'); }, "", 10,
         {StoreSaver(std::string(255, 'w') + "\\GLIMMORA.SCR"), StoreProgram(ShortPath),
          Start(std::string(255, 'w') + "\\GLIMMORA.SCR /c", 10)}},
        {"own path unknown: ProgramPath left as it was",
         [](fakewin::Platform& p) { p.moduleQuery = Query::Fail; }, "", 10,
         {StoreSaver(DefaultSaver), Start(DefaultSaver + " /c", 10)}},
        {"own path cut at 260 bytes: ProgramPath left as it was",
         [](fakewin::Platform& p) { p.moduleQuery = Query::TooSmall; }, "", 10,
         {StoreSaver(DefaultSaver), Start(DefaultSaver + " /c", 10)}},
        {"own path of exactly 260 bytes is cut",
         [](fakewin::Platform& p) { p.modulePath = "C:\\" + std::string(257, 'p'); }, "", 10,
         {StoreSaver(DefaultSaver), Start(DefaultSaver + " /c", 10)}},
        {"short form unknown: full path recorded",
         [](fakewin::Platform& p) { p.shortQuery = Query::Fail; }, "", 10,
         {StoreSaver(DefaultSaver), StoreProgram(LongPath), Start(DefaultSaver + " /c", 10)}},
        {"short form too long for its buffer: full path recorded",
         [](fakewin::Platform& p) { p.shortQuery = Query::TooSmall; }, "", 10,
         {StoreSaver(DefaultSaver), StoreProgram(LongPath), Start(DefaultSaver + " /c", 10)}},
        {"no lock to be had: the run goes on without one",
         [](fakewin::Platform& p) { p.mutexFails = true; }, "", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c", 10)}},
        {"settings that cannot be written: the default saver still starts",
         [](fakewin::Platform& p) { p.profileWritesFail = true; }, "", 10,
         {StoreSaver(DefaultSaver), StoreProgram(ShortPath), Start(DefaultSaver + " /c", 10)}},
    });
}

// The entry point: the process command line and start-up information in, exit code 0 out.
TEST(LauncherStartup, PassesTheTailAndShowStateAndExitsWithZero) {
    struct Case {
        const char* commandLine;
        DWORD flags;
        WORD show;
        std::string started;
    } const cases[] = {
        {"\"C:\\Program Files\\Glim Launcher\\glimlnch.exe\" C:\\Data\\item.dat", STARTF_USESHOWWINDOW, 3,
         Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 3)},
        {"glimlnch.exe \t C:\\Data\\item.dat", 0, 3, Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 10)},
        {"glimlnch.exe", STARTF_USESHOWWINDOW, 0, Start(DefaultSaver + " /c", 0)},
        {"glimlnch.exe C:\\a.PVQ", STARTF_USESHOWWINDOW, 6, Start("C:\\a.PVQ", 1)},
        {"gl\xE9mlnch.exe \xE9t\xE9.dat", STARTF_USESHOWWINDOW, 1,
         Start(DefaultSaver + " /c /file \xE9t\xE9.dat", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        fakewin::Reset();
        Fake().commandLine = c.commandLine;
        Fake().startupFlags = c.flags;
        Fake().startupShow = c.show;
        LauncherStartup();
        EXPECT_EQ(fakewin::Trace({"WinExec"}), Calls{c.started});
        EXPECT_TRUE(Fake().exited);
        EXPECT_EQ(Fake().exitCode, 0u);
        EXPECT_EQ(Fake().calls.back(), "ExitProcess|0");
    }
}

}  // namespace
