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

// A bare name, which the profile functions look for in the Windows directory. That is why the size
// query in the typical run asks for C:\WINDOWS\glimmora.ini.
const std::string Ini = "glimmora.ini";
const std::string DefaultSaver = "C:\\WINDOWS\\GLIMMORA.SCR";
// Both paths repeat the defaults of fakewin::Platform (shortPath and modulePath). Changing one
// side alone breaks the expected writes of nearly the whole suite.
const std::string ShortPath = "C:\\PROGRA~1\\GLIMLA~1\\glimlnch.exe";
const std::string LongPath = "C:\\Program Files\\Glim Launcher\\glimlnch.exe";

// Spells a write just as the fake records it: function name, section, key, value, file, joined by
// bars. The tests compare whole strings, so a change in the record format has to be made here too.
std::string StoreSaver(const std::string& path) {
    return "WritePrivateProfileStringA|PATHS|SaverPath|" + path + "|" + Ini;
}
std::string StoreProgram(const std::string& path) {
    return "WritePrivateProfileStringA|PATHS|ProgramPath|" + path + "|" + Ini;
}
// The command is compared as one string, so quotes, single blanks and trailing blanks in it all
// count. The show state is written in decimal.
std::string Start(const std::string& command, int show) {
    return "WinExec|" + command + "|" + std::to_string(show);
}

// The writes of a run on a fresh settings file: the default saver, then our short path.
Calls UsualStores() { return {StoreSaver(DefaultSaver), StoreProgram(ShortPath)}; }

// What a run must do, in order: every settings write, then the starts.
Calls Effects(Calls stores, const Calls& starts) {
    // The list of writes is taken by value, so appending the starts leaves the caller's list,
    // often shared between cases, as it was.
    stores.insert(stores.end(), starts.begin(), starts.end());
    return stores;
}

struct RunCase {
    const char* name;
    // May be null. It runs after the reset and after the Unicode switch is set, so what it sets
    // wins over both.
    std::function<void(fakewin::Platform&)> arrange;
    std::string tail;
    int show;
    Calls starts;                  // process starts, after every settings write
    // A case that leaves this out expects both usual writes, even when it expects no start. To
    // expect no write at all it must pass an empty list.
    Calls stores = UsualStores();  // settings writes, in order
};

// Each case runs twice: on a system without the Unicode functions, and on one with them where
// every name is exact, which must not change a byte. A case that is about the Unicode side
// sets it up itself.
void RunAll(const std::vector<RunCase>& cases) {
    // The expected lists are the same in both rounds, so a result that depends on the Unicode
    // functions being there shows up as a failure in one round only.
    for (bool unicode : {false, true}) {
        for (const RunCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unicode ? " (Unicode functions present)" : ""));
            // Without a fresh platform the SaverPath stored by one case would be found by the
            // next, which would then expect a write that no longer happens.
            fakewin::Reset();
            Fake().unicode = unicode;
            if (c.arrange) c.arrange(Fake());
            // WinMain takes a writable pointer and the case is const, so it gets a copy, which
            // also lets the last check compare against the original. For an empty tail, &tail[0]
            // points at the terminator, which is a valid empty string.
            std::string tail = c.tail;
            EXPECT_EQ(WinMain(nullptr, nullptr, &tail[0], c.show), 0);
            // Writes and starts are compared in one list, so a start that comes before a write
            // fails even if both are right by themselves.
            EXPECT_EQ(fakewin::Effects(), Effects(c.stores, c.starts));
            EXPECT_EQ(tail, c.tail) << "the tail must not be changed";
        }
    }
}

// Puts the value straight into the fake's map, which records no call. The arranged value therefore
// never shows up among the effects of the run.
void SetSaver(fakewin::Platform& p, const std::string& value) { p.profile["PATHS"]["SaverPath"] = value; }

// The two fields serve different functions: the lead-byte ranges are what CPINFO reports, the code
// page is what the conversions use. Setting one alone would give a system that disagrees with
// itself.
void Japanese(fakewin::Platform& p) {
    p.leadRanges = fakewin::JapaneseLeadRanges();
    p.codePage = 932;
}

TEST(LaunchSequence, TheTypicalRunReadsStoresThenStartsOnce) {
    fakewin::Reset();
    std::string tail = "C:\\Data\\item.dat";
    ASSERT_EQ(WinMain(nullptr, nullptr, &tail[0], 5), 0);
    // The questions asked before a write to learn whether the disk has room: where the settings
    // file lies, how much its drive has free, how large the file is. They come once for each of
    // the two writes, because the first write may have changed the answers.
    const Calls room = {"GetWindowsDirectoryA|256", "GetDiskFreeSpaceA|C:\\",
                        "FindFirstFileA|C:\\WINDOWS\\glimmora.ini", "FindClose"};
    // The mutex is taken before the first read and released after the last write, so two runs
    // cannot mix their reads and writes, and it is given back before the start. The first
    // GetWindowsDirectoryA belongs to the default saver path, needed because SaverPath read empty;
    // the later ones belong to the room check. Functions not named in this list are left out of
    // the comparison, so a new call to one of them goes unnoticed here.
    EXPECT_EQ(fakewin::Trace({"CreateMutexA", "WaitForSingleObject", "ReleaseMutex", "CloseHandle",
                              "GetPrivateProfileStringA", "GetWindowsDirectoryA", "WritePrivateProfileStringA",
                              "GetModuleFileNameA", "GetShortPathNameA", "GetDiskFreeSpaceA", "FindFirstFileA",
                              "FindClose", "WinExec"}),
              (Calls{"CreateMutexA|0|GLIMMORA glimmora.ini",
                     "WaitForSingleObject|5000",
                     "GetPrivateProfileStringA|PATHS|SaverPath||300|" + Ini,
                     "GetWindowsDirectoryA|256",
                     room[0], room[1], room[2], room[3],
                     StoreSaver(DefaultSaver),
                     "GetModuleFileNameA|260",
                     "GetShortPathNameA|" + LongPath + "|260",
                     "GetPrivateProfileStringA|PATHS|ProgramPath||261|" + Ini,
                     room[0], room[1], room[2], room[3],
                     StoreProgram(ShortPath),
                     "ReleaseMutex",
                     "CloseHandle",
                     Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 5)}));
    // The trace shows only that the writes were asked for; these two lines show that the values
    // arrived in the file.
    EXPECT_EQ(Fake().profile["PATHS"]["SaverPath"], DefaultSaver);
    EXPECT_EQ(Fake().profile["PATHS"]["ProgramPath"], ShortPath);
}

TEST(LaunchSequence, SettingsAndTails) {
    const std::string custom = "D:\\Savers\\other.scr";
    // A SaverPath that is not empty is the user's own and is not written back, so ProgramPath is
    // the one write left.
    const Calls programOnly = {StoreProgram(ShortPath)};
    RunAll({
        {"empty tail", nullptr, "", 7, {Start(DefaultSaver + " /c", 7)}},
        {"custom SaverPath kept and not rewritten", [&](fakewin::Platform& p) { SetSaver(p, custom); },
         "C:\\x.dat", 10, {Start(custom + " /c /file C:\\x.dat", 10)}, programOnly},
        {"empty SaverPath replaced", [](fakewin::Platform& p) { SetSaver(p, ""); }, "", 10,
         {Start(DefaultSaver + " /c", 10)}},
        {"quoted tail passed on with its quotes", nullptr, "\"C:\\q.pvq\"", 2,
         {Start(DefaultSaver + " /c /file \"C:\\q.pvq\"", 2)}},
        {"trailing blank kept", nullptr, "C:\\x\\a.pvq ", 2, {Start(DefaultSaver + " /c /file C:\\x\\a.pvq ", 2)}},
        {"last dot before the last separator", nullptr, "C:\\x.pvq\\item.dat", 2,
         {Start(DefaultSaver + " /c /file C:\\x.pvq\\item.dat", 2)}},
        {"tail ending in a separator", nullptr, "D:\\dir.pvq\\", 2, {Start(DefaultSaver + " /c /file D:\\dir.pvq\\", 2)}},
        {"SaverPath over 299 bytes comes back cut and is used cut",
         [](fakewin::Platform& p) { SetSaver(p, std::string(299, 'a') + "bcd"); }, "", 1,
         {Start(std::string(299, 'a') + " /c", 1)}, programOnly},
    });
}

TEST(LaunchSequence, HandOffStartsTheFileItselfWithShowNormal) {
    std::vector<RunCase> cases;
    // The last extension decides, in upper or lower case: item.dat.pvq is handed off. The last two
    // tails have nothing before the dot, one after a drive prefix and one with no path at all, and
    // still count as having the extension.
    for (const char* tail : {"C:\\x\\item.dat.pvq", "C:\\X\\ITEM.PVQ", "C:\\x\\Item.PvQ", "C:/x/a.pvq", "C:.pvq",
                             ".pvq"}) {
        // The show state passed in is 3, yet SW_SHOWNORMAL (1) is expected: the state given to the
        // launcher is meant for the saver, not for a file handed off. The tail doubles as the case
        // name, which works because the pointers are to literals and outlive the list.
        cases.push_back({tail, nullptr, tail, 3, {Start(tail, SW_SHOWNORMAL)}});
    }
    // SaverPath is already set, so it is not written, and it does not appear in the start either.
    // ProgramPath is recorded even though no saver runs.
    cases.push_back({"hand-off with a custom saver leaves the saver alone",
                     [](fakewin::Platform& p) { SetSaver(p, "D:\\other.scr"); }, "C:\\a.pvq", 0,
                     {Start("C:\\a.pvq", SW_SHOWNORMAL)}, {StoreProgram(ShortPath)}});
    RunAll(cases);
}

TEST(LaunchSequence, DoubleByteCodePage) {
    // The first two cases use the same bytes under two code pages. In 932, 0x81 takes the dot as
    // its trail byte, so the name has no extension and goes to the saver; in a single-byte page
    // the dot stands alone and the file is handed off. The literals are split before the b because
    // a hexadecimal escape would otherwise take it as one more digit.
    RunAll({
        // 0x81 0x2E is one character: no dot, so no hand-off.
        {"trail byte 0x2E is no dot", Japanese, "C:\\a\x81.pvq", 10,
         {Start(DefaultSaver + " /c /file C:\\a\x81.pvq", 10)}},
        {"single-byte reads the same bytes as a hand-off", nullptr, "C:\\a\x81.pvq", 10,
         {Start("C:\\a\x81.pvq", SW_SHOWNORMAL)}},
        {"trail byte 0x5C is no separator", Japanese, "C:\\a.pvq\x95\x5C" "b", 10,
         {Start(DefaultSaver + " /c /file C:\\a.pvq\x95\x5C" "b", 10)}},
        {"hand-off of a name with trail byte 0x5C", Japanese, "C:\\\x95\x5C.pvq", 10,
         {Start("C:\\\x95\x5C.pvq", SW_SHOWNORMAL)}},
        {"Windows directory at a drive root", [](fakewin::Platform& p) { p.windowsDir = "C:\\"; }, "", 10,
         {Start("C:\\GLIMMORA.SCR /c", 10)}, {StoreSaver("C:\\GLIMMORA.SCR"), StoreProgram(ShortPath)}},
    });

    // A Windows directory ending in a double-byte character with trail byte 0x5C still gets
    // its separator: a lead byte inside the first range, and the last of each range, as the
    // code page reports the ranges.
    const struct {
        const char* name;
        // Picked at the edges of the 932 ranges: 0x95 lies inside 0x81 to 0x9F, while 0x9F and
        // 0xFC are the last bytes of their ranges. A range test that leaves out its upper end
        // would pass the first and fail the other two.
        const char* lead;
    } leads[] = {{"Windows directory ending in 0x95 0x5C", "\x95"},
                 {"Windows directory ending in 0x9F 0x5C", "\x9F"},
                 {"Windows directory ending in 0xFC 0x5C", "\xFC"}};
    std::vector<RunCase> directories;
    for (const auto& lead : leads) {
        // The last byte equals a backslash, but it is the second half of a character. The expected
        // path therefore has two such bytes in a row: 0x95 0x5C, then the real separator 0x5C,
        // then GLIMMORA.SCR.
        const std::string dir = "C:\\" + std::string(lead.lead) + "\x5C";
        // The lambda runs later, in RunAll, when this round's dir is gone, so it has to capture
        // the string by value.
        directories.push_back({lead.name,
                               [dir](fakewin::Platform& p) {
                                   Japanese(p);
                                   p.windowsDir = dir;
                               },
                               "", 10, {Start(dir + "\\GLIMMORA.SCR /c", 10)},
                               {StoreSaver(dir + "\\GLIMMORA.SCR"), StoreProgram(ShortPath)}});
    }
    RunAll(directories);
}

// Faults the launcher mends: over-long commands, program paths with blanks, failed queries.
TEST(LaunchSequence, MendedFaults) {
    const std::string spaced = "C:\\Program Files\\Glim\\GLIMMORA.SCR";
    // The longest value the SaverPath buffer can hold beside its terminator: 299 bytes of 300.
    const std::string longSaver(SaverPathSize - 1, 's');
    // Fills the command buffer to the last byte. One byte is for the terminator, the saver takes
    // 299, and " /c /file " between saver and tail takes 10. One more t leaves no place for the
    // terminator, and the case below then expects no start.
    const std::string fitsAfterLongSaver(CommandSize - 1 - longSaver.size() - 10, 't');
    const Calls programOnly = {StoreProgram(ShortPath)};
    // For the cases where no form of the launcher's own path is to be had in full, so that
    // ProgramPath is not touched.
    const Calls saverOnly = {StoreSaver(DefaultSaver)};
    // Failures here limit only what depends on them. A command that does not fit starts nothing,
    // rather than a cut one that could name another file, but both settings are still written. An
    // unknown Windows directory leaves the bare saver name, which is started but not stored. The
    // limits are tried from both sides: 255 bytes of directory fit a 256-byte buffer with the
    // terminator and 256 do not. When writes fail they are still expected in the list, because the
    // fake records each attempt.
    RunAll({
        {"over-long tail starts nothing", nullptr, std::string(CommandSize, 't'), 10, {}},
        {"over-long hand-off starts nothing", nullptr, std::string(CommandSize, 't') + ".pvq", 10, {}},
        {"299-byte SaverPath with the longest tail that fits",
         [&](fakewin::Platform& p) { SetSaver(p, longSaver); }, fitsAfterLongSaver, 10,
         {Start(longSaver + " /c /file " + fitsAfterLongSaver, 10)}, programOnly},
        {"299-byte SaverPath with one byte more starts nothing",
         [&](fakewin::Platform& p) { SetSaver(p, longSaver); }, fitsAfterLongSaver + "t", 10, {}, programOnly},
        {"saver path with a blank is quoted, the stored value is not",
         [&](fakewin::Platform& p) { SetSaver(p, spaced); }, "C:\\My Data\\x.dat", 10,
         {Start("\"" + spaced + "\" /c /file C:\\My Data\\x.dat", 10)}, programOnly},
        {"hand-off path with a blank is quoted", nullptr, "C:\\My Shows\\a.pvq", 10,
         {Start("\"C:\\My Shows\\a.pvq\"", SW_SHOWNORMAL)}},
        {"Windows directory unknown: bare name started, nothing stored",
         [](fakewin::Platform& p) { p.windowsDirQuery = Query::Fail; }, "x.dat", 10,
         {Start("GLIMMORA.SCR /c /file x.dat", 10)}, programOnly},
        {"Windows directory too long for its buffer",
         [](fakewin::Platform& p) { p.windowsDirQuery = Query::TooSmall; }, "", 10, {Start("GLIMMORA.SCR /c", 10)},
         programOnly},
        {"Windows directory of 256 bytes does not fit",
         [](fakewin::Platform& p) { p.windowsDir = std::string(256, 'w'); }, "", 10, {Start("GLIMMORA.SCR /c", 10)},
         programOnly},
        {"Windows directory of 255 bytes fits",
         [](fakewin::Platform& p) { p.windowsDir = std::string(255, 'w'); }, "", 10,
         {Start(std::string(255, 'w') + "\\GLIMMORA.SCR /c", 10)},
         {StoreSaver(std::string(255, 'w') + "\\GLIMMORA.SCR"), StoreProgram(ShortPath)}},
        {"own path unknown: ProgramPath left as it was",
         [](fakewin::Platform& p) { p.moduleQuery = Query::Fail; }, "", 10, {Start(DefaultSaver + " /c", 10)},
         saverOnly},
        {"own path cut at 260 bytes: ProgramPath left as it was",
         [](fakewin::Platform& p) { p.moduleQuery = Query::TooSmall; }, "", 10, {Start(DefaultSaver + " /c", 10)},
         saverOnly},
        {"own path of exactly 260 bytes is cut",
         [](fakewin::Platform& p) { p.modulePath = "C:\\" + std::string(257, 'p'); }, "", 10,
         {Start(DefaultSaver + " /c", 10)}, saverOnly},
        {"short form unknown: full path recorded",
         [](fakewin::Platform& p) { p.shortQuery = Query::Fail; }, "", 10, {Start(DefaultSaver + " /c", 10)},
         {StoreSaver(DefaultSaver), StoreProgram(LongPath)}},
        {"short form too long for its buffer: full path recorded",
         [](fakewin::Platform& p) { p.shortQuery = Query::TooSmall; }, "", 10, {Start(DefaultSaver + " /c", 10)},
         {StoreSaver(DefaultSaver), StoreProgram(LongPath)}},
        {"no lock to be had: the run goes on without one",
         [](fakewin::Platform& p) { p.mutexFails = true; }, "", 10, {Start(DefaultSaver + " /c", 10)}},
        {"settings that cannot be written: the default saver still starts",
         [](fakewin::Platform& p) { p.profileWritesFail = true; }, "", 10, {Start(DefaultSaver + " /c", 10)}},
    });
}

// A full disk cuts the settings file that the profile functions rewrite, so a write is made
// only where the volume has room for the whole file after it (counted high: each byte written
// twice, as a Unicode file takes it, each byte removed once), and a value already stored is
// not written again. The file here: 4,090 bytes, ProgramPath=C:\OLD\GLIMLNCH.EXE (19 bytes),
// to become ShortPath (33): at most 4,090 + 2 * 33 - 19 = 4,137 bytes after.
TEST(SettingsWrites, OnlyWhatChangesAndFitsOnTheDisk) {
    const std::string longOwn = "C:\\" + std::string(256, 'p');  // 259 bytes, the longest we record
    // Builds the arrangement for one disk. SaverPath is set to a custom value so that the write of
    // ProgramPath is the only one in question.
    const auto disk = [=](DWORD freeClusters, DWORD clusterBytes, std::string stored = "C:\\OLD\\GLIMLNCH.EXE") {
        return [=](fakewin::Platform& p) {
            SetSaver(p, "D:\\custom.scr");
            p.profile["PATHS"]["ProgramPath"] = stored;
            p.settingsFileSize = 4090;
            p.freeClusters = freeClusters;
            // With one sector to a cluster, the free space is simply freeClusters times
            // clusterBytes. Clusters of one byte let a case set the limit to the exact byte, as
            // with 4,137 and 4,136.
            p.sectorsPerCluster = 1;
            p.bytesPerSector = clusterBytes;
        };
    };
    // Runs the second arrangement over the first, so it can change a value that disk() has just
    // set, such as the file size. Both are copied into the result, since the arguments are
    // temporaries.
    const auto also = [](std::function<void(fakewin::Platform&)> first, std::function<void(fakewin::Platform&)> then) {
        return [=](fakewin::Platform& p) {
            first(p);
            then(p);
        };
    };
    const Calls started = {Start("D:\\custom.scr /c", 10)};
    const Calls recorded = {StoreProgram(ShortPath)};
    // Has to be passed explicitly: a case without a list of writes falls back to the two usual
    // ones.
    const Calls none = {};
    // The file needs 4,137 bytes, so one cluster of 4,096 is too small and two are enough. Cases
    // with 0 free clusters that still expect a write show that a missing answer, unlike a full
    // disk, does not hold the write back. Those with 100 clusters have 409,600 bytes free, so
    // there only the comparison with the stored value decides; the two prefix cases catch a
    // comparison that stops at the shorter text. An equal value is left alone whatever the room.
    RunAll({
        {"room for the file after the change, to the byte: written", disk(4137, 1), "", 10, started, recorded},
        {"one byte short: left as it was, the saver still starts", disk(4136, 1), "", 10, started, none},
        {"room for the file before the change only: left as it was", disk(4090, 1), "", 10, started, none},
        {"in whole clusters: two of 4,096 bytes hold it", disk(2, 4096), "", 10, started, recorded},
        {"in whole clusters: one is short", disk(1, 4096), "", 10, started, none},
        {"free space unknown: written, as ever",
         also(disk(0, 4096), [](fakewin::Platform& p) { p.diskQuery = Query::Fail; }), "", 10, started, recorded},
        {"a volume that reports clusters of no bytes: no answer, written as ever (never divided by)", disk(0, 0), "",
         10, started, recorded},
        {"a settings file that cannot be looked at: written, as ever",
         also(disk(0, 4096),
              [](fakewin::Platform& p) {
                  p.settingsFileQuery = Query::Fail;
                  // Any reason but "not found" leaves the size unknown, and the write goes ahead.
                  // "Not found" is itself an answer: the file is empty, and the room for a new one
                  // can be counted.
                  p.settingsFileError = ERROR_ACCESS_DENIED;
              }),
         "", 10, started, recorded},
        {"a settings file found smaller than what was read from it: written, as ever",
         also(disk(0, 4096, std::string(200, 'x')), [](fakewin::Platform& p) { p.settingsFileSize = 0; }), "", 10,
         started, recorded},
        {"Windows directory unknown: written, as ever",
         also(disk(0, 4096), [](fakewin::Platform& p) { p.windowsDirQuery = Query::Fail; }), "", 10, started,
         recorded},
        {"ProgramPath stored exactly: nothing written, even with no room", disk(0, 4096, ShortPath), "", 10, started,
         none},
        {"stored value a prefix of ours: written", disk(100, 4096, ShortPath.substr(0, ShortPath.size() - 1)), "",
         10, started, recorded},
        {"ours a prefix of the stored value: written", disk(100, 4096, ShortPath + "x"), "", 10, started, recorded},
        {"stored value one byte longer than the longest we record: written",
         also(disk(100, 4096, longOwn + "x"),
              [=](fakewin::Platform& p) {
                  // Our path has 259 bytes and the stored one is the same plus an x. A read into
                  // 260 bytes would cut the x off and make the two look equal; the 261-byte read
                  // seen in the typical run keeps it.
                  p.modulePath = longOwn;
                  // Without a short form the full path is the one recorded, which puts the longest
                  // possible value to the test.
                  p.shortQuery = Query::Fail;
              }),
         "", 10, started, {StoreProgram(longOwn)}},
        {"no settings file, no room: nothing stored, the default saver still starts",
         [](fakewin::Platform& p) {
             // The error stays at its default, ERROR_FILE_NOT_FOUND, so the file counts as empty
             // and even its first line finds no room. Neither setting is written.
             p.settingsFileQuery = Query::Fail;
             p.freeClusters = 0;
         },
         "", 10, {Start(DefaultSaver + " /c", 10)}, none},
        {"no SaverPath, no room for the default: not stored, and started all the same",
         [](fakewin::Platform& p) {
             // Already holding our path, ProgramPath needs no write, which leaves the default
             // saver as the only value that could be stored.
             p.profile["PATHS"]["ProgramPath"] = ShortPath;
             p.freeClusters = 0;
         },
         "C:\\x.dat", 10, {Start(DefaultSaver + " /c /file C:\\x.dat", 10)}, none},
        {"no SaverPath, room for the default counted with its new line",
         [](fakewin::Platform& p) {
             p.profile["PATHS"]["ProgramPath"] = ShortPath;
             p.settingsFileSize = 100;
             p.sectorsPerCluster = p.bytesPerSector = 1;
             // The value has 23 bytes and the key SaverPath 9; with the 14 more that the count
             // allows, and each byte taken twice, that is 100 + 2 * 46 = 192 bytes. Nothing is
             // subtracted, as no old value goes away.
             p.freeClusters = 100 + 2 * (int(DefaultSaver.size()) + 9 + 14);
         },
         "", 10, {Start(DefaultSaver + " /c", 10)}, {StoreSaver(DefaultSaver)}},
        {"the same, one byte short",
         [](fakewin::Platform& p) {
             p.profile["PATHS"]["ProgramPath"] = ShortPath;
             p.settingsFileSize = 100;
             p.sectorsPerCluster = p.bytesPerSector = 1;
             // 191 bytes, one less than the case above, so the default is started without being
             // stored.
             p.freeClusters = 100 + 2 * (int(DefaultSaver.size()) + 9 + 14) - 1;
         },
         "", 10, {Start(DefaultSaver + " /c", 10)}, none},
    });
    // A file kept in Unicode whose ProgramPath names a folder with a letter the code page
    // lacks: its ANSI read is the look-alike that our own path spells, which must not pass
    // for it.
    RunAll({
        {"stored in Unicode as a look-alike of ours: written",
         also(disk(100, 4096, ShortPath),
              [](fakewin::Platform& p) {
                  // Overrides the round without Unicode functions, in which the difference could
                  // not be seen.
                  p.unicode = true;
                  // Converted to code page 1252, the Greek letter becomes an O and the text equals
                  // ShortPath byte for byte. A comparison of the ANSI reads would find nothing to
                  // change and leave the wrong folder in the file.
                  p.profileW["ProgramPath"] = u"C:\\PR\u03a9GRA~1\\GLIMLA~1\\glimlnch.exe";
              }),
         "", 10, started, recorded},
    });
}

// The entry point: the process command line and start-up information in, exit code 0 out,
// alike without the Unicode functions and with them when the line is exact.
TEST(LauncherStartup, PassesTheTailAndShowStateAndExitsWithZero) {
    struct Case {
        const char* commandLine;
        // Without STARTF_USESHOWWINDOW the show value is to be ignored: the second case sets 3 and
        // expects SW_SHOWDEFAULT (10). The first has the flag and gets its 3, and the third gets
        // its 0, so zero is not taken for "not given".
        DWORD flags;
        WORD show;
        // The whole record of the one process start expected. A .PVQ tail is still started with
        // SW_SHOWNORMAL, though the start-up information says 6.
        std::string started;
    } const cases[] = {
        {"\"C:\\Program Files\\Glim Launcher\\glimlnch.exe\" C:\\Data\\item.dat", STARTF_USESHOWWINDOW, 3,
         Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 3)},
        {"glimlnch.exe \t C:\\Data\\item.dat", 0, 3,
         Start(DefaultSaver + " /c /file C:\\Data\\item.dat", SW_SHOWDEFAULT)},
        {"glimlnch.exe", STARTF_USESHOWWINDOW, 0, Start(DefaultSaver + " /c", 0)},
        {"glimlnch.exe C:\\a.PVQ", STARTF_USESHOWWINDOW, 6, Start("C:\\a.PVQ", SW_SHOWNORMAL)},
        {"gl\xE9mlnch.exe \xE9t\xE9.dat", STARTF_USESHOWWINDOW, SW_SHOWNORMAL,
         Start(DefaultSaver + " /c /file \xE9t\xE9.dat", SW_SHOWNORMAL)},
    };
    for (bool unicode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.commandLine) + (unicode ? " (Unicode functions present)" : ""));
            fakewin::Reset();
            Fake().unicode = unicode;
            Fake().commandLine = c.commandLine;
            Fake().startupFlags = c.flags;
            Fake().startupShow = c.show;
            // On Windows ExitProcess does not return. The fake only notes the call and comes back,
            // which is what lets the checks below run.
            LauncherStartup();
            // Comparing the full list, not just its last entry, also catches a second start.
            EXPECT_EQ(fakewin::Trace({"WinExec"}), Calls{c.started});
            EXPECT_TRUE(Fake().exited);
            EXPECT_EQ(Fake().exitCode, 0u);
            // The exit has to be the last thing recorded; a call after it would never run on a
            // real system.
            EXPECT_EQ(Fake().calls.back(), "ExitProcess|0");
        }
    }
}

// The system keeps the command line in Unicode; its ANSI copy has '?' or a look-alike for
// each character the code page lacks. The tail is named from the Unicode line: as it is when
// exact, else by the short form of the file it names, else not at all.
struct UnicodeCase {
    const char* name;
    // May be null. Unlike in RunCase, it cannot set the command line: both forms are written after
    // it.
    std::function<void(fakewin::Platform&)> arrange;  // code page and files, before the line
    std::u16string commandLine;
    // Left empty where the user's file cannot be named exactly, and then nothing may be started.
    Calls starts;
    Calls stores = UsualStores();
};

void RunUnicode(const std::vector<UnicodeCase>& cases) {
    for (const UnicodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakewin::Reset();
        Fake().unicode = true;
        if (c.arrange) c.arrange(Fake());
        Fake().commandLineW = c.commandLine;
        // Made from the Unicode line, so the two always describe the same command. It has to come
        // after arrange, because the conversion uses the fake's current code page, which a case
        // may have changed to 932 or UTF-8.
        Fake().commandLine = fakewin::Ansi(c.commandLine);
        Fake().startupFlags = STARTF_USESHOWWINDOW;
        // An unusual value, so that a saver started with 5 shows the state came through, while a
        // hand-off still expects 1.
        Fake().startupShow = 5;
        LauncherStartup();
        EXPECT_EQ(fakewin::Effects(), Effects(c.stores, c.starts));
        EXPECT_EQ(Fake().exitCode, 0u);
    }
}

// A file that exists, with the short form the system gives it.
std::function<void(fakewin::Platform&)> File(const std::u16string& path, const std::u16string& shortForm,
                                            std::function<void(fakewin::Platform&)> also = nullptr) {
    // The extra arrangement runs first and the file is added to whatever it set up. Everything is
    // captured by value because the call happens later, in RunUnicode.
    return [=](fakewin::Platform& p) {
        if (also) also(p);
        // The key must match the looked-up path unit for unit, without quotes. A path that is not
        // in the map does not exist for GetShortPathNameW.
        p.shortNames[path] = shortForm;
    };
}

TEST(UnicodeCommandLine, NamesTheUsersFileOrNothing) {
    const std::string file = DefaultSaver + " /c /file ";
    // What counts as exact depends on the code page: the accented e goes through as it is in 1252
    // but needs the short form in 932. Passing on a look-alike would be worse than failing, since
    // it may name another existing file: the Greek capital omega turns into O, and Omega.dat would
    // be opened in place of the one clicked. The last case ends in bytes 0x95 0x5C, a single
    // character whose second byte must not be taken for a separator.
    RunUnicode({
        {"exact line: as it is", nullptr, u"glimlnch.exe C:\\Data\\\u00e9t\u00e9.dat",
         {Start(file + "C:\\Data\\\xE9t\xE9.dat", 5)}},
        {"Greek letter with an ASCII look-alike: the short form, never the look-alike",
         File(u"C:\\Data\\\u03a9mega.dat", u"C:\\Data\\MEGA~1.DAT"), u"glimlnch.exe C:\\Data\\\u03a9mega.dat",
         {Start(file + "C:\\Data\\MEGA~1.DAT", 5)}},
        {"characters that become '?': the short form",
         File(u"C:\\Data\\\u65e5\u672c.dat", u"C:\\Data\\3D84~1.DAT"), u"glimlnch.exe C:\\Data\\\u65e5\u672c.dat",
         {Start(file + "C:\\Data\\3D84~1.DAT", 5)}},
        {"look-alike quotes around a blank in a .pvq name: its short form handed off, no other program",
         File(u"C:\\Data\\x\uff02 \uff02y.pvq", u"C:\\Data\\XY~1.PVQ"),
         u"\"C:\\Program Files\\Glim Launcher\\glimlnch.exe\" C:\\Data\\x\uff02 \uff02y.pvq",
         {Start("C:\\Data\\XY~1.PVQ", SW_SHOWNORMAL)}},
        {"look-alike quote in our own folder: the tail still starts after our name",
         [](fakewin::Platform& p) {
             // In the ANSI line this wide quote becomes a plain one and closes the program name
             // after C:\A, so the tail would begin at B\glimlnch.exe. The Unicode line has its
             // closing quote in the right place.
             p.modulePathW = u"C:\\A\uff02 B\\glimlnch.exe";
             // The full path is not exact in the code page, so this short form is also what must
             // be stored as ProgramPath.
             p.shortNames[p.modulePathW] = u"C:\\AB~1\\glimlnch.exe";
         },
         u"\"C:\\A\uff02 B\\glimlnch.exe\" C:\\Data\\item.dat", {Start(file + "C:\\Data\\item.dat", 5)},
         {StoreSaver(DefaultSaver), StoreProgram("C:\\AB~1\\glimlnch.exe")}},
        {"quoted tail: the short form looked up inside the quotes, and put back in them",
         File(u"C:\\My Data\\\u03a9mega.dat", u"C:\\MYDATA~1\\MEGA~1.DAT"),
         u"glimlnch.exe \"C:\\My Data\\\u03a9mega.dat\"", {Start(file + "\"C:\\MYDATA~1\\MEGA~1.DAT\"", 5)}},
        {"no such file: nothing started, the settings still written", nullptr,
         u"glimlnch.exe C:\\Data\\\u03a9mega.dat", {}},
        {"a short form that is not exact either: nothing started",
         File(u"C:\\Data\\\u03a9mega.dat", u"C:\\Data\\\u03a9MEGA~1.DAT"), u"glimlnch.exe C:\\Data\\\u03a9mega.dat",
         {}},
        {"no tail, a look-alike only in our own name: the saver alone", nullptr, u"gl\u0131mlnch.exe",
         {Start(DefaultSaver + " /c", 5)}},
        {"a tail longer than any line the system makes: held whole or not at all", nullptr,
         u"glimlnch.exe C:\\" + std::u16string(TextSize, u'x'), {}},
        {"UTF-8 code page: every name is exact", [](fakewin::Platform& p) { p.codePage = CP_UTF8; },
         u"glimlnch.exe C:\\Data\\\u65e5\u672c\U0001F600.dat",
         {Start(file + "C:\\Data\\\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80.dat", 5)}},
        {"code page 932: a name it lacks (caf\u00e9) goes by its short form",
         File(u"C:\\Data\\caf\u00e9.dat", u"C:\\Data\\CAFE~1.DAT", Japanese), u"glimlnch.exe C:\\Data\\caf\u00e9.dat",
         {Start(file + "C:\\Data\\CAFE~1.DAT", 5)}},
        {"code page 932: a name it spells arrives byte for byte", Japanese,
         u"glimlnch.exe C:\\Data\\\u8868.dat", {Start(file + "C:\\Data\\\x95\x5C.dat", 5)}},
    });
}

TEST(UnicodeCommandLine, WithoutTheUnicodeLineTheAnsiOneIsTheOriginal) {
    // No Unicode functions at all: the ANSI line is all there is, and it is used as today.
    fakewin::Reset();
    // With no Unicode line to compare against, a look-alike cannot be told from the real name, so
    // the text is taken at its word. The start-up flags are at their default of 0, hence show
    // state 10.
    Fake().commandLine = "glimlnch.exe C:\\Data\\Omega.dat";
    LauncherStartup();
    EXPECT_EQ(fakewin::Trace({"WinExec"}), Calls{Start(DefaultSaver + " /c /file C:\\Data\\Omega.dat", 10)});

    // Windows 95: the Unicode line is the ANSI one converted, the other Unicode functions are
    // stubs that fail. Everything as today, the short own path included.
    fakewin::Reset();
    // Finding a function is not enough here, because the stubs exist and then fail. The launcher
    // has to fall back to the ANSI functions on failure too, not just on absence.
    Fake().unicode = Fake().unicodeStubs = true;
    Fake().commandLine = "glimlnch.exe C:\\Data\\item.dat";
    LauncherStartup();
    // Looks at the writes as well as the start: with GetShortPathNameW failing, ShortPath can only
    // have come from the ANSI query.
    EXPECT_EQ(fakewin::Effects(), (Calls{StoreSaver(DefaultSaver), StoreProgram(ShortPath),
                                         Start(DefaultSaver + " /c /file C:\\Data\\item.dat", 10)}));
}

// ProgramPath where the system names our module in Unicode: only an exact form is stored.
TEST(UnicodeNames, ProgramPathIsExactOrLeftAsItWas) {
    const std::u16string japanese = u"C:\\Program Files\\\u65e5\u672c tools\\glimlnch.exe";
    // An empty short form stands for a system that gives none: the query itself is made to fail.
    // Otherwise the short form is entered for exactly this path.
    const auto own = [](std::u16string path, std::u16string shortForm) {
        return [=](fakewin::Platform& p) {
            // Set in both rounds of RunAll, since these cases have no meaning without the Unicode
            // functions.
            p.unicode = true;
            p.modulePathW = path;
            if (shortForm.empty())
                p.shortQuery = Query::Fail;
            else
                p.shortNames[path] = shortForm;
        };
    };
    const Calls started = {Start(DefaultSaver + " /c", 10)};
    // The forms are tried in order: the short one if exact, then the full one if exact, then no
    // write. The second case shows that a bad short form does not end the search. The saver is
    // stored and started in each case, as it does not depend on our own path.
    RunAll({
        {"folder the code page lacks: the short form", own(japanese, u"C:\\PROGRA~1\\3D84~1\\glimlnch.exe"), "", 10,
         started, {StoreSaver(DefaultSaver), StoreProgram("C:\\PROGRA~1\\3D84~1\\glimlnch.exe")}},
        {"short form not exact, the full path is: the full path",
         own(u"C:\\Program Files\\Glim Launcher\\glimlnch.exe", u"C:\\PROGRA~1\\GLIM\u03a9~1\\glimlnch.exe"), "", 10,
         started, {StoreSaver(DefaultSaver), StoreProgram(LongPath)}},
        {"no short form and a full path that is not exact: left as it was", own(japanese, u""), "", 10, started,
         {StoreSaver(DefaultSaver)}},
        {"neither form exact: left as it was", own(japanese, u"C:\\PROGRA~1\\\u65e5~1\\glimlnch.exe"), "", 10,
         started, {StoreSaver(DefaultSaver)}},
    });
}

// SaverPath from a settings file saved in Unicode: the ANSI read may be a look-alike.
TEST(UnicodeNames, SaverPathIsTheOneNamedOrNone) {
    // Its ANSI read is C:\Savers\Os\GLIMMORA.SCR, a believable path that may belong to a different
    // saver or to none.
    const std::u16string omega = u"C:\\Savers\\\u03a9s\\GLIMMORA.SCR";
    // Stores one value as both reads would give it. Passing false for the last argument takes the
    // Unicode functions away in both rounds.
    const auto stored = [](std::u16string value, std::u16string shortForm, bool unicode = true) {
        return [=](fakewin::Platform& p) {
            p.unicode = unicode;
            p.profileW["SaverPath"] = value;
            // The conversion uses the code page in force at this moment, so a case with another
            // code page has to set it before calling this.
            SetSaver(p, fakewin::Ansi(value));
            // With no entry the path has no short form, as if the saver were not there.
            if (!shortForm.empty()) p.shortNames[value] = shortForm;
        };
    };
    // A SaverPath that cannot be spelled exactly is still the user's: it is neither used nor
    // replaced with the default, so ProgramPath is the only write.
    const Calls programOnly = {StoreProgram(ShortPath)};
    // Where no exact form exists the run must start no saver at all, not the look-alike and not
    // the default. A hand-off does not need the saver, so it goes ahead. Without the Unicode read
    // the difference cannot be seen, and the look-alike is used.
    RunAll({
        {"a look-alike in the folder: the short form of the one named", stored(omega, u"C:\\Savers\\S~1\\GLIMMORA.SCR"),
         "C:\\x.dat", 10, {Start("C:\\Savers\\S~1\\GLIMMORA.SCR /c /file C:\\x.dat", 10)}, programOnly},
        {"no short form: no saver started, ProgramPath recorded", stored(omega, u""), "C:\\x.dat", 10, {},
         programOnly},
        {"a short form that is not exact either: no saver started",
         stored(omega, u"C:\\Savers\\\u03a9S~1\\GLIMMORA.SCR"), "", 10, {}, programOnly},
        {"no saver to be named: a hand-off still starts its file", stored(omega, u""), "C:\\a.pvq", 10,
         {Start("C:\\a.pvq", SW_SHOWNORMAL)}, programOnly},
        {"no Unicode profile function: the ANSI read, as ever", stored(omega, u"", false), "", 10,
         {Start("C:\\Savers\\Os\\GLIMMORA.SCR /c", 10)}, programOnly},
        {"UTF-8 code page: an exact read",
         [=](fakewin::Platform& p) {
             // Has to come before the call below, so that the ANSI value is made as UTF-8. The
             // Greek letter then becomes bytes 0xCE 0xA9, nothing is lost, and no short form is
             // needed.
             p.codePage = CP_UTF8;
             stored(omega, u"")(p);
         },
         "", 10, {Start("C:\\Savers\\\xCE\xA9s\\GLIMMORA.SCR /c", 10)}, programOnly},
    });
}

}  // namespace
