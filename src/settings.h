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
// stored, composes the default and stores it, unless the Windows directory was unknown. A
// value that the ANSI read gives only as a '?' or look-alike image of the stored Unicode one
// is replaced by the short form of the path it names; saverPath is left empty when there is
// none that this code page can spell.
void ReadSaverPath(char* saverPath, const LeadBytes& lead);

// Composes <Windows directory>\GLIMMORA.SCR into dest. Answers whether the Windows
// directory was known; without it dest holds the bare GLIMMORA.SCR, which the system's
// search still finds but which is not worth storing.
bool ComposeDefaultSaverPath(char* dest, int capacity, const LeadBytes& lead);

// Directory, a separator unless the directory already ends in one, name, a dot unless
// the extension has one, extension. Leaves dest empty and answers false when the result
// does not fit in capacity bytes.
bool ComposePath(char* dest, int capacity, const char* dir, const char* name, const char* ext,
                 const LeadBytes& lead);

// Stores the path of the launcher's own module as ProgramPath: its short form when there is
// one, else the full path. Where the system names the module in Unicode, only a form that is
// exact in ANSI is stored; with none, or when the path cannot be had whole, ProgramPath is
// left as it was. A value already stored exactly is not written again, and neither is one the
// disk has no room for (RoomToStore).
void RecordProgramPath(HINSTANCE instance, const LeadBytes& lead);

// The profile functions rewrite the whole settings file, and on a full disk that rewrite is
// cut short: the user's own lines at its end are lost. So a value is stored only where the
// settings file's volume has room for the whole file after the change. Answers whether it
// has, for storing value under key where stored is the value there now (empty: none); an
// unknown answer is room, so that a write is never refused for want of one.
bool RoomToStore(const char* key, const char* stored, const char* value, const LeadBytes& lead);
