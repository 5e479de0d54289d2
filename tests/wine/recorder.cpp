// Stands in for GLIMMORA.SCR and for .pvq files: records how it was started.
//
// Writes one record file into the folder named by GLIMTEST_LOG: its own module path, the
// exact bytes of its command line, both in ANSI and in Unicode (UTF-16LE), its start-up
// flags and show state, the ANSI code page, and the settings file as it stood when it
// started. Texts are written as hex, so every byte survives. The record appears whole
// (written aside, then renamed).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Hex(const wchar_t* text, size_t length) {
    return Hex(std::string(reinterpret_cast<const char*>(text), length * sizeof(wchar_t)));
}

std::string ReadWholeFile(const std::string& path, bool& found) {
    found = false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    found = true;
    std::string data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) data.append(chunk, got);
    CloseHandle(file);
    return data;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char logDir[MAX_PATH];
    const DWORD dirLength = GetEnvironmentVariableA("GLIMTEST_LOG", logDir, sizeof logDir);
    if (dirLength == 0 || dirLength >= sizeof logDir) return 3;

    char module[MAX_PATH * 4];
    const DWORD moduleLength = GetModuleFileNameA(nullptr, module, sizeof module);
    wchar_t moduleW[MAX_PATH * 4];
    const DWORD moduleLengthW = GetModuleFileNameW(nullptr, moduleW, MAX_PATH * 4);
    const wchar_t* commandLineW = GetCommandLineW();
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    char windowsDir[MAX_PATH];
    GetWindowsDirectoryA(windowsDir, sizeof windowsDir);
    bool iniFound = false;
    const std::string ini = ReadWholeFile(std::string(windowsDir) + "\\glimmora.ini", iniFound);

    std::string record;
    record += "module=" + Hex(std::string(module, moduleLength)) + "\n";
    record += "cmdline=" + Hex(GetCommandLineA()) + "\n";
    record += "modulew=" + Hex(moduleW, moduleLengthW) + "\n";
    record += "cmdlinew=" + Hex(commandLineW, lstrlenW(commandLineW)) + "\n";
    record += "flags=" + std::to_string(startup.dwFlags) + "\n";
    record += "show=" + std::to_string(startup.wShowWindow) + "\n";
    record += "acp=" + std::to_string(GetACP()) + "\n";
    record += "ini=" + (iniFound ? Hex(ini) : std::string("-")) + "\n";

    const std::string base = std::string(logDir) + "\\rec-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount());
    HANDLE out = CreateFileA((base + ".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(out);
    return MoveFileA((base + ".tmp").c_str(), (base + ".rec").c_str()) ? 0 : 5;
}
