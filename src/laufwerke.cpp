// The drive letter survey: which of the letters I to Z does netzlaufwerk.vbs not name?
#include "laufwerke.h"

#include "konsole.h"

#include <cstring>

void choppy(char* text) {
  char* lf = std::strchr(text, '\n');
  if (lf != nullptr) {
    *lf = '\0';
  }
}

void gibLwBstAusVB() {
  const char letterPool[19] = "IJKLMNOPQRSTUVWXYZ";
  // One flag per byte a one-character field can hold: any number of fields takes effect.
  bool usedLetters[256] = {};
  char line[80];
  char work[80];

  std::FILE* pipe = kon::_popen("cscript", "netzlaufwerk.vbs", "//Nologo");
  if (pipe != nullptr) {
    while (kon::fgets(line, sizeof line, pipe) != nullptr) {
      if (std::strlen(line) < 2) {
        continue;
      }
      choppy(line);
      std::memcpy(work, line, std::strlen(line) + 1); // fgets left at most 79 and the end
      for (char* field = std::strtok(work, ":"); field != nullptr;
           field = std::strtok(nullptr, ":")) {
        if (field[1] == '\0') {
          usedLetters[static_cast<unsigned char>(field[0])] = true;
        }
      }
    }
    kon::_pclose(pipe);
  }

  kon::puts("Du kannst die folgenden Laufwerksbuchstaben nutzen: ");
  for (const char* letter = letterPool; *letter != '\0'; ++letter) {
    if (!usedLetters[static_cast<unsigned char>(*letter)]) {
      kon::printf("%c ", *letter);
    }
  }
}
