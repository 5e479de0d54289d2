// Test-side control of the fake platform: what it answers, and what it was asked.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace fakewin {

// How a query answers: with its value, with a failure (0), or with "buffer too small".
enum class Query { Answer, Fail, TooSmall };

struct Platform {
    // Section -> key -> value of the one settings file the fake keeps.
    std::map<std::string, std::map<std::string, std::string>> profile;
    bool profileWritesFail = false;

    std::string windowsDir = "C:\\WINDOWS";
    Query windowsDirQuery = Query::Answer;

    std::string modulePath = "C:\\Program Files\\Glim Launcher\\glimlnch.exe";
    Query moduleQuery = Query::Answer;
    std::string shortPath = "C:\\PROGRA~1\\GLIMLA~1\\glimlnch.exe";
    Query shortQuery = Query::Answer;

    bool mutexFails = false;

    // The settings file's volume: its free clusters and their size, as GetDiskFreeSpaceA
    // answers for the Windows directory's drive (Fail: no answer).
    Query diskQuery = Query::Answer;
    DWORD freeClusters = 1000000, sectorsPerCluster = 8, bytesPerSector = 512;
    // The settings file as FindFirstFileA finds it: its size, or Fail (no such file, or with
    // settingsFileError another reason).
    Query settingsFileQuery = Query::Answer;
    DWORD settingsFileSize = 1000;
    DWORD settingsFileError = ERROR_FILE_NOT_FOUND;
    DWORD lastError = 0;

    // CPINFO::LeadByte ranges; empty for a single-byte code page.
    std::vector<BYTE> leadRanges;

    std::string commandLine = "glimlnch.exe";

    // The Unicode side. Without it, as on the oldest systems, GetProcAddress finds none of
    // the Unicode functions; with stubs, as on Windows 95, they are there but only
    // GetCommandLineW answers (with the ANSI line converted), the others fail.
    bool unicode = false;
    bool unicodeStubs = false;
    // The ANSI code page the conversions play: 1252, 932 or 65001 (CP_UTF8).
    UINT codePage = 1252;
    // Empty: the ANSI values above converted, names the code page spells exactly.
    std::u16string commandLineW;
    std::u16string modulePathW;
    // What GetShortPathNameW answers for each existing path, besides the module's own (its
    // shortPath, converted) when shortQuery answers; a path not found does not exist.
    std::map<std::u16string, std::u16string> shortNames;
    // Values of section PATHS as the Unicode read gives them, where the file holds more than
    // its ANSI read shows; other values are read as the ANSI ones converted.
    std::map<std::string, std::u16string> profileW;
    DWORD startupFlags = 0;
    WORD startupShow = 0;

    // Every call but lstrlenA and lstrcatA, in order, as "Name|arg|arg...".
    std::vector<std::string> calls;
    bool exited = false;
    UINT exitCode = 0;
};

// The platform the fake functions play; Reset() gives a fresh one.
Platform& Fake();
void Reset();

// The recorded calls whose names are listed, in order.
std::vector<std::string> Trace(const std::vector<std::string>& names);

// The calls that change or start anything: settings writes and process starts.
std::vector<std::string> Effects();

// The 932 (Japanese) lead-byte ranges.
std::vector<BYTE> JapaneseLeadRanges();

// text in the fake's ANSI code page as the system converts it (best fit, then '?'), and back.
std::string Ansi(const std::u16string& text);
std::u16string Unicode(const std::string& text);
// UTF-8 of a wide text, for records and messages.
std::string Utf8(const std::u16string& text);

}  // namespace fakewin
