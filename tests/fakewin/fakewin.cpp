/*
 * Plays the part of KERNEL32 for tests on a host system: the functions answer from one shared
 * Platform that a test fills in beforehand, and many of them add a line to its call log. A test
 * resets the state, sets the fields it needs through Fake, runs the launcher code, then reads the
 * log through Trace or Effects. The Unicode functions sit in an unnamed namespace and are reached
 * only through GetProcAddress, as the launcher looks them up. Both text conversions go character
 * by character through iconv, with a small look-alike table beside it.
 */
#include "fakewin.h"

#include <iconv.h>

#include <cstring>
#include <strings.h>

namespace fakewin {
namespace {

Platform& State() {
    // Built on first use, so a static initializer in another source file may call in here before
    // main.
    static Platform platform;
    return platform;
}

// Joins the parts with bars, function name first: GetWindowsDirectoryA asked with 256 gives
// "GetWindowsDirectoryA|256". Trace relies on that first place. An empty argument still gets its
// bar, so the later ones keep their position.
void Record(std::initializer_list<std::string> parts) {
    std::string line;
    for (const std::string& part : parts) {
        if (!line.empty()) line += '|';
        line += part;
    }
    State().calls.push_back(line);
}

// Building a std::string from a null pointer is undefined, so null gets a visible spelling in the
// log.
std::string Text(LPCSTR text) { return text == nullptr ? "(null)" : text; }

// What a failed or cut query leaves in a buffer: bytes with no terminating zero, so that
// any use of them shows up under the address sanitizer.
void Scribble(LPSTR buffer, DWORD size) { std::memset(buffer, '#', size); }

}  // namespace

Platform& Fake() { return State(); }
// Clears the call log along with the settings. Pointers handed out earlier by the command-line
// functions point into the old state and must not be used afterwards.
void Reset() { State() = Platform(); }

// Keeps the order in which the calls were made, whatever the order of names. A name listed twice
// yields its calls twice.
std::vector<std::string> Trace(const std::vector<std::string>& names) {
    std::vector<std::string> picked;
    for (const std::string& call : State().calls) {
        // A call without arguments has no bar; find then gives npos and substr takes the whole
        // line.
        const std::string name = call.substr(0, call.find('|'));
        for (const std::string& wanted : names)
            if (name == wanted) picked.push_back(call);
    }
    return picked;
}

// The calls that change something outside the launcher: a stored setting and a started program.
// Attempts count too, since a write that is set to fail is logged before it fails.
std::vector<std::string> Effects() { return Trace({"WritePrivateProfileStringA", "WinExec"}); }

// First/last pairs without the closing 0,0 pair, which GetCPInfo supplies by zeroing its
// structure. ToUnicode tests the same ranges for code page 932, so the two must change together.
std::vector<BYTE> JapaneseLeadRanges() { return {0x81, 0x9F, 0xE0, 0xFC}; }

namespace {

// One character through iconv; empty when the code page lacks it or the bytes are no character.
std::string Iconv(const char* to, const char* from, const std::string& in) {
    // A fresh converter for each character, so no state carries over from a character that failed.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    char out[16];
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size(), outLeft = sizeof out;
    char* outPtr = out;
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || inLeft != 0) return "";
    // Built from a pointer pair, so a converted zero stays a one-byte string. Were it empty, the
    // terminating zero would be taken for a character the code page lacks.
    return std::string(out, outPtr);
}

const char* CharsetName(UINT codePage) {
    switch (codePage) {
    case 932: return "CP932";
    case CP_UTF8: return "UTF-8";
    default: return "CP1252";
    }
}

// CP_ACP stands for whatever code page the test has chosen; an explicit one passes through.
UINT ActiveCodePage(UINT codePage) { return codePage == CP_ACP ? State().codePage : codePage; }

// The system's best-fit look-alikes, as far as the tests need them.
char BestFit(char32_t c, UINT codePage) {
    // 0 means no look-alike. ToAnsi asks here only after the exact conversion has failed, so a
    // character the code page does have is not replaced.
    if (codePage == CP_UTF8) return 0;
    switch (c) {
    case U'\u03A9': return 'O';   // GREEK CAPITAL LETTER OMEGA
    case U'\uFF02': return '"';   // FULLWIDTH QUOTATION MARK
    case U'\uFF3C': return '\\';  // FULLWIDTH REVERSE SOLIDUS
    case U'\u00E9': return codePage == 932 ? 'e' : 0;
    default: return 0;
    }
}

// The length is given because most characters contain zero bytes, at which a plain C string would
// end. The bytes are the host's own, which match UTF-32LE on a little-endian machine.
std::string Utf32(char32_t c) { return std::string(reinterpret_cast<const char*>(&c), 4); }

// Tries the exact bytes first, then the UTF-8 replacement, then a look-alike, then '?'. Only the
// '?' sets usedDefault, so a look-alike goes unreported, and the flag is never cleared here:
// callers start it at false.
std::string ToAnsi(const std::u16string& text, UINT codePage, bool bestFit, bool& usedDefault) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        bool lone = false;
        // A surrogate pair is one character, and ++i consumes its second half: D83D DE00 gives
        // 10000 + F400 + 200 = 1F600 in hex. A half without its partner is lone and has no bytes
        // of its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            lone = true;
        std::string bytes = lone ? "" : Iconv(CharsetName(codePage), "UTF-32LE", Utf32(c));
        // The UTF-8 spelling of U+FFFD, which is how a lone surrogate comes out in that code page.
        if (bytes.empty() && codePage == CP_UTF8) bytes = "\xEF\xBF\xBD";
        if (bytes.empty() && bestFit && BestFit(c, codePage) != 0) bytes = std::string(1, BestFit(c, codePage));
        if (bytes.empty()) {
            bytes = "?";
            usedDefault = true;
        }
        out += bytes;
    }
    return out;
}

std::u16string ToUnicode(const std::string& text, UINT codePage) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const BYTE b = static_cast<BYTE>(text[i]);
        if (codePage == CP_UTF8)
            length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        else if (codePage == 932 && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)))
            length = 2;
        // A lead byte at the very end of the text has fewer bytes after it than it calls for.
        length = std::min(length, text.size() - i);
        const std::string got = Iconv("UTF-32LE", CharsetName(codePage), text.substr(i, length));
        // Bytes that form no character become U+FFFD and only the first is consumed, so the next
        // is read afresh. In 932, 0x81 followed by the terminating zero gives U+FFFD and then the
        // zero, and the text keeps its end.
        char32_t c = 0xFFFD;
        if (got.size() == 4)
            std::memcpy(&c, got.data(), 4);
        else if (codePage == 1252)
            c = b;  // the few bytes 1252 leaves undefined stand for the same code points
        else
            length = 1;
        // Back into a surrogate pair: 1F600 less 10000 is F600 in hex, whose upper bits give D83D
        // and lower ten bits DE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

}  // namespace

// Uses the code page set at the moment of the call, look-alikes included, so a test must choose
// its code page before asking.
std::string Ansi(const std::u16string& text) {
    bool usedDefault = false;
    return ToAnsi(text, State().codePage, true, usedDefault);
}

std::u16string Unicode(const std::string& text) { return ToUnicode(text, State().codePage); }

// The log spells wide arguments this way, so names that the ANSI code page lacks can still be told
// apart there.
std::string Utf8(const std::u16string& text) {
    bool usedDefault = false;
    return ToAnsi(text, CP_UTF8, false, usedDefault);
}

}  // namespace fakewin

using fakewin::Query;
using fakewin::Record;
using fakewin::State;

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR deflt, LPSTR buffer, DWORD size,
                               LPCSTR file) {
    // The file name is logged but selects nothing: there is one profile for all files.
    Record({"GetPrivateProfileStringA", section, key, fakewin::Text(deflt), std::to_string(size),
            file});
    std::string value = deflt;
    auto s = State().profile.find(section);
    if (s != State().profile.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end()) value = k->second;
    }
    if (size == 0) return 0;
    // A longer value is cut to size - 1 bytes and that count is returned: a 400-byte value read
    // into 300 bytes comes back as 299 and a zero.
    if (value.size() > size - 1) value.resize(size - 1);
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return static_cast<DWORD>(value.size());
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    Record({"WritePrivateProfileStringA", section, key, fakewin::Text(value), file});
    // The stored value stays as it was, so a later read shows what a launcher would find after a
    // failed write.
    if (State().profileWritesFail) return 0;
    // Changes only the ANSI profile. A value the test put in profileW still wins in the Unicode
    // read.
    State().profile[section][key] = value;
    return 1;
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    Record({"GetWindowsDirectoryA", std::to_string(size)});
    const std::string& dir = State().windowsDir;
    switch (State().windowsDirQuery) {
    case Query::Fail:
        fakewin::Scribble(buffer, size);
        return 0;
    case Query::TooSmall:
        fakewin::Scribble(buffer, size);
        // More than size, as Windows reports the space it would have needed; callers must compare
        // the answer with their capacity before using the buffer.
        return size + 40;
    case Query::Answer:
        break;
    }
    // The size needed counts the terminating zero, the length on success does not: 255 characters
    // fit in 256 bytes and return 255, while 256 characters return 257 and leave the buffer
    // untouched.
    if (dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}

DWORD GetModuleFileNameA(HMODULE, LPSTR buffer, DWORD size) {
    Record({"GetModuleFileNameA", std::to_string(size)});
    const std::string& path = State().modulePath;
    switch (State().moduleQuery) {
    case Query::Fail:
        fakewin::Scribble(buffer, size);
        return 0;
    case Query::TooSmall:
        // As older systems do: the buffer filled to the brim, not terminated.
        fakewin::Scribble(buffer, size);
        return size;
    case Query::Answer:
        break;
    }
    // A path that does not fit is cut without a terminating zero and the answer equals size. With
    // 260 bytes, 259 characters are the longest that come back whole.
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.c_str(), size);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR buffer, DWORD size) {
    Record({"GetShortPathNameA", longPath, std::to_string(size)});
    // The same short path answers for any long one; the argument appears only in the log.
    const std::string& path = State().shortPath;
    switch (State().shortQuery) {
    case Query::Fail:
        fakewin::Scribble(buffer, size);
        return 0;
    case Query::TooSmall:
        fakewin::Scribble(buffer, size);
        return size + 10;
    case Query::Answer:
        break;
    }
    if (path.size() + 1 > size) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

UINT WinExec(LPCSTR commandLine, UINT showState) {
    Record({"WinExec", commandLine, std::to_string(showState)});
    // WinExec reports success with a value above 31.
    return 33;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* clusters) {
    Record({"GetDiskFreeSpaceA", fakewin::Text(root)});
    // On failure the outputs get a conspicuous value instead of staying unset, so a caller that
    // ignores the answer computes with nonsense.
    if (State().diskQuery != Query::Answer) {
        *sectorsPerCluster = *bytesPerSector = *freeClusters = *clusters = 0xDEADBEEF;
        return 0;
    }
    *sectorsPerCluster = State().sectorsPerCluster;
    *bytesPerSector = State().bytesPerSector;
    *freeClusters = State().freeClusters;
    *clusters = State().freeClusters + 100;
    return 1;
}

HANDLE FindFirstFileA(LPCSTR name, WIN32_FIND_DATAA* found) {
    Record({"FindFirstFileA", fakewin::Text(name)});
    // Only the two size fields are filled in afterwards; the rest, the file name included, stays
    // unterminated filler.
    std::memset(found, '#', sizeof *found);
    if (State().settingsFileQuery != Query::Answer) {
        // The error decides what RoomToStore does: ERROR_FILE_NOT_FOUND counts as an empty file,
        // while any other makes it give up and answer that there is room.
        State().lastError = State().settingsFileError;
        return INVALID_HANDLE_VALUE;
    }
    found->nFileSizeHigh = 0;
    found->nFileSizeLow = State().settingsFileSize;
    return reinterpret_cast<HANDLE>(0x5EA4C4);
}

BOOL FindClose(HANDLE search) {
    Record({"FindClose"});
    // Succeeds only for the handle that FindFirstFileA gave out.
    return search == reinterpret_cast<HANDLE>(0x5EA4C4);
}

// Among these fakes only a failed FindFirstFileA sets it.
DWORD GetLastError() { return State().lastError; }

HANDLE CreateMutexA(void*, BOOL initialOwner, LPCSTR name) {
    Record({"CreateMutexA", std::to_string(initialOwner), fakewin::Text(name)});
    // Its address serves as a handle that is not null; nothing is really locked.
    static char mutex;
    return State().mutexFails ? nullptr : &mutex;
}

DWORD WaitForSingleObject(HANDLE, DWORD milliseconds) {
    Record({"WaitForSingleObject", std::to_string(milliseconds)});
    // The lock is granted at once, so tests do not sit through the time-out; its length can be
    // read from the log.
    return 0;
}

BOOL ReleaseMutex(HANDLE) {
    Record({"ReleaseMutex"});
    return 1;
}

BOOL CloseHandle(HANDLE) {
    Record({"CloseHandle"});
    return 1;
}

BOOL GetCPInfo(UINT codePage, CPINFO* info) {
    Record({"GetCPInfo", std::to_string(codePage)});
    // The zeroed rest of LeadByte ends the list of ranges with the 0,0 pair that IsLeadByte stops
    // at.
    std::memset(info, 0, sizeof *info);
    // The ranges come from leadRanges and not from the code page asked for, so a double-byte test
    // sets both leadRanges and codePage.
    info->MaxCharSize = State().leadRanges.empty() ? 1 : 2;
    for (size_t i = 0; i < State().leadRanges.size() && i < MAX_LEADBYTES; ++i)
        info->LeadByte[i] = State().leadRanges[i];
    return 1;
}

LPSTR GetCommandLineA() {
    Record({"GetCommandLineA"});
    // Points into the Platform itself and holds only until commandLine changes or Reset runs.
    return &State().commandLine[0];
}

void GetStartupInfoA(STARTUPINFOA* info) {
    Record({"GetStartupInfoA"});
    std::memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    // Flags and show value are set independently, so a test can supply a show value without
    // STARTF_USESHOWWINDOW and see StartupShowState ignore it.
    info->dwFlags = State().startupFlags;
    info->wShowWindow = State().startupShow;
}

HMODULE GetModuleHandleA(LPCSTR name) {
    Record({"GetModuleHandleA", fakewin::Text(name)});
    // One address for every module name, null included; GetProcAddress does not look at the
    // module.
    static char image;
    return reinterpret_cast<HMODULE>(&image);
}

// Unlike the real one it returns, so the test goes on after LauncherStartup and reads the exit
// code from the state.
void ExitProcess(UINT exitCode) {
    Record({"ExitProcess", std::to_string(exitCode)});
    State().exited = true;
    State().exitCode = exitCode;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR dest, int capacity,
                        LPCSTR, BOOL* usedDefault) {
    const UINT cp = fakewin::ActiveCodePage(codePage);
    // As the system does: UTF-8 refuses the default-character question.
    if (cp == CP_UTF8 && usedDefault != nullptr) return 0;
    // A negative length means the terminating zero is converted and counted as well: "abc" gives
    // 4.
    const std::u16string in = length < 0 ? std::u16string(text) + u'\0' : std::u16string(text, length);
    bool defaulted = false;
    const std::string out = fakewin::ToAnsi(in, cp, (flags & WC_NO_BEST_FIT_CHARS) == 0, defaulted);
    if (usedDefault != nullptr) *usedDefault = defaulted;
    if (capacity == 0) return static_cast<int>(out.size());
    // The zero is already in out, so a result of exactly capacity bytes still fits.
    if (out.size() > static_cast<size_t>(capacity)) {
        fakewin::Scribble(dest, capacity);
        return 0;
    }
    std::memcpy(dest, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int length, LPWSTR dest, int capacity) {
    const std::string in = length < 0 ? std::string(text, std::strlen(text) + 1) : std::string(text, length);
    const std::u16string out = fakewin::ToUnicode(in, fakewin::ActiveCodePage(codePage));
    if (capacity == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(capacity)) return 0;
    std::memcpy(dest, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
}

namespace {

// The module's own path as the Unicode side names it.
std::u16string OwnPathW() {
    // Without a Unicode path of its own, the module's name is derived from the ANSI one and both
    // sides agree. Tests set modulePathW for names the code page cannot spell.
    return State().modulePathW.empty() ? fakewin::Unicode(State().modulePath) : State().modulePathW;
}

LPWSTR GetCommandLineW() {
    Record({"GetCommandLineW"});
    // The derived line is stored because the caller receives a pointer to it. Once stored it is
    // reused, so outside unicodeStubs a later change to commandLine is not seen here.
    if (State().unicodeStubs || State().commandLineW.empty())
        State().commandLineW = fakewin::Unicode(State().commandLine);
    return &State().commandLineW[0];
}

DWORD GetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD size) {
    Record({"GetModuleFileNameW", std::to_string(size)});
    // The stub of the oldest systems: present but without an answer, which sends RecordProgramPath
    // to the ANSI functions.
    if (State().unicodeStubs) return 0;
    const std::u16string path = OwnPathW();
    switch (State().moduleQuery) {
    case Query::Fail:
        return 0;
    case Query::TooSmall:
        std::fill(buffer, buffer + size, u'#');
        return size;
    case Query::Answer:
        break;
    }
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.c_str(), size * sizeof(char16_t));
        return size;
    }
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(path.size());
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR buffer, DWORD size) {
    Record({"GetShortPathNameW", fakewin::Utf8(longPath), std::to_string(size)});
    if (State().unicodeStubs) return 0;
    switch (State().shortQuery) {
    case Query::Fail:
        return 0;
    case Query::TooSmall:
        return size + 10;
    case Query::Answer:
        break;
    }
    std::u16string path;
    // Names the test listed come first, then the module's own path; any other path answers 0, as
    // for a file that does not exist.
    auto found = State().shortNames.find(longPath);
    if (found != State().shortNames.end())
        path = found->second;
    else if (longPath == OwnPathW())
        path = fakewin::Unicode(State().shortPath);
    else
        return 0;
    if (path.size() + 1 > size) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(path.size());
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR deflt, LPWSTR buffer, DWORD size,
                               LPCWSTR file) {
    Record({"GetPrivateProfileStringW", fakewin::Utf8(section), fakewin::Utf8(key), fakewin::Utf8(deflt),
            std::to_string(size), fakewin::Utf8(file)});
    if (State().unicodeStubs) return 0;
    std::u16string value = deflt;
    const std::string ansiKey = fakewin::Utf8(key);
    // profileW is keyed by key alone, without a section, and wins over the ANSI profile. Otherwise
    // the ANSI value is converted, so both reads see the same file.
    auto w = State().profileW.find(ansiKey);
    auto s = State().profile.find(fakewin::Utf8(section));
    if (w != State().profileW.end()) {
        value = w->second;
    } else if (s != State().profile.end()) {
        auto k = s->second.find(ansiKey);
        if (k != s->second.end()) value = fakewin::Unicode(k->second);
    }
    if (size == 0) return 0;
    if (value.size() > size - 1) value.resize(size - 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(value.size());
}

}  // namespace

FARPROC GetProcAddress(HMODULE, LPCSTR name) {
    Record({"GetProcAddress", name});
    // No Unicode functions at all: lookups return null. This differs from unicodeStubs, where the
    // functions are found but three of them answer 0.
    if (!State().unicode) return nullptr;
    const std::string wanted = name;
    if (wanted == "GetCommandLineW") return reinterpret_cast<FARPROC>(&GetCommandLineW);
    if (wanted == "GetModuleFileNameW") return reinterpret_cast<FARPROC>(&GetModuleFileNameW);
    if (wanted == "GetShortPathNameW") return reinterpret_cast<FARPROC>(&GetShortPathNameW);
    if (wanted == "GetPrivateProfileStringW") return reinterpret_cast<FARPROC>(&GetPrivateProfileStringW);
    return nullptr;
}

// The plain string helpers are not recorded: they touch nothing outside the program, and
// the fuzz targets call them millions of times.
int lstrlenA(LPCSTR text) {
    // Windows also gives 0 for a null text.
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

LPSTR lstrcatA(LPSTR dest, LPCSTR text) {
    // Does not check for room; AppendText measures before it calls.
    std::strcat(dest, text);
    return dest;
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
    Record({"lstrcmpiA", a, b});
    return strcasecmp(a, b);
}
