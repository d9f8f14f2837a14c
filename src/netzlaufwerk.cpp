// netzlaufwerk: stores the user's credential for the file server and maps a share persistently.
#include "netzlaufwerk.h"

#include "einstellungen.h"
#include "konsole.h"
#include "laufwerke.h"

#include <cstdio>
#include <cstring>

static_assert(sizeof("/user:") + sizeof(accountDomain) + 1 + 255 <= argLen, "user argument");
static_assert(sizeof("/add:") + sizeof(fileServer) <= argLen, "server argument");
static_assert(3 + sizeof(fileServer) + 30 <= argLen, "share argument");

namespace {

// The dialogue's texts are kept exactly as they are, on purpose: "zum den", line 6 at 80
// columns, the spellings without umlauts, "freien!". The tests compare them byte for byte;
// do not correct them.
const char* const banner[] = {
    "###############################################################################",
    "#  ACHTUNG ACHTUNG ACHTUNG WICHTIG WICHTIG WICHTIG !!! !!! !!!                #",
    "#  Dieses Programm erstellt eine Verbindung zum den OLM-Netzlaufwerk.         #",
    "#  Das ist normalerweise \"team-olm\". Wenn ihr euch zu einem anderen           #",
    "#  Laufwerk verbinden wollt, dann geht das auch. Dann im ersten Schritt       #",
    "#  statt Enter zu druecken bitte z.B. vup-olm eintippen.                       #",
    "#  Nach der Netzlaufwerkauswahl muss die Unikennung, das Passwort und ein     #",
    "#  freier Laufwerksbuchstabe eingegeben werden. Das Programm fragt nach den   #",
    "#  jeweiligen Parametern. ALLE EINGABEN MIT ENTER BESTAETIGEN !               #",
    "###############################################################################\n",
};

// Printable ASCII and the German letters of code pages 850 and 437.
bool accepted(int c) {
  if (c >= 32 && c <= 126) {
    return true;
  }
  return c == 0x81 || c == 0x84 || c == 0x8E || c == 0x94 || c == 0x99 || c == 0x9A || c == 0xE1;
}

} // namespace

int getpw(char* pw, int size) {
  int count = 0;
  for (;;) {
    int c = kon::_getch();
    if (c == 13) {
      break;
    }
    if (c == 8) {
      if (count > 0) {
        kon::_cputs("\b \b");
        --count;
      } else {
        kon::_putch(7);
      }
    } else if (accepted(c) && count < size - 1) {
      pw[count] = static_cast<char>(c);
      ++count;
      kon::_putch('*');
    } else {
      kon::_putch(7);
    }
  }
  pw[count] = '\0';
  return count;
}

void credentialCall(char call[3][argLen], const char* user, const char* pw) {
  std::snprintf(call[0], argLen, "/add:%s", fileServer);
  std::snprintf(call[1], argLen, "/user:%s\\%s", accountDomain, user);
  std::snprintf(call[2], argLen, "/pass:%s", pw);
}

void mappingCall(char call[4][argLen], const char* drive, const char* share) {
  std::snprintf(call[0], argLen, "use");
  std::snprintf(call[1], argLen, "%s:", drive);
  std::snprintf(call[2], argLen, "\\\\%s\\%s", fileServer, share[0] == '\0' ? defaultShare : share);
  std::snprintf(call[3], argLen, "/PERSISTENT:YES");
}

int main() {
  char share[30] = "";
  char user[256] = "";
  char pw[40] = "";
  char drive[2] = "";
  char closing[2] = "";
  char credential[3][argLen] = {};
  char mapping[4][argLen] = {};

  for (const char* line : banner) {
    kon::puts(line);
  }
  kon::Sleep(5000);
  kon::printf("Ich habe diese Information gelesen. (J)a/(N)ein");
  int answer = kon::putchar(kon::_getch());
  if (answer != 'J' && answer != 'j') {
    return 0;
  }
  kon::putchar('\n');

  kon::printf("Mit welchem Netzlaufwerk verbinden? (Enter fuer team-olm): ");
  kon::gets(share, sizeof share);
  kon::printf("Bitte deine Unikennung (ohne @" NLW_ACCOUNT_DOMAIN ") eingeben:  ");
  kon::gets(user, sizeof user);
  kon::printf("Passwort:");
  getpw(pw, sizeof pw);
  credentialCall(credential, user, pw);
  // The credential invocation holds the only copy the program still needs.
  kon::wipe(pw, sizeof pw);

  gibLwBstAusVB();
  kon::putchar('\n');

  kon::printf("Bitte den gewuenschten und freien! Laufwerksbuchstaben angeben (nur Buchstabe):  ");
  kon::gets(drive, sizeof drive);
  mappingCall(mapping, drive, share);

  const char* const credentialArgs[] = {credential[0], credential[1], credential[2]};
  kon::runTool("cmdkey", credentialArgs, 3);
  kon::wipe(credential, sizeof credential);
  const char* const mappingArgs[] = {mapping[0], mapping[1], mapping[2], mapping[3]};
  kon::runTool("net", mappingArgs, 4);

  kon::printf("Enter beendet das Programm.");
  kon::gets(closing, sizeof closing);
  return 0;
}
