// The server's progress lines. Started by hand they go to its console (or
// wherever its output was sent); started by the scanner it has no output at
// all, and then no line is even formatted.
#pragma once

// Decides once, at start, whether there is an output to write to.
void OpenServerOutput();
// Whether lines are written.
bool ServerOutputOpen();

// Wide and narrow formatted lines, as printf; nothing without an output.
void Say(const wchar_t* fmt, ...);
void SayA(const char* fmt, ...);
