#include "fakewin.h"

#include <cstring>
#include <strings.h>

namespace fakewin {
namespace {

Platform& State() {
    static Platform platform;
    return platform;
}

void Record(std::initializer_list<std::string> parts) {
    std::string line;
    for (const std::string& part : parts) {
        if (!line.empty()) line += '|';
        line += part;
    }
    State().calls.push_back(line);
}

std::string Text(LPCSTR text) { return text == nullptr ? "(null)" : text; }

// What a failed or cut query leaves in a buffer: bytes with no terminating zero, so that
// any use of them shows up under the address sanitizer.
void Scribble(LPSTR buffer, DWORD size) { std::memset(buffer, '#', size); }

}  // namespace

Platform& Fake() { return State(); }
void Reset() { State() = Platform(); }

std::vector<std::string> Trace(const std::vector<std::string>& names) {
    std::vector<std::string> picked;
    for (const std::string& call : State().calls) {
        const std::string name = call.substr(0, call.find('|'));
        for (const std::string& wanted : names)
            if (name == wanted) picked.push_back(call);
    }
    return picked;
}

std::vector<std::string> Effects() { return Trace({"WritePrivateProfileStringA", "WinExec"}); }

std::vector<BYTE> JapaneseLeadRanges() { return {0x81, 0x9F, 0xE0, 0xFC}; }

}  // namespace fakewin

using fakewin::Query;
using fakewin::Record;
using fakewin::State;

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR deflt, LPSTR buffer, DWORD size,
                               LPCSTR file) {
    Record({"GetPrivateProfileStringA", section, key, fakewin::Text(deflt), std::to_string(size),
            file});
    std::string value = deflt;
    auto s = State().profile.find(section);
    if (s != State().profile.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end()) value = k->second;
    }
    if (size == 0) return 0;
    if (value.size() > size - 1) value.resize(size - 1);
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return static_cast<DWORD>(value.size());
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    Record({"WritePrivateProfileStringA", section, key, fakewin::Text(value), file});
    if (State().profileWritesFail) return 0;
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
        return size + 40;
    case Query::Answer:
        break;
    }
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
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.c_str(), size);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR buffer, DWORD size) {
    Record({"GetShortPathNameA", longPath, std::to_string(size)});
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
    return 33;
}

HANDLE CreateMutexA(void*, BOOL initialOwner, LPCSTR name) {
    Record({"CreateMutexA", std::to_string(initialOwner), fakewin::Text(name)});
    static char mutex;
    return State().mutexFails ? nullptr : &mutex;
}

DWORD WaitForSingleObject(HANDLE, DWORD milliseconds) {
    Record({"WaitForSingleObject", std::to_string(milliseconds)});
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
    std::memset(info, 0, sizeof *info);
    info->MaxCharSize = State().leadRanges.empty() ? 1 : 2;
    for (size_t i = 0; i < State().leadRanges.size() && i < MAX_LEADBYTES; ++i)
        info->LeadByte[i] = State().leadRanges[i];
    return 1;
}

LPSTR GetCommandLineA() {
    Record({"GetCommandLineA"});
    return &State().commandLine[0];
}

void GetStartupInfoA(STARTUPINFOA* info) {
    Record({"GetStartupInfoA"});
    std::memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    info->dwFlags = State().startupFlags;
    info->wShowWindow = State().startupShow;
}

HMODULE GetModuleHandleA(LPCSTR name) {
    Record({"GetModuleHandleA", fakewin::Text(name)});
    static char image;
    return reinterpret_cast<HMODULE>(&image);
}

void ExitProcess(UINT exitCode) {
    Record({"ExitProcess", std::to_string(exitCode)});
    State().exited = true;
    State().exitCode = exitCode;
}

// The plain string helpers are not recorded: they touch nothing outside the program, and
// the fuzz targets call them millions of times.
int lstrlenA(LPCSTR text) {
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

LPSTR lstrcatA(LPSTR dest, LPCSTR text) {
    std::strcat(dest, text);
    return dest;
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
    Record({"lstrcmpiA", a, b});
    return strcasecmp(a, b);
}
