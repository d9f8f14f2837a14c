// The connection dialogue: password entry and the two tool invocations.
#pragma once

// Room for one tool argument: "/user:" + a domain of up to 253 characters + "\" + a user ID of 255.
constexpr int argLen = 520;

// Reads a password hidden, echoing one '*' per stored character; stores at most size - 1
// characters and the terminator. Returns the number stored.
int getpw(char* pw, int size);

// cmdkey /add:<fileServer> /user:<accountDomain>\<user> /pass:<pw>
void credentialCall(char call[3][argLen], const char* user, const char* pw);

// net use <drive>: \\<fileServer>\<share or defaultShare> /PERSISTENT:YES
void mappingCall(char call[4][argLen], const char* drive, const char* share);
