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
  char usedLetters[20] = "";
  char line[80];
  char work[80];

  std::FILE* pipe = kon::_popen("cscript netzlaufwerk.vbs //Nologo", "r");
  if (pipe != nullptr) {
    std::size_t used = 0;
    while (kon::fgets(line, sizeof line, pipe) != nullptr) {
      if (std::strlen(line) < 2) {
        continue;
      }
      choppy(line);
      std::memcpy(work, line, std::strlen(line) + 1); // fgets left at most 79 and the end
      for (char* field = std::strtok(work, ":"); field != nullptr;
           field = std::strtok(nullptr, ":")) {
        // Fields beyond the 19 that fit are dropped.
        if (field[1] == '\0' && used < sizeof usedLetters - 1) {
          usedLetters[used] = field[0];
          ++used;
          usedLetters[used] = '\0';
        }
      }
    }
    kon::_pclose(pipe);
  }

  kon::puts("Du kannst die folgenden Laufwerksbuchstaben nutzen: ");
  for (const char* letter = letterPool; *letter != '\0'; ++letter) {
    if (std::strchr(usedLetters, *letter) == nullptr) {
      kon::printf("%c ", *letter);
    }
  }
}
