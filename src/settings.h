// The settings file glimmora.ini: where the screensaver is found and where the
// launcher records its own location.
#pragma once
#include "ansi.h"

// SaverPath is read into this many bytes; longer values come back cut by the profile call.
constexpr int SaverPathSize = 300;
// The Windows directory is asked for with this many bytes.
constexpr int WindowsDirSize = 256;

// Launchers started at the same moment share the settings file, and the profile functions
// rewrite it whole: without taking turns, one launcher reads the file half written by another
// and writes back what it saw, losing lines. LockSettings waits its turn (bounded, so a
// hung launcher cannot hold up the next) and UnlockSettings ends it.
HANDLE LockSettings();
void UnlockSettings(HANDLE lock);

// Fills saverPath (SaverPathSize bytes) with the stored screensaver path. When none is
// stored, composes the default and stores it, unless the Windows directory was unknown.
// windowsDir is scratch space of at least WindowsDirSize bytes.
void ReadSaverPath(char* saverPath, char* windowsDir, const LeadBytes& lead);

// Composes <Windows directory>\GLIMMORA.SCR into dest. Answers whether the Windows
// directory was known; without it dest holds the bare GLIMMORA.SCR, which the system's
// search still finds but which is not worth storing.
bool ComposeDefaultSaverPath(char* dest, int capacity, char* windowsDir, const LeadBytes& lead);

// Directory, a separator unless the directory already ends in one, name, a dot unless
// the extension has one, extension. Leaves dest empty and answers false when the result
// does not fit in capacity bytes.
bool ComposePath(char* dest, int capacity, const char* dir, const char* name, const char* ext,
                 const LeadBytes& lead);

// Stores the launcher's own path as ProgramPath.
void RecordProgramPath(const char* programPath);
