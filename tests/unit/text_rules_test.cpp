// The byte rules: command-line tail, extension, default path, command composition.
#include <gtest/gtest.h>

#include <string>

#include "fakewin.h"
#include "launcher.h"
#include "settings.h"
#include "startup.h"

namespace {

// Value-initialisation leaves the ranges at zero, which the tests use as a code page without lead
// bytes: each byte then stands alone.
LeadBytes SingleByte() { return LeadBytes{}; }

// Copies the fake system's ranges into a zeroed table, so entries past the copied ones stay zero.
// The loop is bounded by the source, so lead.range must have at least as many entries as
// JapaneseLeadRanges() returns.
LeadBytes Japanese() {
    LeadBytes lead{};
    const auto ranges = fakewin::JapaneseLeadRanges();
    for (size_t i = 0; i < ranges.size(); ++i) lead.range[i] = ranges[i];
    return lead;
}

// One input and its expected result. The japanese flag picks the lead-byte table, so the same
// bytes can be listed twice with different results.
struct TextCase {
    const char* in;
    const char* out;
    bool japanese;
};

// The program token ends at its closing quote if it opens with one, otherwise at the first blank;
// control bytes such as 0x01 and 0x1F count as blanks too. What follows is returned untouched,
// with its own quotes and trailing blanks. With the Japanese table, 0x81 and the quote after it
// form one character, so the token runs on to the quote after ".exe" and the tail is "tail". With
// the single-byte table the token closes right after 0x81.
TEST(CommandTail, DropsTheProgramTokenAndTheBlanksAfterIt) {
    const TextCase cases[] = {
        {"glimlnch.exe", "", false},
        {"glimlnch.exe   ", "", false},
        {"glimlnch.exe C:\\Data\\item.dat", "C:\\Data\\item.dat", false},
        {"glimlnch.exe \t \tC:\\x", "C:\\x", false},
        {"glimlnch.exe\x01\x1f" "C:\\x", "C:\\x", false},
        {"\"C:\\Program Files\\glimlnch.exe\" C:\\a b.dat ", "C:\\a b.dat ", false},
        {"\"C:\\Program Files\\glimlnch.exe\"C:\\x", "C:\\x", false},
        {"glimlnch.exe \"C:\\q.pvq\"", "\"C:\\q.pvq\"", false},
        {"\"C:\\no closing quote at all", "", false},
        {"\"\"  x", "x", false},
        {"", "", false},
        // Bytes of 0x80 and more are neither the end of an unquoted name nor blanks.
        {"gl\xE9mlnch.exe C:\\x.dat", "C:\\x.dat", false},
        {"glimlnch.exe \xE9t\xE9.dat", "\xE9t\xE9.dat", false},
        {"glimlnch.exe \x95\x5C.dat", "\x95\x5C.dat", true},
        {"\xE9 \xFF", "\xFF", false},
        // A quoted token holding a double-byte character with trail byte 0x5C.
        {"\"C:\\\x95\x5C\\glimlnch.exe\" C:\\x", "C:\\x", true},
        // The byte after a lead byte is never the closing quote.
        {"\"C:\\\x81\"glimlnch.exe\" tail", "tail", true},
        {"\"C:\\\x81\"glimlnch.exe\" tail", "glimlnch.exe\" tail", false},
        // A lead byte right before the end: the scan stops at the terminating zero.
        {"\"C:\\x\x81", "", true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // The index is part of the trace because some inputs appear twice and differ only in the
        // table used.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].in);
        const std::string line = cases[i].in;  // its own allocation, so overreads are caught
        const LeadBytes lead = cases[i].japanese ? Japanese() : SingleByte();
        const char* tail = CommandTail(line.c_str(), lead);
        EXPECT_EQ(std::string(tail), cases[i].out);
        // The result must point into the line itself and reach its terminating zero. An empty tail
        // is therefore a pointer to that zero, and a pointer to some separate empty string would
        // fail here.
        EXPECT_EQ(tail + std::string(tail).size(), line.c_str() + line.size());
    }
}

// The flag is tested as a bit, so other bits such as 0x100 may be set beside it without changing
// the result. With the flag set, a show value of 0 is passed on as it is and not taken for
// "unset"; without the flag, wShowWindow is ignored.
TEST(StartupShowState, TakesWShowWindowOnlyWhenFlagged) {
    struct Case {
        DWORD flags;
        WORD show;
        int expected;
    } const cases[] = {
        {STARTF_USESHOWWINDOW, 3, 3},
        {STARTF_USESHOWWINDOW, 0, 0},
        {STARTF_USESHOWWINDOW | 0x100, 7, 7},
        {0, 3, SW_SHOWDEFAULT},
        {0x100, 7, SW_SHOWDEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.show));
        STARTUPINFOA startup{};
        startup.dwFlags = c.flags;
        startup.wShowWindow = c.show;
        EXPECT_EQ(StartupShowState(startup), c.expected);
    }
}

// The extension runs from the last dot to the end of the string, dot included, and a separator or
// the drive prefix discards dots before it. Both slashes separate. In "a.pvq" followed by 0x95
// 0x5C and "b", the Japanese table makes the two bytes one character, so the extension starts at
// ".pvq" and includes them. In the single-byte table 0x5C is a backslash, the name is just "b",
// and the result is empty.
TEST(PathExtension, IsTheLastDotAfterTheLastSeparator) {
    const TextCase cases[] = {
        {"a.b\\c", "", false},
        {"c.tar.pvq", ".pvq", false},
        {"C:.pvq", ".pvq", false},
        {".pvq", ".pvq", false},
        {"D:\\dir\\", "", false},
        {"name.", ".", false},
        {"", "", false},
        {"C", "", false},
        {"C:", "", false},
        {".:x", "", false},  // the drive prefix is set aside before the scan
        {"C:\\x.pvq\\item.dat", ".dat", false},
        {"C:\\x.pvq\\item", "", false},
        {"C:\\x\\item.dat.pvq", ".pvq", false},
        {"C:/x.pvq/item", "", false},
        {"C:/x/item.PVQ", ".PVQ", false},
        {"\\\\server\\share.pvq\\", "", false},
        {"\"C:\\q.pvq\"", ".pvq\"", false},
        {"C:\\x\\a.pvq ", ".pvq ", false},
        // Trail bytes 0x5C and 0x2E inside a double-byte character are neither separator nor dot.
        {"a.pvq\x95\x5C" "b", ".pvq\x95\x5C" "b", true},
        {"a.pvq\x95\x5C" "b", "", false},
        {"C:\\a\x81.pvq", "", true},
        {"C:\\a\x81.pvq", ".pvq", false},
        {"\x95\x5C.pvq", ".pvq", true},
        // Both ends of both lead-byte ranges lead a pair.
        {"C:\\a\x9F.pvq", "", true},
        {"C:\\a\xE0.pvq", "", true},
        {"C:\\a\xFC.pvq", "", true},
        {"C:\\a\xFC.pvq", ".pvq", false},
        {"C:\\a\x80.pvq", ".pvq", true},
        {"C:\\a\xA0.pvq", ".pvq", true},
        {"C:\\a\xFD.pvq", ".pvq", true},
        {"a.pvq\x9F\x5C" "b", ".pvq\x9F\x5C" "b", true},
        {"a.pvq\xE0\x5C" "b", ".pvq\xE0\x5C" "b", true},
        // A lead byte right before the end.
        {"a.b\x81", ".b\x81", true},
        {"a\\\x81", "", true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].in);
        // The returned pointer refers to this string's buffer, so the string has to outlive both
        // checks below.
        const std::string path = cases[i].in;
        const char* ext = PathExtension(path.c_str(), cases[i].japanese ? Japanese() : SingleByte());
        EXPECT_EQ(std::string(ext), cases[i].out);
        // As with the command tail, the result has to be a suffix of the input; "no extension" is
        // a pointer to the terminating zero.
        EXPECT_EQ(ext + std::string(ext).size(), path.c_str() + path.size());
    }
}

// A separator is added unless the directory is empty or already ends in a slash of either kind.
// Whether a final 0x5C is a separator depends on the table: after 0x95 it is a trail byte in
// Japanese, so a backslash is still added, while in the single-byte table it already is the
// backslash. A lone lead byte at the end also gets a separator.
TEST(ComposePath, JoinsDirectoryNameAndExtensionWithOneSeparator) {
    const TextCase cases[] = {
        {"C:\\WINDOWS", "C:\\WINDOWS\\GLIMMORA.SCR", false},
        {"C:\\", "C:\\GLIMMORA.SCR", false},
        {"C:/win/", "C:/win/GLIMMORA.SCR", false},
        {"", "GLIMMORA.SCR", false},
        // The last character is double-byte with trail byte 0x5C: still no separator.
        {"C:\\\x95\x5C", "C:\\\x95\x5C\\GLIMMORA.SCR", true},
        {"C:\\\x95\x5C", "C:\\\x95\x5CGLIMMORA.SCR", false},
        {"C:\\x\x81", "C:\\x\x81\\GLIMMORA.SCR", true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].in);
        char dest[SaverPathSize];
        EXPECT_TRUE(ComposePath(dest, sizeof dest, cases[i].in, "GLIMMORA", "SCR",
                                cases[i].japanese ? Japanese() : SingleByte()));
        EXPECT_EQ(std::string(dest), cases[i].out);
    }
}

// Ties the two buffer sizes together: "\\GLIMMORA.SCR" adds 13 characters, so SaverPathSize must
// be at least WindowsDirSize + 13, or the longest directory would no longer fit.
TEST(ComposePath, TheLongestWindowsDirectoryFitsAndTooSmallABufferGetsNothing) {
    const std::string dir(WindowsDirSize - 1, 'w');
    char dest[SaverPathSize];
    // ASSERT rather than EXPECT, because dest starts uninitialised and must not be read if nothing
    // was composed.
    ASSERT_TRUE(ComposePath(dest, sizeof dest, dir.c_str(), "GLIMMORA", "SCR", SingleByte()));
    EXPECT_EQ(std::string(dest), dir + "\\GLIMMORA.SCR");

    const std::string whole = "C:\\WINDOWS\\GLIMMORA.SCR";
    // 10 characters of directory, 13 of separator and file name, and the terminating zero make 24,
    // so this buffer has no byte to spare.
    char exact[24];
    ASSERT_EQ(sizeof exact, whole.size() + 1);
    EXPECT_TRUE(ComposePath(exact, sizeof exact, "C:\\WINDOWS", "GLIMMORA", "SCR", SingleByte()));
    EXPECT_EQ(std::string(exact), whole);
    // Covers each capacity from 1 to 23. It starts at 1 because even the empty result needs room
    // for its zero.
    for (int capacity = 1; capacity < static_cast<int>(sizeof exact); ++capacity) {
        SCOPED_TRACE(capacity);
        // Filled with 'x' so that a zero in the first byte can only have been written by the call.
        std::string small(capacity, 'x');
        EXPECT_FALSE(ComposePath(&small[0], capacity, "C:\\WINDOWS", "GLIMMORA", "SCR", SingleByte()));
        EXPECT_EQ(small[0], '\0');
    }
}

// An extension that brings its own dot does not get a second one, and an empty extension adds
// nothing at all, not even a trailing dot.
TEST(ComposePath, AddsADotOnlyWhenTheExtensionLacksOne) {
    char dest[64];
    ASSERT_TRUE(ComposePath(dest, sizeof dest, "C:\\", "NAME", ".SCR", SingleByte()));
    EXPECT_EQ(std::string(dest), "C:\\NAME.SCR");
    ASSERT_TRUE(ComposePath(dest, sizeof dest, "C:\\", "NAME", "", SingleByte()));
    EXPECT_EQ(std::string(dest), "C:\\NAME");
}

struct CommandCase {
    const char* saver;
    const char* tail;
    const char* expected;
};

// A space or a tab in the saver path brings on the quotes, but a path that is already quoted is
// not quoted again. The tail is copied byte for byte, with its blanks and quotes, and an empty
// tail leaves out the /file switch as well.
TEST(ComposeSaverCommand, AppendsTheSwitchesAndQuotesAProgramPathWithABlank) {
    const CommandCase cases[] = {
        {"C:\\WINDOWS\\GLIMMORA.SCR", "", "C:\\WINDOWS\\GLIMMORA.SCR /c"},
        {"C:\\WINDOWS\\GLIMMORA.SCR", "C:\\Data\\item.dat",
         "C:\\WINDOWS\\GLIMMORA.SCR /c /file C:\\Data\\item.dat"},
        {"C:\\WINDOWS\\GLIMMORA.SCR", "C:\\My Data\\a b.dat ",
         "C:\\WINDOWS\\GLIMMORA.SCR /c /file C:\\My Data\\a b.dat "},
        {"C:\\WINDOWS\\GLIMMORA.SCR", "\"C:\\q.pvq\"", "C:\\WINDOWS\\GLIMMORA.SCR /c /file \"C:\\q.pvq\""},
        {"C:\\Program Files\\Glim\\GLIMMORA.SCR", "",
         "\"C:\\Program Files\\Glim\\GLIMMORA.SCR\" /c"},
        {"C:\\Program Files\\Glim\\GLIMMORA.SCR", "x",
         "\"C:\\Program Files\\Glim\\GLIMMORA.SCR\" /c /file x"},
        {"C:\\Tab\there\\G.SCR", "", "\"C:\\Tab\there\\G.SCR\" /c"},
        {"\"C:\\Program Files\\G.SCR\"", "", "\"C:\\Program Files\\G.SCR\" /c"},
        {"GLIMMORA.SCR", "", "GLIMMORA.SCR /c"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Being static, the buffer still holds the previous case's command, so a shorter result
        // passes only if it is properly terminated.
        static char command[CommandSize];
        ASSERT_TRUE(ComposeSaverCommand(command, CommandSize, cases[i].saver, cases[i].tail));
        EXPECT_EQ(std::string(command), cases[i].expected);
    }
}

// There is no lead-byte table in this call, so the japanese field of the cases plays no part. The
// third path holds a blank but already carries quotes, and comes out unchanged.
TEST(ComposeHandOffCommand, StartsTheFileItselfQuotedWhenItHasABlank) {
    const TextCase cases[] = {
        {"C:\\x\\item.dat.pvq", "C:\\x\\item.dat.pvq", false},
        {"C:\\My Shows\\a.pvq", "\"C:\\My Shows\\a.pvq\"", false},
        {"\"C:\\My Shows\"\\a.pvq", "\"C:\\My Shows\"\\a.pvq", false},
        // A tab right after a lead byte (0x81) still counts as a blank (found by fuzzing).
        {"\x81\t:\x80", "\"\x81\t:\x80\"", false},
        {".pvq", ".pvq", false},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.in);
        static char command[CommandSize];
        ASSERT_TRUE(ComposeHandOffCommand(command, CommandSize, c.in));
        EXPECT_EQ(std::string(command), c.out);
    }
}

// The whole command line fits in CommandSize - 1 bytes or nothing is composed.
TEST(CommandBound, AWholeCommandOrNothing) {
    // What the command adds around the saver path and the tail.
    const size_t configure = std::string(" /c").size(), file = std::string(" /file ").size();
    const size_t quotes = std::string("\"\"").size();
    const std::string spaced = "C:\\Program Files\\G.SCR";
    // The first case is the longest path a saver buffer can hold, without blanks and so without
    // quotes. The second has a blank, which costs two more bytes.
    struct Case {
        std::string saver;
        size_t overhead;  // bytes the command adds around the tail
    } const cases[] = {
        {std::string(SaverPathSize - 1, 's'), SaverPathSize - 1 + configure + file},
        {spaced, spaced.size() + quotes + configure + file},
    };
    static char command[CommandSize];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saver.size());
        // Overhead plus this tail comes to exactly CommandSize - 1, leaving one byte for the
        // terminating zero.
        const std::string fits(CommandSize - 1 - c.overhead, 't');
        ASSERT_TRUE(ComposeSaverCommand(command, CommandSize, c.saver.c_str(), fits.c_str()));
        EXPECT_EQ(std::string(command).size(), static_cast<size_t>(CommandSize - 1));
        // Checks that the tail arrived whole at the end of the command and was not cut to fit.
        EXPECT_EQ(std::string(command).substr(std::string(command).size() - fits.size()), fits);

        const std::string over = fits + "t";
        EXPECT_FALSE(ComposeSaverCommand(command, CommandSize, c.saver.c_str(), over.c_str()));
        // The buffer held a full command from the successful call above, so a zero here shows that
        // the failed call cleared it.
        EXPECT_EQ(command[0], '\0');
    }

    const std::string folder = "C:\\a b\\";
    // The folder has a blank, so the two quotes are counted in: folder, filler, ".pvq" and quotes
    // add up to CommandSize - 1.
    const std::string handOff =
        folder + std::string(CommandSize - 1 - quotes - folder.size() - std::string(".pvq").size(), 'f') + ".pvq";
    ASSERT_TRUE(ComposeHandOffCommand(command, CommandSize, handOff.c_str()));
    EXPECT_EQ(std::string(command), "\"" + handOff + "\"");
    // The extra "f" goes in after the folder, so blank and extension stay the same and only the
    // length grows, by one byte past the limit.
    const std::string longer = folder + "f" + handOff.substr(folder.size());
    EXPECT_FALSE(ComposeHandOffCommand(command, CommandSize, longer.c_str()));
    EXPECT_EQ(command[0], '\0');
}

}  // namespace
