// The launch sequence as it is usually written: the C runtime's start-up, std::string and the
// C string functions. The benchmark's point of comparison, not a second launcher.
#include <windows.h>

#include <cstring>
#include <string>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR tail, int showState) {
    char saver[300];
    GetPrivateProfileStringA("PATHS", "SaverPath", "", saver, sizeof saver, "glimmora.ini");
    if (saver[0] == '\0') {
        char dir[256];
        GetWindowsDirectoryA(dir, sizeof dir);
        std::string path = dir;
        if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
        path += "GLIMMORA.SCR";
        std::strcpy(saver, path.c_str());
        WritePrivateProfileStringA("PATHS", "SaverPath", saver, "glimmora.ini");
    }
    std::string command = saver;
    command += " /c";

    char own[MAX_PATH], ownShort[MAX_PATH];
    GetModuleFileNameA(instance, own, sizeof own);
    GetShortPathNameA(own, ownShort, sizeof ownShort);
    WritePrivateProfileStringA("PATHS", "ProgramPath", ownShort, "glimmora.ini");

    if (tail[0] != '\0') {
        const char* name = std::strrchr(tail, '\\');
        const char* ext = std::strrchr(name ? name : tail, '.');
        if (ext != nullptr && _stricmp(ext, ".pvq") == 0) {
            WinExec(tail, SW_SHOWNORMAL);
            return 0;
        }
        command += " /file ";
        command += tail;
    }
    WinExec(command.c_str(), showState);
    return 0;
}
