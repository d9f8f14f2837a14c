// The drive letter survey.
#pragma once

// Runs netzlaufwerk.vbs and prints the letters I to Z that its output does not name.
void gibLwBstAusVB();

// Ends the text at its first line feed.
void choppy(char* text);
