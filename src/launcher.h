// The launch sequence and the text rules it applies to the command-line tail.
#pragma once
#include "ansi.h"

// The longest command line the system starts: 32,767 characters with its terminating zero.
constexpr int CommandSize = 32767;

// The extension of path: from the last dot after the last separator to the end, dot
// included; the empty text at path's end when there is none. A drive prefix is skipped.
const char* PathExtension(const char* path, const LeadBytes& lead);

// "<saver> /c", or "<saver> /c /file <tail>" when the tail is not empty. A saver path with a
// blank is put in double quotes. Leaves command empty and answers false when the whole
// line does not fit in capacity bytes.
bool ComposeSaverCommand(char* command, int capacity, const char* saverPath, const char* tail);

// The hand-off file by itself, in double quotes when it has a blank. Leaves command empty
// and answers false when it does not fit in capacity bytes.
bool ComposeHandOffCommand(char* command, int capacity, const char* file);
