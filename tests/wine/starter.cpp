// Starts the launcher the way the system would, with an exact command line.
//
//   starter RESULT APPLICATION CMDLINE-HEX FLAGS SHOW COUNT [DIRECTORY]
//
// Starts COUNT copies at once of APPLICATION (a list split by "|" is taken in turn) with the command line given as hex bytes, the
// start-up dwFlags and wShowWindow, and the working DIRECTORY ("-" or none: the starter's
// own). CMDLINE-HEX may also be @FILE, a file holding the hex, for lines too long to pass as
// an argument. All of them and everything they start run in one job; the starter waits for the
// copies to end and then for the job to empty, and writes to RESULT:
//   exit=<code>,<code>...
//   drained=<1 when every process they started has ended, 0 on time-out>
//
//   starter --open RESULT FILE SHOW
//
// Opens FILE through the shell, as Explorer does on a double click (ShellExecuteEx "open",
// so the file type's registered open command runs), with show state SHOW; waits like the
// first form and writes the same RESULT, with the exit code of the process the shell started.
//
//   starter --short RESULT PATH
//
// Writes the short form of PATH to RESULT, as the system gives it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Unhex(const char* hex, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (; hex[0] != '\0'; hex += 2) {
        if (hex[1] == '\0') return false;
        const int high = value(hex[0]), low = value(hex[1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

int Fail(const char* what) {
    std::fprintf(stderr, "starter: %s failed (%lu)\n", what, GetLastError());
    return 2;
}

// Waits for the started processes, then for the job to hold no more than `own` processes
// (the starter itself, when it is in the job), and writes RESULT.
int Finish(const char* resultPath, HANDLE job, const std::vector<HANDLE>& processes, DWORD own) {
    std::string exits;
    for (HANDLE p : processes) {
        WaitForSingleObject(p, 30000);
        DWORD code = 259;
        GetExitCodeProcess(p, &code);
        exits += (exits.empty() ? "" : ",") + std::to_string(code);
    }

    int drained = 0;
    for (int waited = 0; waited < 30000; waited += 20) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
            return Fail("QueryInformationJobObject");
        if (info.ActiveProcesses <= own) {
            drained = 1;
            break;
        }
        Sleep(20);
    }

    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fprintf(result, "exit=%s\ndrained=%d\n", exits.c_str(), drained);
    std::fclose(result);
    return 0;
}

int Open(const char* resultPath, const char* file, int show) {
    // The starter joins the job itself, so that whatever the shell starts for it is counted.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return Fail("CreateJobObject");
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) return Fail("AssignProcessToJobObject");
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = "open";
    info.lpFile = file;
    info.nShow = show;
    if (!ShellExecuteExA(&info)) return Fail("ShellExecuteEx");
    if (info.hProcess == nullptr) return Fail("ShellExecuteEx (no process)");
    return Finish(resultPath, job, {info.hProcess}, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--short") {
        char shortPath[MAX_PATH];
        const DWORD length = GetShortPathNameA(argv[3], shortPath, sizeof shortPath);
        if (length == 0 || length >= sizeof shortPath) return Fail("GetShortPathName");
        FILE* result = std::fopen(argv[2], "wb");
        if (result == nullptr) return Fail("fopen");
        std::fputs(shortPath, result);
        std::fclose(result);
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--open")
        return Open(argv[2], argv[3], std::atoi(argv[4]));
    if (argc < 7) {
        std::fprintf(stderr, "usage: starter RESULT APPLICATION CMDLINE-HEX FLAGS SHOW COUNT [DIRECTORY]\n");
        return 2;
    }
    std::string hex = argv[3];
    if (hex[0] == '@') {
        FILE* in = std::fopen(hex.c_str() + 1, "rb");
        if (in == nullptr) return Fail("fopen");
        hex.clear();
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) hex.append(chunk, got);
        std::fclose(in);
    }
    std::string commandLine;
    if (!Unhex(hex.c_str(), commandLine)) return Fail("hex");
    const DWORD flags = std::strtoul(argv[4], nullptr, 0);
    const WORD show = static_cast<WORD>(std::strtoul(argv[5], nullptr, 0));
    const int count = std::atoi(argv[6]);
    const char* directory = argc > 7 && std::string(argv[7]) != "-" ? argv[7] : nullptr;
    std::vector<std::string> applications;
    for (std::string rest = argv[2];;) {
        const size_t bar = rest.find('|');
        applications.push_back(rest.substr(0, bar));
        if (bar == std::string::npos) break;
        rest.erase(0, bar + 1);
    }

    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return Fail("CreateJobObject");

    std::vector<HANDLE> started;
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = flags;
        startup.wShowWindow = show;
        std::vector<char> line(commandLine.begin(), commandLine.end());
        line.push_back('\0');
        PROCESS_INFORMATION process{};
        const char* application = applications[i % applications.size()].c_str();
        if (!CreateProcessA(application, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, directory,
                            &startup, &process))
            return Fail("CreateProcess");
        if (!AssignProcessToJobObject(job, process.hProcess)) return Fail("AssignProcessToJobObject");
        started.push_back(process.hProcess);
        threads.push_back(process.hThread);
    }
    // Let them all go at once.
    for (HANDLE thread : threads) ResumeThread(thread);
    return Finish(argv[1], job, started, 0);
}
