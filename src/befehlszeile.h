// The Windows command line: an argument quoted so that the C runtime gives it back unchanged.
#pragma once

// Appends arg to the command line at out (capacity size, always terminated) so that the
// Microsoft C runtime's argument parser gives it back unchanged; a switch (/name:value) gets
// its value quoted after the colon. Returns false if it did not fit.
bool quoteArg(const char* arg, char* out, int size);
