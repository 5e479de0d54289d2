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
//   left=<the programs still running at the time-out, if any>
// or, when the starter itself fails, error=<what failed, with the system's error code>
// (also on its error stream). Each wait lasts up to 30 s, or GLIMTEST_WAIT_SECONDS.
//
//   starter --unicode RESULT APPLICATION CMDLINE-HEX FLAGS SHOW COUNT [DIRECTORY]
//
// The same with a Unicode command line (CreateProcessW), given as the hex of its UTF-8 bytes,
// as a user's shell starts a program: the system makes the ANSI copy.
//
//   starter --start-alone RESULT CMDLINE-HEX FOLDER
//
// Starts the Unicode command line (hex of its UTF-8 bytes, or @FILE) as a tool that waits for
// the one process it started does (winget, a script's Start-Process -Wait): waits for that
// process alone, and the moment it has ended writes the names in FOLDER, as the caller would
// find them then: at-end=<names, split by "|">, or at-end-missing=1 when FOLDER is not there.
// Then it waits for everything that process started, as the first form does, and writes the
// same exit= and drained= lines.
//
//   starter --hold-lock RESULT NAME SECONDS
//
// Takes the mutex NAME (made if it is not there) as the setup's lock is taken, writes held=1
// to RESULT once it holds it (or error=...), and keeps it SECONDS seconds, or until it is ended.
//
//   starter --open RESULT FILE SHOW
//
// Opens FILE through the shell, as Explorer does on a double click (ShellExecuteEx "open",
// so the file type's registered open command runs), with show state SHOW; waits like the
// first form and writes the same RESULT, with the exit code of the process the shell started
// ("-" when the shell gives none back).
//
//   starter --open-class RESULT CLASS FILE SHOW
//
// The same with SEE_MASK_CLASSNAME: the open command of the registry class CLASS (such as
// Applications\glimlnch.exe, what Explorer's "Open with" uses) instead of FILE's own type.
//
//   starter --short RESULT PATH
//
// Writes the short form of PATH to RESULT in UTF-8, as the system gives it.
//
//   starter --values RESULT 32|64 KEY
//
// Writes the values of HKEY_LOCAL_MACHINE\KEY (or of HKEY_CURRENT_USER\REST, for a KEY of
// HKCU\REST) in the 32- or 64-bit registry view to RESULT,
// as the system keeps them in Unicode, byte for byte (name=type:hex, texts in UTF-16LE), and
// the names of its subkeys (\name=key), or missing=1; names in UTF-8.
//
//   starter --save RESULT KEY
//
// Saves HKEY_LOCAL_MACHINE\KEY and everything under it (both registry views: the 32-bit one
// is its Wow6432Node) into the file RESULT in one call, RegSaveKey; Wine writes its own text
// form, each key with the time it was last written. Under emulation, reading a large branch
// key by key (reg export) takes half a minute; this takes a second.
//
//   starter --link RESULT LNK
//
// Writes what the shell link (.lnk) LNK points at, as the shell reads it in Unicode, to RESULT
// in UTF-8: target=<the path its item ID list names>, path=<the path it keeps beside that>,
// directory=<working directory>, arguments=<arguments>.
//
//   starter --batch RESULT QUERIES
//
// Answers several of the query forms above (--short, --values, --link) in one start, since
// under emulation every start of a program takes seconds: QUERIES is a file of one query a
// line, in UTF-8, its form and arguments separated by tabs; RESULT gets, for the Nth of them,
// a line "==glimtest== N" and then what that form writes (or its error=...).
//
//   starter --texts RESULT TITLE
//
// Writes the texts of the visible top-level windows whose title begins with TITLE (a Modern UI
// setup puts a blank after its own) to RESULT in UTF-8, as the
// system keeps them in Unicode, whatever font draws them: for each window, title=<its title>,
// then text=<each child control's text>, in the order of the controls.
//
//   starter --open-link RESULT LNK SHOW
//
// Starts what the shell link LNK points at by its item ID list, with its arguments and working
// directory, as Explorer does (ShellExecuteEx with SEE_MASK_IDLIST), and waits like --open.
// Wine's own start of a .lnk file goes by the path kept beside the list, which Wine writes in
// the ANSI code page, so that a target in a folder the code page lacks cannot start that way.
//
//   starter --desktop RESULT
//
// Starts Wine's desktop process (explorer.exe /desktop) and waits until it takes input (up to
// the time of a wait, below), or has ended. Then writes to RESULT: ended=CODE if it has ended;
// owner=PID, the process that owns the desktop window (0 for Wine's server, which makes one for
// a program that waited 10 s for a desktop process of its own and got none); where that process
// is alive, drawn=1 or drawn=0, whether a window could be made and dropped on its desktop (0:
// Wine has no window driver here); and ready=1 with drawn=1. With ready=1 it stays, pumping
// messages, until it is ended; otherwise it exits with 1.
// A program that needs a window and finds no desktop starts that process itself but waits only
// 10 s for it; past that, as seen under emulation beside other work, its windows are never
// drawn ("The explorer process failed to start."). And Wine's server closes a desktop a second
// after its last user other than the desktop process leaves, so that every start met that race
// again: this process stays as a user of the desktop (with two threads; see Desktop()).
//
//   starter --env NAME=VALUE ... (any form but --short, --values, --save, --link and --desktop)
//
// Sets the environment variable NAME for what the starter starts, in Unicode; may be given
// more than once, before the form's own arguments.
//
//   starter --standard-user [--unicode] RESULT APPLICATION ...
//
// Starts as a user without administrator rights: with this process's full token (under Wine
// 10, the one linked to its limited token), its Administrators group made deny-only, as Windows
// gives an administrator's programs under User Account Control before elevation (or any
// standard user's). The program then finds itself no member of that group. Wine enforces
// nothing more of it; what is tried is what the program does when it is told so.
//
//   starter --hold RESULT FILE SHARE
//
// Opens FILE for reading with the sharing mode SHARE (CreateFile's dwShareMode: 0 lets no
// other program open it, 1 lets others read it), as a program that has the file open does,
// writes held=1 to RESULT, and keeps it open until RESULT is removed (ten waits at most).
//
//   starter --end-when FILE [--env ...] [--standard-user] [--unicode] RESULT APPLICATION ...
//
// A start as the first form, but the moment FILE exists, everything started is ended
// (TerminateJobObject), as a power cut or a kill from outside ends it; RESULT then also
// holds cut=1. Looked for every millisecond.
//
// Paths (FILE, CLASS, PATH, APPLICATION, DIRECTORY) are taken in Unicode, whatever the code
// page. An APPLICATION of "-" starts the command line's own first token, as a tool that runs a
// stored command line does.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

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

// The whole of the file at path, into out.
bool ReadAll(const char* path, std::string& out) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    out.clear();
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, got);
    std::fclose(in);
    return true;
}

std::wstring Wide(const std::string& bytes, UINT codePage) {
    std::wstring out(bytes.size() + 1, L'\0');
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0],
                                           static_cast<int>(out.size()));
    out.resize(length);
    return out;
}

std::string Utf8(const std::wstring& wide) {
    std::string out(wide.size() * 4 + 1, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0],
                                           static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(length);
    return out;
}

std::string Narrow(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? length : 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, &out[0], length, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// Where the outcome goes; a failure is written there too, since the caller may be reading
// this program's error stream mixed into a trace of thousands of lines.
const char* resultPath = nullptr;

int Fail(const char* what) {
    const unsigned long error = GetLastError();
    std::fprintf(stderr, "starter: %s failed (%lu)\n", what, error);
    if (resultPath != nullptr) {
        if (FILE* result = std::fopen(resultPath, "wb")) {
            std::fprintf(result, "error=starter: %s failed (%lu)\n", what, error);
            std::fclose(result);
        }
    }
    return 2;
}

// The shell's, COM's and the window system's functions are looked up when a form first calls
// one (each call site keeps what it found): the plain starts and the registry queries need none
// of them, and loading those libraries (and all that they load in turn) took about half of each
// start's time.
FARPROC Late(const wchar_t* library, const char* name) {
    const HMODULE module = LoadLibraryW(library);
    const FARPROC function = module != nullptr ? GetProcAddress(module, name) : nullptr;
    if (function == nullptr) {
        Fail(name);
        ExitProcess(2);
    }
    return function;
}
#define LATE(library, function)                                                                     \
    ([] {                                                                                           \
        static const auto found =                                                                   \
            reinterpret_cast<decltype(&function)>(reinterpret_cast<void*>(Late(L##library, #function))); \
        return found;                                                                               \
    }())
#define SHELL(function) LATE("shell32.dll", function)
#define COM(function) LATE("ole32.dll", function)
#define WINDOWS(function) LATE("user32.dll", function)

// Ends the copies started so far, which are still suspended, so that none of them lingers
// into the next run, and fails.
int Abandon(const std::vector<HANDLE>& started, const char* what) {
    const DWORD error = GetLastError();
    for (HANDLE p : started) TerminateProcess(p, 1);
    SetLastError(error);
    return Fail(what);
}

// The image paths of the processes in the job.
std::vector<std::string> JobImages(HANDLE job) {
    std::vector<std::string> images;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return images;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        char name[MAX_PATH] = "?";
        DWORD length = sizeof name;
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(ids.list.ProcessIdList[i]));
        if (p != nullptr) {
            if (!QueryFullProcessImageNameA(p, 0, name, &length)) lstrcpyA(name, "?");
            CloseHandle(p);
        }
        images.push_back(name);
    }
    return images;
}

// The program of Wine's desktop process.
std::wstring DesktopProgram() {
    wchar_t windows[MAX_PATH];
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0) return L"";
    return std::wstring(windows) + L"\\system32\\explorer.exe";
}

bool IsDesktopProcess(const std::string& image) {
    return lstrcmpiW(Wide(image, CP_ACP).c_str(), DesktopProgram().c_str()) == 0;
}

// How long to wait for what was started, in milliseconds: GLIMTEST_WAIT_SECONDS, or 30 s.
DWORD WaitLimit() {
    const char* seconds = std::getenv("GLIMTEST_WAIT_SECONDS");
    return seconds != nullptr && std::atoi(seconds) > 0 ? static_cast<DWORD>(std::atoi(seconds)) * 1000 : 30000;
}

// The port where the job of NewJob() posts each change: a process started in it, or ended.
HANDLE jobPort = nullptr;

// A job for what is started, with its port, so that the wait for it to empty sleeps until it
// changes rather than looking 50 times a second: each look is a few calls to Wine's server,
// which under emulation added up to seconds a run. Null (after Fail) when none can be made.
HANDLE NewJob() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return Fail("CreateJobObject"), nullptr;
    jobPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (jobPort == nullptr) return Fail("CreateIoCompletionPort"), nullptr;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{};
    port.CompletionKey = job;
    port.CompletionPort = jobPort;
    if (!SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &port, sizeof port))
        return Fail("SetInformationJobObject(completion port)"), nullptr;
    return job;
}

// Waits for the started processes, then for the job to hold no more than `own` processes
// (the starter itself, when it is in the job), and writes RESULT.
int Finish(HANDLE job, const std::vector<HANDLE>& processes, DWORD own) {
    const DWORD limit = WaitLimit();
    std::string exits = processes.empty() ? "-" : "";
    for (HANDLE p : processes) {
        WaitForSingleObject(p, limit);
        DWORD code = 259;
        GetExitCodeProcess(p, &code);
        exits += (exits.empty() ? "" : ",") + std::to_string(code);
    }

    // Drained when no more than `own` processes are left, not counting Wine's desktop process:
    // the first program with a window starts it, inside the job, and it outlives them all.
    int drained = 0;
    std::vector<std::string> left;
    const DWORD began = GetTickCount();
    for (DWORD waited = 0; waited < limit; waited = GetTickCount() - began) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
            return Fail("QueryInformationJobObject");
        if (info.ActiveProcesses <= own) {
            drained = 1;
            break;
        }
        left = JobImages(job);
        DWORD desktops = 0;
        for (const std::string& image : left)
            if (IsDesktopProcess(image)) ++desktops;
        if (info.ActiveProcesses - desktops <= own) {
            drained = 1;
            break;
        }
        // Until the job changes; at most a second, in case a change went unposted.
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED detail = nullptr;
        if (!GetQueuedCompletionStatus(jobPort, &message, &key, &detail, limit - waited < 1000 ? limit - waited : 1000) &&
            GetLastError() != WAIT_TIMEOUT)
            Sleep(20);
    }

    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fprintf(result, "exit=%s\ndrained=%d\n", exits.c_str(), drained);
    if (!drained) {
        std::string names;
        for (const std::string& image : left) names += (names.empty() ? "" : ",") + image;
        std::fprintf(result, "left=%s\n", names.c_str());
    }
    std::fclose(result);
    return 0;
}

int Open(const wchar_t* file, int show, const wchar_t* className) {
    // The starter joins the job itself, so that whatever the shell starts for it is counted.
    HANDLE job = NewJob();
    if (job == nullptr) return 2;
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) return Fail("AssignProcessToJobObject");
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    if (className != nullptr) {
        info.fMask |= SEE_MASK_CLASSNAME;
        info.lpClass = className;
    }
    info.lpVerb = L"open";
    info.lpFile = file;
    info.nShow = show;
    if (!SHELL(ShellExecuteExW)(&info)) return Fail("ShellExecuteEx");
    // Through a shortcut the shell may start the target without a handle to give back; the
    // job still counts it, and its exit code is then unknown ("-").
    if (info.hProcess == nullptr) return Finish(job, {}, 1);
    return Finish(job, {info.hProcess}, 1);
}

// Holds the mutex name for some seconds, as --hold-lock says.
int HoldLock(const wchar_t* name, DWORD seconds) {
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return Fail("CreateMutex");
    const DWORD waited = WaitForSingleObject(mutex, WaitLimit());
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return Fail("WaitForSingleObject");
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fputs("held=1\n", result);
    std::fclose(result);
    Sleep(seconds * 1000);
    return 0;
}

// The names in folder, split by "|"; "at-end-missing=1" when it is not there.
std::string FolderNames(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return "at-end-missing=1\n";
    std::string names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names += (names.empty() ? "" : "|") + Utf8(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return "at-end=" + names + "\n";
}

// Starts a command line and looks at folder the moment that process ends, as --start-alone says.
int StartAlone(const std::string& commandLine, const std::wstring& folder, HANDLE standardUser) {
    HANDLE job = NewJob();
    if (job == nullptr) return 2;
    std::wstring line = Wide(commandLine, CP_UTF8);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL created =
        standardUser != nullptr
            ? CreateProcessAsUserW(standardUser, nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                   nullptr, &startup, &process)
            : CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                             &process);
    if (!created) return Fail("CreateProcess");
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        return Fail("AssignProcessToJobObject");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    std::string atEnd = "at-end-unknown=1\n";
    if (WaitForSingleObject(process.hProcess, WaitLimit()) == WAIT_OBJECT_0) atEnd = FolderNames(folder);
    const int code = Finish(job, {process.hProcess}, 0);
    if (code != 0) return code;
    FILE* result = std::fopen(resultPath, "ab");
    if (result == nullptr) return Fail("fopen");
    std::fputs(atEnd.c_str(), result);
    std::fclose(result);
    return 0;
}

// Writes every value of HKEY_LOCAL_MACHINE\KEY as seen in the 32- or 64-bit registry VIEW,
// one line each: name=type:hex of the data bytes; then its subkeys, one line each: \name=key.
// A missing key gives "missing=1".
int Values(const char* view, const wchar_t* key) {
    const REGSAM wow = std::string(view) == "32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    HKEY hive = HKEY_LOCAL_MACHINE;
    if (std::wstring(key).rfind(L"HKCU\\", 0) == 0) hive = HKEY_CURRENT_USER, key += 5;
    HKEY handle;
    const LONG opened = RegOpenKeyExW(hive, key, 0, KEY_READ | wow, &handle);
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    if (opened == ERROR_FILE_NOT_FOUND) {
        std::fputs("missing=1\n", result);
        std::fclose(result);
        return 0;
    }
    if (opened != ERROR_SUCCESS) {
        std::fclose(result);
        SetLastError(opened);
        return Fail("RegOpenKeyEx");
    }
    for (DWORD i = 0;; ++i) {
        static wchar_t name[16384];
        static BYTE data[65536];
        DWORD nameLength = sizeof name / sizeof name[0], dataLength = sizeof data, type = 0;
        const LONG got = RegEnumValueW(handle, i, name, &nameLength, nullptr, &type, data, &dataLength);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got != ERROR_SUCCESS) {
            std::fclose(result);
            SetLastError(got);
            return Fail("RegEnumValue");
        }
        std::fprintf(result, "%s=%lu:", Utf8(std::wstring(name, nameLength)).c_str(), type);
        for (DWORD b = 0; b < dataLength; ++b) std::fprintf(result, "%02x", data[b]);
        std::fputs("\n", result);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = sizeof name / sizeof name[0];
        const LONG got = RegEnumKeyExW(handle, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got != ERROR_SUCCESS) {
            std::fclose(result);
            SetLastError(got);
            return Fail("RegEnumKeyEx");
        }
        std::fprintf(result, "\\%s=key\n", Utf8(std::wstring(name, nameLength)).c_str());
    }
    RegCloseKey(handle);
    std::fclose(result);
    return 0;
}

// The shell link LNK, loaded; null (after Fail) when it cannot be.
IShellLinkW* LoadLink(const wchar_t* link) {
    if (FAILED(COM(CoInitialize)(nullptr))) return Fail("CoInitialize"), nullptr;
    IShellLinkW* shellLink = nullptr;
    if (FAILED(COM(CoCreateInstance)(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&shellLink))))
        return Fail("CoCreateInstance(ShellLink)"), nullptr;
    IPersistFile* file = nullptr;
    if (FAILED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))))
        return Fail("QueryInterface(IPersistFile)"), nullptr;
    const HRESULT loaded = file->Load(link, STGM_READ);
    file->Release();
    if (FAILED(loaded)) return Fail("IPersistFile::Load"), nullptr;
    return shellLink;
}

// Writes what the shell link LNK points at, as the shell reads it.
int Link(const wchar_t* link) {
    IShellLinkW* shellLink = LoadLink(link);
    if (shellLink == nullptr) return 2;
    static wchar_t target[32768], path[32768], directory[32768], arguments[32768], icon[32768];
    int iconIndex = 0;
    PIDLIST_ABSOLUTE items = nullptr;
    if (FAILED(shellLink->GetIDList(&items)) || items == nullptr || !SHELL(SHGetPathFromIDListW)(items, target))
        target[0] = L'\0';
    COM(CoTaskMemFree)(items);
    if (FAILED(shellLink->GetPath(path, 32768, nullptr, SLGP_RAWPATH))) return Fail("IShellLink::GetPath");
    if (FAILED(shellLink->GetWorkingDirectory(directory, 32768))) return Fail("IShellLink::GetWorkingDirectory");
    if (FAILED(shellLink->GetArguments(arguments, 32768))) return Fail("IShellLink::GetArguments");
    if (FAILED(shellLink->GetIconLocation(icon, 32768, &iconIndex))) return Fail("IShellLink::GetIconLocation");
    shellLink->Release();
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fprintf(result, "target=%s\npath=%s\ndirectory=%s\narguments=%s\nicon=%s,%d\n", Utf8(target).c_str(),
                 Utf8(path).c_str(), Utf8(directory).c_str(), Utf8(arguments).c_str(), Utf8(icon).c_str(), iconIndex);
    std::fclose(result);
    return 0;
}

// Starts what the shell link LNK points at by its item ID list, as Explorer does.
int OpenLink(const wchar_t* link, int show) {
    HANDLE job = NewJob();
    if (job == nullptr) return 2;
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) return Fail("AssignProcessToJobObject");
    IShellLinkW* shellLink = LoadLink(link);
    if (shellLink == nullptr) return 2;
    static wchar_t directory[32768], arguments[32768];
    PIDLIST_ABSOLUTE items = nullptr;
    if (FAILED(shellLink->GetIDList(&items)) || items == nullptr) return Fail("IShellLink::GetIDList");
    if (FAILED(shellLink->GetWorkingDirectory(directory, 32768))) return Fail("IShellLink::GetWorkingDirectory");
    if (FAILED(shellLink->GetArguments(arguments, 32768))) return Fail("IShellLink::GetArguments");
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_IDLIST | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpIDList = items;
    info.lpParameters = arguments[0] ? arguments : nullptr;
    info.lpDirectory = directory[0] ? directory : nullptr;
    info.nShow = show;
    if (!SHELL(ShellExecuteExW)(&info)) return Fail("ShellExecuteEx");
    COM(CoTaskMemFree)(items);
    shellLink->Release();
    if (info.hProcess == nullptr) return Finish(job, {}, 1);
    return Finish(job, {info.hProcess}, 1);
}

// Writes the short form of PATH, as the form --short says.
int Short(const wchar_t* path) {
    wchar_t shortPath[MAX_PATH];
    const DWORD length = GetShortPathNameW(path, shortPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return Fail("GetShortPathName");
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fputs(Utf8(shortPath).c_str(), result);
    std::fclose(result);
    return 0;
}

// Saves HKLM\key into resultPath, as the form --save says.
int Save(const wchar_t* key) {
    // Saving a key asks for the backup privilege, which an administrator has but must enable.
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
        TOKEN_PRIVILEGES backup = {};
        backup.PrivilegeCount = 1;
        backup.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &backup.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &backup, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    HKEY handle;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return Fail("RegOpenKeyEx");
    }
    // RegSaveKey makes the file and will not replace one.
    DeleteFileA(resultPath);
    status = RegSaveKeyW(handle, Wide(resultPath, CP_ACP).c_str(), nullptr);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return Fail("RegSaveKey");
    }
    return 0;
}

// Answers each query of the file QUERIES, as the form --batch says: each form writes its
// answer (or its failure) to a file of its own, which is then copied into RESULT.
int Batch(const char* out, const char* queries) {
    FILE* in = std::fopen(queries, "rb");
    if (in == nullptr) return Fail("fopen");
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, got);
    std::fclose(in);
    const std::string part = std::string(out) + ".part";
    std::string answers;
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        for (size_t at = start;;) {
            const size_t tab = text.find('\t', at);
            if (tab == std::string::npos || tab > end) {
                fields.push_back(text.substr(at, end - at));
                break;
            }
            fields.push_back(text.substr(at, tab - at));
            at = tab + 1;
        }
        start = end + 1;
        resultPath = part.c_str();
        std::remove(part.c_str());
        if (fields.size() == 2 && fields[0] == "--short") {
            Short(Wide(fields[1], CP_UTF8).c_str());
        } else if (fields.size() == 3 && fields[0] == "--values") {
            Values(fields[1].c_str(), Wide(fields[2], CP_UTF8).c_str());
        } else if (fields.size() == 2 && fields[0] == "--link") {
            Link(Wide(fields[1], CP_UTF8).c_str());
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
            Fail("a query that is no --short, --values or --link");
        }
        answers += "==glimtest== " + std::to_string(++number) + "\n";
        if (FILE* answer = std::fopen(part.c_str(), "rb")) {
            while ((got = std::fread(chunk, 1, sizeof chunk, answer)) > 0) answers.append(chunk, got);
            std::fclose(answer);
        }
    }
    std::remove(part.c_str());
    resultPath = out;
    FILE* result = std::fopen(out, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fwrite(answers.data(), 1, answers.size(), result);
    std::fclose(result);
    return 0;
}

BOOL CALLBACK ChildText(HWND window, LPARAM out) {
    wchar_t text[4096];
    if (WINDOWS(GetWindowTextW)(window, text, 4096) > 0)
        *reinterpret_cast<std::string*>(out) += "text=" + Utf8(text) + "\n";
    return TRUE;
}

BOOL CALLBACK TopText(HWND window, LPARAM out) {
    const auto* wanted = reinterpret_cast<std::pair<const wchar_t*, std::string*>*>(out);
    wchar_t title[4096];
    WINDOWS(GetWindowTextW)(window, title, 4096);
    if (!WINDOWS(IsWindowVisible)(window) || std::wstring(title).rfind(wanted->first, 0) != 0) return TRUE;
    *wanted->second += "title=" + Utf8(title) + "\n";
    WINDOWS(EnumChildWindows)(window, ChildText, reinterpret_cast<LPARAM>(wanted->second));
    return TRUE;
}

// Writes the texts of the windows titled `title`, as the form --texts says.
int Texts(const wchar_t* title) {
    std::string texts;
    std::pair<const wchar_t*, std::string*> wanted(title, &texts);
    WINDOWS(EnumWindows)(TopText, reinterpret_cast<LPARAM>(&wanted));
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fputs(texts.c_str(), result);
    std::fclose(result);
    return 0;
}

// Starts and keeps Wine's desktop process, as the form --desktop says.
int Desktop() {
    const std::wstring explorer = DesktopProgram();
    if (explorer.empty()) return Fail("GetWindowsDirectory");
    // Wine's server closes the desktop, and so ends its desktop process, when a thread leaves
    // it and what is left of its users is as many as the desktop process's threads. It counts
    // a thread of the desktop process that ends as one user fewer before it counts it as one
    // thread fewer, so that with this process's one thread as the only other user, any thread
    // of the desktop process that ends (under load, one of its own in its first seconds) closes
    // the desktop. A second thread here, which only waits, keeps it open.
    const HANDLE second = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return SleepEx(INFINITE, FALSE); }, nullptr, 0, nullptr);
    if (second == nullptr) return Fail("CreateThread");
    CloseHandle(second);
    std::wstring line = L"explorer.exe /desktop";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(explorer.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &process))
        return Fail("CreateProcess");
    CloseHandle(process.hThread);
    // Wine's wait also ends, with 0, when the process has ended.
    const DWORD idle = WINDOWS(WaitForInputIdle)(process.hProcess, WaitLimit());
    DWORD code = 0;
    const BOOL read = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (idle != 0) {
        SetLastError(idle);
        return Fail("WaitForInputIdle");
    }
    if (!read) return Fail("GetExitCodeProcess");
    std::string state = code == STILL_ACTIVE ? "" : "ended=" + std::to_string(code) + "\n";
    // Whoever owns the desktop window now: the process just started, once it is up, or one that
    // another program started first (then this one found the desktop taken, and ended).
    DWORD owner = 0;
    WINDOWS(GetWindowThreadProcessId)(WINDOWS(GetDesktopWindow)(), &owner);
    state += "owner=" + std::to_string(owner) + "\n";
    bool live = false;
    if (owner != 0) {
        HANDLE ownerProcess = OpenProcess(SYNCHRONIZE, FALSE, owner);
        live = ownerProcess != nullptr && WaitForSingleObject(ownerProcess, 0) == WAIT_TIMEOUT;
        if (ownerProcess != nullptr) CloseHandle(ownerProcess);
    }
    bool drawn = false;
    if (live) {
        HWND probe = WINDOWS(CreateWindowExW)(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        drawn = probe != nullptr;
        if (drawn) WINDOWS(DestroyWindow)(probe);
        state += drawn ? "drawn=1\n" : "drawn=0\n";
    }
    if (drawn) state += "ready=1\n";
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fputs(state.c_str(), result);
    std::fclose(result);
    if (!drawn) return 1;
    MSG message;
    const auto getMessage = WINDOWS(GetMessageW);
    const auto dispatchMessage = WINDOWS(DispatchMessageW);
    while (getMessage(&message, nullptr, 0, 0) > 0) dispatchMessage(&message);
    return 0;
}

// Holds FILE open, as the form --hold says.
int Hold(const wchar_t* file, DWORD share) {
    const HANDLE held = CreateFileW(file, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return Fail("CreateFile");
    FILE* result = std::fopen(resultPath, "wb");
    if (result == nullptr) return Fail("fopen");
    std::fputs("held=1\n", result);
    std::fclose(result);
    const DWORD began = GetTickCount();
    while (GetFileAttributesA(resultPath) != INVALID_FILE_ATTRIBUTES && GetTickCount() - began < 10 * WaitLimit())
        Sleep(20);
    CloseHandle(held);
    return 0;
}

// Ends everything in the job the moment `file` exists, or returns once the started processes
// have all ended (or after a wait); answers whether it ended them.
bool EndWhen(const wchar_t* file, HANDLE job, const std::vector<HANDLE>& started) {
    const DWORD began = GetTickCount();
    while (GetTickCount() - began < WaitLimit()) {
        if (GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES) {
            TerminateJobObject(job, 1);
            return true;
        }
        if (WaitForMultipleObjects(static_cast<DWORD>(started.size()), started.data(), TRUE, 1) != WAIT_TIMEOUT)
            return false;
    }
    return false;
}

}  // namespace

// The arguments in Unicode, for paths the code page may lack, and in the code page, for the rest.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> narrow;
    for (int i = 0; i < argc; ++i) narrow.push_back(Narrow(wargv[i]));
    std::vector<char*> narrowArgv;
    for (std::string& argument : narrow) narrowArgv.push_back(&argument[0]);
    narrowArgv.push_back(nullptr);
    char** argv = narrowArgv.data();
    if (argc == 4 && std::string(argv[1]) == "--short") {
        resultPath = argv[2];
        return Short(wargv[3]);
    }
    if (argc == 4 && std::string(argv[1]) == "--batch") {
        resultPath = argv[2];
        return Batch(argv[2], argv[3]);
    }
    if (argc == 5 && std::string(argv[1]) == "--values") {
        resultPath = argv[2];
        return Values(argv[3], wargv[4]);
    }
    if (argc == 4 && std::string(argv[1]) == "--save") {
        resultPath = argv[2];
        return Save(wargv[3]);
    }
    if (argc == 4 && std::string(argv[1]) == "--link") {
        resultPath = argv[2];
        return Link(wargv[3]);
    }
    if (argc == 4 && std::string(argv[1]) == "--texts") {
        resultPath = argv[2];
        return Texts(wargv[3]);
    }
    if (argc == 3 && std::string(argv[1]) == "--desktop") {
        resultPath = argv[2];
        return Desktop();
    }
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        resultPath = argv[2];
        return Hold(wargv[3], std::strtoul(argv[4], nullptr, 0));
    }
    if (argc == 5 && std::string(argv[1]) == "--hold-lock") {
        resultPath = argv[2];
        return HoldLock(wargv[3], static_cast<DWORD>(std::atoi(argv[4])));
    }
    const wchar_t* endWhen = nullptr;
    if (argc > 2 && std::string(argv[1]) == "--end-when") {
        endWhen = wargv[2];
        argv += 2, wargv += 2;
        argc -= 2;
    }
    if (argc == 5 && std::string(argv[1]) == "--open-link") {
        resultPath = argv[2];
        return OpenLink(wargv[3], std::atoi(argv[4]));
    }
    // Environment for what is started, in Unicode.
    while (argc > 2 && std::string(argv[1]) == "--env") {
        const std::wstring setting = wargv[2];
        const size_t equals = setting.find(L'=');
        if (equals == std::wstring::npos || equals == 0) {
            std::fprintf(stderr, "starter: --env wants NAME=VALUE\n");
            return 2;
        }
        if (!SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str()))
            return Fail("SetEnvironmentVariable");
        argv += 2, wargv += 2;
        argc -= 2;
    }
    if (argc == 5 && std::string(argv[1]) == "--open") {
        resultPath = argv[2];
        return Open(wargv[3], std::atoi(argv[4]), nullptr);
    }
    if (argc == 6 && std::string(argv[1]) == "--open-class") {
        resultPath = argv[2];
        return Open(wargv[4], std::atoi(argv[5]), wargv[3]);
    }
    HANDLE standardUser = nullptr;
    if (argc > 1 && std::string(argv[1]) == "--standard-user") {
        HANDLE own = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return Fail("OpenProcessToken");
        // Wine 10 gives its programs a limited token, as User Account Control does, and starts
        // a program whose manifest asks for the highest rights (the setup's does) with the
        // full token linked to it, even when it is handed a restricted one. So the restricted
        // token is made from the full one, which has no linked token to be swapped for: the
        // program then runs without administrator rights under Wine 10 as under Wine 8, whose
        // programs have the full token from the start.
        TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
        DWORD got = 0;
        if (GetTokenInformation(own, TokenElevationType, &elevation, sizeof elevation, &got) &&
            elevation == TokenElevationTypeLimited) {
            TOKEN_LINKED_TOKEN linked = {};
            if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &got))
                return Fail("GetTokenInformation(TokenLinkedToken)");
            HANDLE full = nullptr;
            if (!DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                  &full))
                return Fail("DuplicateTokenEx");
            CloseHandle(linked.LinkedToken);
            CloseHandle(own);
            own = full;
        }
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                      0, 0, &administrators))
            return Fail("AllocateAndInitializeSid");
        SID_AND_ATTRIBUTES denied = {administrators, 0};
        if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &denied, 0, nullptr, 0, nullptr, &standardUser))
            return Fail("CreateRestrictedToken");
        ++argv, ++wargv;
        --argc;
    }
    if (argc == 5 && std::string(argv[1]) == "--start-alone") {
        resultPath = argv[2];
        std::string hex = argv[3];
        if (hex[0] == '@' && !ReadAll(std::string(hex, 1).c_str(), hex)) return Fail("fopen");
        std::string commandLine;
        if (!Unhex(hex.c_str(), commandLine)) return Fail("hex");
        return StartAlone(commandLine, wargv[4], standardUser);
    }
    const bool unicode = argc > 1 && std::string(argv[1]) == "--unicode";
    if (unicode) {
        ++argv, ++wargv;
        --argc;
    }
    if (argc < 7) {
        std::fprintf(stderr, "usage: starter [--unicode] RESULT APPLICATION CMDLINE-HEX FLAGS SHOW COUNT [DIRECTORY]\n");
        return 2;
    }
    resultPath = argv[1];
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
    const std::wstring directory = argc > 7 && std::string(argv[7]) != "-" ? wargv[7] : L"";
    std::vector<std::wstring> applications;
    for (std::wstring rest = wargv[2];;) {
        const size_t bar = rest.find(L'|');
        applications.push_back(rest.substr(0, bar));
        if (bar == std::wstring::npos) break;
        rest.erase(0, bar + 1);
    }

    HANDLE job = NewJob();
    if (job == nullptr) return 2;

    std::vector<HANDLE> started;
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        PROCESS_INFORMATION process{};
        const std::wstring& application = applications[i % applications.size()];
        // An application of "-": the command line names it.
        const wchar_t* applicationW = application == L"-" ? nullptr : application.c_str();
        const wchar_t* directoryW = directory.empty() ? nullptr : directory.c_str();
        // The bytes in UTF-8 for a Unicode line; otherwise in the code page, exactly as a
        // program of this code page starts another (CreateProcessA converts the same way).
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = flags;
        startup.wShowWindow = show;
        std::wstring line = Wide(commandLine, unicode ? CP_UTF8 : CP_ACP);
        const BOOL created =
            standardUser != nullptr
                ? CreateProcessAsUserW(standardUser, applicationW, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                       nullptr, directoryW, &startup, &process)
                : CreateProcessW(applicationW, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, directoryW,
                                 &startup, &process);
        if (!created) return Abandon(started, "CreateProcess");
        started.push_back(process.hProcess);
        threads.push_back(process.hThread);
        if (!AssignProcessToJobObject(job, process.hProcess)) return Abandon(started, "AssignProcessToJobObject");
    }
    // Let them all go at once.
    for (HANDLE thread : threads) ResumeThread(thread);
    const bool cut = endWhen != nullptr && EndWhen(endWhen, job, started);
    const int finished = Finish(job, started, 0);
    if (cut && finished == 0) {
        FILE* result = std::fopen(resultPath, "ab");
        if (result == nullptr) return Fail("fopen");
        std::fputs("cut=1\n", result);
        std::fclose(result);
    }
    return finished;
}
